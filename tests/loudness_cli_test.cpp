// A loudness target under a true-peak ceiling, delivery presets and the check mode, through the
// built binary on generated speech-like and music-like files. Every output is measured again by
// readers of the tests' own: ffmpeg's ebur128 summary, a BS.1770 meter of the test support,
// and the true peak by ffmpeg's resampling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <sndfile.h>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"
#include "tool/tool.hpp"

namespace kestrune {
namespace {

using testing::lines_starting;
using testing::Workspace;
namespace fs = std::filesystem;

// `seconds` of a 48 kHz stereo signal of `kind` at `level` (linear), 24-bit.
void write_kind(const fs::path& path, const std::string& kind, double level, double seconds = 6.0) {
    const int rate = 48000;
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<double> samples(frames * 2);
    for (std::size_t n = 0; n < frames; ++n) {
        const double t = static_cast<double>(n) / rate;
        for (int c = 0; c < 2; ++c) {
            double value = 0;
            if (kind == "speech") {
                // Phrases of a voice-like tone with pauses between, which the gates leave out.
                const double phrase = std::fmod(t, 1.6);
                if (phrase < 1.0) {
                    value = std::sin(M_PI * phrase) * (std::sin(2 * M_PI * 140 * t) + 0.5 * std::sin(2 * M_PI * 700 * t + c)) / 1.5;
                }
            } else if (kind == "peaky") {
                // A quiet bed with short loud bursts: the ceiling holds it below most targets.
                value = 0.02 * std::sin(2 * M_PI * 200 * t) +
                        (std::fmod(t, 1.0) < 0.002 ? 0.9 * std::sin(2 * M_PI * 3000 * t) : 0.0);
            } else {
                value = 0.6 * std::sin(2 * M_PI * (220 + c) * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 0.3 * t)) +
                        0.3 * std::sin(2 * M_PI * 5100 * t + c);
            }
            samples[2 * n + static_cast<std::size_t>(c)] = level * value;
        }
    }
    fs::create_directories(path.parent_path());
    testing::write_samples(path, rate, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24, samples);
}

// ffmpeg's summary of a file: its loudness and true peak, to a tenth.
LevelReading summary_of(const fs::path& path) {
    const testing::CommandResult run = testing::run_command(
        {"ffmpeg", "-hide_banner", "-nostdin", "-i", "file:" + path.string(), "-af", "ebur128=peak=true", "-f", "null", "-"});
    TruePeakReport report;
    add_report_piece(report, run.err);
    return finish_level_report(report);
}

// The figure of the first line that starts with `start`, e.g. "New Loudness: " -> -16.0.
double figure_after(const std::string& out, const std::string& start) {
    const auto lines = lines_starting(out, start);
    EXPECT_FALSE(lines.empty()) << "no line starting with " << start << " in\n" << out;
    return lines.empty() ? NAN : std::stod(lines[0].substr(start.size()));
}

// Each file lands on the loudness target, or on the ceiling below it when its peak holds it
// there; in both directions, per file and as an album, with -l and with presets.
TEST(LoudnessTarget, OutputsLandOnTheTargetOrTheCeiling) {
    struct Case {
        std::string name;
        std::string kind;
        double level;
        std::vector<std::string> options;
        double target_lufs;
        double ceiling;
        bool ceiling_binds;
    };
    const std::vector<Case> cases{
        {"quiet speech raised", "speech", 0.05, {"-l", "-16", "-t", "-1"}, -16, -1, false},
        {"hot music lowered", "music", 0.95, {"-l", "-23", "-t", "-1"}, -23, -1, false},
        {"podcast preset", "speech", 0.1, {"--preset", "podcast"}, -16, -1, false},
        {"ebu-r128 preset lowers a hot file", "music", 0.9, {"--preset", "ebu-r128"}, -23, -1, false},
        {"streaming preset, -t beside it wins", "music", 0.2, {"--preset", "streaming", "-t", "-3"}, -14, -3, false},
        {"atsc-a85 preset, -l beside it wins", "speech", 0.3, {"--preset", "atsc-a85", "-l", "-20"}, -20, -2, false},
        {"peaky: the ceiling binds", "peaky", 1.0, {"-l", "-14", "-t", "-1"}, -14, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace ws;
        const fs::path source = ws.work / "a.wav";
        write_kind(source, c.kind, c.level);
        std::vector<std::string> arguments{"--no-pause"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.push_back(source.string());
        const testing::CommandResult run = ws.run(arguments);
        EXPECT_EQ(run.exit_status, 0) << run.out;
        const fs::path output = ws.work / "a_TP.wav";
        ASSERT_TRUE(fs::exists(output)) << run.out;
        const std::optional<double> loudness = testing::reference_loudness({output});
        const LevelReading summary = summary_of(output);
        const double peak = testing::measure_true_peak(output);
        ASSERT_TRUE(loudness && summary.integrated_lufs);
        const double shown = figure_after(run.out, "New Loudness: ");
        EXPECT_NEAR(shown, *loudness, 0.01);
        EXPECT_NEAR(*summary.integrated_lufs, shown, 0.0605);
        EXPECT_NEAR(figure_after(run.out, "Integrated Loudness: "), *testing::reference_loudness({source}), 0.01);
        const std::vector<std::string> warnings = lines_starting(run.out, "Warning: the true-peak ceiling");
        if (c.ceiling_binds) {
            EXPECT_NEAR(peak, c.ceiling, 0.01);
            EXPECT_LT(*loudness, c.target_lufs - 0.5);
            ASSERT_EQ(warnings.size(), 1u) << run.out;
            char expected[200];
            std::snprintf(expected, sizeof expected,
                          "Warning: the true-peak ceiling %.2f dBTP holds a.wav at %.2f LUFS, %.2f LU below the target %.2f LUFS",
                          c.ceiling, shown, c.target_lufs - shown, c.target_lufs);
            EXPECT_EQ(warnings[0], expected);
            // The warning follows the gain's line.
            EXPECT_NE(run.out.find("Required Gain: " + lines_starting(run.out, "Required Gain: ")[0].substr(15) + "\n" + warnings[0]),
                      std::string::npos);
        } else {
            EXPECT_NEAR(*loudness, c.target_lufs, 0.01);
            EXPECT_LE(peak, c.ceiling + 0.001);
            EXPECT_TRUE(warnings.empty()) << run.out;
        }
    }
}

// An album moves by one gain to its audio's loudness gated together, unless its loudest peak
// would pass the ceiling.
TEST(LoudnessTarget, AlbumHasOneGainFromItsLoudness) {
    Workspace ws;
    const fs::path dir = ws.work / "album";
    write_kind(dir / "1.wav", "music", 0.3, 8.0);
    write_kind(dir / "2.wav", "speech", 0.1, 4.0);
    const testing::CommandResult run =
        ws.run({"--no-pause", "-a", "-l", "-18", "-t", "-1", "--report", (ws.work / "r.jsonl").string(), dir.string()});
    EXPECT_EQ(run.exit_status, 0) << run.out;
    const std::optional<double> before = testing::reference_loudness({dir / "1.wav", dir / "2.wav"});
    const std::optional<double> after = testing::reference_loudness({dir / "1_TP.wav", dir / "2_TP.wav"});
    ASSERT_TRUE(before && after);
    EXPECT_NEAR(figure_after(run.out, "Album Loudness: "), *before, 0.01);
    EXPECT_NEAR(*after, -18.0, 0.01);
    const double gain = figure_after(run.out, "Album Gain: ");
    EXPECT_NEAR(gain, -18.0 - *before, 0.006);
    EXPECT_EQ(lines_starting(run.out, "Album Gain set by: ")[0], "Album Gain set by: the loudness target -18.00 LUFS");
    // Both files moved by the same gain.
    EXPECT_NEAR(testing::factor_between(dir / "1.wav", dir / "1_TP.wav").factor,
                testing::factor_between(dir / "2.wav", dir / "2_TP.wav").factor, 1e-4);
    const std::string report = testing::read_bytes(ws.work / "r.jsonl");
    EXPECT_NE(report.find("\"bound\": \"loudness\""), std::string::npos) << report;
}

// Without -l nothing of the loudness shows; digital silence is skipped as ever.
TEST(LoudnessTarget, SilenceIsSkippedAndPlainRunsShowNoLoudness) {
    Workspace ws;
    testing::write_samples(ws.work / "silent.wav", 48000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                           std::vector<double>(48000 * 2, 0.0));
    write_kind(ws.work / "b.wav", "music", 0.3, 2.0);
    const testing::CommandResult loud = ws.run({"--no-pause", "-l", "-16", (ws.work / "silent.wav").string()});
    EXPECT_EQ(loud.exit_status, 0) << loud.out;
    EXPECT_FALSE(fs::exists(ws.work / "silent_TP.wav"));
    EXPECT_EQ(lines_starting(loud.out, "Warning: True Peak measured as -inf dBTP").size(), 1u) << loud.out;
    const testing::CommandResult plain = ws.run({"--no-pause", (ws.work / "b.wav").string()});
    EXPECT_EQ(plain.exit_status, 0);
    EXPECT_EQ(plain.out.find("Loudness"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.out.find("True Peak at"), std::string::npos) << plain.out;
}

TEST(LoudnessTarget, UsageErrors) {
    Workspace ws;
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"--preset", "radio"}, {"-l", "-80"}, {"-l", "5"}, {"-l", "1e1"}, {"--tolerance", "-1"}, {"--tolerance", "x"}}) {
        SCOPED_TRACE(arguments[0] + " " + arguments[1]);
        std::vector<std::string> all{"--no-pause"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        all.push_back(ws.work.string());
        EXPECT_EQ(ws.run(all).exit_status, 2);
    }
    const testing::CommandResult help = ws.run({"--help"});
    for (const char* preset : {"podcast: -16 LUFS, ceiling -1 dBTP", "streaming: -14 LUFS", "ebu-r128: -23 LUFS",
                               "atsc-a85: -24 LUFS, ceiling -2 dBTP"}) {
        EXPECT_NE(help.out.find(preset), std::string::npos) << help.out;
    }
}

// A check of a delivery folder: each file's verdict, the exit status, nothing written or made.
TEST(Check, FolderWithOneFailingFile) {
    Workspace ws;
    const fs::path dir = ws.work / "delivery";
    write_kind(dir / "1.wav", "speech", 0.1);
    // Brought to the podcast target by the program itself: its own output passes its check.
    ASSERT_EQ(ws.run({"--no-pause", "--preset", "podcast", "-o", (ws.work / "done").string(), (dir / "1.wav").string()})
                  .exit_status,
              0);
    fs::rename(ws.work / "done" / "1_TP.wav", dir / "2.wav");
    write_kind(dir / "3.wav", "speech", 0.02);  // far too quiet
    const auto listing = testing::folder_names(dir);
    for (const std::string jobs : {"1", "3"}) {
        SCOPED_TRACE("--jobs " + jobs);
        const fs::path report = ws.work / ("check" + jobs + ".csv");
        const testing::CommandResult run = ws.run(
            {"--no-pause", "--check", "--preset", "podcast", "-j", jobs, "--summary", "--report", report.string(), dir.string()});
        EXPECT_EQ(run.exit_status, 1) << run.out;
        EXPECT_EQ(testing::folder_names(dir), listing);
        const auto verdicts = lines_starting(run.out, "Check: ");
        ASSERT_EQ(verdicts.size(), 3u) << run.out;
        EXPECT_EQ(verdicts[1], "Check: passed");
        const double lufs3 = *testing::reference_loudness({dir / "3.wav"});
        char expected[200];
        std::snprintf(expected, sizeof expected,
                      "Check: failed: loudness %.2f LUFS is %.2f LU below the target -16.00 LUFS (tolerance 1.0 LU)", lufs3,
                      -16.0 - lufs3);
        EXPECT_EQ(verdicts[2], expected);
        EXPECT_EQ(lines_starting(run.out, "True Peak at ").size(), 3u);
        const std::string csv = testing::read_bytes(report);
        EXPECT_NE(csv.find(",passed,"), std::string::npos) << csv;
        EXPECT_NE(csv.find("failed: loudness"), std::string::npos) << csv;
    }
    // Every file on target: exit status 0. A ceiling above the peak of them all, the loudness not asked.
    const testing::CommandResult ceiling_only = ws.run({"--no-pause", "--check", "-t", "-0.5", dir.string()});
    EXPECT_EQ(ceiling_only.exit_status, 0) << ceiling_only.out;
    EXPECT_EQ(lines_starting(ceiling_only.out, "Check: passed").size(), 3u);
    EXPECT_EQ(ceiling_only.out.find("Loudness"), std::string::npos);
    // Digital silence has no loudness to pass a loudness check with.
    testing::write_samples(ws.work / "silent.wav", 48000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                           std::vector<double>(48000 * 2, 0.0));
    const testing::CommandResult silent = ws.run({"--no-pause", "--check", "--preset", "podcast", (ws.work / "silent.wav").string()});
    EXPECT_EQ(silent.exit_status, 1) << silent.out;
    EXPECT_EQ(lines_starting(silent.out, "Check: failed: no integrated loudness").size(), 1u) << silent.out;
    // The ceiling missed.
    const testing::CommandResult hot = ws.run({"--no-pause", "--check", "-t", "-30", (dir / "1.wav").string()});
    EXPECT_EQ(hot.exit_status, 1);
    ASSERT_EQ(lines_starting(hot.out, "Check: failed: true peak ").size(), 1u) << hot.out;
    EXPECT_TRUE(lines_starting(hot.out, "Check: failed: true peak ")[0].ends_with(" dBTP is above the ceiling -30.00 dBTP"));
}

}  // namespace
}  // namespace kestrune
