// Outputs in coarse encodings (u-law, A-law, 8-bit PCM): each lands at the highest level its
// encoding allows at or below the target, never above, and counts as on target there.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include <sndfile.h>

#include "common/text.hpp"
#include "pipeline/audio_stream.hpp"
#include "pipeline/coarse_gain.hpp"
#include "tests/support/test_support.hpp"
#include "tool/tool.hpp"

namespace kestrune {
namespace {

using testing::Workspace;
namespace fs = std::filesystem;

fs::path output_of(const fs::path& source) {
    return source.parent_path() / (source.stem().string() + "_TP" + source.extension().string());
}

double linear(double db) { return std::pow(10.0, db / 20.0); }

// The whole-file true peak of ffmpeg's ebur128 summary (to a tenth of a dB), read here from a
// run of its own.
double ebur128_true_peak(const fs::path& path) {
    const auto result = testing::run_command(
        {"ffmpeg", "-hide_banner", "-nostdin", "-i", "file:" + path.string(), "-af", "ebur128=peak=true", "-f", "null", "-"});
    const std::string& report = result.err;
    const auto section = report.rfind("True peak:");
    if (section == std::string::npos) throw std::runtime_error("no true peak for " + path.string() + ": " + report);
    const auto at = report.find("Peak:", section);
    if (at == std::string::npos) throw std::runtime_error("no peak line for " + path.string() + ": " + report);
    return std::stod(report.substr(at + 5));
}

// The true peak of an output in dBTP by the in-process reading of ffmpeg's decode of it.
double decoded_true_peak(const fs::path& output, const fs::path& decoded) {
    testing::ffmpeg({"-i", output.string(), "-c:a", "pcm_f64le", decoded.string()});
    const std::atomic<bool> stop{false};
    const auto peaks = read_resampled_peaks(decoded, stop);
    if (!peaks) throw std::runtime_error("no reading of " + decoded.string());
    return 20 * std::log10(peaks->peak());
}

struct CoarseCase {
    const char* file;
    const char* codec;  // ffmpeg's encoder of the source
    int rate;
    int channels;
    double target_tp;
    // The distance between the encoding's neighbouring values at the target's level, in
    // full-scale units: 1/128 for 8-bit PCM, 1/32 for u-law and A-law above half of full scale.
    double step;
};

void PrintTo(const CoarseCase& c, std::ostream* os) { *os << c.file << " at " << c.target_tp; }

class CoarseEncoding : public ::testing::TestWithParam<CoarseCase> {};

// The output's true peak, read three ways independently of the run's own figures: ffmpeg's
// ebur128 summary, and, finer than its tenth of a dB, the samples as ffmpeg decodes them
// (their greatest magnitude, and their true peak by the in-process reading of a float copy).
// Each lies at or below the target; the true peak no further below it than the encoding's
// steps allow (three steps at the target's level), and the run calls it on target.
TEST_P(CoarseEncoding, LandsAtOrBelowTheTargetAsCloseAsItsStepsAllow) {
    const CoarseCase& c = GetParam();
    Workspace ws;
    const fs::path source = ws.work / c.file;
    testing::make_tone(source, c.rate, c.channels, 0.5, c.codec, 1.0);

    const auto result = ws.run({"--no-pause", "-t", format_fixed(c.target_tp, 1), source.string()});
    const fs::path output = output_of(source);
    ASSERT_TRUE(fs::exists(output)) << result.out;
    EXPECT_EQ(testing::probe_audio(output).at("codec_name"), testing::probe_audio(source).at("codec_name"));
    EXPECT_EQ(result.out.find("misses the target"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("limited to full scale"), std::string::npos) << result.out;
    EXPECT_EQ(result.exit_status, 0) << result.out;

    const double ceiling = linear(c.target_tp);
    const double lowest = ceiling - 3 * c.step;
    EXPECT_LE(ebur128_true_peak(output), c.target_tp + 1e-9);
    EXPECT_GE(ebur128_true_peak(output), 20 * std::log10(lowest) - 0.05);

    const std::vector<double> samples = testing::decode_samples(output);
    double sample_peak = 0;
    for (const double sample : samples) sample_peak = std::max(sample_peak, std::abs(sample));
    EXPECT_LE(sample_peak, ceiling);

    const double true_peak = decoded_true_peak(output, ws.root / "decoded.wav");
    EXPECT_LE(true_peak, c.target_tp + 1e-9);
    EXPECT_GE(true_peak, 20 * std::log10(lowest));

    // The console's figure is the same level.
    const auto lines = testing::lines_starting(result.out, "New True Peak: ");
    ASSERT_EQ(lines.size(), 1u) << result.out;
    EXPECT_EQ(lines[0], "New True Peak: " + format_fixed(true_peak, 2) + " dBTP");
    EXPECT_TRUE(fs::is_empty(ws.temp));
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, CoarseEncoding,
    ::testing::Values(CoarseCase{"mulaw.wav", "pcm_mulaw", 44100, 2, -1.0, 1.0 / 32},
                      CoarseCase{"mulaw.wav", "pcm_mulaw", 44100, 2, -0.1, 1.0 / 32},
                      CoarseCase{"phone.wav", "pcm_mulaw", 8000, 1, -1.0, 1.0 / 32},
                      CoarseCase{"alaw.wav", "pcm_alaw", 44100, 2, -1.0, 1.0 / 32},
                      CoarseCase{"alaw.wav", "pcm_alaw", 44100, 2, -0.1, 1.0 / 32},
                      CoarseCase{"pcm8.wav", "pcm_u8", 44100, 2, -1.0, 1.0 / 128},
                      CoarseCase{"pcm8.wav", "pcm_u8", 44100, 2, -0.1, 1.0 / 128},
                      CoarseCase{"pcm8.aif", "pcm_s8", 44100, 1, -1.0, 1.0 / 128},
                      CoarseCase{"pcm8.aif", "pcm_s8", 44100, 1, -0.1, 1.0 / 128},
                      CoarseCase{"mulaw.aifc", "pcm_mulaw", 22050, 1, -1.0, 1.0 / 32}));


// In an album of A-law files each lands at or below the level aimed at, its own moved by the
// album's gain (the loudest: the target), as close as the steps allow, and the run calls both on
// target.
TEST(CoarseAlbum, EachFileLandsAtOrBelowItsAim) {
    Workspace ws;
    const fs::path album = ws.work / "album";
    const fs::path loud = album / "01.wav";
    const fs::path quiet = album / "02.wav";
    fs::create_directories(album);
    testing::make_tone(loud, 44100, 2, 0.5, "pcm_alaw", 1.0);
    testing::make_tone(quiet, 44100, 1, 0.2, "pcm_alaw", 1.0);
    const double album_gain = -1.0 - testing::measure_true_peak(loud);
    const double quiet_aim = testing::measure_true_peak(quiet) + album_gain;

    const auto result = ws.run({"--no-pause", "-a", "-t", "-1.0", album.string()});
    EXPECT_EQ(result.exit_status, 0) << result.out;
    EXPECT_EQ(result.out.find("misses the target"), std::string::npos) << result.out;
    // Three steps below the aim: 1/32 at the loudest's level, 1/64 at the quieter's (from a
    // quarter of full scale to a half).
    ASSERT_GT(linear(quiet_aim), 0.25);
    ASSERT_LT(linear(quiet_aim), 0.5);
    const double loud_range = 20 * std::log10(linear(-1.0) / (linear(-1.0) - 3.0 / 32));
    const double quiet_range = 20 * std::log10(linear(quiet_aim) / (linear(quiet_aim) - 3.0 / 64));
    const double loud_tp = decoded_true_peak(output_of(loud), ws.root / "loud.wav");
    const double quiet_tp = decoded_true_peak(output_of(quiet), ws.root / "quiet.wav");
    EXPECT_LE(loud_tp, -1.0);
    EXPECT_GE(loud_tp, -1.0 - loud_range);
    // The aim is known here to the few thousandths by which two readings of the source differ.
    EXPECT_LE(quiet_tp, quiet_aim + 0.005);
    EXPECT_GE(quiet_tp, quiet_aim - quiet_range);
}

// A second run over outputs in coarse encodings, whose gains were chosen against the rounded
// audio: a plain run knows each as its source's earlier output and writes it again; with
// --skip-existing each is up to date, per file and in an album, and stays as it is.
TEST(CoarseRerun, KnowsItsOutputsAndKeepsThemWhenUpToDate) {
    Workspace ws;
    const fs::path dir = ws.work / "dir";
    fs::create_directories(dir);
    const struct {
        const char* file;
        const char* codec;
    } sources[] = {{"mulaw.wav", "pcm_mulaw"}, {"alaw.wav", "pcm_alaw"}, {"pcm8.wav", "pcm_u8"}, {"mulaw.aifc", "pcm_mulaw"}};
    for (const auto& s : sources) testing::make_tone(dir / s.file, 44100, 2, 0.5, s.codec, 1.0);
    const auto first = ws.run({"--no-pause", dir.string()});
    ASSERT_EQ(first.exit_status, 0) << first.out;

    const auto second = ws.run({"--no-pause", dir.string()});
    EXPECT_EQ(second.exit_status, 0) << second.out;
    EXPECT_EQ(second.out.find("does not hold this source's audio"), std::string::npos) << second.out;
    for (const auto& s : sources) {
        const fs::path source = dir / s.file;
        EXPECT_NE(second.out.find("Skipping " + output_of(source).string() + ": an earlier output of " +
                                  source.string() + "\n"),
                  std::string::npos)
            << second.out;
    }
    EXPECT_EQ(testing::folder_names(dir).size(), 2 * std::size(sources)) << second.out;

    for (const std::vector<std::string>& mode : {std::vector<std::string>{}, std::vector<std::string>{"-a"}}) {
        if (!mode.empty()) {
            ASSERT_EQ(ws.run({"--no-pause", "-a", dir.string()}).exit_status, 0);
        }
        std::vector<std::string> before;
        for (const auto& s : sources) before.push_back(testing::read_bytes(output_of(dir / s.file)));
        std::vector<std::string> arguments{"--no-pause", "--skip-existing"};
        arguments.insert(arguments.end(), mode.begin(), mode.end());
        arguments.push_back(dir.string());
        const auto resumed = ws.run(arguments);
        EXPECT_EQ(resumed.exit_status, 0) << resumed.out;
        EXPECT_TRUE(testing::lines_starting(resumed.out, "Output saved").empty()) << resumed.out;
        for (std::size_t i = 0; i < std::size(sources); ++i) {
            const fs::path source = dir / sources[i].file;
            EXPECT_NE(resumed.out.find("Skipping " + source.string() + ": " + output_of(source).string() +
                                       " is up to date\n"),
                      std::string::npos)
                << resumed.out;
            EXPECT_EQ(testing::read_bytes(output_of(source)), before[i]) << sources[i].file;
        }
    }
    // Made for another target, even one within the reach of the rounding: written again.
    const auto retargeted = ws.run({"--no-pause", "--skip-existing", "-a", "-t", "-0.3", dir.string()});
    EXPECT_EQ(retargeted.exit_status, 0) << retargeted.out;
    EXPECT_EQ(testing::lines_starting(retargeted.out, "Output saved").size(), std::size(sources)) << retargeted.out;
    EXPECT_TRUE(fs::is_empty(ws.temp));
}

// The steps of u-law and A-law as ffmpeg decodes every one of their 256 codes: coarse_step at a
// level between two neighbouring values is their distance within a segment, and at most a third
// more where two segments meet (it bounds how far rounding moves a sample); 8-bit PCM's is 1/128
// at every level.
TEST(CoarseStep, IsTheDistanceOfNeighbouringValuesAsFfmpegDecodesThem) {
    testing::TempFolder folder;
    const fs::path codes = folder / "codes.raw";
    {
        std::string bytes;
        for (int code = 0; code < 256; ++code) bytes.push_back(static_cast<char>(code));
        std::ofstream(codes, std::ios::binary) << bytes;
    }
    const struct {
        const char* format;
        int subtype;
    } laws[] = {{"mulaw", SF_FORMAT_ULAW}, {"alaw", SF_FORMAT_ALAW}};
    for (const auto& law : laws) {
        const fs::path decoded = folder / (std::string(law.format) + ".wav");
        testing::ffmpeg({"-f", law.format, "-ar", "8000", "-ac", "1", "-i", codes.string(), "-c:a", "pcm_f64le",
                         decoded.string()});
        std::vector<double> values;
        for (const double value : testing::decode_samples(decoded)) {
            if (value >= 0) values.push_back(value);
        }
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
        ASSERT_GT(values.size(), 100u) << law.format;
        std::size_t within_segments = 0;
        for (std::size_t k = 0; k + 1 < values.size(); ++k) {
            const double gap = values[k + 1] - values[k];
            const double level = (values[k] + values[k + 1]) / 2;
            const double step = coarse_step(law.subtype, level);
            EXPECT_GE(step, gap) << law.format << " at " << level;
            EXPECT_LE(step, gap * 4 / 3) << law.format << " at " << level;
            if (step == gap) ++within_segments;
        }
        EXPECT_GE(within_segments, values.size() - 9) << law.format;
        // Above the greatest value (the encoder takes those to it) the top segment's step holds.
        EXPECT_DOUBLE_EQ(coarse_step(law.subtype, 1.0), values.back() - values[values.size() - 2]) << law.format;
    }
    for (const double level : {0.0, 0.01, 0.5, 1.0}) {
        EXPECT_EQ(coarse_step(SF_FORMAT_PCM_U8, level), 1.0 / 128);
        EXPECT_EQ(coarse_step(SF_FORMAT_PCM_S8, level), 1.0 / 128);
        EXPECT_EQ(coarse_step(SF_FORMAT_PCM_16, level), 0.0);
        EXPECT_EQ(coarse_step(SF_FORMAT_FLOAT, level), 0.0);
    }
}

// A quiet tone of `seconds` with a loud passage of a chord at [loud_from, loud_to) seconds,
// written with libsndfile in `format`; its end is cut off at full swing when the loud passage
// reaches it.
void make_passage(const fs::path& path, int format, int rate, double seconds, double loud_from, double loud_to) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    const auto frames = static_cast<sf_count_t>(seconds * rate);
    std::vector<double> samples(static_cast<std::size_t>(frames) * 2);
    for (sf_count_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double level = t >= loud_from && t < loud_to ? 0.45 : 0.1;
        const double chord = std::sin(2 * M_PI * 440 * t) + 0.6 * std::sin(2 * M_PI * 1330 * t + 0.4);
        samples[static_cast<std::size_t>(2 * i)] = level * chord / 1.6;
        samples[static_cast<std::size_t>(2 * i + 1)] = level * std::sin(2 * M_PI * 3150 * t);
    }
    EXPECT_EQ(sf_writef_double(file, samples.data(), frames), frames);
    sf_close(file);
}

struct ReaderCase {
    const char* name;
    int format;
    int rate;
    double loud_from;
    double loud_to;
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class RoundedPeaks : public ::testing::TestWithParam<ReaderCase> {};

// The reader's peak at a gain is exactly (bit for bit) the in-process reading of the file the
// write step makes at that gain, read in full, while the reader takes in only the blocks around
// the loud passage.
TEST_P(RoundedPeaks, AreTheReadingOfTheWrittenFileFromItsLoudBlocksAlone) {
    const ReaderCase& c = GetParam();
    testing::TempFolder folder;
    const fs::path source = folder / "source.wav";
    make_passage(source, c.format, c.rate, 4.0, c.loud_from, c.loud_to);
    const std::atomic<bool> stop{false};
    const auto source_peaks = read_resampled_peaks(source, stop);
    ASSERT_TRUE(source_peaks.has_value());
    const int subtype = c.format & SF_FORMAT_SUBMASK;
    const double ceiling = 0.891;
    const double lowest = 0.85 / source_peaks->peak();
    const double highest = 0.93 / source_peaks->peak();
    TemporarySpace space(folder.path(), std::nullopt);
    bool with_spool = false;
    TemporarySpace::Reservation room = space.reserve(TemporaryNeeds{{Temporary::rounded_audio}, 0, 0}, with_spool, {});
    const RoundedPeakReader reader(source, *source_peaks, subtype, lowest, highest, room);
    EXPECT_LT(reader.frames_read(), source_peaks->frames / 2);

    for (const double gain : {lowest, ceiling / source_peaks->peak(), highest}) {
        const fs::path written = folder / "written.wav";
        write_scaled_audio(source, gain, WavTarget{written, 0, 0}, std::nullopt);
        const auto full = read_resampled_peaks(written, stop);
        ASSERT_TRUE(full.has_value());
        const auto peak = reader.peak(gain, stop);
        ASSERT_TRUE(peak.has_value());
        EXPECT_EQ(*peak, full->peak()) << "gain " << gain;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, RoundedPeaks,
    ::testing::Values(ReaderCase{"u-law, loud in the middle", SF_FORMAT_WAV | SF_FORMAT_ULAW, 44100, 1.52, 1.9},
                      ReaderCase{"A-law at 8 kHz, loud at the start", SF_FORMAT_WAV | SF_FORMAT_ALAW, 8000, 0.0, 0.7},
                      ReaderCase{"8-bit, loud to the cut-off end", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 44100, 3.3, 4.0},
                      ReaderCase{"signed 8-bit AIFF at 22.05 kHz, loud in the middle", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8,
                                 22050, 2.0, 2.3}));

// The search over a peak that rises in steps with the gain, as rounding makes it, with a step
// back here and there: it returns the highest peak at or below the ceiling within its gains,
// never one above, within a bounded number of tries, from a start on either side.
TEST(GainSearch, FindsTheHighestPeakAtOrBelowTheCeiling) {
    const double ceiling = 0.891;
    const double quantum = 1.0 / 64;
    // The peak of a gain: steps of `quantum`, each an eighth of a step low at every third step.
    const auto stepped = [&](double gain) {
        const double steps = std::floor(gain * 0.5 / quantum);
        return steps * quantum - (static_cast<long long>(steps) % 3 == 0 ? quantum / 8 : 0.0);
    };
    // The highest such peak at or below the ceiling, by brute force over fine gains.
    double best = 0;
    for (double gain = 1.5; gain < 2.0; gain += 1e-6) {
        if (stepped(gain) <= ceiling) best = std::max(best, stepped(gain));
    }
    for (const double start : {1.6, ceiling / 0.5, 1.9}) {
        const GainSearch search = search_gain_below(stepped, start, ceiling, 1.5, 2.0);
        ASSERT_TRUE(search.best.has_value()) << start;
        EXPECT_EQ(search.best->peak, best) << start;
        EXPECT_EQ(stepped(search.best->gain), search.best->peak) << start;
        EXPECT_LE(search.evaluations, max_gain_evaluations + 1) << start;
    }

    // Every gain but the lowest lands above: the lowest is the answer.
    const auto high = [](double gain) { return gain <= 1.5 ? 0.8 : 0.95; };
    const GainSearch fallback = search_gain_below(high, 1.8, ceiling, 1.5, 2.0);
    ASSERT_TRUE(fallback.best.has_value());
    EXPECT_EQ(fallback.best->gain, 1.5);
    // None lands at or below: no answer.
    EXPECT_FALSE(search_gain_below([](double) { return 1.0; }, 1.8, ceiling, 1.5, 2.0).best.has_value());
}

}  // namespace
}  // namespace kestrune
