#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <sndfile.h>
#include <string>

#include "pipeline/audio_stream.hpp"
#include "pipeline/container.hpp"
#include "tags/tags.hpp"
#include "tests/support/test_support.hpp"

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

// Tags and pictures are added after the audio is written, so they count towards the 4 GiB.
TEST(WavFormat, TagBytesAndUnknownLengthsCountTowardsRf64) {
    struct Case {
        const char* name;
        std::optional<long long> frames;  // of 16-bit stereo: 4 bytes a frame
        long long tag_bytes;
        int expected;
    };
    const long long four_gib = 1LL << 32;
    const long long mib = 1LL << 20;
    const Case cases[] = {
        {"10 MiB short of 4 GiB, no tags", (four_gib - 10 * mib) / 4, 0, SF_FORMAT_WAV},
        {"10 MiB short of 4 GiB, 8 MiB of tags", (four_gib - 10 * mib) / 4, 8 * mib, SF_FORMAT_WAV},
        {"10 MiB short of 4 GiB, a 12 MiB cover", (four_gib - 10 * mib) / 4, 12 * mib, SF_FORMAT_RF64},
        {"2 MiB short of 4 GiB, a 1 MiB cover", (four_gib - 2 * mib) / 4, mib, SF_FORMAT_RF64},
        {"small, a 100 MiB cover", 44100, 100 * mib, SF_FORMAT_WAV},
        {"unknown length", std::nullopt, 0, SF_FORMAT_RF64},
        {"a length no file can have", std::numeric_limits<long long>::max() / 2, 0, SF_FORMAT_RF64},
    };
    for (const auto& c : cases) {
        StreamProperties source;
        source.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        source.channels = 2;
        source.frames = c.frames;
        EXPECT_EQ(wav_major_format(source, c.tag_bytes), c.expected) << c.name;
    }
}

// The chunks a WAV output carries over from its source (here a 3 MiB iXML chunk) are written
// after its audio, so the RF64 choice must count them with the tags.
TEST(WavFormat, CarriedChunksCountTowardsRf64) {
    const testing::TempFolder folder;
    const auto path = folder / "with_ixml.wav";
    const std::string ixml(3 << 20, 'x');
    auto u32 = [](std::uint32_t value) {
        std::string bytes;
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
        return bytes;
    };
    const std::string body = "fmt " + u32(16) + std::string("\x01\0\x02\0", 4) + u32(44100) + u32(44100 * 4) +
                             std::string("\x04\0\x10\0", 4) + "data" + u32(4000) + std::string(4000, '\0') + "iXML" +
                             u32(static_cast<std::uint32_t>(ixml.size())) + ixml;
    std::ofstream(path, std::ios::binary) << "RIFF" << u32(static_cast<std::uint32_t>(4 + body.size())) << "WAVE" << body;

    StreamProperties source = read_stream_properties(path);
    ASSERT_EQ(source.frames, 1000);
    const long long besides_audio = bytes_besides_audio(path, source);
    EXPECT_GE(besides_audio, static_cast<long long>(ixml.size()) + 8);
    // The same chunks beside audio 2 MiB short of 4 GiB: the output must be RF64.
    source.frames = ((1LL << 32) - (2 << 20)) / 4;
    EXPECT_EQ(wav_major_format(source, besides_audio), SF_FORMAT_RF64);
}

// A plain RIFF or an AIFF output that tagging took past 4 GiB (its 32-bit sizes wrapped around)
// fails with the limit of its container named, not as a disk that ran full. The files are
// sparse: 4 GiB are not written.
TEST(WavFormat, PlainOutputPastFourGigabytesNamesTheLimit) {
    const std::uint64_t data_bytes = (std::uint64_t{1} << 32) + 4000;
    auto le = [](std::uint64_t value, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
        return out;
    };
    auto be = [](std::uint64_t value, int bytes) {
        std::string out;
        for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
        return out;
    };
    struct Case {
        const char* file;
        std::string header;  // everything before the audio data
        const char* limit;
    };
    const std::string fmt = "fmt " + le(16, 4) + le(1, 2) + le(2, 2) + le(44100, 4) + le(44100 * 4, 4) + le(4, 2) +
                            le(16, 2) + "data" + le(data_bytes, 4);
    // 44.1 kHz as an 80-bit extended number.
    const std::string comm = "COMM" + be(18, 4) + be(2, 2) + be(data_bytes / 4, 4) + be(16, 2) +
                             std::string("\x40\x0e\xac\x44\0\0\0\0\0\0", 10) + "SSND" + be(data_bytes + 8, 4) + be(0, 8);
    const Case cases[] = {
        {"grown.wav", "RIFF" + le(4 + fmt.size() + data_bytes, 4) + "WAVE" + fmt, "4 GiB that a WAV file can hold"},
        {"grown.aif", "FORM" + be(4 + comm.size() + data_bytes, 4) + "AIFF" + comm, "4 GiB that an AIFF file can hold"},
    };
    for (const Case& c : cases) {
        const testing::TempFolder folder;
        const auto path = folder / c.file;
        {
            std::ofstream file(path, std::ios::binary);
            file << c.header;
            file.seekp(static_cast<std::streamoff>(c.header.size() + data_bytes - 1));
            file.put('\0');
            ASSERT_TRUE(file.good());
        }
        try {
            const Container& container = *container_of(path.string());
            container.check_output(path.string(), static_cast<long long>(data_bytes / 4), container.size_limit);
            ADD_FAILURE() << c.file << ": a plain file past 4 GiB was accepted";
        } catch (const std::runtime_error& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find(c.limit), std::string::npos) << message;
            EXPECT_EQ(message.find("disk full"), std::string::npos) << message;
        }
    }
}

}  // namespace
}  // namespace kestrune
