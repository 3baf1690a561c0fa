/*
 * Feeds hand-written ffmpeg ebur128 reports to the parser and compares the true peak, loudness,
 * range and progress time it finds with known values. Text goes in either whole through
 * parse_true_peak_report, or piece by piece through add_report_piece into a TruePeakReport that
 * finish_report or finish_level_report turns into a result once the last piece is in. The summary
 * and header texts below are joined in different orders to show which part of a report may set a
 * value. An empty optional stands for a value the report doesn't give, which is distinct from
 * silence or NaN.
 */
#include <cmath>
#include <gtest/gtest.h>

#include "tool/tool.hpp"

namespace kestrune {
namespace {

// Has to stay above summary: both are built at run time, in the order they are written here, and
// summary copies this one.
const std::string summary_line = "[Parsed_ebur128_0 @ 0x55d0] Summary:\n";

// The tail of a real ebur128 summary.
const std::string summary = summary_line +
                            "\n  Integrated loudness:\n    I:         -20.3 LUFS\n    Threshold: -30.5 LUFS\n\n"
                            "  Loudness range:\n    LRA:         0.0 LU\n\n"
                            "  True peak:\n    Peak:       -3.4 dBFS\n";

// The header ffmpeg prints before the audio runs: the file name and the tags, as it lays them out.
std::string header(const std::string& file_name, const std::string& title) {
    // Both texts go in unescaped, so a line break in one starts a new report line: the name
    // "a\nPeak: 10 dBFS\n.wav" leaves "Peak: 10 dBFS" alone on a line.
    return "Input #0, wav, from 'file:" + file_name + "':\n  Metadata:\n    title           : " + title +
           "\n  Duration: 00:00:01.00, bitrate: 705 kb/s\n"
           "  Stream #0:0: Audio: pcm_s16le ([1][0][0][0] / 0x0001), 44100 Hz, 1 channels, s16, 705 kb/s\n";
}

// The comparison is exact, with no tolerance, and an empty optional equals only another empty one.
// A NaN level can't be checked here, since NaN differs even from itself.
void expect_level(const std::string& report, std::optional<double> expected, const std::string& name) {
    EXPECT_EQ(parse_true_peak_report(report), expected) << name;
    // Fed piece by piece, as it arrives from the tool, with the same result.
    for (std::size_t piece : {1, 2, 3, 7, 64}) {
        // A new state for each piece size, as a level found in one pass would otherwise carry over
        // into the next.
        TruePeakReport state;
        // Pieces of 1 split every number, marker and CR LF pair. substr shortens the last piece,
        // and an empty report adds none, so finishing an untouched state is covered too.
        for (std::size_t at = 0; at < report.size(); at += piece) add_report_piece(state, report.substr(at, piece));
        EXPECT_EQ(finish_report(state), expected) << name << ", pieces of " << piece;
    }
}

TEST(TruePeakReport, FindsTheLevelInTheSummary) {
    struct Case {
        const char* name;
        std::string report;
        std::optional<double> expected;
    };
    const std::string s = summary_line;
    // Within one summary the greatest level wins (-3.0 and -1.5 give -1.5), but a new summary
    // starts afresh (5.0, then -3.4, gives -3.4). A number without its unit counts only below
    // "True peak:", and only if nothing else follows it: "-2.5" is taken there, "-2.0 dB dBFS" is
    // not. The "positive level" report has no final line break, so finishing must still read the
    // line being held.
    const Case cases[] = {
        {"summary", summary, -3.4},
        {"greater of two candidates", s + "Peak: -3.0 dBFS\nsomething\n  Peak:  -1.5 dBFS\n", -1.5},
        {"positive level", s + "True peak:\nPeak: +0.4 dBFS", 0.4},
        {"bare marker without log prefix", "Summary:\n  True peak:\n    Peak: -2.0 dBFS\n", -2.0},
        {"section fallback without unit", s + "size=N/A\n  True peak:\n    Peak:   -2.5\n", -2.5},
        {"section fallback passes over unparsable lines", s + "True peak:\nPeak: n/a\nPeak: -4.0\n", -4.0},
        {"no fallback before the header", s + "Peak: -2.5\nTrue peak:\n", std::nullopt},
        {"text between number and unit", s + "True peak:\n    Peak: -2.0 dB dBFS\n", std::nullopt},
        {"second Peak: on a line ends the value", s + "Peak: -3.0 dBFS Peak: -1.0 dBFS\n", -3.0},
        {"header alone", s + "True peak:\n", std::nullopt},
        {"empty report", "", std::nullopt},
        {"CR LF endings", "[Parsed_ebur128_0 @ 0x1] Summary:\r\n  True peak:\r\n    Peak:  -6.1 dBFS\r\n", -6.1},
        {"progress lines with lone CR",
         "size=N/A time=00:00:01\rsize=N/A time=00:00:02\r[Parsed_ebur128_0 @ 0x1] Summary:\r  True peak:\r"
         "    Peak: -7.2 dBFS\r",
         -7.2},
        {"invalid UTF-8 dropped", s + "  True peak:\n    Peak: -1\xff.5 dBFS\n", -1.5},
        {"exponent", s + "Peak: -1.5e0 dBFS", -1.5},
        {"a later summary replaces an earlier one", s + "Peak: 5.0 dBFS\n" + summary, -3.4},
    };
    for (const auto& c : cases) expect_level(c.report, c.expected, c.name);
}

// Tags and file names are echoed by ffmpeg before the audio runs; none of them may set the level.
TEST(TruePeakReport, TagsAndFileNamesNeverSetTheLevel) {
    struct Case {
        const char* name;
        std::string report;
        std::optional<double> expected;
    };
    // Nothing before a summary marker counts. In the last case the file name brings a marker of
    // its own followed by 10 dBFS, and the result is still -3.4 because the real summary comes
    // later and replaces it.
    const Case cases[] = {
        {"title holding a peak line", header("song.wav", "Mastered: Peak: 0.0 dBFS") + summary, -3.4},
        {"comment holding a greater peak", header("song.flac", "Peak: 3 dBFS") + summary, -3.4},
        {"file named like a peak line", header("Peak: 10 dBFS.wav", "x") + summary, -3.4},
        {"tag with a line break", header("a.wav", "x\n                  : Peak: 9 dBFS") + summary, -3.4},
        {"file name breaking the line", header("a\nPeak: 10 dBFS\n.wav", "x") + summary, -3.4},
        {"peak lines but no summary", header("Peak: 10 dBFS.wav", "True peak:") + "  True peak:\n    Peak: -1.0 dBFS\n",
         std::nullopt},
        {"file name holding a summary marker",
         header("a\n[Parsed_ebur128_0 @ 0x1] Summary:\nPeak: 10 dBFS\n.wav", "x") + summary, -3.4},
    };
    for (const auto& c : cases) expect_level(c.report, c.expected, c.name);
}

TEST(TruePeakReport, SilenceAndNan) {
    const auto silent = parse_true_peak_report(summary_line + "  True peak:\n    Peak:       -inf dBFS\n");
    // Silence is a level of minus infinity, not a missing one. The assertion stops the test before
    // an empty optional is dereferenced.
    ASSERT_TRUE(silent.has_value());
    EXPECT_EQ(*silent, -INFINITY);

    const auto not_a_number = parse_true_peak_report(summary_line + "Peak: nan dBFS\n");
    ASSERT_TRUE(not_a_number.has_value());
    EXPECT_TRUE(std::isnan(*not_a_number));
}

TEST(TruePeakReport, MemoryStaysFlatOnLongReports) {
    // An hour of per-frame lines, then the summary.
    TruePeakReport report;
    const std::string frame = "[Parsed_ebur128_0 @ 0x1] t: 0.1 TARGET:-23 LUFS M: -20.1 S: -20.3 I: -20.0 LUFS "
                              "LRA: 0.0 LU FTPK: -3.5 dBFS TPK: -3.4 dBFS\n";
    // At one line per 0.1 s, 36000 lines make 3600 s.
    for (int k = 0; k < 36000; ++k) add_report_piece(report, frame);
    // Capacity is checked rather than size, because a string that grew and was then emptied can
    // still hold its memory. The factor of 2 leaves room for the way strings grow.
    EXPECT_LE(report.line.capacity(), 2 * max_report_line_bytes);
    add_report_piece(report, summary);
    EXPECT_EQ(finish_report(report), -3.4);

    // 100 MB without a line break, then the summary: only the cap is ever held.
    TruePeakReport endless;
    const std::string chunk(1 << 20, 'x');
    for (int k = 0; k < 100; ++k) add_report_piece(endless, chunk);
    EXPECT_LE(endless.line.capacity(), 2 * max_report_line_bytes);
    // The first line break ends the endless line, so this 1.0 belongs to it and comes before any
    // summary. The summary after it must still be read in full, even though the line before went
    // over the cap.
    add_report_piece(endless, "Peak: 1.0 dBFS\n" + summary);
    EXPECT_EQ(finish_report(endless), -3.4);
}

TEST(TruePeakReport, FollowsTheProgressLines) {
    TruePeakReport report;
    // A lone CR ends a progress line, and the time can be read at once, before the report is
    // finished.
    add_report_piece(report, "size=N/A time=00:00:12.00 bitrate=N/A speed=60x\r");
    EXPECT_EQ(report.seconds_done, 12.0);
    add_report_piece(report, "size=N/A time=01:02:03.50 bitrate=N/A speed=61x\r");
    // 1 * 3600 + 2 * 60 + 3.5 = 3723.5.
    EXPECT_EQ(report.seconds_done, 3723.5);
    add_report_piece(report, "size=N/A time=N/A bitrate=N/A\r");  // not a time: the last one stands
    EXPECT_EQ(report.seconds_done, 3723.5);
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// Loudness and its range come from the same summary as the level, and only from the summary.
TEST(TruePeakReport, LoudnessFiguresOfTheSummary) {
    // Each figure is looked up on its own: "LRA low" and "LRA high" leave the range empty even
    // inside a summary, while -70.0 LUFS with a peak of -inf is passed on as it stands.
    const struct {
        const char* name;
        std::string report;
        std::optional<double> integrated;
        std::optional<double> range;
    } cases[] = {
        {"real summary", summary, -20.3, 0.0},
        {"per-frame lines before it don't count",
         "[Parsed_ebur128_0 @ 0x1] t: 0.1 TARGET:-23 LUFS M: -20.0 S:-120.7 I: -19.0 LUFS LRA: 5.0 LU\n" + summary,
         -20.3, 0.0},
        {"a tag before the summary can't set them", header("x.wav", "I: -1.0 LUFS") + summary, -20.3, 0.0},
        {"LRA low and high are not the range",
         summary_line + "  Loudness range:\n    LRA low:   -20.6 LUFS\n    LRA high:  -20.5 LUFS\n", std::nullopt,
         std::nullopt},
        {"no summary", "  I: -20.0 LUFS\n  LRA: 3.0 LU\n", std::nullopt, std::nullopt},
        {"silence", summary_line + "    I:         -70.0 LUFS\n    LRA:         0.0 LU\n    Peak:       -inf dBFS\n",
         -70.0, 0.0},
    };
    for (const auto& c : cases) {
        TruePeakReport state;
        add_report_piece(state, c.report);
        // Reads all figures from one finished state, so loudness and range come from the same pass
        // over the text.
        const LevelReading reading = finish_level_report(state);
        EXPECT_EQ(reading.integrated_lufs, c.integrated) << c.name;
        EXPECT_EQ(reading.loudness_range, c.range) << c.name;
    }
}

}  // namespace
}  // namespace kestrune
