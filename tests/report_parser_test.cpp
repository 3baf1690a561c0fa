#include <cmath>
#include <gtest/gtest.h>

#include "tool/tool.hpp"

namespace kestrune {
namespace {

// The tail of a real ebur128 summary.
const std::string summary =
    "[Parsed_ebur128_0 @ 0x55d0] Summary:\n\n"
    "  Integrated loudness:\n    I:         -20.3 LUFS\n    Threshold: -30.5 LUFS\n\n"
    "  Loudness range:\n    LRA:         0.0 LU\n\n"
    "  True peak:\n    Peak:       -3.4 dBFS\n";

TEST(TruePeakReport, FindsTheLevel) {
    struct Case {
        const char* name;
        std::string report;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"summary", summary, -3.4},
        {"greater of two candidates", "Peak: -3.0 dBFS\nsomething\n  Peak:  -1.5 dBFS\n", -1.5},
        {"positive level", "True peak:\nPeak: +0.4 dBFS", 0.4},
        {"second pass without unit", "size=N/A\n  True peak:\n    Peak:   -2.5\n", -2.5},
        {"second pass passes over unparsable lines", "True peak:\nPeak: n/a\nPeak: -4.0\n", -4.0},
        {"no second pass before the header", "Peak: -2.5\nTrue peak:\n", std::nullopt},
        {"text between number and unit", "True peak:\n    Peak: -2.0 dB dBFS\n", std::nullopt},
        {"second Peak: on a line ends the value", "Peak: -3.0 dBFS Peak: -1.0 dBFS\n", -3.0},
        {"header alone", "True peak:\n", std::nullopt},
        {"empty report", "", std::nullopt},
        {"CR LF endings", "  True peak:\r\n    Peak:  -6.1 dBFS\r\n", -6.1},
        {"progress lines with lone CR", "size=N/A time=00:00:01\rsize=N/A time=00:00:02\r  True peak:\r    Peak: -7.2 dBFS\r", -7.2},
        {"invalid UTF-8 dropped", "  True peak:\n    Peak: -1\xff.5 dBFS\n", -1.5},
        {"exponent", "Peak: -1.5e0 dBFS", -1.5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_true_peak_report(c.report), c.expected) << c.name;
        // Fed piece by piece, as it arrives from the tool, only the relevant lines are kept,
        // with the same result.
        for (std::size_t piece : {1, 2, 3, 7, 64}) {
            PeakReportLines lines;
            for (std::size_t at = 0; at < c.report.size(); at += piece) add_report_piece(lines, c.report.substr(at, piece));
            EXPECT_EQ(parse_true_peak_report(finish_report(lines)), c.expected) << c.name << ", pieces of " << piece;
        }
    }
}

TEST(TruePeakReport, KeepsOnlyLinesThatCanCarryTheLevel) {
    std::string report;
    for (int frame = 0; frame < 10000; ++frame) {
        report += "[Parsed_ebur128_0 @ 0x1] t: 0.1 TARGET:-23 LUFS M: -20.1 S: -20.3 I: -20.0 LUFS LRA: 0.0 LU "
                  "FTPK: -3.5 dBFS TPK: -3.4 dBFS\n";
    }
    report += summary;
    PeakReportLines lines;
    add_report_piece(lines, report);
    const std::string kept = finish_report(lines);
    EXPECT_EQ(kept, "  True peak:\n    Peak:       -3.4 dBFS\n");
    EXPECT_EQ(parse_true_peak_report(kept), -3.4);
}

TEST(TruePeakReport, SilenceAndNan) {
    const auto silent = parse_true_peak_report("  True peak:\n    Peak:       -inf dBFS\n");
    ASSERT_TRUE(silent.has_value());
    EXPECT_EQ(*silent, -INFINITY);

    const auto not_a_number = parse_true_peak_report("Peak: nan dBFS\n");
    ASSERT_TRUE(not_a_number.has_value());
    EXPECT_TRUE(std::isnan(*not_a_number));
}

}  // namespace
}  // namespace kestrune
