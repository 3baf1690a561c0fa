// The true peak read in this process: a reading in ranges side by side must give exactly what
// one reading from the start gives, and the reading of a scaled copy, which resamples only the
// blocks that can hold its peak, exactly what a full reading of the copy gives (its last output
// samples and its greatest sample too). And sample rates
// that no real recording has, as a damaged or hostile header may claim them (1 Hz, billions of
// Hz, an AIFF rate that is no number at all): the reading keeps its memory within a fixed budget
// whatever the rate (this program fails any allocation above 64 MiB), measures what it can
// exactly, and refuses the rest with a message that names the rate.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sndfile.h>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "pipeline/audio_stream.hpp"
#include "support/allocation_probe.hpp"
#include "support/test_support.hpp"
#include "tool/tool.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// As under a memory limit: in this program, any one allocation of more than 64 MiB fails.
constexpr std::size_t allocation_limit = std::size_t{64} << 20;
const bool allocations_limited = (testing::limit_allocations(allocation_limit), true);

// Music-like audio: two slowly beating partials over noise from a fixed sequence, with one
// loud burst of a high partial (inter-sample peaks) at `burst_at` seconds, which is there
// throughout (at a third of the level) when `bright`.
void write_music(const fs::path& path, int format, int rate, int channels, double seconds, double burst_at,
                 bool bright = false) {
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
    testing::write_samples(path, rate, channels, format, samples);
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
            // And the same last output samples, past the end, and the same greatest sample.
            EXPECT_EQ(parts.tail_max, whole.tail_max);
            EXPECT_EQ(parts.sample_max, whole.sample_max);
        }
    }
}

// A mono resampler from `rate` to 192 kHz at the settings the reading uses; nullptr (and a
// failed test) when it can't be set up.
SwrContext* meter_resampler(int rate) {
    SwrContext* swr = swr_alloc();
    AVChannelLayout mono;
    av_channel_layout_default(&mono, 1);
    av_opt_set_chlayout(swr, "in_chlayout", &mono, 0);
    av_opt_set_chlayout(swr, "out_chlayout", &mono, 0);
    av_opt_set_int(swr, "in_sample_rate", rate, 0);
    av_opt_set_int(swr, "out_sample_rate", 192000, 0);
    av_opt_set_sample_fmt(swr, "in_sample_fmt", AV_SAMPLE_FMT_DBL, 0);
    av_opt_set_sample_fmt(swr, "out_sample_fmt", AV_SAMPLE_FMT_DBL, 0);
    if (swr_init(swr) < 0) {
        ADD_FAILURE() << "cannot set up a resampler from " << rate << " Hz";
        swr_free(&swr);
    }
    return swr;
}

// The gain bound holds for the resampler as the library builds it: the impulse responses of
// its output samples, summed in magnitude for each of them.
TEST(PeakReading, ResamplerGainBoundHoldsForItsFilter) {
    for (const int rate : {8000, 44100, 48000, 96000, 384000}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz");
        constexpr int frames = 600;
        std::vector<double> sums;
        for (int impulse = 0; impulse < frames; ++impulse) {
            SwrContext* swr = meter_resampler(rate);
            ASSERT_NE(swr, nullptr);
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
        const ResampledPeaks copy_read = read_peaks(copy, 1);
        EXPECT_EQ(*reading.peak_db, 20 * std::log10(copy_read.peak()));
        EXPECT_EQ(reading.tail_db, 20 * std::log10(copy_read.tail_max));
        EXPECT_EQ(reading.sample_db, 20 * std::log10(copy_read.sample_max));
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

// The test's samples: a sine at a quarter of the rate whose samples lie halfway between its
// peaks, at 0.6 of full scale: its true peak, 0.85 and more where it starts and stops, lies
// between them.
constexpr double sample_peak = 19799 / 32768.0;

std::vector<std::int16_t> samples(int frames) {
    std::vector<std::int16_t> values(static_cast<std::size_t>(frames));
    for (int n = 0; n < frames; ++n) {
        values[static_cast<std::size_t>(n)] = static_cast<std::int16_t>(std::lround(28000 * std::sin(M_PI / 2 * n + M_PI / 4)));
    }
    return values;
}

void put_le(std::string& bytes, std::uint64_t value, int size) {
    for (int k = 0; k < size; ++k) bytes += static_cast<char>((value >> (8 * k)) & 0xFF);
}
void put_be(std::string& bytes, std::uint64_t value, int size) {
    for (int k = size - 1; k >= 0; --k) bytes += static_cast<char>((value >> (8 * k)) & 0xFF);
}

// A mono 16-bit WAV written byte by byte, with the rate (and the data size, unless given) its
// header claims.
std::string wav_bytes(std::uint32_t rate, int frames = 60,
                      std::optional<std::uint32_t> claimed_data_bytes = std::nullopt) {
    std::string data;
    for (const std::int16_t value : samples(frames)) put_le(data, static_cast<std::uint16_t>(value), 2);
    std::string bytes = "RIFF";
    put_le(bytes, 4 + 24 + 8 + data.size(), 4);
    bytes += "WAVEfmt ";
    put_le(bytes, 16, 4);
    put_le(bytes, 1, 2);  // PCM
    put_le(bytes, 1, 2);  // mono
    put_le(bytes, rate, 4);
    put_le(bytes, static_cast<std::uint64_t>(rate) * 2 & 0xFFFFFFFF, 4);
    put_le(bytes, 2, 2);
    put_le(bytes, 16, 2);
    bytes += "data";
    put_le(bytes, claimed_data_bytes.value_or(static_cast<std::uint32_t>(data.size())), 4);
    return bytes + data;
}

// The 80-bit extended float of a whole number of Hz, as an AIFF header holds its rate.
std::string extended(std::uint64_t rate) {
    int exponent = 63;
    while (!(rate >> exponent & 1)) --exponent;
    std::string bytes;
    put_be(bytes, 16383 + static_cast<std::uint64_t>(exponent), 2);
    put_be(bytes, rate << (63 - exponent), 8);
    return bytes;
}

// A mono 16-bit AIFF with these ten bytes as its rate.
std::string aiff_bytes(const std::string& rate_field, int frames = 60) {
    std::string data;
    for (const std::int16_t value : samples(frames)) put_be(data, static_cast<std::uint16_t>(value), 2);
    std::string bytes = "FORM";
    put_be(bytes, 4 + 8 + 18 + 8 + 8 + data.size(), 4);
    bytes += "AIFFCOMM";
    put_be(bytes, 18, 4);
    put_be(bytes, 1, 2);  // mono
    put_be(bytes, frames, 4);
    put_be(bytes, 16, 2);
    bytes += rate_field;
    bytes += "SSND";
    put_be(bytes, 8 + data.size(), 4);
    put_be(bytes, 0, 8);  // offset and block size
    return bytes + data;
}

std::string hex(const char* digits) {
    std::string bytes;
    for (const char* at = digits; at[0] != '\0' && at[1] != '\0'; at += 2) {
        bytes += static_cast<char>(std::stoi(std::string(at, 2), nullptr, 16));
    }
    return bytes;
}

// The resampled peak of the test's samples at `rate`, converted in one piece.
double peak_in_one_piece(int rate, int frames) {
    SwrContext* swr = meter_resampler(rate);
    std::vector<double> input;
    for (const std::int16_t value : samples(frames)) input.push_back(value / 32768.0);
    // 192000 / rate output samples per input frame, and a little for the filter.
    std::vector<double> output(static_cast<std::size_t>((frames + 64) * (192000.0 / rate) + 64));
    auto* out = reinterpret_cast<std::uint8_t*>(output.data());
    const auto* in = reinterpret_cast<const std::uint8_t*>(input.data());
    const int made = swr_convert(swr, &out, static_cast<int>(output.size()), &in, frames);
    swr_free(&swr);
    EXPECT_GT(made, 0);
    double peak = 0;
    for (int k = 0; k < made; ++k) peak = std::max(peak, std::fabs(output[static_cast<std::size_t>(k)]));
    return peak;
}

struct RateCase {
    const char* name;
    std::string bytes;
    const char* suffix;
    int frames;
    const char* refusal = nullptr;  // what the failure says; none: measured
};

void expect_measured(const RateCase& c, const fs::path& file) {
    const std::atomic<bool> stop{false};
    const std::optional<ResampledPeaks> peaks = read_resampled_peaks(file, stop, 1);
    ASSERT_TRUE(peaks.has_value());
    EXPECT_EQ(peaks->frames, c.frames);
    if (peaks->sample_rate <= 192000) {
        // (Above the meter's rate a sine at a quarter of the rate lies beyond its band.)
        EXPECT_GT(peaks->peak(), sample_peak + 0.2);
        EXPECT_LT(peaks->peak(), 1.0);
    }
    // Bit for bit what the resampler gives when it converts the whole in one piece, where that
    // piece fits within this program's limit.
    if (static_cast<double>(c.frames) * 192000 / peaks->sample_rate * sizeof(double) < allocation_limit / 2) {
        EXPECT_EQ(peaks->peak(), peak_in_one_piece(peaks->sample_rate, c.frames));
    }

    // A scaled copy's reading, which resamples only the blocks that can hold its peak, each from
    // a warm-up before it, finds what a full reading of the copy finds.
    const fs::path copy = file.parent_path() / (std::string("copy") + c.suffix);
    const int aiff_format = c.suffix == std::string(".aiff") ? SF_FORMAT_AIFF | SF_FORMAT_PCM_16 : 0;
    write_scaled_audio(file, 0.5, WavTarget{copy, 0, 0, aiff_format}, std::nullopt);
    const ScaledPeakReading scaled =
        resampled_true_peak_of_scaled(copy, stop, ScaledSource{std::make_shared<const ResampledPeaks>(*peaks), file, 0.5});
    const std::optional<ResampledPeaks> copy_peaks = read_resampled_peaks(copy, stop, 1);
    ASSERT_TRUE(scaled.peak_db.has_value());
    ASSERT_TRUE(copy_peaks.has_value());
    EXPECT_EQ(*scaled.peak_db, 20 * std::log10(copy_peaks->peak()));
    EXPECT_EQ(scaled.tail_db, 20 * std::log10(copy_peaks->tail_max));
    EXPECT_EQ(scaled.sample_db, 20 * std::log10(copy_peaks->sample_max));
}

TEST(PeakReading, EveryClaimedRateIsMeasuredOrRefused) {
    const char* const not_measurable = "cannot be measured";
    const char* const unreadable = "cannot open ";
    const RateCase cases[] = {
        {"WAV at 1 Hz", wav_bytes(1), ".wav", 60, "its sample rate of 1 Hz cannot be measured"},
        {"WAV at 3 Hz", wav_bytes(3), ".wav", 60, "its sample rate of 3 Hz cannot be measured"},
        {"WAV at 8 Hz", wav_bytes(8), ".wav", 60, "its sample rate of 8 Hz cannot be measured"},
        // A tenth of a second is one frame; each takes 19200 output samples.
        {"WAV at 10 Hz", wav_bytes(10), ".wav", 60},
        {"WAV at 10 Hz, longer", wav_bytes(10, 1000), ".wav", 1000},
        {"WAV at 11 Hz", wav_bytes(11), ".wav", 60},
        {"WAV at 11 Hz claiming 4 GiB of data", wav_bytes(11, 60, 0xFFFFFFF0u), ".wav", 60},
        {"WAV at 3.072 MHz", wav_bytes(3072000, 20000), ".wav", 20000},
        {"WAV at 3.072001 MHz", wav_bytes(3072001), ".wav", 60, "its sample rate of 3072001 Hz cannot be measured"},
        {"WAV at 2^31 - 1 Hz", wav_bytes(0x7FFFFFFF), ".wav", 60, "its sample rate of 2147483647 Hz cannot be measured"},
        {"WAV at 0 Hz", wav_bytes(0), ".wav", 60, unreadable},
        {"WAV at 2^32 - 1 Hz", wav_bytes(0xFFFFFFFF), ".wav", 60, unreadable},
        {"AIFF at 8 Hz", aiff_bytes(extended(8)), ".aiff", 60, "its sample rate of 8 Hz cannot be measured"},
        {"AIFF at 11 Hz", aiff_bytes(extended(11)), ".aiff", 60},
        // libsndfile takes a rate below 1 Hz as 1 Hz, and one beyond what it converts as a large one.
        {"AIFF at 0 Hz", aiff_bytes(std::string(10, '\0')), ".aiff", 60, not_measurable},
        {"AIFF at a denormal rate", aiff_bytes(hex("00000000000000000001")), ".aiff", 60, not_measurable},
        {"AIFF at 2^40 Hz", aiff_bytes(extended(std::uint64_t{1} << 40)), ".aiff", 60, not_measurable},
        {"AIFF at the largest rate", aiff_bytes(hex("7FFEFFFFFFFFFFFFFFFF")), ".aiff", 60, not_measurable},
        {"AIFF at infinity", aiff_bytes(hex("7FFF8000000000000000")), ".aiff", 60, not_measurable},
        {"AIFF at NaN", aiff_bytes(hex("7FFFC000000000000000")), ".aiff", 60, not_measurable},
        {"AIFF at -44100 Hz", aiff_bytes(hex("C00EAC44000000000000")), ".aiff", 60, unreadable},
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempFolder folder;
        const fs::path file = folder / (std::string("claimed") + c.suffix);
        std::ofstream(file, std::ios::binary) << c.bytes;
        try {
            if (!c.refusal) {
                expect_measured(c, file);
                continue;
            }
            const std::atomic<bool> stop{false};
            read_resampled_peaks(file, stop, 1);
            ADD_FAILURE() << "read without a failure";
        } catch (const std::runtime_error& error) {
            if (!c.refusal) throw;
            EXPECT_NE(std::string(error.what()).find(c.refusal), std::string::npos) << error.what();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "failed with " << error.what();
        }
    }
}

// The program itself on such files, under a memory limit (of the address space; in a build with
// AddressSanitizer, which reserves far more address space than that, of any one allocation): it
// measures what can be measured, says why it can't for the rest, and goes on with the batch.
TEST(PeakReading, ProgramGoesOnWithClaimedRatesUnderAMemoryLimit) {
    struct ProgramCase {
        const char* name;
        std::string bytes;
        bool measured_in_full;  // else the reading is refused, and ffmpeg's figure used if it has one
    };
    const ProgramCase cases[] = {
        {"at1hz.wav", wav_bytes(1), false},
        {"at3hz.wav", wav_bytes(3), false},
        {"at8hz.wav", wav_bytes(8), false},
        // More frames than a reading takes at a time: 9000 frames are 15 minutes at 10 Hz.
        {"at10hz.wav", wav_bytes(10, 9000), true},
        {"atnan.aiff", aiff_bytes(hex("7FFFC000000000000000")), false},
        {"atzero.aiff", aiff_bytes(std::string(10, '\0')), false},
    };
    testing::Workspace ws;
    std::vector<std::string> arguments{"--no-pause"};
    for (const ProgramCase& c : cases) {
        std::ofstream(ws.work / c.name, std::ios::binary) << c.bytes;
        arguments.push_back((ws.work / c.name).string());
    }
#if defined(__SANITIZE_ADDRESS__)
    const char* options = std::getenv("ASAN_OPTIONS");
    const testing::CommandResult result = ws.run(
        arguments, {std::string("ASAN_OPTIONS=") + (options ? std::string(options) + ":" : "") +
                    "max_allocation_size_mb=1024:allocator_may_return_null=1"});
#else
    std::vector<std::string> command{"sh", "-c", "ulimit -v 1048576; exec \"$0\" \"$@\"", KESTRUNE_BINARY};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const testing::CommandResult result = testing::run_command(command, ws.environment());
#endif
    EXPECT_EQ(result.exit_status, 1) << result.out << result.err;  // some files are skipped
    EXPECT_NE(result.out.find("All files processed."), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("bad_alloc"), std::string::npos) << result.out;

    // Each file's lines, from its "Processing:" line to the next file's.
    for (const ProgramCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t begin = result.out.find(std::string("Processing: ") + c.name);
        ASSERT_NE(begin, std::string::npos) << result.out;
        const std::string lines = result.out.substr(begin, result.out.find("Processing: ", begin + 1) - begin);
        const std::size_t not_read = lines.find("the true peak could not be read in full");
        if (c.measured_in_full) {
            EXPECT_EQ(not_read, std::string::npos) << lines;
            EXPECT_NE(lines.find("Output saved"), std::string::npos) << lines;
            continue;
        }
        const bool refused = lines.find("Hz cannot be measured); FFmpeg's summary figure is used") != std::string::npos;
        const bool skipped = lines.find("Could not measure True Peak accurately. Skipping file.") != std::string::npos;
        EXPECT_TRUE(refused || skipped) << lines;
        EXPECT_TRUE(not_read == std::string::npos || refused) << lines;
    }
}

}  // namespace
}  // namespace kestrune
