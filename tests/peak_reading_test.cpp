// The true peak read in this process: a reading in ranges side by side must give exactly what
// one reading from the start gives, and the reading of a scaled copy, which resamples only the
// blocks that can hold its peak, exactly what a full reading of the copy gives.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <sndfile.h>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "pipeline/audio_stream.hpp"
#include "support/test_support.hpp"
#include "tool/tool.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// Music-like audio: two slowly beating partials over noise from a fixed sequence, with one
// loud burst of a high partial (inter-sample peaks) at `burst_at` seconds, which is there
// throughout (at a third of the level) when `bright`.
void write_music(const fs::path& path, int format, int rate, int channels, double seconds, double burst_at,
                 bool bright = false) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    const auto frames = static_cast<long long>(seconds * rate);
    std::vector<double> samples(static_cast<std::size_t>(frames * channels));
    std::uint32_t state = 2024;
    for (long long n = 0; n < frames; ++n) {
        const double t = static_cast<double>(n) / rate;
        const bool burst = t >= burst_at && t < burst_at + 0.2;
        for (int c = 0; c < channels; ++c) {
            state = state * 1664525u + 1013904223u;
            const double noise = 0.05 * (static_cast<double>(state >> 8) / (1 << 23) - 1.0);
            double value = 0.25 * std::sin(2 * M_PI * (220 + c) * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 0.3 * t)) +
                           0.1 * std::sin(2 * M_PI * 331 * t) + noise;
            if (burst || bright) value += (burst ? 0.5 : 0.17) * std::sin(2 * M_PI * rate * 0.2377 * t + 0.7 * c);
            samples[static_cast<std::size_t>(n * channels + c)] = value;
        }
    }
    ASSERT_EQ(sf_writef_double(file, samples.data(), frames), frames);
    sf_close(file);
}

ResampledPeaks read_peaks(const fs::path& path, int ranges) {
    const std::atomic<bool> stop{false};
    const std::optional<ResampledPeaks> peaks = read_resampled_peaks(path, stop, ranges);
    EXPECT_TRUE(peaks.has_value());
    return peaks.value_or(ResampledPeaks{});
}

TEST(PeakReading, RangesSideBySideGiveTheReadingFromTheStart) {
    struct Case {
        int rate;
        int channels;
        int format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    };
    // Rates that the resampler raises by whole factors, by fractions (147 frames to 640 output
    // samples at 44.1 kHz), by a fraction of a whole second's period (44.101 kHz), not at all
    // (192 kHz), and lowers (384 kHz); and a FLAC file, whose ranges start where its decoder seeks.
    const Case cases[] = {{8000, 1},  {44100, 2},  {44101, 2},  {48000, 6},
                          {96000, 2}, {192000, 1}, {384000, 2}, {44100, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16}};
    for (const auto& c : cases) {
        const bool flac = (c.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC;
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels" + (flac ? ", FLAC" : ""));
        testing::TempFolder folder;
        const fs::path file = folder / (flac ? "music.flac" : "music.wav");
        // Inter-sample peaks everywhere: a resampler that started cold at a range would show.
        write_music(file, c.format, c.rate, c.channels, 3.35, 1.7, true);
        const ResampledPeaks whole = read_peaks(file, 1);
        ASSERT_EQ(whole.frames, static_cast<long long>(3.35 * c.rate));
        ASSERT_EQ(whole.resampled_max.size(), 34u);  // a tenth of a second each, the last half full
        for (const int ranges : {2, 3, 7}) {
            SCOPED_TRACE(std::to_string(ranges) + " ranges");
            const ResampledPeaks parts = read_peaks(file, ranges);
            EXPECT_EQ(parts.frames, whole.frames);
            // Bit for bit, block by block: the same output samples in the same blocks.
            EXPECT_EQ(parts.resampled_max, whole.resampled_max);
        }
    }
}

// The gain bound holds for the resampler as the library builds it: the impulse responses of
// its output samples, summed in magnitude for each of them.
TEST(PeakReading, ResamplerGainBoundHoldsForItsFilter) {
    for (const int rate : {8000, 44100, 48000, 96000, 384000}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz");
        constexpr int frames = 600;
        std::vector<double> sums;
        for (int impulse = 0; impulse < frames; ++impulse) {
            SwrContext* swr = swr_alloc();
            AVChannelLayout mono;
            av_channel_layout_default(&mono, 1);
            av_opt_set_chlayout(swr, "in_chlayout", &mono, 0);
            av_opt_set_chlayout(swr, "out_chlayout", &mono, 0);
            av_opt_set_int(swr, "in_sample_rate", rate, 0);
            av_opt_set_int(swr, "out_sample_rate", 192000, 0);
            av_opt_set_sample_fmt(swr, "in_sample_fmt", AV_SAMPLE_FMT_DBL, 0);
            av_opt_set_sample_fmt(swr, "out_sample_fmt", AV_SAMPLE_FMT_DBL, 0);
            ASSERT_GE(swr_init(swr), 0);
            std::vector<double> input(frames, 0.0);
            input[static_cast<std::size_t>(impulse)] = 1.0;
            std::vector<double> output(static_cast<std::size_t>(swr_get_out_samples(swr, frames)));
            auto* out = reinterpret_cast<std::uint8_t*>(output.data());
            const auto* in = reinterpret_cast<const std::uint8_t*>(input.data());
            const int made = swr_convert(swr, &out, static_cast<int>(output.size()), &in, frames);
            swr_free(&swr);
            ASSERT_GT(made, 0);
            sums.resize(static_cast<std::size_t>(made), 0.0);
            for (int k = 0; k < made; ++k) sums[static_cast<std::size_t>(k)] += std::fabs(output[static_cast<std::size_t>(k)]);
        }
        // The middle half of the output, whose taps all lie on frames that got their impulse.
        double greatest = 0;
        for (std::size_t k = sums.size() / 4; k < sums.size() * 3 / 4; ++k) greatest = std::max(greatest, sums[k]);
        EXPECT_GT(greatest, 1.0);
        EXPECT_LT(greatest, resampler_gain_bound);
    }
}

ScaledPeakReading read_scaled(const fs::path& copy, const fs::path& source, double gain) {
    const std::atomic<bool> stop{false};
    auto peaks = std::make_shared<const ResampledPeaks>(read_peaks(source, 0));
    return resampled_true_peak_of_scaled(copy, stop, ScaledSource{peaks, source, gain});
}

TEST(PeakReading, ScaledCopyIsReadExactlyWhereItsPeakCanLie) {
    struct Case {
        const char* name;
        int format;
        const char* copy_name;
        double gain;
        enum { few, all, any } resampled;  // blocks resampled: a few around the burst, all, or either
    };
    const Case cases[] = {
        {"16-bit WAV raised", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "copy.wav", 1.07, Case::few},
        {"24-bit WAV lowered", SF_FORMAT_WAV | SF_FORMAT_PCM_24, "copy.wav", 0.61, Case::few},
        {"float WAV raised past full scale", SF_FORMAT_WAV | SF_FORMAT_FLOAT, "copy.wav", 2.9, Case::few},
        {"16-bit FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "copy.flac", 0.8, Case::few},
        {"8-bit AIFF", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, "copy.aiff", 0.9, Case::few},
        // Steps of up to a sixteenth of the level: the blocks read depend on how they fall.
        {"u-law WAV", SF_FORMAT_WAV | SF_FORMAT_ULAW, "copy.wav", 0.5, Case::any},
        // Limited samples lie far from the source's times the gain.
        {"16-bit WAV limited", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "copy.wav", 1.6, Case::all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempFolder folder;
        const fs::path source = folder / (std::string("source") + fs::path(c.copy_name).extension().string());
        write_music(source, c.format, 44100, 2, 30.0, 17.3);
        const fs::path copy = folder / c.copy_name;
        const bool flac = (c.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC;
        const ScaledAudio scaled = write_scaled_audio(
            source, c.gain, flac ? WavTarget{} : WavTarget{copy, 0, 0, (c.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_AIFF ? c.format : 0},
            flac ? std::optional<fs::path>(copy) : std::nullopt);
        EXPECT_EQ(scaled.limited_samples > 0, std::string(c.name).find("limited") != std::string::npos);

        const ScaledPeakReading reading = read_scaled(copy, source, c.gain);
        ASSERT_TRUE(reading.peak_db.has_value());
        EXPECT_EQ(*reading.peak_db, 20 * std::log10(read_peaks(copy, 1).peak()));
        EXPECT_EQ(reading.blocks, 300);
        if (c.resampled == Case::few) {
            EXPECT_LT(reading.blocks_resampled, 10);
        } else if (c.resampled == Case::all) {
            EXPECT_EQ(reading.blocks_resampled, reading.blocks);
        }
    }
}

// A copy whose audio isn't the source's times the gain everywhere: a click in a quiet block,
// louder than the rest, and a copy cut short. Both must be resampled in full.
TEST(PeakReading, CopyOfOtherAudioIsResampledInFull) {
    testing::TempFolder folder;
    const fs::path source = folder / "source.wav";
    write_music(source, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 20.0, 4.0);
    const double gain = 1.3;
    const fs::path copy = folder / "copy.wav";
    write_scaled_audio(source, gain, WavTarget{copy, 0, 0}, std::nullopt);
    {
        SF_INFO info{};
        SNDFILE* file = sf_open(copy.c_str(), SFM_RDWR, &info);
        ASSERT_NE(file, nullptr);
        const double click[2] = {0.97, -0.97};
        sf_seek(file, 48000 * 15, SEEK_SET);
        sf_command(file, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
        ASSERT_EQ(sf_writef_double(file, click, 1), 1);
        sf_close(file);
    }
    const ScaledPeakReading clicked = read_scaled(copy, source, gain);
    ASSERT_TRUE(clicked.peak_db.has_value());
    EXPECT_EQ(clicked.blocks_resampled, clicked.blocks);
    EXPECT_EQ(*clicked.peak_db, 20 * std::log10(read_peaks(copy, 1).peak()));
    EXPECT_GT(*clicked.peak_db, 20 * std::log10(0.97));

    const fs::path short_copy = folder / "short.wav";
    write_music(short_copy, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 19.0, 4.0);
    const ScaledPeakReading cut = read_scaled(short_copy, source, gain);
    ASSERT_TRUE(cut.peak_db.has_value());
    EXPECT_EQ(cut.blocks_resampled, cut.blocks);
    EXPECT_EQ(*cut.peak_db, 20 * std::log10(read_peaks(short_copy, 1).peak()));
}

}  // namespace
}  // namespace kestrune
