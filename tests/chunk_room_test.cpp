// The room a WAV or AIFF output leaves in front of its audio for the chunks carried there: the
// scaled audio written by libsndfile with and without that room, the source's chunks carried
// into both, the two results compared byte for byte and read back with an independent reader
// (tests/support/riff_chunks.py) and ffmpeg.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "pipeline/audio_stream.hpp"
#include "tags/iff_chunks.hpp"
#include "tags/wav_chunks.hpp"
#include "tests/support/test_support.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::Chunk;
using testing::read_chunks;

constexpr int frames = 22050;
constexpr double gain = 0.5;
const std::string gain_line = broadcast_history_line(-6.02, -1.0);

void put(std::string& out, std::uint64_t value, int bytes, bool big_endian) {
    for (int i = 0; i < bytes; ++i) {
        const int shift = 8 * (big_endian ? bytes - 1 - i : i);
        out.push_back(static_cast<char>(value >> shift & 0xFF));
    }
}

std::string chunk_bytes(const Chunk& chunk, bool big_endian) {
    std::string out = chunk.id;
    put(out, chunk.data.size(), 4, big_endian);
    out += chunk.data;
    if (chunk.data.size() % 2 != 0) out.push_back('\0');
    return out;
}

// A 16-bit stereo tone, WAV (RIFF or RF64) or AIFF, with `before` between its format and audio
// chunks and `after` behind the audio.
std::string source_bytes(bool aiff, bool rf64, const std::vector<Chunk>& before, const std::vector<Chunk>& after) {
    std::string audio;
    if (aiff) audio.assign(8, '\0');  // the SSND offset and block size
    for (int i = 0; i < frames; ++i) {
        const auto sample = static_cast<std::uint16_t>(std::lround(12000 * std::sin(i * 0.0413)));
        put(audio, sample, 2, aiff);
        put(audio, static_cast<std::uint16_t>(-static_cast<std::int16_t>(sample)), 2, aiff);
    }
    std::string format;
    if (aiff) {
        put(format, 2, 2, true), put(format, frames, 4, true), put(format, 16, 2, true);
        put(format, 0x400E, 2, true), put(format, 0xAC44000000000000ull, 8, true);  // 44100 as an 80-bit float
    } else {
        put(format, 1, 2, false), put(format, 2, 2, false), put(format, 44100, 4, false);
        put(format, 44100 * 4, 4, false), put(format, 4, 2, false), put(format, 16, 2, false);
    }
    std::string body = chunk_bytes({aiff ? "COMM" : "fmt ", format}, aiff);
    for (const Chunk& chunk : before) body += chunk_bytes(chunk, aiff);
    body += chunk_bytes({aiff ? "SSND" : "data", audio}, aiff);
    for (const Chunk& chunk : after) body += chunk_bytes(chunk, aiff);
    std::string file = aiff ? "FORM" : rf64 ? "RF64" : "RIFF";
    if (!rf64) {
        put(file, 4 + body.size(), 4, aiff);
        return file + (aiff ? "AIFF" : "WAVE") + body;
    }
    std::string ds64;
    put(ds64, 4 + 36 + body.size(), 8, false);
    put(ds64, audio.size(), 8, false);
    put(ds64, frames, 8, false);
    put(ds64, 0, 4, false);
    put(file, 0xFFFFFFFFu, 4, false);
    return file + "WAVE" + chunk_bytes({"ds64", ds64}, false) + body;
}

// The chunks as ffmpeg writes them in front of the audio: 34 bytes in the file, two more than
// a multiple of four.
Chunk ffmpeg_list() { return {"LIST", std::string("INFOISFT\x0e\0\0\0Lavf59.27.100\0", 26)}; }

Chunk bext_chunk(const std::string& history) {
    std::string data(602, '\0');
    data.replace(0, 11, "Harbour run");
    data[346] = 1;  // version
    return {"bext", data + history};
}

Chunk cue_chunk() {
    std::string data;
    put(data, 1, 4, false);
    for (const std::uint32_t value : {7u, 3000u}) put(data, value, 4, false);
    data += "data";
    for (const std::uint32_t value : {0u, 0u, 3000u}) put(data, value, 4, false);
    return {"cue ", data};
}

// The chunks but those the writer makes for the output's own format, left out of what is compared.
std::vector<Chunk> without_format_chunks(std::vector<Chunk> chunks) {
    const std::vector<std::string> own{"fmt ", "fact", "ds64", "PEAK", "COMM", "FVER"};
    std::erase_if(chunks, [&](const Chunk& chunk) { return std::find(own.begin(), own.end(), chunk.id) != own.end(); });
    return chunks;
}

void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The source's output as the pipeline opens it: WAV in the source's variant or AIFF, the
// source's other bytes counted, and, where `history_line` is given, the room for the chunks
// that the carry-over places before the audio for it.
WavTarget target_of(const fs::path& source, const fs::path& output, bool aiff, const std::string* history_line) {
    const StreamProperties properties = read_stream_properties(source);
    WavTarget target{output, 0, bytes_besides_audio(source, properties), aiff ? aiff_format(properties) : 0};
    if (history_line != nullptr) {
        target.room_before_audio = room_for_carried_chunks(source.string(), target, properties, *history_line);
    }
    return target;
}

TagResult carry(const fs::path& source, const fs::path& output, bool aiff, const std::string& history_line) {
    return aiff ? carry_aiff_chunks(source.string(), output.string())
                : carry_wav_chunks(source.string(), output.string(), history_line);
}

// The scaled output of `source` written with room before its audio and carried into (checked
// to hold the room before the carry), and the same written without room: the audio moved.
struct TwoOutputs {
    fs::path with_room, moved;
    std::uint64_t room = 0;
};

TwoOutputs write_both(const fs::path& source, bool aiff, const std::string& room_line, const std::string& carry_line,
                      const fs::path& carried_source) {
    const std::string suffix = aiff ? ".aiff" : ".wav";
    TwoOutputs out{source.parent_path() / ("room" + suffix), source.parent_path() / ("moved" + suffix)};
    const WavTarget with_room = target_of(source, out.with_room, aiff, &room_line);
    out.room = with_room.room_before_audio;
    write_scaled_audio(source, gain, with_room, std::nullopt);
    write_scaled_audio(source, gain, target_of(source, out.moved, aiff, nullptr), std::nullopt);
    if (out.room > 0) {
        // The writer left the room right before the audio chunk, as a "JUNK" chunk ending there.
        const std::vector<Chunk> written = read_chunks(out.with_room).chunks;
        std::size_t audio = 0;
        while (audio < written.size() && written[audio].id != (aiff ? "SSND" : "data")) ++audio;
        EXPECT_TRUE(audio > 0 && audio < written.size() && written[audio - 1].id == "JUNK");
    }
    carry(carried_source, out.with_room, aiff, carry_line);
    carry(carried_source, out.moved, aiff, carry_line);
    return out;
}

struct RoomCase {
    const char* name;
    bool aiff = false;
    bool rf64 = false;
    std::vector<Chunk> before, after;
    std::vector<Chunk> expected;  // the output's chunks but its format's, the audio's with empty data
};

void PrintTo(const RoomCase& c, std::ostream* os) { *os << c.name; }

std::vector<RoomCase> room_cases() {
    const Chunk ixml{"iXML", "<BWFXML><SCENE>12A</SCENE><TAKE>3</TAKE></BWFXML>"};
    const Chunk odd{"xyzw", "odd"};
    // Of even size, as libsndfile needs every chunk before the audio of an RF64 source to be;
    // odd once the gain's line is added.
    const Chunk bext = bext_chunk("A=PCM,F=44100,W=16,M=stereo,\r\n");
    // The broadcast chunk as carried: version 2, loudness not set, the gain's line added, and in
    // front of RF64 audio a zero byte to make its size even.
    const auto carried_bext = [&](bool rf64) {
        Chunk carried = bext;
        carried.data[346] = 2;
        for (std::size_t k = 412; k < 422; k += 2) carried.data.replace(k, 2, "\xff\x7f");
        carried.data += gain_line + "\r\n";
        if (rf64 && carried.data.size() % 2 != 0) carried.data.push_back('\0');
        return carried;
    };
    const Chunk name{"NAME", "Harbour Take 3"};
    const Chunk author{"AUTH", "Field Unit"};
    const Chunk comment{"ANNO", "dry run, no wind"};
    const Chunk odd_author{"AUTH", "Field Unit, north"};  // 26 bytes in the file
    return {
        {"ffmpeg's LIST before, a cue chunk behind", false, false, {ffmpeg_list()}, {cue_chunk()},
         {ffmpeg_list(), {"data", ""}, cue_chunk()}},
        {"a bext, iXML and odd chunk before, as many bytes as a multiple of four", false, false, {bext, ixml, odd},
         {ffmpeg_list()}, {carried_bext(false), ixml, odd, {"data", ""}, ffmpeg_list()}},
        {"RF64: the bext padded to an even size", false, true, {ffmpeg_list(), bext}, {odd, ixml},
         {ffmpeg_list(), carried_bext(true), {"data", ""}, odd, ixml}},
        {"AIFF: text chunks before, a comment behind", true, false, {name, author}, {comment},
         {name, author, {"SSND", ""}, comment}},
        {"AIFF: an odd text chunk alone before", true, false, {odd_author}, {}, {odd_author, {"SSND", ""}}},
    };
}

class ChunkRoom : public ::testing::TestWithParam<RoomCase> {};

// Written over the room in place, the chunks stand in the source's order on their side of the
// audio, no filler is left, the audio is the scaled source's, and the file is byte for byte the
// one that moving the audio gives.
TEST_P(ChunkRoom, TheChunksFillItAndTheFileIsTheMovedOne) {
    const RoomCase& c = GetParam();
    testing::TempFolder folder;
    const fs::path source = folder / (c.aiff ? "take.aiff" : "take.wav");
    write_file(source, source_bytes(c.aiff, c.rf64, c.before, c.after));
    const TwoOutputs out = write_both(source, c.aiff, gain_line, gain_line, source);
    EXPECT_GT(out.room, 0u) << "no room was made";

    EXPECT_TRUE(testing::read_bytes(out.with_room) == testing::read_bytes(out.moved)) << "the outputs differ";
    const testing::ReadChunks read = read_chunks(out.with_room);
    EXPECT_EQ(read.container, c.aiff ? "FORM AIFF" : c.rf64 ? "RF64" : "RIFF");
    const std::vector<Chunk> chunks = without_format_chunks(read.chunks);
    ASSERT_EQ(chunks.size(), c.expected.size());
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        EXPECT_EQ(chunks[k].id, c.expected[k].id) << "chunk " << k;
        EXPECT_TRUE(chunks[k].data == c.expected[k].data) << "the \"" << chunks[k].id << "\" chunk differs";
    }

    const fs::path plain = folder / (c.aiff ? "plain.aiff" : "plain.wav");
    const fs::path plain_out = folder / (c.aiff ? "plain_out.aiff" : "plain_out.wav");
    write_file(plain, source_bytes(c.aiff, c.rf64, {}, {}));
    write_scaled_audio(plain, gain, target_of(plain, plain_out, c.aiff, nullptr), std::nullopt);
    const std::vector<double> samples = testing::decode_samples(out.with_room);
    EXPECT_EQ(samples.size(), 2u * frames);
    EXPECT_TRUE(samples == testing::decode_samples(plain_out)) << "the audio differs";
}

INSTANTIATE_TEST_SUITE_P(Layouts, ChunkRoom, ::testing::ValuesIn(room_cases()));

// Room of another size than the chunks take (made for a shorter or longer coding history line,
// or for chunks that a changed source no longer has) is given up: the audio moves up or back
// behind the chunks, and the file is again byte for byte the one without room, the filler gone.
TEST(ChunkRoomOfAnotherSize, IsGivenUpForTheSameFileAsWithoutRoom) {
    struct Mismatch {
        const char* name;
        bool aiff;
        std::string room_line;
        bool plain_source;  // the carry reads a source without chunks
    };
    const std::vector<Mismatch> cases{
        {"room for a shorter history line", false, "T=short", false},
        {"room for a longer history line", false, gain_line + " and some more words", false},
        {"room in a WAV, no chunks to carry", false, gain_line, true},
        {"room in an AIFF, no chunks to carry", true, {}, true},
    };
    for (const Mismatch& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempFolder folder;
        const std::string suffix = c.aiff ? ".aiff" : ".wav";
        const fs::path source = folder / ("take" + suffix);
        const std::vector<Chunk> before =
            c.aiff ? std::vector<Chunk>{{"NAME", "Harbour Take 3"}} : std::vector<Chunk>{ffmpeg_list(), bext_chunk("")};
        write_file(source, source_bytes(c.aiff, false, before, {}));
        const fs::path plain = folder / ("plain" + suffix);
        write_file(plain, source_bytes(c.aiff, false, {}, {}));

        const TwoOutputs out = write_both(source, c.aiff, c.room_line, gain_line, c.plain_source ? plain : source);
        ASSERT_GT(out.room, 0u);
        EXPECT_TRUE(testing::read_bytes(out.with_room) == testing::read_bytes(out.moved)) << "the outputs differ";
        for (const Chunk& chunk : read_chunks(out.with_room).chunks) {
            EXPECT_NE(chunk.id, "JUNK");
            EXPECT_EQ(chunk.data.find("ICMT"), std::string::npos) << "the filler is left";
        }
        EXPECT_EQ(testing::decode_samples(out.with_room).size(), 2u * frames);
    }
}

}  // namespace
}  // namespace kestrune
