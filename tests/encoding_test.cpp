// Sample encodings at their edges, through the binary: companded and 8-bit encodings, samples
// limited at full scale, and sources whose length is unknown.
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "tests/support/test_support.hpp"

namespace kestrune {
namespace {

using testing::read_bytes;
using testing::Workspace;
namespace fs = std::filesystem;

fs::path output_of(const fs::path& source) {
    return source.parent_path() / (source.stem().string() + "_TP" + source.extension().string());
}

// The line after the first line starting with `prefix`, empty when there is none.
std::string line_after(const std::string& out, const std::string& prefix) {
    const auto lines = testing::lines_of(out);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].starts_with(prefix)) return lines[i + 1];
    }
    return {};
}

struct LimitCase {
    const char* file;
    const char* codec;
    double peak;
    double target_tp;
    double step;  // coarsest quantisation step near full scale
    bool limits;  // samples beyond full scale must be limited (integer encodings only)
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.file << " at " << c.target_tp; }

class FullScale : public ::testing::TestWithParam<LimitCase> {};

// Each sample comes out as the source's times the gain, limited to full scale where the
// encoding can't go beyond it, and the number of limited samples is reported.
TEST_P(FullScale, SamplesBeyondFullScaleAreLimitedAndCounted) {
    const LimitCase& c = GetParam();
    Workspace ws;
    const fs::path source = ws.work / c.file;
    testing::make_tone(source, 44100, 1, c.peak, c.codec, 1.0);
    const double current_tp = testing::measure_true_peak(source);
    const double factor = std::pow(10.0, (c.target_tp - current_tp) / 20);

    const auto result = ws.run({"-t", format_fixed(c.target_tp, 1), source.string()});
    ASSERT_TRUE(fs::exists(output_of(source))) << result.out;

    const auto in = testing::decode_samples(source);
    const auto out = testing::decode_samples(output_of(source));
    ASSERT_EQ(in.size(), out.size());
    std::size_t beyond = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const double scaled = in[i] * factor;
        if (std::abs(scaled) > 1.0) ++beyond;
        const double expected = c.limits ? std::clamp(scaled, -1.0, 1.0) : scaled;
        ASSERT_NEAR(out[i], expected, c.step) << "sample " << i << " of " << c.file;
    }
    const std::string after_measurement = line_after(result.out, "New True Peak: ");
    if (c.limits) {
        ASSERT_GT(beyond, 0u) << "the fixture never goes beyond full scale";
        EXPECT_EQ(after_measurement, "Warning: " + std::to_string(beyond) + " samples were limited to full scale")
            << result.out;
    } else {
        EXPECT_EQ(result.out.find("limited to full scale"), std::string::npos) << result.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, FullScale,
    ::testing::Values(LimitCase{"mulaw_0.wav", "pcm_mulaw", 0.84, 0.0, 0.035, true},
                      LimitCase{"mulaw_6.wav", "pcm_mulaw", 0.5, 6.0, 0.035, true},
                      LimitCase{"alaw_6.wav", "pcm_alaw", 0.5, 6.0, 0.035, true},
                      LimitCase{"pcm16_over.wav", "pcm_s16le", 0.9, 1.0, 1.0 / 32768 * 1.0001, true},
                      LimitCase{"pcm24_at_target.wav", "pcm_s24le", 0.5, -0.1, 1.0 / 8388608 * 1.0001, false},
                      LimitCase{"float_over.wav", "pcm_f32le", 0.5, 3.0, 1e-6, false}));

// 8-bit audio that is stored signed: FLAC keeps it signed, a WAV takes WAV's unsigned 8-bit.
TEST(EightBit, SignedSourcesGiveEightBitOutputs) {
    Workspace ws;
    const fs::path flac = ws.work / "s8.flac";
    const fs::path aiff = ws.work / "aiff_named.wav";
    const fs::path raw = ws.root / "s8.raw";
    testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1,volume=4", "-f", "s8", "-c:a",
                     "pcm_s8", raw.string()});
    ASSERT_EQ(testing::run_command({"flac", "-s", "--force-raw-format", "--endian=little", "--sign=signed", "--channels=1",
                                    "--bps=8", "--sample-rate=44100", "-o", flac.string(), raw.string()})
                  .exit_status,
              0);
    testing::make_tone(aiff, 44100, 1, 0.5, "pcm_s8", 1.0, {"-f", "aiff"});

    const auto result = ws.run({flac.string(), aiff.string()});
    EXPECT_EQ(result.out.find("Error"), std::string::npos) << result.out;
    for (const fs::path& source : {flac, aiff}) {
        const fs::path output = output_of(source);
        ASSERT_TRUE(fs::exists(output)) << output;
        EXPECT_NEAR(testing::measure_true_peak(output), -0.1, 0.2) << output;
        EXPECT_EQ(testing::decode_samples(output).size(), 44100u) << output;
    }
    EXPECT_EQ(testing::lines_of(testing::run_command({"metaflac", "--show-bps", output_of(flac).string()}).out),
              std::vector<std::string>{"8"});
    EXPECT_EQ(read_bytes(output_of(aiff)).substr(0, 4), "RIFF");
    EXPECT_EQ(testing::probe_audio(output_of(aiff)).at("codec_name"), "pcm_u8");
    EXPECT_TRUE(fs::is_empty(ws.temp));
}

// A FLAC streamed to a pipe has no length in its header: the audio is processed in full with
// no warning about a shortfall, and a WAV written from it is a plain RIFF file.
TEST(UnknownLength, StreamedFlacIsProcessedWhole) {
    Workspace ws;
    const fs::path flac = ws.work / "streamed.flac";
    const fs::path flac_named_wav = ws.work / "streamed_flac.wav";
    for (const fs::path& path : {flac, flac_named_wav}) {
        const auto made = testing::run_command(
            {"sh", "-c",
             "ffmpeg -v error -f lavfi -i sine=frequency=440:duration=2,volume=3 -f flac - | cat > \"$0\"",
             path.string()});
        ASSERT_EQ(made.exit_status, 0) << made.err;
    }
    ASSERT_EQ(testing::lines_of(testing::run_command({"metaflac", "--show-total-samples", flac.string()}).out),
              std::vector<std::string>{"0"});

    const auto result = ws.run({flac.string(), flac_named_wav.string()});
    EXPECT_EQ(result.out.find("Warning"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("Error"), std::string::npos) << result.out;
    for (const fs::path& source : {flac, flac_named_wav}) {
        EXPECT_EQ(testing::decode_samples(output_of(source)).size(), 88200u) << source;
    }
    EXPECT_EQ(testing::lines_of(testing::run_command({"metaflac", "--show-total-samples", output_of(flac).string()}).out),
              std::vector<std::string>{"88200"});
    EXPECT_EQ(read_bytes(output_of(flac_named_wav)).substr(0, 4), "RIFF");
    EXPECT_TRUE(fs::is_empty(ws.temp));
}

}  // namespace
}  // namespace kestrune
