// The renderings of outcomes that need no run: the summary table's fit to a terminal, and the
// report's escapes.
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <sstream>

#include "cli/cli.hpp"
#include "tests/support/test_support.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
// Checks how hand-built outcomes are turned into text, with nothing measured or converted. The
// tests fill FileOutcome and PlannedFile values directly, pass them to the summary table, the
// report writer or the text helpers, and compare the result with literal strings. The report tests
// share a run whose clock and versions are fixed, so that whole lines can be compared, and read
// the written file back from disk. A plan and its outcomes are matched by index, so both lists
// must be in the same order.
constexpr double minus_infinity = -std::numeric_limits<double>::infinity();

// Digital silence as the measurement leaves it: no true peak, and ffmpeg's loudness floor.
FileOutcome silent_outcome() {
    FileOutcome outcome;
    outcome.status = FileStatus::skipped;
    outcome.reason = "True Peak measured as -inf dBTP (digital silence)";
    outcome.current_tp = minus_infinity;
    // Set to a real number on purpose: the renderers must drop the loudness because the file is
    // silent, not because the field is empty.
    outcome.integrated_lufs = -70.0;
    outcome.loudness_range = 0.0;
    return outcome;
}

// A run whose records tell a fixed time and versions.
ReportRun fixed_run() {
    ReportRun run;
    run.version = "1.2.3";
    run.ffmpeg_version = "ffmpeg version 6.0";
    // The clock's text becomes the "finished" value of each record; real time would make the
    // expected lines differ from run to run. The target and policy are not set here, so the -0.1
    // and "file" in the expected lines are ReportRun's defaults.
    run.clock = [] { return std::string("2026-12-18T01:23:45Z"); };
    return run;
}

// The lines of a report written with ReportFile, one record per outcome; CSV lines without their
// carriage return.
std::vector<std::string> report_lines(const fs::path& path, const std::vector<PlannedFile>& plan,
                                      const std::vector<FileOutcome>& outcomes) {
    {
        // The inner block ends the ReportFile before the file is read back below.
        ReportFile report(path.string(), plan.size(), fixed_run());
        // Needs at least as many outcomes as planned files, since both are indexed by the same i
        // without a check.
        for (std::size_t i = 0; i < plan.size(); ++i) report.record(i, plan[i], outcomes[i]);
        // The message after << is evaluated just when the expectation fails, so the optional is
        // dereferenced only if it holds a reason.
        EXPECT_FALSE(report.failure()) << *report.failure();
    }
    auto lines = testing::lines_of(testing::read_bytes(path));
    for (auto& line : lines) {
        if (line.ends_with('\r')) line.pop_back();
    }
    return lines;
}

// Splits at whitespace, so a table row can be compared without its column padding. A file name
// with a space would come out as several words.
std::vector<std::string> words_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

TEST(SummaryTable, FitsTheWidthByShorteningNamesFromTheFront) {
    // 86 columns wide but 88 bytes long, as Ü and ï take two bytes each in UTF-8. A table that
    // counted bytes as columns would misjudge this name. It has no spaces, which the search for
    // the end of the name below relies on.
    const std::string long_name = "/music/" + std::string(60, 'y') + "/Ünïcode-track.flac";
    const std::vector<PlannedFile> plan{{"short.wav", "short_TP.wav", {}}, {long_name, "x", {}}};
    std::vector<FileOutcome> outcomes(2);
    outcomes[0].status = FileStatus::written;
    outcomes[0].current_tp = -6.904;
    outcomes[0].gain_db = 6.804;
    outcomes[1].status = FileStatus::skipped;
    outcomes[1].current_tp = -std::numeric_limits<double>::infinity();
    // Even at 120 columns the name must be shortened, because the other columns of the row need
    // their share of the width.
    for (const std::size_t width : {60u, 79u, 120u}) {
        const auto table = summary_table(plan, outcomes, width);
        // A header, one row for each of the two files, and the line of totals.
        ASSERT_EQ(table.size(), 4u);
        for (const auto& line : table) EXPECT_LE(display_columns(line), width) << line;
        const std::string shown = table[2].substr(0, table[2].find(' '));
        // What follows the three dots must be the unchanged end of the name. The && also keeps
        // substr(3) from throwing on a shown name of fewer than three characters.
        EXPECT_TRUE(shown.starts_with("...") && long_name.ends_with(shown.substr(3))) << table[2];
        EXPECT_NE(table[2].find(" -inf "), std::string::npos) << table[2];
        EXPECT_NE(table[1].find(" -6.90 "), std::string::npos) << table[1];
        EXPECT_EQ(table[3], "Total: 1 written, 1 skipped, 0 failed");
    }
    // Without a width (a pipe), every name is whole.
    EXPECT_TRUE(summary_table(plan, outcomes, std::nullopt)[2].starts_with(long_name + " "));
}

// Silence has no loudness: the summary shows none for it, whatever figure the meter gave.
TEST(SummaryTable, SilenceShowsNoLoudness) {
    const std::vector<PlannedFile> plan{{"silent.wav", "silent_TP.wav", {}}};
    const auto table = summary_table(plan, {silent_outcome()}, std::nullopt);
    ASSERT_EQ(table.size(), 3u);
    // Only the true peak and the status have something to show; the -70 and the range of 0 in the
    // outcome must both come out as "-".
    EXPECT_EQ(words_of(table[1]), (std::vector<std::string>{"silent.wav", "-inf", "-", "-", "-", "-", "skipped"}))
        << table[1];
}

// A written file and a silent one in both formats: counts are whole numbers, silence has no
// loudness (null, an empty field), levels keep every digit.
TEST(ReportFile, CountsAreWholeNumbersAndSilenceHasNoLoudness) {
    testing::TempFolder folder;
    FileOutcome written;
    written.status = FileStatus::written;
    written.current_tp = -0.5;
    written.gain_db = 0.4;
    // Deliberately not the factor that 0.4 dB gives (about 1.047): the report writes the field as
    // it stands and does not derive it from gain_db.
    written.gain_linear = 1.5;
    written.new_tp = -0.1;
    written.integrated_lufs = -12.25;
    written.loudness_range = 3.5;
    written.limited_samples = 100000;
    written.frames = 2000000;
    written.source_sha256 = "ab12";
    written.output_sha256 = "cd34";
    const std::vector<PlannedFile> plan{{"loud.wav", "loud_TP.wav", {}}, {"silent.wav", "silent_TP.wav", {}}};
    const std::vector<FileOutcome> outcomes{written, silent_outcome()};

    // The silent file was planned with an output name, yet its output field is empty because it
    // was skipped. Its infinite peak and its range of 0.0 are left empty too.
    EXPECT_EQ(report_lines(folder / "run.csv", plan, outcomes),
              (std::vector<std::string>{
                  "source,output,status,current_tp,gain_db,gain_linear,new_tp,integrated_lufs,loudness_range,"
                  "limited_samples,peak_seconds,peak_channel,channel_peaks,new_lufs,bound,check,message,"
                  "source_sha256,output_sha256,finished,target,loudness,policy,version,ffmpeg_version",
                  "loud.wav,loud_TP.wav,written,-0.5,0.4,1.5,-0.1,-12.25,3.5,100000,,,,,,,,"
                  "ab12,cd34,2026-12-18T01:23:45Z,-0.1,,file,1.2.3,ffmpeg version 6.0",
                  "silent.wav,,skipped,,,,,,,,,,,,,,True Peak measured as -inf dBTP (digital silence),"
                  ",,2026-12-18T01:23:45Z,-0.1,,file,1.2.3,ffmpeg version 6.0"}));
    // The same records, with the format chosen by the file's extension. JSON lines have no header,
    // and a value that is absent is written as null under its key, so both records carry the same
    // keys.
    EXPECT_EQ(report_lines(folder / "run.jsonl", plan, outcomes),
              (std::vector<std::string>{
                  "{\"source\": \"loud.wav\", \"output\": \"loud_TP.wav\", \"status\": \"written\", \"current_tp\": -0.5, "
                  "\"gain_db\": 0.4, \"gain_linear\": 1.5, \"new_tp\": -0.1, \"integrated_lufs\": -12.25, "
                  "\"loudness_range\": 3.5, \"limited_samples\": 100000, \"peak_seconds\": null, "
                  "\"peak_channel\": null, \"channel_peaks\": null, \"new_lufs\": null, \"bound\": null, \"check\": null, "
                  "\"message\": null, \"source_sha256\": \"ab12\", \"output_sha256\": \"cd34\", "
                  "\"finished\": \"2026-12-18T01:23:45Z\", \"target\": -0.1, \"loudness\": null, \"policy\": \"file\", "
                  "\"version\": \"1.2.3\", \"ffmpeg_version\": \"ffmpeg version 6.0\"}",
                  "{\"source\": \"silent.wav\", \"output\": null, \"status\": \"skipped\", \"current_tp\": null, "
                  "\"gain_db\": null, \"gain_linear\": null, \"new_tp\": null, \"integrated_lufs\": null, "
                  "\"loudness_range\": null, \"limited_samples\": null, \"peak_seconds\": null, \"peak_channel\": null, "
                  "\"channel_peaks\": null, \"new_lufs\": null, \"bound\": null, \"check\": null, "
                  "\"message\": \"True Peak measured as -inf dBTP "
                  "(digital silence)\", \"source_sha256\": null, \"output_sha256\": null, "
                  "\"finished\": \"2026-12-18T01:23:45Z\", \"target\": -0.1, \"loudness\": null, \"policy\": \"file\", "
                  "\"version\": \"1.2.3\", \"ffmpeg_version\": \"ffmpeg version 6.0\"}"}));
}

// Text that a spreadsheet would take for a formula gets an apostrophe in front in CSV; numbers,
// negative ones too, stay plain, and JSON keeps the text as it is.
TEST(ReportFile, CsvTextNeverStartsAFormula) {
    testing::TempFolder folder;
    // Only the first character decides: "a=b.wav" stays as it is. The apostrophe goes on before
    // the quoting, so for "=a,b.wav" it stands inside the quotes.
    const struct {
        std::string source;
        std::string csv_source;
    } cases[] = {
        {"=cmd|' /C calc'!A0.wav", "'=cmd|' /C calc'!A0.wav"},
        {"-foo.wav", "'-foo.wav"},
        {"+1.wav", "'+1.wav"},
        {"@sum.wav", "'@sum.wav"},
        {"=a,b.wav", "\"'=a,b.wav\""},
        {"a=b.wav", "a=b.wav"},
    };
    for (const auto& c : cases) {
        FileOutcome outcome;
        outcome.status = FileStatus::failed;
        // Starts with a minus like the level below, so one record shows both rules: the message
        // gets an apostrophe, the number -0.1 does not.
        outcome.reason = "-inf is no level";
        outcome.current_tp = -0.1;
        const std::vector<PlannedFile> plan{{c.source, "out.wav", {}}};
        const auto csv = report_lines(folder / "run.csv", plan, {outcome});
        ASSERT_EQ(csv.size(), 2u);
        EXPECT_EQ(csv[1], c.csv_source + ",,failed,-0.1,,,,,,,,,,,,,'-inf is no level,,,2026-12-18T01:23:45Z,-0.1,,file,"
                                         "1.2.3,ffmpeg version 6.0");
        const auto json = report_lines(folder / "run.jsonl", plan, {outcome});
        ASSERT_EQ(json.size(), 1u);
        EXPECT_TRUE(json[0].starts_with("{\"source\": " + json_string(c.source) + ", ")) << json[0];
        EXPECT_NE(json[0].find("\"current_tp\": -0.1, "), std::string::npos) << json[0];
    }
}

// A report on a disk that fills up: the record that does not fit is taken back whole, nothing
// after it is written, and the report tells why and how far it got.
TEST(ReportFile, AFullDiskKeepsWholeRecordsAndStopsWithItsReason) {
    testing::TempFolder folder;
    // Declared after the folder, so it is destroyed before the folder that contains its mount
    // point.
    const testing::SmallDisk disk(folder / "disk", "16k");
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(disk.error) << ")";
    for (const std::string format : {"jsonl", "csv"}) {
        SCOPED_TRACE(format);
        const fs::path path = disk.path / ("run." + format);
        // Long records first, then short ones that would fit in the room the cut-off one leaves.
        constexpr std::size_t files = 16;
        std::vector<PlannedFile> plan;
        std::vector<FileOutcome> outcomes(files);
        for (std::size_t i = 0; i < files; ++i) {
            plan.push_back({"song " + std::to_string(i) + ".wav", "out.wav", {}});
            // Ten messages of 3000 characters need far more than 16k: at most five such records
            // fit (5 x 3000 = 15000), so the disk is full well before the short ones begin at
            // index 10.
            outcomes[i].reason = i < 10 ? std::string(3000, 'm') : "short";
        }
        ReportFile report(path.string(), files, fixed_run());
        for (std::size_t i = 0; i < files; ++i) {
            // A full disk must not throw out of record(); the reason is kept for failure(), and
            // later calls must be harmless.
            EXPECT_NO_THROW(report.record(i, plan[i], outcomes[i]));
            if (i == 0) {
                EXPECT_FALSE(report.failure());
            }
        }
        // Read while the report object still exists, so the whole records must already be in the
        // file and the cut-off one already taken back.
        const std::string text = testing::read_bytes(path);
        EXPECT_TRUE(text.ends_with('\n'));
        auto lines = testing::lines_of(text);
        // With the header gone, line i belongs to planned file i in both formats.
        if (format == "csv") lines.erase(lines.begin());  // the header
        ASSERT_GT(lines.size(), 0u);
        // Shows that the report stopped among the long records, and keeps plan[lines.size()] below
        // within range.
        ASSERT_LT(lines.size(), 10u);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_TRUE(lines[i].starts_with(format == "csv" ? plan[i].input_file : "{\"source\": \"" + plan[i].input_file))
                << lines[i].substr(0, 40);
            EXPECT_NE(lines[i].find(std::string(3000, 'm')), std::string::npos) << lines[i].substr(0, 40);
            // Start, full message and last field together prove a record whole. The carriage
            // return is still there because these lines do not pass through report_lines.
            EXPECT_TRUE(lines[i].ends_with(format == "csv" ? ",ffmpeg version 6.0\r" : ": \"ffmpeg version 6.0\"}"))
                << lines[i].substr(0, 40);
        }
        ASSERT_TRUE(report.failure());
        // The count of whole records is also the index of the first file without one: with five
        // records kept, the reason names "song 5.wav".
        EXPECT_EQ(*report.failure(), "the report " + path.string() +
                                         " could not be written further: No space left on device; it holds the records "
                                         "before " + plan[lines.size()].input_file);
        // Gives the room back for the next format, whose first record has to fit.
        fs::remove(path);
    }
}

TEST(ReportText, EscapesReadBackLosslessly) {
    const struct {
        std::string text;
        std::string json;
        std::string csv;
    } cases[] = {
        {"plain.wav", "\"plain.wav\"", "plain.wav"},
        {"a \"b\", c.wav", "\"a \\\"b\\\", c.wav\"", "\"a \"\"b\"\", c.wav\""},
        {"back\\slash\nline", "\"back\\\\slash\\u000aline\"", "\"back\\slash\nline\""},
        {"\xc3\xbc\xe2\x82\xac", "\"\xc3\xbc\xe2\x82\xac\"", "\xc3\xbc\xe2\x82\xac"},
        // Bytes outside UTF-8, a cut-off sequence, an overlong form and an encoded surrogate.
        {"\xff\xc3", "\"\\udcff\\udcc3\"", "\xff\xc3"},
        {"\xc0\xaf", "\"\\udcc0\\udcaf\"", "\xc0\xaf"},
        {"\xed\xa0\x80", "\"\\udced\\udca0\\udc80\"", "\xed\xa0\x80"},
        {"\x1b[31m", "\"\\u001b[31m\"", "\x1b[31m"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_string(c.text), c.json) << c.text;
        EXPECT_EQ(csv_field(c.text), c.csv) << c.text;
    }
    for (const double value : {-0.1, 6.8039999999999996, 1.9724227361148539, 1e-300, -123456.0}) {
        // Compared exactly, not nearly: the text must hold enough digits to give the same double
        // again. Six digits would turn 1.9724227361148539 into 1.97242.
        EXPECT_EQ(std::stod(report_number(value)), value) << report_number(value);
    }
}

// A written file's message holds its warnings in the order of its lines: those of the tag
// carry-over come last; a reason replaces them all.
TEST(ReportText, MessageTakesTheTagCarryOversWarningsLast) {
    FileOutcome outcome;
    outcome.status = FileStatus::written;
    FileWarning missed{FileWarning::Kind::target_missed, "song.wav"};
    // The message gives the distance between the two levels: -0.1 - (-0.5) = 0.40 dB.
    missed.level = -0.5;
    missed.target = -0.1;
    outcome.warnings = {missed};
    outcome.tags.add({TagNote::Kind::chunk_left_out, "cue ", "it runs past the end of the source file", {}});
    outcome.tags.add({TagNote::Kind::carried, "ID3v2 tags", {}, {}});
    outcome.tags.add({TagNote::Kind::items_left_out, "ID3v2 frames", {}, {"APIC", "GEOB (encrypted)"}});
    // One line for each note in the order added, successes included.
    EXPECT_EQ(tag_lines(outcome.tags), (std::vector<std::string>{
                                           "Warning: Could not copy the \"cue \" chunk: it runs past the end of the source file",
                                           "ID3v2 tags copied successfully",
                                           "Warning: ID3v2 frames not copied: APIC, GEOB (encrypted)"}));
    // Only warnings go into the message, without their "Warning: " prefix and joined by "; ", so
    // the line about the copied ID3v2 tags is missing here.
    EXPECT_EQ(outcome_message(outcome),
              "the new true peak -0.50 dBTP misses the target -0.10 dBTP by 0.40 dB; Could not copy the \"cue \" chunk: it "
              "runs past the end of the source file; ID3v2 frames not copied: APIC, GEOB (encrypted)");
    // The warnings and tag notes stay in the outcome, so the last check shows that the reason
    // hides them.
    outcome.status = FileStatus::failed;
    outcome.reason = "the tagged output does not read back";
    EXPECT_EQ(outcome_message(outcome), outcome.reason);
}

}  // namespace
}  // namespace kestrune
