// Album mode, dry runs, the summary table and the report, through the built binary; outputs and
// reports are read back with independent readers (ffmpeg's decoder and meter, python's json
// and csv modules).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>

#include "tests/support/test_support.hpp"

namespace kestrune {
namespace {

using testing::Workspace;
namespace fs = std::filesystem;

using testing::Factor;
using testing::factor_between;

// Puts a number back into the two-decimal text the program prints, so a value parsed by
// number_after can be looked up again as a cell of the summary table.
std::string format_two(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// The number in the first console line that starts with `start`, just after it.
double number_after(const std::string& out, const std::string& start) {
    // The search isn't tied to a line start, which is what lets "Linear: " be found in the middle
    // of a gain line. With several files in the output, the first one's number wins.
    const auto at = out.find(start);
    // Throwing with the whole output makes the test fail readably. Going on with npos would start
    // the parse at a meaningless position.
    if (at == std::string::npos) throw std::runtime_error("no line " + start + " in\n" + out);
    // stod skips leading blanks and stops at the first character that can't belong to the number,
    // so "-6.02 dBTP" gives -6.02.
    return std::stod(out.substr(at + start.size()));
}

// Compares each output with its source to get the gain really applied, then checks that the gain
// is shared within folder A, differs in folder B, and agrees with what the console printed.
TEST(Album, OneGainPerFolderKeepsTheFilesRelativeLevels) {
    Workspace ws;
    fs::create_directories(ws.work / "A");
    fs::create_directories(ws.work / "B");
    // Float and 24-bit sources: a gain changes them by its factor and by nothing else.
    testing::make_tone(ws.work / "A" / "1 loud.wav", 44100, 2, 0.5, "pcm_f32le", 0.5);
    // Rounding to 16 bits could be off by up to half of 1/32768, about 1.5e-5, which is more than
    // the 1e-5 allowed below; hence the wider sample format.
    testing::make_tone(ws.work / "A" / "2 middle.flac", 44100, 2, 0.25, "flac", 0.5, {"-sample_fmt", "s32"});
    testing::make_tone(ws.work / "A" / "3 quiet.wav", 44100, 1, 0.1, "pcm_f32le", 0.5);
    testing::make_tone(ws.work / "B" / "other.wav", 44100, 2, 0.3, "pcm_f32le", 0.5);
    // A is passed as a folder and B as a single file, so albums have to form from both kinds of
    // argument, and with several jobs at work.
    const auto result = ws.run({"--no-pause", "--album", "--jobs", "3", (ws.work / "A").string(),
                                (ws.work / "B" / "other.wav").string()});
    // Fatal, since everything after it reads the output files.
    ASSERT_EQ(result.exit_status, 0) << result.out;

    // Peaks of the sources by the independent meter, keyed by file name. They serve both the level
    // differences and the check of the printed loudest peak.
    std::map<std::string, double> source_tp;
    for (const char* name : {"1 loud.wav", "2 middle.flac", "3 quiet.wav"}) {
        source_tp[name] = testing::measure_true_peak(ws.work / "A" / name);
    }
    const Factor loud = factor_between(ws.work / "A" / "1 loud.wav", ws.work / "A" / "1 loud_TP.wav");
    for (const auto& [source, output] : {std::pair{"2 middle.flac", "2 middle_TP.flac"}, {"3 quiet.wav", "3 quiet_TP.wav"}}) {
        const Factor other = factor_between(ws.work / "A" / source, ws.work / "A" / output);
        // Equal gains have a ratio of 1. The tolerance of 1e-5 is about 0.0001 dB, far finer than
        // the two decimals on the console.
        EXPECT_NEAR(other.factor / loud.factor, 1.0, 1e-5) << source;
        EXPECT_LT(other.worst_error, 1e-5) << source;
        // Below the loudest by their original difference.
        const double difference = source_tp[source] - source_tp["1 loud.wav"];
        // With amplitudes 0.25 and 0.5 the middle file lies about 6 dB under the loud one, and
        // must still do so afterwards. Gains worked out per file would bring both to the same peak
        // and make this difference 0.
        EXPECT_NEAR(testing::measure_true_peak(ws.work / "A" / output) -
                        testing::measure_true_peak(ws.work / "A" / "1 loud_TP.wav"),
                    difference, 0.05)
            << source;
    }
    // Only the album's loudest file reaches the -0.1 dBTP target; the others stay below it.
    EXPECT_NEAR(testing::measure_true_peak(ws.work / "A" / "1 loud_TP.wav"), -0.1, 0.01);
    // The other folder is an album of its own, with its own gain.
    const Factor other_album = factor_between(ws.work / "B" / "other.wav", ws.work / "B" / "other_TP.wav");
    // Amplitudes 0.5 and 0.3 brought to the same peak need gains whose ratio is about 1.67. One
    // gain shared by both folders would give 1.
    EXPECT_GT(other_album.factor / loud.factor, 1.5);
    EXPECT_NEAR(testing::measure_true_peak(ws.work / "B" / "other_TP.wav"), -0.1, 0.01);

    // The album's block, before its files are written, in the dialogue's number formats.
    const std::regex block("Album: " + (ws.work / "A").string() +
                           "\n  1 loud\\.wav: -?[0-9]+\\.[0-9]{2} dBTP\n  3 quiet\\.wav: -?[0-9]+\\.[0-9]{2} dBTP\n"
                           "  2 middle\\.flac: -?[0-9]+\\.[0-9]{2} dBTP\nLoudest True Peak: -?[0-9]+\\.[0-9]{2} dBTP "
                           "\\(1 loud\\.wav\\)\nAlbum Gain: -?[0-9]+\\.[0-9]{2} dB \\(Linear: [0-9]+\\.[0-9]{6}\\)\n=+\n"
                           "Writing: 1 loud\\.wav\n");
    // The pattern fixes the order as well: both wav files come before the flac, and the first file
    // is written only after the whole block.
    EXPECT_TRUE(std::regex_search(result.out, block)) << result.out;
    // The factor measured from the samples, turned into decibels: a factor of 2 would be 6.02 dB.
    // Rounding to two decimals accounts for 0.005 of the tolerance.
    EXPECT_NEAR(number_after(result.out, "Album Gain: " + std::string()), 20 * std::log10(loud.factor), 0.006);
    EXPECT_NEAR(number_after(result.out, "Loudest True Peak: "), source_tp["1 loud.wav"], 0.006);
    EXPECT_LT(result.out.find("Album: " + (ws.work / "A").string()), result.out.find("Writing: "));
    // Nothing may stay behind in the temporary folder once the run has ended.
    EXPECT_TRUE(fs::is_empty(ws.temp));
}

// Runs two albums in one call, one with a file that isn't audio and one with a silent file, to
// show that a failure blocks its own album only and that silence blocks nothing.
TEST(Album, AFileThatCannotBeMeasuredLeavesItsAlbumUnwrittenButSilenceDoesNot) {
    Workspace ws;
    fs::create_directories(ws.work / "broken album");
    fs::create_directories(ws.work / "quiet album");
    testing::make_tone(ws.work / "broken album" / "good.wav", 8000, 1, 0.3, "pcm_s16le", 0.3);
    std::ofstream(ws.work / "broken album" / "bad.wav") << "not audio";
    testing::make_tone(ws.work / "broken album" / "fine.flac", 8000, 1, 0.2, "flac", 0.3);
    testing::make_tone(ws.work / "quiet album" / "tone.wav", 8000, 1, 0.3, "pcm_s16le", 0.3);
    testing::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "0.2", "-c:a", "pcm_s16le",
                     (ws.work / "quiet album" / "silence.wav").string()});
    // One job and several jobs must give the same result. Each round needs the folders as they
    // were at the start, so the output is removed at the end of the loop.
    for (const std::string jobs : {"1", "3"}) {
        const auto result = ws.run({"--no-pause", "-a", "--jobs", jobs, (ws.work / "broken album").string(),
                                    (ws.work / "quiet album").string()});
        // One failed file is enough for status 1, even though the other album is written.
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_NE(result.out.find("Error: album " + (ws.work / "broken album").string() +
                                  " is not written: bad.wav could not be measured\n"),
                  std::string::npos)
            << result.out;
        // Exactly the three sources: good.wav and fine.flac get no output although both can be
        // measured, because the album's gain depends on the peak of every file in it.
        EXPECT_EQ(testing::folder_names(ws.work / "broken album"),
                  (std::vector<std::string>{"bad.wav", "fine.flac", "good.wav"}));
        // Silence is skipped as in a plain run and doesn't count toward the loudest.
        EXPECT_NE(result.out.find("  silence.wav: -inf dBTP (silent, not counted)\n"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("Loudest True Peak: "), std::string::npos);
        EXPECT_NE(result.out.find("True Peak measured as -inf dBTP: the file is silent or cannot be measured. "
                                  "Skipping file."),
                  std::string::npos);
        // The tone is raised to the target as if it were alone, so the -inf peak beside it has no
        // say in the gain.
        EXPECT_NEAR(testing::measure_true_peak(ws.work / "quiet album" / "tone_TP.wav"), -0.1, 0.1);
        EXPECT_FALSE(fs::exists(ws.work / "quiet album" / "silence_TP.wav"));
        // Puts the folder back to its starting state for the next value of jobs.
        fs::remove(ws.work / "quiet album" / "tone_TP.wav");
        EXPECT_TRUE(fs::is_empty(ws.temp));
    }
}

// Every file below `folder` with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    // Maps each path to its content, so comparing two snapshots shows added, removed and changed
    // files alike. Timestamps aren't compared.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // Folders get a fixed text in place of bytes, so even a new empty folder makes a
        // difference.
        files[entry.path().string()] = entry.is_regular_file() ? testing::read_bytes(entry.path()) : "(folder)";
    }
    return files;
}

// Takes a snapshot once the sources exist and compares it after each run, in plain and in album
// mode, while the printed numbers prove that the measuring was really done.
TEST(DryRun, MeasuresEveryFileAndChangesNothingOnDisk) {
    Workspace ws;
    fs::create_directories(ws.work / "album");
    testing::make_tone(ws.work / "album" / "a.wav", 44100, 2, 0.5, "pcm_s16le", 0.5);
    testing::make_tone(ws.work / "album" / "b.flac", 44100, 2, 0.2, "flac", 0.5);
    testing::make_tone(ws.work / "album" / "c.m4a", 44100, 2, 0.3, "alac", 0.5, {"-f", "ipod"});
    const auto before = snapshot(ws.root.path());
    // This folder doesn't exist yet, and a dry run must not create it either.
    const std::string out_folder = (ws.work / "out").string();
    // The two modes are told apart below by their size: one option is the plain run, two are the
    // album run.
    for (const std::vector<std::string>& mode : {std::vector<std::string>{"-n"}, {"--dry-run", "--album"}}) {
        std::vector<std::string> arguments{"--no-pause", "--jobs", "2", "-o", out_folder};
        arguments.insert(arguments.end(), mode.begin(), mode.end());
        arguments.push_back((ws.work / "album").string());
        const auto result = ws.run(arguments);
        EXPECT_EQ(result.exit_status, 0) << result.out;
        EXPECT_EQ(snapshot(ws.root.path()), before) << result.out;
        EXPECT_EQ(result.out.find("Output saved"), std::string::npos);
        // The first peak printed has to be a.wav's, even though two jobs measure at once.
        const double a_tp = number_after(result.out, "Current True Peak: ");
        EXPECT_NEAR(a_tp, testing::measure_true_peak(ws.work / "album" / "a.wav"), 0.006);
        if (mode.size() == 1) {
            // Target minus peak: -6.02 dBTP would need 5.92 dB. Both printed numbers are rounded
            // by up to 0.005, so together they may be off by 0.01.
            EXPECT_NEAR(number_after(result.out, "Required Gain: "), -0.1 - a_tp, 0.011) << result.out;
            EXPECT_EQ(result.out.find("Album: "), std::string::npos);
        } else {
            // The same expectation holds for the album, because a.wav, at amplitude 0.5, is its
            // loudest file.
            EXPECT_NEAR(number_after(result.out, "Album Gain: "), -0.1 - a_tp, 0.011) << result.out;
            EXPECT_EQ(result.out.find("Required Gain: "), std::string::npos);
        }
    }
}

// A python program that reads the report with the json or csv module and prints, per record,
// its fields as "key=repr(value)", checking on the way that every source names an existing file
// once its escaped bytes are restored.
const char* report_reader = R"(
import csv, datetime, json, os, sys
path = sys.argv[1]
if path.endswith('.jsonl'):
    with open(path, encoding='utf-8') as f:
        records = [json.loads(line) for line in f]
else:
    with open(path, encoding='utf-8', errors='surrogateescape', newline='') as f:
        rows = list(csv.reader(f))
    header, records = rows[0], []
    numbers = {'current_tp', 'gain_db', 'gain_linear', 'new_tp', 'integrated_lufs', 'loudness_range', 'limited_samples',
               'peak_seconds', 'peak_channel', 'new_lufs', 'target', 'loudness'}
    for row in rows[1:]:
        record = {}
        for key, value in zip(header, row):
            record[key] = None if value == '' else (float(value) if key in numbers else value)
        if record.get('channel_peaks') is not None:
            record['channel_peaks'] = [float(v) if v else None for v in record['channel_peaks'].split(';')]
        records.append(record)
for record in records:
    assert os.path.exists(os.fsencode(record['source'])), record['source']
    # The time differs from run to run: checked for its form, then left out of the comparison.
    datetime.datetime.strptime(record.pop('finished'), '%Y-%m-%dT%H:%M:%SZ')
    show = lambda v: [show(x) for x in v] if isinstance(v, list) else float(v) if isinstance(v, int) and not isinstance(v, bool) else v
    print(' '.join(k + '=' + repr(show(v)) for k, v in record.items()))
)";

// Runs the same four sources once per report format, has python turn both reports into the same
// plain lines, and checks those lines against each other, against the expected fields and against
// the console.
TEST(Report, RecordsReadBackWithJsonAndCsvParsersAndMatchTheConsole) {
    Workspace ws;
    // The reader opens the JSON report as strict UTF-8, so the last byte has to be escaped there,
    // while the CSV may hold it raw. Both ways must lead back to the same name.
    const std::string odd_name = std::string("He said \"hi\", ") + "\xc3\xbc" + " \xff.wav";  // quotes, comma, ü, a byte that isn't UTF-8
    testing::make_tone(ws.work / "good.wav", 44100, 2, 0.3, "pcm_s16le", 0.5, {"-metadata", "title=Good"});
    std::ofstream(ws.work / "broken.wav") << "not audio";
    testing::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "0.2", "-c:a", "pcm_s16le",
                     (ws.work / "silent.wav").string()});
    testing::make_tone(ws.work / odd_name, 8000, 1, 0.2, "pcm_s16le", 0.3);
    testing::write_script(ws.work / "reader.py", report_reader);
    std::vector<std::string> sources;
    // This order decides which record is which later on: lines[0] is good.wav, then the broken
    // file, the silent one and the odd name.
    for (const std::string& name : {std::string("good.wav"), std::string("broken.wav"), std::string("silent.wav"), odd_name}) {
        sources.push_back((ws.work / name).string());
    }

    std::map<std::string, std::string> read_back;  // per format, the reader's lines
    std::string console;
    for (const std::string format : {"jsonl", "csv"}) {
        const std::string report = (ws.root.path() / ("run." + format)).string();
        std::vector<std::string> arguments{"--no-pause", "--jobs", "3", "--report", report};
        arguments.insert(arguments.end(), sources.begin(), sources.end());
        const auto result = ws.run(arguments);
        // The broken file makes the status 1, but the report still has to be complete.
        EXPECT_EQ(result.exit_status, 1);
        // The second run's output replaces the first's. Comparing it with the jsonl numbers
        // further down works because both runs measure the same sources.
        console = result.out;
        const auto parsed = testing::run_command({"python3", (ws.work / "reader.py").string(), report});
        ASSERT_EQ(parsed.exit_status, 0) << parsed.err << testing::read_bytes(report);
        read_back[format] = parsed.out;
        // Both outputs are removed so that the csv run starts from the same folder and can name
        // the same output files.
        for (const char* output : {"good_TP.wav"}) fs::remove(ws.work / output);
        fs::remove(ws.work / ("He said \"hi\", \xc3\xbc \xff_TP.wav"));
    }
    // Both parsers give the same records, field for field and in this order.
    EXPECT_EQ(read_back["jsonl"], read_back["csv"]);
    const auto lines = testing::lines_of(read_back["jsonl"]);
    // Failed and skipped files get a record too, so four sources give four lines. The indexing
    // below relies on it.
    ASSERT_EQ(lines.size(), 4u) << read_back["jsonl"];
    EXPECT_TRUE(lines[0].starts_with("source='" + sources[0] + "' output='" + (ws.work / "good_TP.wav").string() +
                                     "' status='written' current_tp=-"))
        << lines[0];
    // The leading blank keeps a name from matching the tail of a longer one.
    const std::vector<std::string> order{"source=", " output=",          " status=",         " current_tp=",
                                         " gain_db=", " gain_linear=",   " new_tp=",         " integrated_lufs=",
                                         " loudness_range=", " limited_samples=", " peak_seconds=", " peak_channel=",
                                         " channel_peaks=", " new_lufs=", " bound=", " check=", " message="};
    for (const auto& line : lines) {
        // Each search starts behind the previous match, so a field that stands too early is not
        // found and the test stops there.
        std::size_t at = 0;
        for (const auto& field : order) {
            const auto found = line.find(field, at);
            ASSERT_NE(found, std::string::npos) << field << " in " << line;
            at = found + field.size();
        }
    }
    EXPECT_NE(lines[1].find("status='failed'"), std::string::npos);
    // The reader turns both a JSON null and an empty CSV cell into None.
    EXPECT_NE(lines[1].find("current_tp=None"), std::string::npos);
    EXPECT_NE(lines[1].find("message='cannot open "), std::string::npos);
    EXPECT_NE(lines[2].find("status='skipped'"), std::string::npos);
    EXPECT_NE(lines[2].find("gain_db=None"), std::string::npos);
    EXPECT_NE(lines[2].find("message='True Peak measured as -inf dBTP"), std::string::npos);
    // Silence has no loudness, whatever floor the meter reports for it.
    EXPECT_NE(lines[2].find(" integrated_lufs=None loudness_range=None "), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("status='written'"), std::string::npos);
    // A count is an integer in the report, but the reader shows every number as a float so that
    // both formats print alike.
    EXPECT_NE(lines[3].find("limited_samples=0.0"), std::string::npos);

    // The numbers are the console's, in full.
    const std::regex good(R"(current_tp=(\S+) gain_db=(\S+) gain_linear=(\S+) new_tp=(\S+) integrated_lufs=(\S+) loudness_range=(\S+))");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(lines[0], match, good)) << lines[0];
    // The record holds the unrounded value and the console two decimals, so they differ by 0.005
    // at most. The tiny extra covers floating-point error right at that limit.
    EXPECT_NEAR(std::stod(match[1]), number_after(console, "Current True Peak: "), 0.005 + 1e-12);
    EXPECT_NEAR(std::stod(match[2]), number_after(console, "Required Gain: "), 0.005 + 1e-12);
    // The linear gain is printed with six decimals, hence half of 0.000001.
    EXPECT_NEAR(std::stod(match[3]), number_after(console, "Linear: "), 0.0000005 + 1e-12);
    EXPECT_NEAR(std::stod(match[4]), number_after(console, "New True Peak: "), 0.005 + 1e-12);
    // Holds only if the report isn't rounded: two values cut to two decimals could miss by 0.01.
    EXPECT_NEAR(std::stod(match[2]), -0.1 - std::stod(match[1]), 1e-9);  // full precision
    // Decibels to a factor: 20 dB is 10, and 6.02 dB is close to 2.
    EXPECT_NEAR(std::stod(match[3]), std::pow(10.0, std::stod(match[2]) / 20), 1e-12);
    // A 0.3 full-scale sine: about -13.5 LUFS below full scale, no loudness range.
    EXPECT_LT(std::stod(match[5]), -5);
    EXPECT_GT(std::stod(match[5]), -25);
    EXPECT_NEAR(std::stod(match[6]), 0.0, 1.0);
}

// A run cut short keeps the record of every file that was finished before: the stand-in ffmpeg
// stops the program (its parent) as soon as the second file's measurement starts.
TEST(Report, AnInterruptedRunKeepsEveryFinishedRecord) {
    // Puts a script named ffmpeg first on the PATH, which passes calls through until the second
    // file comes up, and then reads what the report holds after the stop.
    Workspace ws;
    const fs::path bin = ws.root / "bin";
    fs::create_directory(bin);
    testing::make_tone(ws.work / "1.wav", 8000, 1, 0.3, "pcm_s16le", 0.3);
    testing::make_tone(ws.work / "2 stops.wav", 8000, 1, 0.3, "pcm_s16le", 0.3);
    // The real program's path is looked up with the test's own PATH and written into the script.
    // Calling plain ffmpeg from there would start the script again.
    const std::string real = testing::lines_of(testing::run_command({"sh", "-c", "command -v ffmpeg"}).out).at(0);
    // Only a call whose second argument ends in stops.wav triggers the signal. The sleep then
    // keeps that measurement from ending before the signal takes effect, and exec leaves no extra
    // shell process in between.
    testing::write_script(bin / "ffmpeg",
                          "case \"$2\" in *stops.wav) kill -TERM $PPID; exec sleep 60;; esac\nexec " + real + " \"$@\"\n");
    const fs::path report = ws.root / "run.jsonl";
    // With one job, the first file is finished before the second is begun, so its record must
    // already be in the report.
    const auto result = ws.run({"--no-pause", "--jobs", "1", "--report", report.string(), (ws.work / "1.wav").string(),
                                (ws.work / "2 stops.wav").string()},
                               {"PATH=" + bin.string() + ":" + std::getenv("PATH")});
    EXPECT_NE(result.exit_status, 0);
    const auto lines = testing::lines_of(testing::read_bytes(report));
    // The finished file's record, then at most the interrupted one's, which says so.
    ASSERT_GE(lines.size(), 1u) << result.out;
    ASSERT_LE(lines.size(), 2u) << result.out;
    if (lines.size() == 2) {
        EXPECT_NE(lines[1].find("\"status\": \"failed\""), std::string::npos) << lines[1];
        EXPECT_NE(lines[1].find("\"message\": \"interrupted\""), std::string::npos) << lines[1];
    }
    EXPECT_TRUE(lines[0].starts_with("{\"source\": \"" + (ws.work / "1.wav").string() + "\"")) << lines[0];
    EXPECT_NE(lines[0].find("\"message\": null, "), std::string::npos) << lines[0];
    // The closing quote and brace show that the record was written whole, not cut off in the
    // middle.
    EXPECT_TRUE(lines[0].ends_with("\"}")) << lines[0];
    // Temporary files have to be gone even when the run is ended by a signal.
    EXPECT_TRUE(fs::is_empty(ws.temp));
}

// report.json is the near miss, one letter short of an accepted suffix. Status 2 sets a usage
// error apart from the 1 of a run with failed files, and the empty output shows that no file was
// begun.
TEST(Report, OtherSuffixesAreUsageErrors) {
    Workspace ws;
    for (const std::string name : {"report.txt", "report", "report.json"}) {
        const auto result = ws.run({"--no-pause", "--report", (ws.root.path() / name).string(), ws.work.string()});
        EXPECT_EQ(result.exit_status, 2) << name;
        EXPECT_EQ(result.out, "") << name;
        EXPECT_FALSE(fs::exists(ws.root.path() / name));
    }
}

// Reads the table twice, first through a pipe and then on a terminal, because the width of the
// rows depends on where the output goes.
TEST(Summary, OneRowPerFileAndATotal) {
    Workspace ws;
    const std::string long_name = std::string(70, 'x') + ".wav";
    testing::make_tone(ws.work / "a.wav", 8000, 1, 0.3, "pcm_s16le", 0.3);
    std::ofstream(ws.work / "broken.wav") << "not audio";
    testing::make_tone(ws.work / long_name, 8000, 1, 0.3, "pcm_s16le", 0.3);
    const std::vector<std::string> sources{(ws.work / "a.wav").string(), (ws.work / "broken.wav").string(),
                                           (ws.work / long_name).string()};
    std::vector<std::string> arguments{"--no-pause", "--summary"};
    arguments.insert(arguments.end(), sources.begin(), sources.end());
    const auto piped = ws.run(arguments);
    EXPECT_EQ(piped.exit_status, 1);
    const auto lines = testing::lines_of(piped.out);
    const auto done = std::find(lines.begin(), lines.end(), "All files processed.");
    // The closing message, the header, three rows and the total make six lines. If the message
    // isn't found the distance is 0, and stopping here keeps done[1] to done[5] within the vector.
    ASSERT_EQ(lines.end() - done, 6) << piped.out;
    EXPECT_TRUE(done[1].starts_with("File ")) << done[1];
    // In a pipe every name is whole.
    EXPECT_TRUE(done[2].starts_with(sources[0] + " ")) << done[2];
    EXPECT_TRUE(done[2].ends_with("  written")) << done[2];
    EXPECT_TRUE(done[3].starts_with(sources[1] + " ")) << done[3];
    EXPECT_TRUE(done[3].ends_with("  failed")) << done[3];
    EXPECT_TRUE(done[4].starts_with(sources[2] + " ")) << done[4];
    EXPECT_EQ(done[5], "Total: 2 written, 0 skipped, 1 failed");
    // Parsed from the file's own console block and formatted again, so the row must show the same
    // two decimals. The blanks around it in the search make it a whole cell.
    const std::string before = format_two(number_after(piped.out, "Current True Peak: "));
    EXPECT_NE(done[2].find(" " + before + " "), std::string::npos) << done[2];

    // On a terminal the rows are fitted to its width: a long name loses its start.
    fs::remove(ws.work / "a_TP.wav");
    // Without the first run's outputs, the terminal run finds the same folder and has the same
    // work to do.
    fs::remove(ws.work / (std::string(70, 'x') + "_TP.wav"));
    std::string command = KESTRUNE_BINARY;
    // script hands the command to a shell as one string, so each argument is put in single quotes;
    // the paths used here contain none themselves.
    for (const auto& argument : arguments) command += " '" + argument + "'";
    // script runs the command on a pseudo-terminal, which makes the program see a terminal
    // although the test captures the output. The recording itself goes to /dev/null.
    const auto shown = testing::run_command({"script", "-qefc", command, "/dev/null"}, ws.environment());
    bool saw_long = false;
    for (auto line : testing::lines_of(shown.out)) {
        // The terminal ends lines with "\r\n", and the leftover "\r" would defeat the ends_with
        // check below.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The long name can also appear outside the table; the status at the end of the line picks
        // out its row.
        if (line.find("xxxxxxxx") == std::string::npos || !line.ends_with("  written")) continue;
        saw_long = true;
        EXPECT_TRUE(line.starts_with("...")) << line;
    }
    // Without this the test would pass even if no row had matched and the loop had checked
    // nothing.
    EXPECT_TRUE(saw_long) << shown.out;
}

}  // namespace
}  // namespace kestrune
