#include <gtest/gtest.h>
#include <sndfile.h>

#include "pipeline/audio_stream.hpp"

namespace kestrune {
namespace {

TEST(WavFormat, KeepsTheVariantAndSwitchesToRf64PastFourGigabytes) {
    struct Case {
        const char* name;
        int format;
        int channels;
        long long frames;
        int expected;
    };
    const long long three_hours_96k = 3LL * 3600 * 96000;  // 6.2 GB of 24-bit stereo
    const Case cases[] = {
        {"plain", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, SF_FORMAT_WAV},
        {"extensible", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 6, 48000, SF_FORMAT_WAVEX},
        {"small RF64 stays RF64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, 2, 1000, SF_FORMAT_RF64},
        {"FLAC source", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2, 44100, SF_FORMAT_WAV},
        {"three hours of 96 kHz 24-bit stereo", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, three_hours_96k, SF_FORMAT_RF64},
        {"two hours of 96 kHz 24-bit stereo still fit", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 2LL * 3600 * 96000, SF_FORMAT_WAV},
        {"extensible past 4 GiB", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 2, three_hours_96k, SF_FORMAT_RF64},
        {"one hour of 48 kHz 24-bit stereo", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 3600LL * 48000, SF_FORMAT_WAV},
    };
    for (const auto& c : cases) {
        StreamProperties source;
        source.format = c.format;
        source.channels = c.channels;
        source.frames = c.frames;
        EXPECT_EQ(wav_major_format(source), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace kestrune
