// The level counts every part of the audio the output holds, and only audio that was measured is
// written: the last frames, which ffmpeg's meter never resamples; samples that the resampling to
// 192 kHz reads too low (the top of the band at 44.1 kHz, everything above 96 kHz at 352.8 kHz);
// and a file that libsndfile decodes to other samples than ffmpeg does. The fixtures are made by
// ffmpeg from expressions, the outputs read back by ffmpeg and an oversampler of the tests' own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "support/test_support.hpp"
#include "tool/tool.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

constexpr double target_dbtp = -0.1;

double db(double linear) { return 20 * std::log10(linear); }

// The greatest sample magnitude of a file, in dBFS, as ffmpeg decodes it.
double sample_peak_db(const fs::path& path) {
    double peak = 0;
    for (const double sample : testing::decode_samples(path)) peak = std::max(peak, std::fabs(sample));
    return db(peak);
}

// `seconds` of the ffmpeg expression (of n, the frame, and t, the time) at `rate`, mono.
void make_expression(const fs::path& path, const std::string& expression, int rate, double seconds,
                     const std::string& codec, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments{"-f", "lavfi", "-i",
                                       "aevalsrc='" + expression + "':s=" + std::to_string(rate) + ":d=" +
                                           std::to_string(seconds),
                                       "-c:a", codec};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(path.string());
    testing::ffmpeg(arguments);
}

struct Encoding {
    const char* name;
    const char* file;
    const char* codec;
    std::vector<std::string> extra = {};
};

// A quiet tone whose last frames, just before a few silent ones, hold a loud passage at a quarter
// of the rate with its samples between the waveform's crests: a second of it, 0.05 of full scale
// until then. ffmpeg's meter, whose resampler is never flushed, sees little of the passage.
constexpr int tail_rate = 44100;
const std::string loud_last_frames = "if(lt(n,44084)+gte(n,44096),0.05*sin(2*PI*440*t),0.6*sin(PI/2*n+PI/4))";

TEST(LevelReading, LastFramesCountTowardsTheLevel) {
    const Encoding encodings[] = {
        // A float output holds whatever the gain gives: past full scale when the level is read too low.
        {"float WAV", "tail.wav", "pcm_f32le"},
        {"16-bit WAV", "tail.wav", "pcm_s16le"},
        {"24-bit FLAC", "tail.flac", "flac", {"-sample_fmt", "s32"}},
    };
    for (const Encoding& e : encodings) {
        SCOPED_TRACE(e.name);
        testing::Workspace ws;
        const fs::path source = ws.work / e.file;
        make_expression(source, loud_last_frames, tail_rate, 1.0, e.codec, e.extra);
        const testing::CommandResult result = ws.run({"--no-pause", source.string()});
        EXPECT_EQ(result.exit_status, 0) << result.out;
        const std::vector<std::string> warnings =
            testing::lines_starting(result.out, "Warning: the last frames of " + std::string(e.file) +
                                                    ", which FFmpeg's meter leaves out, peak at ");
        EXPECT_EQ(warnings.size(), 1u) << result.out;
        const fs::path output = ws.work / (fs::path(e.file).stem().string() + "_TP" + fs::path(e.file).extension().string());
        ASSERT_TRUE(fs::exists(output)) << result.out;
        // The output's loudest part is its last frames, and they lie at the target.
        EXPECT_LE(sample_peak_db(output), target_dbtp);
        EXPECT_NEAR(testing::oversampled_true_peak(output), target_dbtp, 0.1) << result.out;
        EXPECT_EQ(result.out.find("limited"), std::string::npos) << result.out;
    }
}

// Audio whose samples lie above the meter's reading. At 44.1 kHz the resampler damps what lies
// near half the rate, so a bright tone's resampled peak falls below its samples; at 352.8 kHz
// (DXD) it removes what lies above 96 kHz, and a tone at 120 kHz is gone from the reading but not
// from the file. Either way the gain for the target must not push a sample past it.
TEST(LevelReading, TruePeakIsNeverBelowTheSamplePeak) {
    struct Case {
        const char* name;
        const char* expression;
        int rate;
        const char* codec;
        double shortfall_db;  // how far at least ffmpeg's resampled peak lies below the samples
    };
    const Case cases[] = {
        // A tone 50 Hz below half the rate: its samples touch its crests, its resampling falls
        // about 0.02 dB short of them.
        {"bright 44.1 kHz, 16-bit", "0.25*sin(2*PI*1000*t)+0.6*cos(2*PI*22000*t)", 44100, "pcm_s16le", 0.0},
        {"DXD with ultrasonic content, 24-bit", "0.3*sin(2*PI*1000*t)+0.6*sin(2*PI*120000*t)", 352800, "pcm_s24le", 3.0},
        {"DXD with ultrasonic content, float", "0.3*sin(2*PI*1000*t)+0.6*sin(2*PI*120000*t)", 352800, "pcm_f32le", 3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::Workspace ws;
        const fs::path source = ws.work / "bright.wav";
        make_expression(source, c.expression, c.rate, 1.0, c.codec);
        // The fixture shows the fault: ffmpeg's own resampled peak lies below the samples.
        if (c.shortfall_db > 0) {
            ASSERT_LT(testing::measure_true_peak(source), sample_peak_db(source) - c.shortfall_db);
        }
        const testing::CommandResult result = ws.run({"--no-pause", source.string()});
        EXPECT_EQ(result.exit_status, 0) << result.out;
        EXPECT_NE(result.out.find("Current True Peak: " + format_fixed(sample_peak_db(source), 2) + " dBTP"),
                  std::string::npos)
            << result.out;
        const fs::path output = ws.work / "bright_TP.wav";
        ASSERT_TRUE(fs::exists(output)) << result.out;
        // The loudest sample lands on the target, within the output's rounding.
        EXPECT_LE(sample_peak_db(output), target_dbtp + 0.0005);
        EXPECT_NEAR(sample_peak_db(output), target_dbtp, 0.002);
        EXPECT_EQ(result.out.find("limited"), std::string::npos) << result.out;
    }
}

// A Creative Voice file under a WAV name: libsndfile reads its blocks otherwise than ffmpeg (from
// frame 1024 on the samples differ). Nothing is written from it, in a dry run it fails too, and
// the files beside it are written.
TEST(LevelReading, AudioTheDecodersReadDifferentlyIsNotWritten) {
    testing::Workspace ws;
    const fs::path voice = ws.work / "voice.wav";
    make_expression(voice, "0.1*sin(2*PI*997*t)", 44100, 1.0, "pcm_s16le", {"-f", "voc"});
    const fs::path fine = ws.work / "fine.wav";
    testing::make_short_tone(fine);
    const std::string refusal = "Error processing " + voice.string() +
                                ": libsndfile reads other audio from it than FFmpeg decodes (its content may not be "
                                "what its name says); the level of the audio it would write is unknown, nothing was "
                                "written";
    for (const bool dry_run : {true, false}) {
        SCOPED_TRACE(dry_run ? "dry run" : "run");
        std::vector<std::string> arguments{"--no-pause", voice.string(), fine.string()};
        if (dry_run) arguments.insert(arguments.begin(), "--dry-run");
        const testing::CommandResult result = ws.run(arguments);
        EXPECT_EQ(result.exit_status, 1) << result.out;
        EXPECT_EQ(testing::lines_starting(result.out, "Error processing "), std::vector<std::string>{refusal}) << result.out;
        EXPECT_EQ(result.out.find("Current True Peak"), result.out.rfind("Current True Peak")) << result.out;
        EXPECT_FALSE(fs::exists(ws.work / "voice_TP.wav"));
        EXPECT_EQ(fs::exists(ws.work / "fine_TP.wav"), !dry_run) << result.out;
    }
}

// The reading's digest is the one ffmpeg's hash output gives for the same file, in every encoding
// libsndfile and ffmpeg both read (otherwise every such file would be refused), and in the
// narrowest encoding that holds the file's samples, which spares ffmpeg's conversion of them.
// Three 16-bit channels of 16384 frames end on a read of one frame that completes a block of the
// hash's held bytes, which libavutil's murmur3 finishes otherwise when it is handed those bytes
// alone; three 24-bit ones of an odd length end on a short read in the 32-bit encoding.
TEST(LevelReading, DigestOfTheSamplesIsFfmpegsForEveryEncoding) {
    struct Case {
        const char* name;
        const char* file;
        const char* codec;  // ffmpeg's; "flac-s8": signed 8-bit raw audio encoded by the flac tool
        DigestEncoding encoding;
        std::vector<std::string> extra = {};
        const char* expression = "if(lt(n,5),0.00002*n,0.999*sin(2*PI*1234*t)*sin(2*PI*3*t))";
    };
    const std::string three = "0.999*sin(2*PI*1234*t)|-0.5*sin(2*PI*50*t)|if(lt(n,5),-1,0.00002*n)";
    const Case cases[] = {
        {"8-bit WAV", "a.wav", "pcm_u8", DigestEncoding::s16},
        {"16-bit WAV", "a.wav", "pcm_s16le", DigestEncoding::s16},
        {"24-bit WAV", "a.wav", "pcm_s24le", DigestEncoding::s32},
        {"32-bit WAV", "a.wav", "pcm_s32le", DigestEncoding::s32},
        {"float WAV", "a.wav", "pcm_f32le", DigestEncoding::f32},
        {"double WAV", "a.wav", "pcm_f64le", DigestEncoding::f64},
        {"u-law WAV", "a.wav", "pcm_mulaw", DigestEncoding::s16},
        {"A-law WAV", "a.wav", "pcm_alaw", DigestEncoding::s16},
        {"8-bit FLAC", "a.flac", "flac-s8", DigestEncoding::s16},
        {"16-bit FLAC", "a.flac", "flac", DigestEncoding::s16, {"-sample_fmt", "s16"}},
        {"24-bit FLAC", "a.flac", "flac", DigestEncoding::s32, {"-sample_fmt", "s32"}},
        {"8-bit AIFF", "a.aiff", "pcm_s8", DigestEncoding::s16},
        {"16-bit AIFF", "a.aiff", "pcm_s16be", DigestEncoding::s16},
        {"24-bit AIFF", "a.aiff", "pcm_s24be", DigestEncoding::s32},
        {"32-bit AIFF", "a.aiff", "pcm_s32be", DigestEncoding::s32},
        {"float AIFF-C", "a.aiff", "pcm_f32be", DigestEncoding::f32},
        {"three channels, 16-bit WAV", "a.wav", "pcm_s16le", DigestEncoding::s16,
         {"-af", "atrim=end_sample=16384"}, three.c_str()},
        {"three channels, 24-bit WAV", "a.wav", "pcm_s24le", DigestEncoding::s32,
         {"-af", "atrim=end_sample=16385"}, three.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempFolder folder;
        const fs::path file = folder / c.file;
        // Both halves of the range, the quietest steps and full scale.
        if (std::string(c.codec) == "flac-s8") {
            const fs::path raw = folder / "a.raw";
            make_expression(raw, c.expression, 48000, 0.7, "pcm_s8", {"-f", "s8"});
            ASSERT_EQ(testing::run_command({"flac", "-s", "--force-raw-format", "--endian=little", "--sign=signed",
                                            "--channels=1", "--bps=8", "--sample-rate=48000", "-o", file.string(),
                                            raw.string()})
                          .exit_status,
                      0);
        } else {
            make_expression(file, c.expression, 48000, 0.7, c.codec, c.extra);
        }
        const std::atomic<bool> stop{false};
        const std::optional<ResampledPeaks> read = read_resampled_peaks(file, stop);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->digest_encoding, c.encoding);
        EXPECT_EQ(digest_encoding_of(file), c.encoding);
        std::vector<std::string> arguments{"ffmpeg", "-nostdin", "-loglevel", "error", "-i", "file:" + file.string()};
        const std::vector<std::string> output = ffmpeg_digest_output(read->digest_encoding);
        arguments.insert(arguments.end(), output.begin(), output.end());
        const testing::CommandResult hashed = testing::run_command(arguments);
        ASSERT_EQ(hashed.exit_status, 0) << hashed.err;
        EXPECT_EQ(std::string(audio_digest_algorithm) + "=" + read->digest + "\n", hashed.out);
    }
}

}  // namespace
}  // namespace kestrune
