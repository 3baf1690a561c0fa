// The FLAC route decodes its source once, into a spool, and encodes the FLAC on a thread of its
// own behind the WAV: both must hold exactly what a single pass over the source writes.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <string>
#include <sndfile.h>
#include <vector>

#include "pipeline/audio_stream.hpp"
#include "support/test_support.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// Noise from a fixed sequence, loud enough that a gain of 1.9 drives some samples past full scale.
void write_noise(const fs::path& path, int format, int channels, long long frames) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<double> samples(static_cast<std::size_t>(frames * channels));
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        samples[i] = 0.6 * std::sin(static_cast<double>(i) * 0.001) + 0.3 * (static_cast<double>(state >> 8) / (1 << 23) - 1.0);
    }
    sf_writef_double(file, samples.data(), frames);
    sf_close(file);
}

TEST(SpooledFlac, WavAndFlacHoldExactlyTheSamplesOfOnePass) {
    struct Case {
        const char* name;
        int subtype;
        int channels;
        long long frames;  // more than one block of the spool for most
        double gain;
    };
    const Case cases[] = {
        {"24-bit stereo, limited", SF_FORMAT_PCM_24, 2, 300001, 1.9},
        {"16-bit stereo", SF_FORMAT_PCM_16, 2, 200000, 0.5},
        {"8-bit mono", SF_FORMAT_PCM_S8, 1, 270000, 1.2},
        {"16-bit, six channels, limited", SF_FORMAT_PCM_16, 6, 50000, 1.9},
        {"a few frames", SF_FORMAT_PCM_24, 2, 3, 0.7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempFolder folder;
        const fs::path source = folder / "source.flac";
        write_noise(source, SF_FORMAT_FLAC | c.subtype, c.channels, c.frames);

        const ScaledAudio one_pass =
            write_scaled_audio(source, c.gain, WavTarget{folder / "one.wav", 0, 0}, folder / "one.flac");

        int wav_finished_calls = 0;
        std::string wav_when_finished;
        ScaledAudio spooled;
        {
            SourceSpool spool(source, folder / "spool.pcm");
            spooled = write_scaled_wav_and_flac(spool, c.gain, WavTarget{folder / "two.wav", 0, 0}, folder / "two.flac",
                                                [&](const ScaledAudio& wav) {
                                                    ++wav_finished_calls;
                                                    EXPECT_EQ(wav.frames_read, c.frames);
                                                    wav_when_finished = testing::read_bytes(folder / "two.wav");
                                                });
        }
        EXPECT_EQ(spooled.frames_read, one_pass.frames_read);
        EXPECT_EQ(spooled.limited_samples, one_pass.limited_samples);
        if (c.gain > 1.5) {
            EXPECT_GT(spooled.limited_samples, 0);
        }
        EXPECT_EQ(wav_finished_calls, 1);
        EXPECT_TRUE(wav_when_finished == testing::read_bytes(folder / "one.wav")) << "the WAV was not complete";
        EXPECT_TRUE(testing::read_bytes(folder / "two.wav") == testing::read_bytes(folder / "one.wav"));
        EXPECT_TRUE(testing::read_bytes(folder / "two.flac") == testing::read_bytes(folder / "one.flac"));
    }
}

// Every written sample is the source's times the gain rounded to the nearest step of its
// encoding, as an independent decoder (ffmpeg) reads both: no bias, no error beyond half a step.
TEST(ScaledSamples, RoundedToTheNearestStepOfTheEncoding) {
    struct Case {
        const char* name;
        int format;       // of the source
        const char* written;  // what is checked: "wav", "flac" (one pass), or "spooled" (WAV and FLAC)
        double step;
    };
    const Case cases[] = {
        {"16-bit WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "wav", 1.0 / 32768},
        {"24-bit WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_24, "wav", 1.0 / 8388608},
        {"8-bit WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, "wav", 1.0 / 128},
        {"16-bit FLAC in one pass", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "flac", 1.0 / 32768},
        {"24-bit FLAC from the spool", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, "spooled", 1.0 / 8388608},
    };
    const double gain = 1.0731;  // takes the loudest samples (0.9) close to full scale, not past it
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempFolder folder;
        const bool flac = (c.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC;
        const fs::path source = folder / (flac ? "source.flac" : "source.wav");
        write_noise(source, c.format, 2, 100000);
        std::vector<fs::path> outputs;
        ScaledAudio scaled;
        if (std::string(c.written) == "wav") {
            scaled = write_scaled_audio(source, gain, WavTarget{folder / "out.wav", 0, 0}, std::nullopt);
            outputs = {folder / "out.wav"};
        } else if (std::string(c.written) == "flac") {
            scaled = write_scaled_audio(source, gain, WavTarget{}, folder / "out.flac");
            outputs = {folder / "out.flac"};
        } else {
            SourceSpool spool(source, folder / "spool.pcm");
            scaled = write_scaled_wav_and_flac(spool, gain, WavTarget{folder / "out.wav", 0, 0}, folder / "out.flac",
                                               [](const ScaledAudio&) {});
            outputs = {folder / "out.wav", folder / "out.flac"};
        }
        ASSERT_EQ(scaled.limited_samples, 0);
        const std::vector<double> original = testing::decode_samples(source);
        for (const fs::path& output : outputs) {
            SCOPED_TRACE(output.filename().string());
            const std::vector<double> written = testing::decode_samples(output);
            ASSERT_EQ(written.size(), original.size());
            double worst = 0, sum = 0;
            for (std::size_t i = 0; i < written.size(); ++i) {
                const double error = written[i] - original[i] * gain;
                worst = std::max(worst, std::fabs(error));
                sum += error;
            }
            EXPECT_LE(worst, c.step / 2 * (1 + 1e-9));
            EXPECT_LT(std::fabs(sum / static_cast<double>(written.size())), c.step / 20);
        }
    }
}

TEST(SpooledFlac, FailuresEndBothSidesAndNothingWaitsForever) {
    testing::TempFolder folder;
    const fs::path source = folder / "source.flac";
    write_noise(source, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 300000);

    // Given up before anything reads it, as when the first measurement finds nothing.
    { SourceSpool unused(source, folder / "unused.pcm"); }

    // The FLAC can't be created: the WAV pass stops and the encoder's failure is passed on.
    {
        SourceSpool spool(source, folder / "spool.pcm");
        bool called = false;
        EXPECT_THROW(write_scaled_wav_and_flac(spool, 0.5, WavTarget{folder / "two.wav", 0, 0},
                                               folder / "no such folder" / "two.flac",
                                               [&](const ScaledAudio&) { called = true; }),
                     std::runtime_error);
        EXPECT_FALSE(called);
    }

    // The WAV can't be created: the encoder is stopped and the spool still ends its decoding.
    {
        SourceSpool spool(source, folder / "spool2.pcm");
        EXPECT_THROW(write_scaled_wav_and_flac(spool, 0.5, WavTarget{folder / "no such folder" / "two.wav", 0, 0},
                                               folder / "two.flac", [](const ScaledAudio&) {}),
                     std::runtime_error);
    }

    // The spool can't be created: the file fails before any thread starts.
    EXPECT_THROW(SourceSpool(source, folder / "no such folder" / "spool.pcm"), std::runtime_error);
}

}  // namespace
}  // namespace kestrune
