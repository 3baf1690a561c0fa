// End-to-end runs of the built binary with the real ffmpeg on generated fixtures.
#include <algorithm>
#include <cstdio>
#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "cli/cli.hpp"
#include "common/text.hpp"
#include "tests/support/test_support.hpp"

namespace kestrune {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;

// Both rules are fifty characters long and are compared as whole lines through file_dialogue and
// batch_dialogue, so a separator of another length in the program fails the format tests.
const std::string equals_rule(50, '=');
const std::string hyphen_rule(50, '-');

using testing::Workspace;

// Binary mode keeps the bytes as stored, which the header and before-and-after comparisons rely
// on. A file that can't be opened gives an empty string rather than an error, so a missing file
// shows up as a failed comparison in the caller.
std::string read_bytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// The lines one successfully processed file prints.
std::vector<std::string> file_dialogue(const std::string& name, int rate, int channels, double current_tp,
                                       double target_tp, double new_tp, const std::string& output,
                                       const std::vector<std::string>& tag_lines) {
    // The gain is taken from the levels as passed in, before they are cut to two decimals, so the
    // printed gain may differ by 0.01 from the difference of the printed levels. A current level
    // of -12 and a target of -0.1 give 11.90 dB, a linear factor of about 3.9355.
    const double gain_db = target_tp - current_tp;
    std::vector<std::string> lines{
        "Processing: " + name,
        "Sample Rate: " + std::to_string(rate) + " Hz",
        "Channels: " + std::to_string(channels),
        "Measuring True Peak with FFmpeg ebur128...",
        "Current True Peak: " + format_fixed(current_tp, 2) + " dBTP",
        "Required Gain: " + format_fixed(gain_db, 2) + " dB (Linear: " + format_fixed(std::pow(10.0, gain_db / 20), 6) + ")",
        "New True Peak: " + format_fixed(new_tp, 2) + " dBTP",
    };
    // The tag lines belong between the new level and the saved path. An empty list inserts
    // nothing, which is the untagged WAV case.
    lines.insert(lines.end(), tag_lines.begin(), tag_lines.end());
    lines.push_back("Output saved: " + output);
    lines.push_back(hyphen_rule);
    return lines;
}

// Wraps the per-file blocks in the lines that a run prints once. The count comes from the number
// of blocks, so a file that prints a different dialogue, such as a skipped one, can't be described
// with this helper.
std::vector<std::string> batch_dialogue(const std::vector<std::vector<std::string>>& files) {
    std::vector<std::string> lines{"Found " + std::to_string(files.size()) + " audio file(s)", equals_rule};
    for (const auto& file : files) lines.insert(lines.end(), file.begin(), file.end());
    lines.push_back("All files processed.");
    lines.push_back("Press Enter to exit...");  // the prompt ends the output without a line break
    return lines;
}

// Largest difference between the output's samples and the source's scaled by `factor`,
// saturated at the encoding's full scale.
double worst_sample_error(const fs::path& source, const fs::path& output, double factor, double full_scale) {
    // Samples are doubles on a scale where 1.0 is full scale. A length mismatch is recorded as a
    // failure without stopping the test, so the loop below runs to the shorter length to stay
    // within both vectors.
    const auto in = testing::decode_samples(source);
    const auto out = testing::decode_samples(output);
    EXPECT_EQ(in.size(), out.size());
    double worst = 0;
    for (std::size_t i = 0; i < std::min(in.size(), out.size()); ++i) {
        // Signed integer audio reaches -1.0 exactly but stops one step short of +1.0, hence the
        // uneven limits. In 16 bits a source sample of 0.5 with a factor of 3 is expected at
        // 32767/32768, not at 1.5.
        const double expected = std::clamp(in[i] * factor, -1.0, full_scale);
        worst = std::max(worst, std::abs(out[i] - expected));
    }
    return worst;
}

// One row of the format table. The extension in `file` decides the container, the name of the
// output and whether the FLAC tag line is expected, while `extra` is handed to the encoder when
// the fixture is made. `name` becomes part of the test's name, so it must be unique and hold only
// letters, digits and underscores.
struct FormatCase {
    const char* name;
    const char* file;
    const char* codec;
    int rate;
    int channels;
    double peak;  // linear peak of the generated tone; above 1 clips into a loud master
    std::vector<std::string> extra;
    double target_tp;
    const char* expected_codec;
    const char* expected_bits;  // bits_per_raw_sample for FLAC, empty otherwise
    // This is 1/32768 for 16 bits and 1/8388608 for 24 bits. Float samples have no even step, so
    // that row gives a small tolerance of 1e-7 instead.
    double step;                // one quantisation step of the encoding
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FormatCase. Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class FormatRoundTrip : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatRoundTrip, OutputAtTargetInSourceFormatWithExactDialogue) {
    const FormatCase& c = GetParam();
    Workspace ws;
    const fs::path source = ws.work / c.file;
    testing::make_tone(source, c.rate, c.channels, c.peak, c.codec, 1.0, c.extra);
    // The levels expected in the dialogue come from the test's own measurement of the files, not
    // from the program's output, so a wrong figure printed by the program can't confirm itself.
    const double current_tp = testing::measure_true_peak(source);

    std::vector<std::string> arguments{source.string()};
    // Rows with -0.1 pass no -t at all and so check the program's default target. The exact
    // comparison works because the rows use the same literal; the -1.5 row runs with "-t -1.50".
    if (c.target_tp != -0.1) arguments = {"-t", format_fixed(c.target_tp, 2), source.string()};
    const auto result = ws.run(arguments);
    ASSERT_EQ(result.exit_status, 0) << result.err;

    // The default output lies beside the source with _TP before the extension: quiet16.wav becomes
    // quiet16_TP.wav.
    const fs::path output = ws.work / (source.stem().string() + "_TP" + source.extension().string());
    ASSERT_TRUE(fs::exists(output)) << result.out;
    const double new_tp = testing::measure_true_peak(output);
    EXPECT_NEAR(new_tp, c.target_tp, 0.01);

    const bool is_flac = source.extension() == ".flac";
    const std::vector<std::string> tag_lines =
        is_flac ? std::vector<std::string>{"FLAC metadata and cover art copied successfully"} : std::vector<std::string>{};
    // The whole output is compared line by line, so an additional, missing or reordered line fails
    // the test even when the audio is right.
    EXPECT_EQ(testing::lines_of(result.out),
              batch_dialogue({file_dialogue(c.file, c.rate, c.channels, current_tp, c.target_tp, new_tp,
                                            output.string(), tag_lines)}));

    const auto in = testing::probe_audio(source);
    const auto out = testing::probe_audio(output);
    EXPECT_EQ(out.at("codec_name"), c.expected_codec);
    EXPECT_EQ(out.at("sample_rate"), std::to_string(c.rate));
    EXPECT_EQ(out.at("channels"), std::to_string(c.channels));
    // Compared with the source's own probe rather than a literal, so the row need not know which
    // sample format the encoder picked for the fixture.
    EXPECT_EQ(out.at("sample_fmt"), in.at("sample_fmt"));
    // An empty string leaves the bit depth unchecked. The two FLAC rows name 16 and 24, the latter
    // because the s32 fixture is expected to hold 24 significant bits.
    if (*c.expected_bits != '\0') {
        EXPECT_EQ(out.at("bits_per_raw_sample"), c.expected_bits);
    }

    // The factor is rebuilt from the measured level, so the check covers the samples themselves
    // and not just the resulting peak. For 16 bits the limit is about 3.1e-5, nearly all of it the
    // step; for 24 bits the step is only 1.2e-7 and the fixed 5e-7 dominates.
    const double factor = std::pow(10.0, (c.target_tp - current_tp) / 20);
    // One step, and the few millionths of a dB by which the reference level may differ.
    EXPECT_LE(worst_sample_error(source, output, factor, 1.0 - c.step), c.step * 1.0001 + 5e-7);

    EXPECT_TRUE(fs::is_empty(ws.temp));
    // The names are compared in order, source first. This agrees with byte order, where '.' comes
    // before '_', so quiet16.wav precedes quiet16_TP.wav. Any leftover file in the work folder
    // fails here.
    EXPECT_EQ(testing::folder_names(ws.work), (std::vector<std::string>{source.filename().string(),
                                                                         output.filename().string()}));
}

// The rows cover gain in both directions. The loud 24-bit tone is clipped at full scale, so its
// level is not below 0 and it must be turned down, while the quiet ones are raised.
INSTANTIATE_TEST_SUITE_P(
    Formats, FormatRoundTrip,
    ::testing::Values(
        FormatCase{"wav16_stereo_quiet", "quiet16.wav", "pcm_s16le", 44100, 2, 0.25, {}, -0.1, "pcm_s16le", "", 1.0 / 32768},
        FormatCase{"wav24_mono_loud", "loud24.wav", "pcm_s24le", 48000, 1, 1.4, {}, -0.1, "pcm_s24le", "", 1.0 / 8388608},
        FormatCase{"wav_float_stereo", "float.wav", "pcm_f32le", 48000, 2, 0.5, {}, -0.1, "pcm_f32le", "", 1e-7},
        FormatCase{"flac16_stereo", "s16.flac", "flac", 44100, 2, 0.3, {"-sample_fmt", "s16"}, -0.1, "flac", "16",
                   1.0 / 32768},
        FormatCase{"flac24_six_channels_custom_target", "six.flac", "flac", 96000, 6, 0.4, {"-sample_fmt", "s32"}, -1.5,
                   "flac", "24", 1.0 / 8388608}),
    [](const auto& info) { return std::string(info.param.name); });

// A unity gain gives the source's samples back bit for bit, and a gain past full scale
// saturates instead of wrapping around (and still fills a FLAC).
struct GainCase {
    const char* file;
    const char* codec;
    std::vector<std::string> extra;
    double peak;
    // The test only asks whether this is 0. Zero makes the measured level the target; any other
    // value selects a target of 1.0 dBTP, whatever its size.
    double target_offset_db;  // target relative to the measured level; 0 is unity gain
    double step;
};

void PrintTo(const GainCase& c, std::ostream* os) { *os << c.file; }

class IntegerEncodings : public ::testing::TestWithParam<GainCase> {};

TEST_P(IntegerEncodings, UnityGainIsExactAndOverloadSaturates) {
    const GainCase& c = GetParam();
    Workspace ws;
    const fs::path source = ws.work / c.file;
    testing::make_tone(source, 44100, 2, c.peak, c.codec, 1.0, c.extra);
    const double current_tp = testing::measure_true_peak(source);
    // A target of 1.0 dBTP lies above full scale. With a tone whose peak is 1.0 the gain is about
    // 1 dB, a factor near 1.122, so samples beyond roughly 0.89 have to saturate.
    const double target_tp = c.target_offset_db == 0 ? current_tp : 1.0;

    // The level to a billionth of a dB: the gain is then unity to far below one quantisation step.
    const auto result = ws.run({"-t", format_fixed(target_tp, 9), source.string()});
    const fs::path output = ws.work / (source.stem().string() + "_TP" + source.extension().string());
    ASSERT_TRUE(fs::exists(output)) << result.out;

    const auto in = testing::decode_samples(source);
    const auto out = testing::decode_samples(output);
    // Fatal here, because the loop below indexes both vectors by the source's length.
    ASSERT_EQ(in.size(), out.size());
    if (c.target_offset_db == 0) {
        EXPECT_NE(result.out.find("Required Gain: 0.00 dB (Linear: 1.000000)"), std::string::npos) << result.out;
        // Compared for equality without a tolerance: rounding or dither that moved a single sample
        // by one step would fail.
        EXPECT_TRUE(in == out) << "a unity gain changed samples";
    } else {
        const double factor = std::pow(10.0, (target_tp - current_tp) / 20);
        std::size_t saturated = 0;
        for (std::size_t i = 0; i < in.size(); ++i) {
            // A wrapped sample would land near the opposite end of the scale, an error of almost
            // 2, so the tolerance of one step separates saturation from wrapping.
            const double expected = std::clamp(in[i] * factor, -1.0, 1.0 - c.step);
            ASSERT_NEAR(out[i], expected, c.step * 1.0001) << "sample " << i;
            // Counts samples expected at either limit: -1.0 has the magnitude 1.0, and the
            // positive limit is 1.0 - step itself. If none got there, the loop would pass without
            // having tested saturation.
            if (std::abs(expected) >= 1.0 - c.step) ++saturated;
        }
        EXPECT_GT(saturated, 0u) << "the fixture never reached full scale";
    }
}

// Each kind of gain runs on a WAV and on a FLAC. The unity rows peak at 0.95, clear of the limits,
// so exactness is judged on samples that no clamp has touched.
INSTANTIATE_TEST_SUITE_P(Gains, IntegerEncodings,
                         ::testing::Values(GainCase{"unity16.wav", "pcm_s16le", {}, 0.95, 0, 1.0 / 32768},
                                           GainCase{"unity24.flac", "flac", {"-sample_fmt", "s32"}, 0.95, 0, 1.0 / 8388608},
                                           GainCase{"over16.wav", "pcm_s16le", {}, 1.0, 1, 1.0 / 32768},
                                           GainCase{"over16.flac", "flac", {"-sample_fmt", "s16"}, 1.0, 1, 1.0 / 32768}));

TEST(Pipeline, SilentFileIsSkippedWithAWarning) {
    Workspace ws;
    const fs::path source = ws.work / "silence.wav";
    testing::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t", "1", "-c:a", "pcm_s16le", source.string()});
    const auto result = ws.run({source.string()});
    const auto lines = testing::lines_of(result.out);
    // Searches for the complete line, so the wording of the warning is part of what the test
    // fixes.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Warning: True Peak measured as -inf dBTP: the file is silent or cannot be measured. Skipping file."),
              lines.end())
        << result.out;
    // The skip has to come before the level line is printed, and the folder check below shows that
    // no output was started.
    EXPECT_EQ(result.out.find("Current True Peak"), std::string::npos);
    EXPECT_EQ(testing::folder_names(ws.work), std::vector<std::string>{"silence.wav"});
    EXPECT_TRUE(fs::is_empty(ws.temp));
}

TEST(Pipeline, OutputThatIsTheSourceIsRefused) {
    Workspace ws;
    const fs::path source = ws.work / "song.wav";
    testing::make_tone(source, 44100, 2, 0.3, "pcm_s16le");
    const std::string before = read_bytes(source);
    // An empty suffix makes the output name equal to the source name. The second argument list
    // reaches the same path through an explicit output folder, so both ways of forming the path
    // are covered. The two runs share one source, so damage done by the first would also show in
    // the second.
    for (const auto& arguments : {std::vector<std::string>{"-s", "", source.string()},
                                  std::vector<std::string>{"-s", "", "-o", ws.work.string(), source.string()}}) {
        const auto result = ws.run(arguments);
        EXPECT_NE(result.out.find("Error processing " + source.string() + ": the output file"), std::string::npos)
            << result.out;
        EXPECT_EQ(read_bytes(source), before);
        EXPECT_EQ(testing::folder_names(ws.work), std::vector<std::string>{"song.wav"});
    }
}

TEST(Pipeline, SecondSourceForTheSameOutputIsRefused) {
    Workspace ws;
    fs::create_directories(ws.work / "a");
    fs::create_directories(ws.work / "b");
    testing::make_tone(ws.work / "a" / "Song.wav", 44100, 1, 0.2, "pcm_s16le");
    // Made louder and twice as long as the other Song.wav, so that the output's length tells which
    // source it came from: 44100 samples for the first, 88200 for this one.
    testing::make_tone(ws.work / "b" / "Song.wav", 44100, 1, 0.6, "pcm_s16le", 2.0);
    const std::string out = (ws.work / "out").string();
    // The order matters: the first source claims Song_TP.wav, the second collides with it, and the
    // first is named again to show that a repeated source is not mistaken for a rival.
    const auto result = ws.run({"-o", out, (ws.work / "a" / "Song.wav").string(), (ws.work / "b" / "Song.wav").string(),
                                (ws.work / "a" / "Song.wav").string()});
    EXPECT_NE(result.out.find("Error processing " + (ws.work / "b" / "Song.wav").string() + ": the output file"),
              std::string::npos)
        << result.out;
    // The first source's output stays (the same source named again still runs).
    EXPECT_EQ(testing::decode_samples(ws.work / "out" / "Song_TP.wav").size(), 44100u);
    const auto saved = testing::lines_of(result.out);
    // Two saves are expected, from the first and third arguments; the refused middle one must not
    // add a third.
    EXPECT_EQ(std::count(saved.begin(), saved.end(), "Output saved: " + out + "/Song_TP.wav"), 2);
}

// The figure on the line that begins with `label`.
double printed_level(const std::string& out, const std::string& label) {
    // The first line with the label wins. The number is parsed up to the first character that
    // can't belong to it, so "-3.37 dBTP" gives -3.37. The label has to include its colon, or the
    // parse would start on text and throw.
    for (const std::string& line : testing::lines_of(out)) {
        if (line.starts_with(label)) return std::stod(line.substr(label.size()));
    }
    ADD_FAILURE() << "no line " << label << " in " << out;
    // NAN fails any later comparison as well, so the caller can't pass by accident after the
    // recorded failure.
    return NAN;
}

double decibels(double linear) { return 20 * std::log10(linear); }
double linear(double decibels) { return std::pow(10.0, decibels / 20); }

struct LevelCase {
    const char* name;
    const char* file;
    int rate;
    // One sine for each channel, given as frequency, phase and amplitude. The sines are not mixed,
    // so the file's true peak is that of the loudest one and not a sum.
    std::vector<testing::Sine> channels;
    const char* codec;
    std::vector<std::string> extra;
    double target_tp;
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class LevelToAHundredth : public ::testing::TestWithParam<LevelCase> {};

// Levels whose tenth-rounded figure lies 0.03 to 0.04 dB away, so a gain from it misses the target.
TEST_P(LevelToAHundredth, OutputWithinAHundredthOfTheTargetAndNotAbove) {
    const LevelCase& c = GetParam();
    Workspace ws;
    const fs::path source = ws.work / c.file;
    testing::make_faded_tone(source, c.rate, c.channels, c.codec, 0.4, c.extra);
    // Measured by oversampling, a different helper from the one the format tests use, because this
    // test needs a finer reading than a hundredth of a dB.
    const double source_tp = testing::oversampled_true_peak(source);
    double loudest = 0;
    for (const auto& sine : c.channels) loudest = std::max(loudest, sine.amplitude);
    // The oracle sees the tones' own peak (quantisation aside).
    ASSERT_NEAR(source_tp, decibels(loudest), 0.002);

    // The target is passed even when it is the default of -0.1, so every row takes the same route
    // through the options.
    std::vector<std::string> arguments{"-t", format_fixed(c.target_tp, 2), source.string()};
    const auto result = ws.run(arguments);
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_EQ(result.out.find("Warning"), std::string::npos) << result.out;
    // Two decimals, as read: the printed figure is the rounded precise one.
    EXPECT_NEAR(printed_level(result.out, "Current True Peak: "), source_tp, 0.005 + 0.001) << result.out;
    // Both sides are formatted again and compared as text, which asks for the same two decimals
    // and avoids an exact comparison of doubles.
    EXPECT_EQ(format_fixed(printed_level(result.out, "New True Peak: "), 2), format_fixed(c.target_tp, 2));

    const fs::path output = ws.work / (source.stem().string() + "_TP" + source.extension().string());
    const double output_tp = testing::oversampled_true_peak(output);
    // The first check allows 0.01 dB either way. The second narrows the upper side to 0.001, so
    // missing the target is tolerated below it but hardly above it.
    EXPECT_NEAR(output_tp, c.target_tp, 0.01);
    // Not above it, to the thousandth of a dB that the levels are read to.
    EXPECT_LE(output_tp, c.target_tp + 0.001);
}

// The first row shows what is at stake: -3.37 rounded to tenths is -3.4, which would give a gain
// of 3.30 dB instead of 3.27 and an output at -0.07, or 0.03 dB above the target. The float row
// starts above full scale and must come down by 1.47 dB.
INSTANTIATE_TEST_SUITE_P(
    Tones, LevelToAHundredth,
    ::testing::Values(
        // Samples of a quarter-rate sine at 45 degrees lie 3.01 dB below its peak.
        LevelCase{"quarter_rate_45_degrees_wav24", "quarter.wav", 48000, {{12000, M_PI / 4, linear(-3.37)}}, "pcm_s24le",
                  {}, -0.1},
        LevelCase{"two_tones_wav16", "tones.wav", 44100, {{997, 0.3, linear(-6.43)}, {1499, 1.1, linear(-9.0)}},
                  "pcm_s16le", {}, -0.1},
        LevelCase{"flac24_96k_target_minus_one", "high.flac", 96000, {{5003, 0.7, linear(-1.26)}}, "flac",
                  {"-sample_fmt", "s32"}, -1.0},
        LevelCase{"alac16_quarter_rate", "song.m4a", 44100, {{11025, M_PI / 4, linear(-2.77)}, {440, 0, linear(-4)}},
                  "alac", {"-sample_fmt", "s16p"}, -0.1},
        LevelCase{"float_above_full_scale_lowered", "hot.wav", 48000, {{3001, 0.2, linear(1.37)}}, "pcm_f32le", {},
                  -0.1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Pipeline, AwkwardNamesAreReadAsPlainFiles) {
    Workspace ws;
    // "concat:a.wav" would make ffmpeg read a.wav instead, and "-x.wav" would be an option.
    testing::make_tone(ws.work / "a.wav", 44100, 1, 0.1, "pcm_s16le");
    testing::make_tone(ws.work / "concat:a.wav", 44100, 1, 0.5, "pcm_s16le");
    testing::make_tone(ws.work / "-x.wav", 44100, 1, 0.5, "pcm_s16le");
    testing::make_tone(ws.work / "Café ß song.wav", 44100, 1, 0.5, "pcm_s16le");
    const double loud = testing::measure_true_peak(ws.work / "concat:a.wav");

    auto environment = ws.environment();
    // Running from inside the work folder lets the names be passed bare. An absolute path would
    // begin with a slash and hide the leading "concat:" and "-" that this test is about. The "--"
    // in the next call ends the options.
    environment.insert(environment.begin(), {"-C", ws.work.string()});
    const auto result = testing::run_kestrune({"--", "concat:a.wav", "-x.wav", "Café ß song.wav"}, environment);
    EXPECT_EQ(result.out.find("Error"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Current True Peak: " + format_fixed(loud, 2) + " dBTP"), std::string::npos);
    for (const char* name : {"concat:a_TP.wav", "-x_TP.wav", "Café ß song_TP.wav"}) {
        EXPECT_NEAR(testing::measure_true_peak(ws.work / name), -0.1, 0.01) << name;
    }
}

TEST(Pipeline, WavVariantsAndChannelLayoutSurvive) {
    Workspace ws;
    const fs::path rf64 = ws.work / "small_rf64.wav";
    // Forces the RF64 header on a short file, so the format can be tested without a fixture of
    // several gigabytes.
    testing::make_tone(rf64, 44100, 2, 0.3, "pcm_s16le", 1.0, {"-rf64", "always"});
    const fs::path surround = ws.work / "surround.wav";
    testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                     "-af", "pan=5.1|FL=c0|FR=0.9*c0|FC=0.8*c0|LFE=0.2*c0|BL=0.7*c0|BR=0.6*c0,volume=3",
                     "-c:a", "pcm_s24le", surround.string()});
    // Checks the fixture first; without a 5.1 label on the source, the same check on the output
    // would say nothing about keeping it.
    ASSERT_EQ(testing::probe_audio(surround).at("channel_layout"), "5.1");

    const auto result = ws.run({rf64.string(), surround.string()});
    ASSERT_EQ(result.out.find("Error"), std::string::npos) << result.out;

    EXPECT_EQ(read_bytes(ws.work / "small_rf64_TP.wav").substr(0, 4), "RF64");
    const std::string header = read_bytes(ws.work / "surround_TP.wav").substr(0, 64);
    EXPECT_EQ(header.substr(0, 4), "RIFF");
    // The format tag follows 12 bytes of RIFF header and 8 bytes of chunk header, hence offset 20.
    // It is 0xFFFE stored low byte first, and the explicit length of 2 keeps the comparison to
    // just those bytes.
    EXPECT_EQ(header.substr(20, 2), std::string("\xFE\xFF", 2)) << "not WAVE_FORMAT_EXTENSIBLE";
    EXPECT_EQ(testing::probe_audio(ws.work / "surround_TP.wav").at("channel_layout"), "5.1");
}

// A write that fails part-way (here: the file-size limit) leaves neither a partial output nor
// a damaged older output, and no temporary file.
TEST(Pipeline, FailedWriteLeavesOlderOutputAndNoPartialFile) {
    for (const char* name : {"long.wav", "long.flac"}) {
        // A fresh workspace for each name, so the folder listing and the empty temporary folder
        // below speak for one run only.
        Workspace ws;
        const fs::path source = ws.work / name;
        testing::make_tone(source, 44100, 2, 0.3, fs::path(name).extension() == ".wav" ? "pcm_s16le" : "flac", 3.0);
        const fs::path output = ws.work / (source.stem().string() + "_TP" + source.extension().string());
        // The unnamed stream closes at the end of this statement, so the text is on disk before
        // the program starts.
        std::ofstream(output) << "older output";

        // The shell's limit counts 512-byte blocks: 64 KiB, far less than the audio.
        const auto result = testing::run_command(
            {"sh", "-c", "ulimit -f 128; trap '' XFSZ; exec \"$0\" \"$@\"", KESTRUNE_BINARY, source.string()},
            ws.environment());
        // Crossing the limit normally raises a signal that ends the process. The shell ignores
        // that signal, and the ignored state survives exec, so the write fails with an error that
        // the program can report. The first argument after the script becomes $0, which is how the
        // binary gets executed.
        EXPECT_NE(result.out.find("Error processing " + source.string() + ": "), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("Output saved"), std::string::npos);
        // Identical old content means that the failed attempt never truncated or replaced the file
        // already there.
        EXPECT_EQ(read_bytes(output), "older output");
        EXPECT_EQ(testing::folder_names(ws.work), (std::vector<std::string>{source.filename().string(),
                                                                             output.filename().string()}));
        EXPECT_TRUE(fs::is_empty(ws.temp));
    }
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

TEST(Pipeline, TagsOfWavAndFlacReachTheOutputs) {
    Workspace ws;
    const fs::path wav = ws.work / "tagged.wav";
    const fs::path flac = ws.work / "tagged.flac";
    // Kept outside the work folder because it only serves as input for metaflac and for the
    // comparison at the end.
    const fs::path cover = ws.root / "cover.png";
    // ffmpeg stores WAV tags as RIFF INFO; the output carries them as ID3v2.
    testing::make_tone(wav, 44100, 2, 0.3, "pcm_s16le", 0.5, {"-metadata", "title=Blue Hour", "-metadata", "artist=Quartet"});
    testing::make_tone(flac, 44100, 2, 0.3, "flac", 0.5,
                       {"-metadata", "ARTIST=First", "-metadata", "REPLAYGAIN_TRACK_GAIN=-7.10 dB"});
    testing::ffmpeg({"-f", "lavfi", "-i", "color=green:s=8x8", "-frames:v", "1", cover.string()});
    ASSERT_EQ(testing::run_command({"metaflac", "--import-picture-from=" + cover.string(), flac.string()}).exit_status, 0);

    const auto result = ws.run({wav.string(), flac.string()});
    const auto lines = testing::lines_of(result.out);
    // True when `second` stands directly below the first occurrence of `first`. The end checks
    // come before the dereference, so a missing line or one at the very end gives false.
    const auto after = [&](const std::string& first, const std::string& second) {
        const auto a = std::find(lines.begin(), lines.end(), first);
        return a != lines.end() && a + 1 != lines.end() && *(a + 1) == second;
    };
    EXPECT_TRUE(after("ID3v2 tags copied successfully", "Output saved: " + (ws.work / "tagged_TP.wav").string()))
        << result.out;
    EXPECT_TRUE(after("FLAC metadata and cover art copied successfully",
                      "Output saved: " + (ws.work / "tagged_TP.flac").string()))
        << result.out;

    const auto wav_tags = testing::run_command({"ffprobe", "-v", "error", "-show_entries", "format_tags=title,artist",
                                                "-of", "default=noprint_wrappers=1", (ws.work / "tagged_TP.wav").string()});
    EXPECT_NE(wav_tags.out.find("TAG:title=Blue Hour"), std::string::npos) << wav_tags.out;
    EXPECT_NE(wav_tags.out.find("TAG:artist=Quartet"), std::string::npos) << wav_tags.out;

    const auto flac_tags = testing::run_command({"metaflac", "--export-tags-to=-", (ws.work / "tagged_TP.flac").string()});
    EXPECT_NE(flac_tags.out.find("ARTIST=First"), std::string::npos) << flac_tags.out;
    // The track gain follows the gain applied to the audio.
    char track_gain[64];
    // Raising the audio lowers the gain a player should still apply by the same amount. A source
    // at -10.46 dBTP is raised by 10.36 dB, so -7.10 becomes -17.46. The text is compared to two
    // decimals.
    std::snprintf(track_gain, sizeof track_gain, "REPLAYGAIN_TRACK_GAIN=%.2f dB", -7.10 - (-0.1 - testing::measure_true_peak(flac)));
    EXPECT_NE(flac_tags.out.find(track_gain), std::string::npos) << flac_tags.out;
    const auto picture = testing::run_command({"metaflac", "--export-picture-to=-", (ws.work / "tagged_TP.flac").string()});
    // The exported picture has to match the original file byte for byte, so re-encoding the cover
    // would fail.
    EXPECT_EQ(picture.out, read_bytes(cover));
}

TEST(Pipeline, Rf64SourceKeepsItsTagsInTheRf64Output) {
    Workspace ws;
    const fs::path source = ws.work / "long.wav";
    testing::make_tone(source, 44100, 2, 0.3, "pcm_s24le", 0.5, {"-rf64", "always", "-metadata", "title=Night Session"});
    const auto result = ws.run({source.string()});
    // Matched across the line break in the raw output, so the tag line must come directly before
    // the saved line.
    EXPECT_NE(result.out.find("ID3v2 tags copied successfully\nOutput saved: "), std::string::npos) << result.out;

    const fs::path output = ws.work / "long_TP.wav";
    std::ifstream file(output, std::ios::binary);
    // Zeroed first, so that a missing or too short file leaves bytes that can't match "RF64".
    char magic[4] = {};
    file.read(magic, 4);
    EXPECT_EQ(std::string(magic, 4), "RF64");
    const auto tags = testing::run_command({"ffprobe", "-v", "error", "-show_entries", "format_tags=title", "-of",
                                            "default=noprint_wrappers=1", "file:" + output.string()});
    EXPECT_EQ(tags.out, "TAG:title=Night Session\n");
    // Half a second at 44100 Hz is 22050 frames, times two channels.
    EXPECT_EQ(testing::decode_samples(output).size(), 2u * 22050u);
}

}  // namespace
}  // namespace kestrune

#include "pipeline/pipeline.hpp"
#include "tests/support/file_steps.hpp"

namespace kestrune {
namespace {

// One file measured and written, with `space` as the run's temporary folder; its lines go to
// `lines`. At once, as a plain run does it, or `measured_first` as an album or a dry run does:
// the measurement's temporaries are removed before the write step begins.
FileOutcome measure_and_write(const fs::path& source, const fs::path& output, double target_tp, TemporarySpace& space,
                              std::vector<std::string>& lines, bool measured_first = false,
                              std::vector<std::string>* activities = nullptr) {
    // The sink keeps references to the caller's vector and lives until the return below, so it
    // must only be used during this call.
    const LineSink line = [&](const std::string& text) { lines.push_back(text); };
    // Stays an empty function when the caller wants no activities, and is passed on in that state.
    std::function<void(const std::string&)> activity;
    if (activities != nullptr) activity = [activities](const std::string& text) { activities->push_back(text); };
    return testing::measure_and_write(source, output, target_tp, space, report_to_lines(line, activity), measured_first);
}

// A temporary folder without room for a FLAC output's spool: the source is read a second time
// instead, and the output and the lines are those of the route with the spool; so too when the
// write step comes after the measurement step.
TEST(Pipeline, FlacWithoutRoomForTheSpoolReadsTheSourceAgain) {
    const TempFolder folder;
    const fs::path source = folder / "tone.flac";
    testing::make_tone(source, 44100, 2, 0.3, "flac", 1.0, {"-sample_fmt", "s16"});
    // One second of raw 16-bit stereo: 44100 frames times 2 channels times 2 bytes is 176400.
    const long long audio_bytes = 44100LL * 2 * 2;

    struct Run {
        std::optional<std::uint64_t> capacity;
        bool measured_first;
        std::vector<std::string> lines;
        std::vector<double> samples;
    };
    // This is 264600 bytes, enough for one raw copy of the audio and half of another, but not for
    // two.
    const auto tight = static_cast<std::uint64_t>(audio_bytes + audio_bytes / 2);
    // The first run, without a set capacity, is the reference for the other two: the same tight
    // capacity written at once, and written after a separate measurement step.
    std::vector<Run> runs{{std::nullopt, false, {}, {}}, {tight, false, {}, {}}, {tight, true, {}, {}}};
    for (Run& run : runs) {
        // All runs use the same output name because the collected lines are compared between them,
        // and a different path in them would count as a difference. That is also why the output is
        // decoded and removed before the next run.
        const fs::path output = folder / "tone_TP.flac";
        TemporarySpace space(folder.path(), run.capacity);
        const FileOutcome outcome = measure_and_write(source, output, -1.0, space, run.lines, run.measured_first);
        EXPECT_EQ(outcome.status, FileStatus::written) << outcome.reason;
        EXPECT_FALSE(outcome.level_missed);
        run.samples = testing::decode_samples(output);
        fs::remove(output);
    }
    for (std::size_t i = 1; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].lines, runs[0].lines) << i;
        EXPECT_EQ(runs[i].samples, runs[0].samples) << i;
    }
    // Guards the comparisons above, which would also hold if every run had decoded to nothing.
    EXPECT_EQ(runs[0].samples.size(), 44100u * 2);
}

// Temporaries that can't fit at all fail the file with the sizes named; nothing is written.
TEST(Pipeline, TemporariesThatCannotFitFailTheFile) {
    const TempFolder folder;
    const fs::path source = folder / "tone.flac";
    testing::make_tone(source, 44100, 2, 0.3, "flac", 1.0, {"-sample_fmt", "s16"});
    // A capacity of 1000 bytes can't hold the temporaries of this tone, and the message below
    // shows it as 0 MB.
    TemporarySpace space(folder.path(), 1000);
    std::vector<std::string> lines;
    const FileOutcome outcome = measure_and_write(source, folder / "out.flac", -1.0, space, lines);
    EXPECT_EQ(outcome.status, FileStatus::failed);
    EXPECT_EQ(outcome.reason, "its temporary files need 1 MB and the temporary folder " + folder.path().string() +
                                  " has 0 MB free; nothing was written");
    EXPECT_FALSE(fs::exists(folder / "out.flac"));
}

// The status of a file being written shows the step's percent, as measuring does: rising, below
// 100, between the measurement and the verifying measurement, on every output route.
TEST(Pipeline, WritingShowsItsPercent) {
    const TempFolder folder;
    struct Case {
        const char* name;
        const char* codec;
        std::vector<std::string> extra;
    };
    for (const Case& c : {Case{"tone.wav", "pcm_s16le", {}}, Case{"tone.flac", "flac", {"-sample_fmt", "s16"}},
                          Case{"tone.m4a", "alac", {"-f", "ipod"}}}) {
        const fs::path source = folder / c.name;
        // Four seconds rather than one, to give the write step more audio to report on; at least
        // two percent figures are required below.
        testing::make_tone(source, 44100, 2, 0.3, c.codec, 4.0, c.extra);
        TemporarySpace space(folder.path(), std::nullopt);
        std::vector<std::string> lines;
        std::vector<std::string> activities;
        const fs::path output = folder / ("out_" + std::string(c.name));
        const FileOutcome outcome = measure_and_write(source, output, -1.0, space, lines, false, &activities);
        EXPECT_EQ(outcome.status, FileStatus::written) << c.name << ": " << outcome.reason;
        std::vector<int> percents;
        // Starts past the end so that the minimum below picks the first match. The check for at
        // least two percents comes before either index is used, so the starting values are never
        // taken for real positions.
        std::size_t first_writing = activities.size();
        std::size_t last_writing = 0;
        for (std::size_t i = 0; i < activities.size(); ++i) {
            if (!activities[i].starts_with("writing ")) continue;
            ASSERT_TRUE(activities[i].ends_with("%")) << activities[i];
            // The prefix "writing " is 8 characters long and the conversion stops at the percent
            // sign, so "writing 42%" gives 42.
            percents.push_back(std::stoi(activities[i].substr(8)));
            first_writing = std::min(first_writing, i);
            last_writing = i;
        }
        ASSERT_GE(percents.size(), 2u) << c.name;
        // Equal neighbours count as sorted, so a repeated figure is accepted but a falling one is
        // not.
        EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << c.name;
        EXPECT_LE(percents.back(), 99) << c.name;
        EXPECT_GE(percents.back(), 50) << c.name;
        const auto is_step = [&](std::size_t i, const char* step) { return activities[i].starts_with(step); };
        // The index is unsigned, so subtracting 1 from 0 would wrap around; this stops the test
        // before that can happen. The check on last_writing below likewise keeps the next index
        // within the vector.
        ASSERT_GT(first_writing, 0u);
        // The entry before the first percent may be a bare "writing" without a figure. The loop
        // skips that one because it looks for the word followed by a space.
        EXPECT_TRUE(is_step(first_writing - 1, "measuring") || is_step(first_writing - 1, "writing")) << c.name;
        ASSERT_LT(last_writing + 1, activities.size());
        EXPECT_TRUE(is_step(last_writing + 1, "verifying")) << c.name;
        fs::remove(output);
    }
}

}  // namespace
}  // namespace kestrune
