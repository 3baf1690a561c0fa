// The renderings of outcomes that need no run: the summary table's fit to a terminal, and the
// report's escapes.
#include <gtest/gtest.h>

#include "cli/cli.hpp"

namespace kestrune {
namespace {

TEST(SummaryTable, FitsTheWidthByShorteningNamesFromTheFront) {
    const std::string long_name = "/music/" + std::string(60, 'y') + "/Ünïcode-track.flac";
    const std::vector<PlannedFile> plan{{"short.wav", "short_TP.wav", {}}, {long_name, "x", {}}};
    std::vector<FileOutcome> outcomes(2);
    outcomes[0].status = FileStatus::written;
    outcomes[0].current_tp = -6.904;
    outcomes[0].gain_db = 6.804;
    outcomes[1].status = FileStatus::skipped;
    outcomes[1].current_tp = -std::numeric_limits<double>::infinity();
    for (const std::size_t width : {60u, 79u, 120u}) {
        const auto table = summary_table(plan, outcomes, width);
        ASSERT_EQ(table.size(), 4u);
        for (const auto& line : table) EXPECT_LE(display_columns(line), width) << line;
        const std::string shown = table[2].substr(0, table[2].find(' '));
        EXPECT_TRUE(shown.starts_with("...") && long_name.ends_with(shown.substr(3))) << table[2];
        EXPECT_NE(table[2].find(" -inf "), std::string::npos) << table[2];
        EXPECT_NE(table[1].find(" -6.90 "), std::string::npos) << table[1];
        EXPECT_EQ(table[3], "Total: 1 written, 1 skipped, 0 failed");
    }
    // Without a width (a pipe), every name is whole.
    EXPECT_TRUE(summary_table(plan, outcomes, std::nullopt)[2].starts_with(long_name + " "));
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
        EXPECT_EQ(std::stod(report_number(value)), value) << report_number(value);
    }
}

// A written file's message holds its warnings in the order of its lines: those of the tag
// carry-over come last; a reason replaces them all.
TEST(ReportText, MessageTakesTheTagCarryOversWarningsLast) {
    FileOutcome outcome;
    outcome.status = FileStatus::written;
    FileWarning missed{FileWarning::Kind::target_missed, "song.wav"};
    missed.level = -0.5;
    missed.target = -0.1;
    outcome.warnings = {missed};
    outcome.tags.add({TagNote::Kind::chunk_left_out, "cue ", "it runs past the end of the source file", {}});
    outcome.tags.add({TagNote::Kind::carried, "ID3v2 tags", {}, {}});
    outcome.tags.add({TagNote::Kind::items_left_out, "ID3v2 frames", {}, {"APIC", "GEOB (encrypted)"}});
    EXPECT_EQ(tag_lines(outcome.tags), (std::vector<std::string>{
                                           "Warning: Could not copy the \"cue \" chunk: it runs past the end of the source file",
                                           "ID3v2 tags copied successfully",
                                           "Warning: ID3v2 frames not copied: APIC, GEOB (encrypted)"}));
    EXPECT_EQ(outcome_message(outcome),
              "the new true peak -0.50 dBTP misses the target -0.10 dBTP by 0.40 dB; Could not copy the \"cue \" chunk: it "
              "runs past the end of the source file; ID3v2 frames not copied: APIC, GEOB (encrypted)");
    outcome.status = FileStatus::failed;
    outcome.reason = "the tagged output does not read back";
    EXPECT_EQ(outcome_message(outcome), outcome.reason);
}

}  // namespace
}  // namespace kestrune
