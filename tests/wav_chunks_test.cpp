// The chunks of a WAV or RF64 source that reach its output, through the binary, read back with
// an independent reader (tests/support/riff_chunks.py, struct only).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/test_support.hpp"

namespace kestrune {
namespace {

using testing::Workspace;
namespace fs = std::filesystem;

using testing::Chunk;
using testing::read_chunks;
using testing::ReadChunks;

void put_u16(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}
void put_u32(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}
void put_u64(std::string& out, std::uint64_t value) {
    put_u32(out, value & 0xFFFFFFFFu);
    put_u32(out, value >> 32);
}

std::string chunk_bytes(const Chunk& chunk) {
    std::string out = chunk.id;
    put_u32(out, chunk.data.size());
    out += chunk.data;
    if (chunk.data.size() % 2 != 0) out.push_back('\0');
    return out;
}

// ---- The chunks of the table ------------------------------------------------------------------

Chunk list_of(const std::string& type, const std::vector<Chunk>& entries) {
    std::string data = type;
    for (const Chunk& entry : entries) data += chunk_bytes(entry);
    return {"LIST", data};
}

std::string text(const std::string& value) { return value + std::string(1, '\0'); }

Chunk info_list() {
    return list_of("INFO", {{"INAM", text("Harbour Take 3")},
                            {"IART", text("Field Unit")},
                            {"ISRC", text("QZABC2600001")},
                            {"IPRT", text("2")},
                            {"ITRK", text("2/7")},
                            {"ICOP", text("(c) 2026 the harbour crew")},
                            {"ISFT", text("Recorder 7")}});
}

// Cue points with these identifiers and frame positions.
Chunk cue_chunk(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& points) {
    std::string data;
    put_u32(data, points.size());
    for (const auto& [id, frame] : points) {
        put_u32(data, id);
        put_u32(data, frame);
        data += "data";
        put_u32(data, 0);
        put_u32(data, 0);
        put_u32(data, frame);
    }
    return {"cue ", data};
}

Chunk adtl_list() {
    std::string label, note, ltxt;
    put_u32(label, 1);
    label += text("Verse");
    put_u32(note, 2);
    note += text("check the level");
    put_u32(ltxt, 2);
    put_u32(ltxt, 8000);
    ltxt += "rgn ";
    put_u16(ltxt, 0);
    put_u16(ltxt, 0);
    put_u16(ltxt, 0);
    put_u16(ltxt, 0);
    ltxt += text("chorus region");
    return list_of("adtl", {{"labl", label}, {"note", note}, {"ltxt", ltxt}});
}

// A sampler chunk with every field set: maker, product, period, note, SMPTE, two loops naming
// cue points, and six bytes of sampler data. (libsndfile can't open a WAV whose sampler chunk
// has an odd size, nor an RF64 file with any odd-sized chunk before its data.)
Chunk smpl_chunk() {
    std::string data;
    put_u32(data, 0x01000041);  // manufacturer
    put_u32(data, 0x0000002A);  // product
    put_u32(data, 22676);       // sample period, ns
    put_u32(data, 57);          // MIDI unity note
    put_u32(data, 0x80000000);  // pitch fraction
    put_u32(data, 25);          // SMPTE format
    put_u32(data, 0x01020304);  // SMPTE offset
    put_u32(data, 2);           // loops
    put_u32(data, 6);           // sampler data bytes
    for (const auto& [cue_id, type, start, end] : {std::tuple{11u, 0u, 1000u, 20000u}, std::tuple{12u, 1u, 4000u, 9000u}}) {
        put_u32(data, cue_id);
        put_u32(data, type);
        put_u32(data, start);
        put_u32(data, end);
        put_u32(data, 0);
        put_u32(data, 3);  // play count
    }
    data += std::string("\x10\x20\x30\x40\x50\x60", 6);
    return {"smpl", data};
}

Chunk inst_chunk() { return {"inst", std::string("\x3c\x05\xfe\x15\x48\x01\x7f", 7)}; }

// Offsets in a "bext" chunk's data.
constexpr std::size_t bext_version = 346, bext_umid = 348, bext_loudness = 412, bext_history = 602;

Chunk bext_chunk(int version, const std::string& history) {
    std::string data(bext_history, '\0');
    data.replace(0, 17, "Take 3, room tone");
    data.replace(256, 14, "Field Recorder");
    data.replace(288, 9, "FR7-00213");
    data.replace(320, 10, "2026-03-14");
    data.replace(330, 8, "10:22:31");
    data[338] = '\x40';  // time reference
    data[339] = '\xE2';
    data[340] = '\x01';
    data[bext_version] = static_cast<char>(version);
    if (version >= 1) {
        for (std::size_t k = 0; k < 64; ++k) data[bext_umid + k] = static_cast<char>(0x60 + k % 16);
    }
    return {"bext", data + history};
}

// Lines of a coding history, `bytes` long in all, each ending in CR LF.
std::string long_history(std::size_t bytes) {
    std::string history;
    for (int line = 0; history.size() < bytes; ++line) {
        history += "A=PCM,F=48000,W=24,M=stereo,T=pass " + std::to_string(line) + "\r\n";
    }
    return history;
}

Chunk ixml_chunk() {
    return {"iXML", "<?xml version=\"1.0\"?><BWFXML><PROJECT>Harbour</PROJECT><SCENE>12A</SCENE><TAKE>3</TAKE></BWFXML>"};
}

Chunk axml_chunk() {
    return {"axml", "<ebuCoreMain><coreMetadata><title>Harbour</title></coreMetadata></ebuCoreMain>\n"};
}

Chunk umid_chunk() {
    std::string data;
    for (int k = 0; k < 32; ++k) data.push_back(static_cast<char>(0x06 + 7 * k));
    return {"umid", data};
}

// ---- Files ------------------------------------------------------------------------------------

constexpr int frames = 44100;

// A 16-bit stereo tone at a third of full scale, with `before` between its format and data
// chunks and `after` behind the data, as RIFF or as RF64.
std::string wav_bytes(const std::vector<Chunk>& before, const std::vector<Chunk>& after, bool rf64) {
    std::string fmt;
    put_u16(fmt, 1);
    put_u16(fmt, 2);
    put_u32(fmt, 44100);
    put_u32(fmt, 44100 * 4);
    put_u16(fmt, 4);
    put_u16(fmt, 16);
    std::string audio;
    for (int i = 0; i < frames; ++i) {
        const auto sample = static_cast<std::int16_t>(std::lround(10000 * std::sin(i * 0.0627)));
        put_u16(audio, static_cast<std::uint16_t>(sample));
        put_u16(audio, static_cast<std::uint16_t>(-sample));
    }
    std::string body = chunk_bytes({"fmt ", fmt});
    for (const Chunk& chunk : before) body += chunk_bytes(chunk);
    body += chunk_bytes({"data", audio});
    for (const Chunk& chunk : after) body += chunk_bytes(chunk);
    std::string file = rf64 ? "RF64" : "RIFF";
    if (!rf64) {
        put_u32(file, 4 + body.size());
        return file + "WAVE" + body;
    }
    std::string ds64;
    put_u64(ds64, 4 + 36 + body.size());
    put_u64(ds64, audio.size());
    put_u64(ds64, frames);
    put_u32(ds64, 0);
    put_u32(file, 0xFFFFFFFFu);
    return file + "WAVE" + chunk_bytes({"ds64", ds64}) + body;
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}


// The chunks an output writes fresh for its audio and tag, which no source chunk should match.
bool written_fresh(const std::string& id) {
    for (const char* fresh : {"fmt ", "fact", "data", "ds64", "JUNK", "junk", "PAD ", "PEAK", "id3 ", "ID3 "}) {
        if (id == fresh) return true;
    }
    return false;
}

std::vector<Chunk> carried_chunks(const std::vector<Chunk>& chunks) {
    std::vector<Chunk> carried;
    for (const Chunk& chunk : chunks) {
        if (!written_fresh(chunk.id)) carried.push_back(chunk);
    }
    return carried;
}

// The carried chunks with the audio's "data" chunk among them, where the file has it.
std::vector<Chunk> carried_around_data(const std::vector<Chunk>& chunks) {
    std::vector<Chunk> carried;
    for (const Chunk& chunk : chunks) {
        if (!written_fresh(chunk.id) || chunk.id == "data") carried.push_back(chunk);
    }
    return carried;
}

// The broadcast chunk an output should hold: version 2 with its loudness figures not set, and
// a line in the coding history (up to its first zero byte) that names the gain. Before the audio
// of an RF64 file, whose readers take no pad byte there, it ends in a zero byte if it would
// otherwise have an odd size.
Chunk adjusted_bext(Chunk bext, const std::string& gain_line, bool rf64) {
    bext.data[bext_version] = 2;
    bext.data[bext_version + 1] = 0;
    for (std::size_t k = 0; k < 5; ++k) {
        bext.data[bext_loudness + 2 * k] = '\xff';
        bext.data[bext_loudness + 2 * k + 1] = '\x7f';
    }
    std::string history = bext.data.substr(bext_history);
    history = history.substr(0, history.find('\0'));
    if (!history.empty() && !history.ends_with("\n")) history += "\r\n";
    bext.data = bext.data.substr(0, bext_history) + history + gain_line + "\r\n";
    if (rf64 && bext.data.size() % 2 != 0) bext.data.push_back('\0');
    return bext;
}

// The dB figure of the "Required Gain: ..." line.
std::string required_gain(const std::string& out) {
    for (const std::string& line : testing::lines_of(out)) {
        if (line.starts_with("Required Gain: ")) return line.substr(15, line.find(" dB") - 15);
    }
    return "?";
}

struct LayoutCase {
    const char* name;
    std::vector<Chunk> before;  // between the format and the data chunk
    std::vector<Chunk> after;   // behind the data chunk
    bool rf64 = false;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name << (c.rf64 ? " (RF64)" : " (RIFF)"); }

std::vector<LayoutCase> layouts() {
    const std::vector<LayoutCase> riff = {
        {"INFO with ISRC, cue points and their adtl labels", {info_list(), cue_chunk({{1, 1000}, {2, 8000}})}, {adtl_list()}},
        {"iXML, axml, umid and an unknown chunk", {ixml_chunk(), umid_chunk()}, {axml_chunk(), {"xyzw", "odd"}}},
        {"sampler loops and data, instrument, loop cue points",
         {cue_chunk({{11, 1000}, {12, 4000}}), smpl_chunk()},
         {inst_chunk()}},
        {"version 1 bext with a 20 KB coding history", {bext_chunk(1, long_history(20000)), ixml_chunk()}, {}},
        {"version 0 bext without coding history, INFO behind the data", {bext_chunk(0, "")}, {info_list()}},
        {"version 2 bext whose history lacks its last line break", {bext_chunk(2, "A=ANALOGUE,M=stereo,T=desk")}, {}},
        // Of odd length once the gain's line is added (the history ends at the zero byte).
        {"version 2 bext whose history ends in a zero byte", {bext_chunk(2, std::string("A=PCM,T=des\r\n\0", 14))}, {}},
    };
    std::vector<LayoutCase> all = riff;
    for (LayoutCase c : riff) {
        c.rf64 = true;
        all.push_back(c);
    }
    return all;
}

class ChunkLayouts : public ::testing::TestWithParam<LayoutCase> {};

// Every chunk that the output doesn't write fresh comes out byte for byte and in its order, on
// its side of the audio (what stood before the "data" chunk still does, so that a reader of the
// file's start finds it); only the broadcast chunk changes, as described for it. The audio is
// that of the same source without any chunks.
TEST_P(ChunkLayouts, EveryChunkIsCarriedByteForByte) {
    const LayoutCase& c = GetParam();
    Workspace ws;
    const fs::path source = ws.work / "take.wav";
    write_file(source, wav_bytes(c.before, c.after, c.rf64));
    const ReadChunks in = read_chunks(source);
    ASSERT_EQ(in.container, c.rf64 ? "RF64" : "RIFF");

    const auto result = ws.run({"-t", "-1", source.string()});
    ASSERT_EQ(result.exit_status, 0) << result.out;
    EXPECT_EQ(result.out.find("Warning"), std::string::npos) << result.out;
    const fs::path output = ws.work / "take_TP.wav";
    const ReadChunks out = read_chunks(output);
    EXPECT_EQ(out.container, in.container);

    std::vector<Chunk> expected = carried_around_data(in.chunks);
    const std::string gain_line = "T=true-peak gain " + required_gain(result.out) + " dB to -1.00 dBTP";
    for (Chunk& chunk : expected) {
        if (chunk.id == "bext") chunk = adjusted_bext(chunk, gain_line, c.rf64);
    }
    const std::vector<Chunk> carried = carried_around_data(out.chunks);
    ASSERT_EQ(carried.size(), expected.size()) << result.out;
    for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(carried[k].id, expected[k].id) << "chunk " << k;
        EXPECT_TRUE(carried[k].data == expected[k].data) << "the \"" << expected[k].id << "\" chunk differs";
    }
    // The INFO text also reaches the ID3v2 tag built from it.
    const bool has_info = std::any_of(expected.begin(), expected.end(), [](const Chunk& chunk) {
        return chunk.id == "LIST" && chunk.data.starts_with("INFO");
    });
    EXPECT_EQ(result.out.find("ID3v2 tags copied successfully") != std::string::npos, has_info) << result.out;
    const fs::path plain = ws.work / "plain.wav";
    write_file(plain, wav_bytes({}, {}, c.rf64));
    ASSERT_EQ(ws.run({"-t", "-1", plain.string()}).exit_status, 0);
    const std::vector<double> samples = testing::decode_samples(output);
    EXPECT_EQ(samples.size(), 2u * frames);
    EXPECT_TRUE(samples == testing::decode_samples(ws.work / "plain_TP.wav")) << "the audio differs";
}

INSTANTIATE_TEST_SUITE_P(Table, ChunkLayouts, ::testing::ValuesIn(layouts()));

// A chunk that can't be carried (here one cut off by the end of the file) is named in a warning,
// the others still travel, and the tags' "copied successfully" line, which would claim that
// everything arrived, is left out.
TEST(ChunkCarry, AChunkThatCannotBeCarriedIsNamed) {
    for (const bool rf64 : {false, true}) {
        SCOPED_TRACE(rf64 ? "RF64" : "RIFF");
        Workspace ws;
        const fs::path source = ws.work / "take.wav";
        std::string bytes = wav_bytes({info_list(), umid_chunk()}, {ixml_chunk()}, rf64);
        // The iXML chunk loses its last 40 bytes; the header's size is the file's.
        bytes.resize(bytes.size() - ixml_chunk().data.size() % 2 - 40);
        std::string size;
        put_u32(size, bytes.size() - 8);
        if (rf64) put_u32(size, 0);
        bytes.replace(rf64 ? 20 : 4, size.size(), size);
        write_file(source, bytes);

        const auto result = ws.run({source.string()});
        EXPECT_EQ(result.exit_status, 0) << result.out;
        const auto lines = testing::lines_of(result.out);
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             "Warning: Could not copy the \"iXML\" chunk: it runs past the end of the source file"),
                  1)
            << result.out;
        EXPECT_EQ(result.out.find("copied successfully"), std::string::npos) << result.out;
        const std::vector<Chunk> carried = carried_chunks(read_chunks(ws.work / "take_TP.wav").chunks);
        EXPECT_TRUE(carried == (std::vector<Chunk>{info_list(), umid_chunk()})) << carried.size() << " chunks carried";
    }
}

}  // namespace
}  // namespace kestrune
