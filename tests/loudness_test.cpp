// Loudness read in full in this process, and where the true peak lies. The oracles are
// independent of the meter under test: ffmpeg's ebur128 summary (to its tenth), a small
// BS.1770 meter of this file with the 48 kHz filter coefficients as published, the published
// figures of EBU Tech 3341's test signals (generated here sample by sample), and the places
// where the test put its peaks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cmath>
#include <functional>
#include <numeric>
#include <optional>
#include <sndfile.h>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "tool/tool.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// A signal: the sample of channel `c` at time `t` seconds.
using Signal = std::function<double(double t, int c)>;

void write_signal(const fs::path& path, int rate, int channels, double seconds, const Signal& signal,
                  int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT) {
    const auto frames = static_cast<long long>(std::llround(seconds * rate));
    std::vector<double> samples(static_cast<std::size_t>(frames * channels));
    for (long long n = 0; n < frames; ++n) {
        for (int c = 0; c < channels; ++c) {
            samples[static_cast<std::size_t>(n * channels + c)] = signal(static_cast<double>(n) / rate, c);
        }
    }
    testing::write_samples(path, rate, channels, format, samples);
}

double amplitude_of(double dbfs) { return std::pow(10.0, dbfs / 20.0); }

// A sine whose level steps through (seconds, dBFS) segments, the same in every channel.
Signal stepped_sine(double frequency, std::vector<std::pair<double, double>> segments) {
    return [frequency, segments](double t, int) {
        double start = 0;
        for (const auto& [length, dbfs] : segments) {
            if (t < start + length) return amplitude_of(dbfs) * std::sin(2 * M_PI * frequency * t);
            start += length;
        }
        return 0.0;
    };
}

// Speech-like: a voiced tone with formant-like partials, in one-second phrases and pauses of
// silence between (which the gates leave out).
Signal speech_like(double level) {
    return [level](double t, int c) {
        const double phrase = std::fmod(t, 1.6);
        if (phrase > 1.0) return 0.0;
        const double envelope = std::sin(M_PI * phrase) * (0.7 + 0.3 * std::sin(2 * M_PI * 4 * t));
        const double voice = std::sin(2 * M_PI * 140 * t) + 0.5 * std::sin(2 * M_PI * 700 * t + c) +
                             0.25 * std::sin(2 * M_PI * 2400 * t);
        return level * envelope * voice / 1.75;
    };
}

// Music-like: beating partials and a bright one, without pauses.
Signal music_like(double level) {
    return [level](double t, int c) {
        return level * (0.5 * std::sin(2 * M_PI * (220 + c) * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 0.3 * t)) +
                        0.3 * std::sin(2 * M_PI * 331 * t) + 0.2 * std::sin(2 * M_PI * 5100 * t + c));
    };
}

// ffmpeg's own summary of the file: integrated loudness and true peak, to its tenth.
LevelReading ffmpeg_summary(const fs::path& path) {
    const testing::CommandResult run = testing::run_command({"ffmpeg", "-hide_banner", "-nostdin", "-i", "file:" + path.string(), "-af",
                                           "ebur128=peak=true", "-f", "null", "-"});
    TruePeakReport report;
    add_report_piece(report, run.err);
    return finish_level_report(report);
}

ResampledPeaks read_in_full(const fs::path& path, int ranges = 0) {
    const std::atomic<bool> stop{false};
    std::optional<ResampledPeaks> peaks = read_resampled_peaks(path, stop, ranges);
    EXPECT_TRUE(peaks.has_value());
    return peaks ? std::move(*peaks) : ResampledPeaks{};
}

std::optional<double> integrated_of(const ResampledPeaks& peaks) {
    EXPECT_NE(peaks.loudness, nullptr);
    return peaks.loudness ? peaks.loudness->integrated() : std::nullopt;
}

TEST(Loudness, ReadInFullAgreesWithTheSummaryAndASecondMeter) {
    struct Case {
        const char* name;
        Signal signal;
        int channels;
        double seconds;
        int format;
    };
    const Case cases[] = {
        {"quiet speech, mono 16-bit", speech_like(0.05), 1, 9.0, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"hot speech, stereo 24-bit", speech_like(0.9), 2, 9.0, SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        {"quiet music, stereo FLAC", music_like(0.03), 2, 8.0, SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
        {"hot music, stereo float", music_like(0.95), 2, 8.0, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempFolder folder;
        const fs::path file = folder / ((c.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC ? "a.flac" : "a.wav");
        write_signal(file, 48000, c.channels, c.seconds, c.signal, c.format);
        const std::optional<double> read = integrated_of(read_in_full(file));
        const std::optional<double> reference = testing::reference_loudness({file});
        const LevelReading summary = ffmpeg_summary(file);
        ASSERT_TRUE(read && reference && summary.integrated_lufs);
        EXPECT_NEAR(*read, *reference, 0.01);
        // Rounds to the summary's tenth (of ffmpeg's own figure, which its histogram gates to a hundredth).
        EXPECT_NEAR(*read, *summary.integrated_lufs, summary_loudness_rounding_lu);
    }
}

// EBU Tech 3341's minimum requirements that are plain 1 kHz stereo tones: each reads -23.0
// LUFS (case 2: -33.0) within 0.1 LU, the gates leaving the quieter segments out.
TEST(Loudness, PublishedToneCasesReadTheirFigures) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> segments;  // seconds, dBFS
        double expected;
    };
    const Case cases[] = {
        {"case 1: -23 dBFS", {{20, -23}}, -23.0},
        {"case 2: -33 dBFS", {{20, -33}}, -33.0},
        {"case 3: -36/-23/-36 dBFS", {{10, -36}, {60, -23}, {10, -36}}, -23.0},
        {"case 5: -26/-20/-26 dBFS", {{20.1, -26}, {20.1, -20}, {20.1, -26}}, -23.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempFolder folder;
        const fs::path file = folder / "tone.wav";
        double seconds = 0;
        for (const auto& segment : c.segments) seconds += segment.first;
        write_signal(file, 48000, 2, seconds, stepped_sine(1000, c.segments), SF_FORMAT_WAV | SF_FORMAT_PCM_24);
        const std::optional<double> read = integrated_of(read_in_full(file));
        ASSERT_TRUE(read);
        EXPECT_NEAR(*read, c.expected, 0.1);
    }
}

// EBU Tech 3341's true-peak cases 15 to 19: 48 kHz tones at a quarter, a sixth and an eighth of
// the rate whose samples miss the crests by their phase; expected -6 dBTP (case 19: +3), the
// meter within +0.2 and -0.4 dB. The tones fade in and out over 20 ms: a tone cut on at full
// swing rings in any band-limited reconstruction, and that onset, not the tone, would be read.
TEST(Loudness, PublishedTruePeakCasesReadTheirFigures) {
    struct Case {
        const char* name;
        double divisor;  // of the rate, for the frequency
        double phase_degrees;
        double amplitude;
        double expected;
    };
    const Case cases[] = {
        {"case 15", 4, 0, 0.5, -6.0},  {"case 16", 4, 45, 0.5, -6.0},   {"case 17", 6, 60, 0.5, -6.0},
        {"case 18", 8, 67.5, 0.5, -6.0}, {"case 19", 4, 45, 1.41, 3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempFolder folder;
        const fs::path file = folder / "tone.wav";
        const double frequency = 48000 / c.divisor;
        const double phase = c.phase_degrees * M_PI / 180;
        write_signal(file, 48000, 2, 2.0, [&](double t, int) {
            const double fade = std::min(1.0, std::min(t, 2.0 - t) / 0.02);
            return c.amplitude * fade * fade * std::sin(2 * M_PI * frequency * t + phase);
        });
        const double read = 20 * std::log10(read_in_full(file).peak());
        EXPECT_LE(read, c.expected + 0.2);
        EXPECT_GE(read, c.expected - 0.4);
    }
}

// An album's loudness is its audio gated together: a loud and a quiet track do not meet at the
// mean of their figures, and the quiet one's blocks fall below the relative gate.
TEST(Loudness, AlbumAudioIsGatedTogether) {
    testing::TempFolder folder;
    const fs::path loud = folder / "loud.wav";
    const fs::path quiet = folder / "quiet.wav";
    const fs::path faint = folder / "faint.wav";
    write_signal(loud, 48000, 2, 6.0, music_like(0.5));
    write_signal(quiet, 48000, 2, 3.0, speech_like(0.2));
    write_signal(faint, 48000, 2, 6.0, music_like(0.02));
    const ResampledPeaks a = read_in_full(loud);
    const ResampledPeaks b = read_in_full(quiet);
    const ResampledPeaks c = read_in_full(faint);
    ASSERT_TRUE(a.loudness && b.loudness && c.loudness);
    const std::optional<double> album = gated_loudness({a.loudness.get(), b.loudness.get(), c.loudness.get()});
    const std::optional<double> reference = testing::reference_loudness({loud, quiet, faint});
    ASSERT_TRUE(album && reference);
    EXPECT_NEAR(*album, *reference, 0.01);
    const double mean = (*a.loudness->integrated() + *b.loudness->integrated() + *c.loudness->integrated()) / 3;
    EXPECT_GT(std::abs(*album - mean), 3.0);
}

// Digital silence, and audio under the absolute gate, have no loudness (not the floor of -70).
TEST(Loudness, SilenceHasNone) {
    testing::TempFolder folder;
    const fs::path silent = folder / "silent.wav";
    const fs::path faint = folder / "faint.wav";
    write_signal(silent, 48000, 2, 3.0, [](double, int) { return 0.0; }, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    write_signal(faint, 48000, 2, 3.0, stepped_sine(1000, {{3, -80}}));
    for (const fs::path& file : {silent, faint}) {
        SCOPED_TRACE(file.filename().string());
        const ResampledPeaks read = read_in_full(file);
        ASSERT_NE(read.loudness, nullptr);
        EXPECT_FALSE(read.loudness->integrated());
        EXPECT_FALSE(reconcile_loudness(ffmpeg_summary(file).integrated_lufs, true, read.loudness->integrated(), "", false,
                                        [](const std::string& warning) { ADD_FAILURE() << warning; }));
    }
}

// A click put at a known place on one channel is found there, in one reading or in several
// side by side; each channel keeps its own peak.
TEST(Loudness, TruePeakPlaceIsWhereTheLoudestSampleIs) {
    struct Case {
        int rate;
        int channels;
        double click_at;  // seconds
        int click_channel;
    };
    const Case cases[] = {{44100, 2, 2.5, 1}, {48000, 6, 0.2, 4}, {96000, 1, 3.9, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, channel " + std::to_string(c.click_channel));
        testing::TempFolder folder;
        const fs::path file = folder / "click.wav";
        write_signal(file, c.rate, c.channels, 4.5, [&](double t, int channel) {
            const double base = (0.1 + 0.05 * channel) * std::sin(2 * M_PI * (300 + 50 * channel) * t);
            const bool click = channel == c.click_channel && std::abs(t - c.click_at) < 0.5 / c.rate;
            return click ? 0.9 : base;
        });
        for (const int ranges : {1, 3}) {
            SCOPED_TRACE(std::to_string(ranges) + " ranges");
            const ResampledPeaks read = read_in_full(file, ranges);
            const PeakPlace& place = read.place;
            EXPECT_EQ(place.channel, c.click_channel);
            EXPECT_NEAR(place.seconds(), c.click_at, 0.001);
            ASSERT_EQ(place.channel_peaks.size(), static_cast<std::size_t>(c.channels));
            EXPECT_DOUBLE_EQ(place.channel_peaks[static_cast<std::size_t>(c.click_channel)], read.peak());
            for (int channel = 0; channel < c.channels; ++channel) {
                if (channel == c.click_channel) continue;
                EXPECT_NEAR(place.channel_peaks[static_cast<std::size_t>(channel)], 0.1 + 0.05 * channel, 0.002);
            }
            EXPECT_EQ(read.loudness != nullptr, ranges == 1);
        }
    }
}

// A scaled copy's loudness comes from its reading through both files: the source's moved by
// the gain.
TEST(Loudness, ScaledCopyReadsTheGainMore) {
    testing::TempFolder folder;
    const fs::path source = folder / "source.wav";
    const fs::path copy = folder / "copy.wav";
    write_signal(source, 48000, 2, 5.0, music_like(0.3), SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    const double gain = std::pow(10.0, 4.5 / 20);
    write_signal(copy, 48000, 2, 5.0, [&](double t, int c) { return gain * music_like(0.3)(t, c); },
                 SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    auto peaks = std::make_shared<const ResampledPeaks>(read_in_full(source));
    const std::atomic<bool> stop{false};
    const ScaledPeakReading scaled = resampled_true_peak_of_scaled(copy, stop, ScaledSource{peaks, source, gain});
    ASSERT_NE(scaled.loudness, nullptr);
    EXPECT_LT(scaled.blocks_resampled, scaled.blocks);
    EXPECT_NEAR(*scaled.loudness->integrated(), *peaks->loudness->integrated() + 4.5, 0.001);
}

// Where the meter reads low, against an ideal reconstruction (a long windowed sinc at 32 times
// the rate, of the test support): content near the top of the band, which the resampler's
// filter (cut off below the Nyquist frequency) takes down, and a 192 kHz source, which it does
// not oversample at all. The figures go to the test's log; the README quotes them.
TEST(Loudness, MeterReadsLowNearTheTopOfTheBand) {
    struct Case {
        const char* name;
        int rate;
        Signal signal;
        double at_most_low;  // dB
    };
    std::vector<double> noise(44100);
    std::uint32_t state = 7;
    for (double& value : noise) {
        state = state * 1664525u + 1013904223u;
        value = 0.5 * (static_cast<double>(state >> 8) / (1 << 23) - 1.0);
    }
    const Case cases[] = {
        {"white noise, 44.1 kHz", 44100,
         [&](double t, int) { return noise[static_cast<std::size_t>(std::llround(t * 44100)) % noise.size()]; }, 0.6},
        {"hard-clipped master, 44.1 kHz", 44100,
         [](double t, int c) {
             const double music = 1.6 * std::sin(2 * M_PI * (220 + c) * t) + 0.8 * std::sin(2 * M_PI * 3100 * t) +
                                  0.3 * std::sin(2 * M_PI * 9300 * t);
             return std::clamp(music, -0.9, 0.9);
         },
         0.6},
        {"tone between samples, 192 kHz", 192000,
         [](double t, int) { return 0.5 * std::sin(2 * M_PI * 48000 * t + M_PI / 4); }, 3.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempFolder folder;
        const fs::path file = folder / "a.wav";
        write_signal(file, c.rate, 2, 1.0, c.signal);
        const double read = 20 * std::log10(read_in_full(file).peak());
        const double ideal = testing::oversampled_true_peak(file);
        std::printf("%s: read %.3f dBTP, ideal reconstruction %.3f dBTP, %.3f dB low\n", c.name, read, ideal, ideal - read);
        EXPECT_LE(read, ideal + 0.01);
        EXPECT_LE(ideal - read, c.at_most_low);
    }
}

TEST(Loudness, PlaceIsWrittenInMinutesSecondsAndMilliseconds) {
    EXPECT_EQ(minutes_and_seconds(0), "0:00.000");
    EXPECT_EQ(minutes_and_seconds(61.2345), "1:01.235");
    EXPECT_EQ(minutes_and_seconds(3599.9996), "60:00.000");
}

}  // namespace
}  // namespace kestrune
