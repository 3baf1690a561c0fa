// AIFF and AIFF-C through the binary: their own container and encoding, the ID3v2 tag and cover,
// the text chunks that fill in what the tag lacks, markers, loops and comments carried as they
// are. Outputs are read back with independent readers: struct-only chunk and ID3v2 frame lists
// (tests/support/riff_chunks.py, tests/support/id3_frames.py), ffprobe and a true-peak
// measurement of the test support's own.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "tests/support/test_support.hpp"

namespace kestrune {
namespace {

using testing::Workspace;
namespace fs = std::filesystem;

using testing::Chunk;
using testing::read_chunks;
using testing::ReadChunks;

void put_be(std::string& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}

std::uint32_t be32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

std::string chunk_bytes(const Chunk& chunk) {
    std::string out = chunk.id;
    put_be(out, chunk.data.size(), 4);
    out += chunk.data;
    if (chunk.data.size() % 2 != 0) out.push_back('\0');
    return out;
}

// A Pascal string padded to an even length, as MARK and COMT hold names and texts.
std::string pstring(const std::string& text) {
    std::string out(1, static_cast<char>(text.size()));
    out += text;
    if (out.size() % 2 != 0) out.push_back('\0');
    return out;
}

// Two markers (a loop's start and end) at frames 4410 and 22050.
Chunk markers() {
    std::string data;
    put_be(data, 2, 2);
    put_be(data, 1, 2), put_be(data, 4410, 4), data += pstring("Loop start");
    put_be(data, 2, 2), put_be(data, 22050, 4), data += pstring("Loop end");
    return {"MARK", data};
}

// Instrument data: MIDI note 60, its range and a forward sustain loop between the two markers.
Chunk instrument() {
    std::string data = {60, 0, 0, 127, 1, 127};
    put_be(data, 0, 2);                                   // gain
    put_be(data, 1, 2), put_be(data, 1, 2), put_be(data, 2, 2);  // sustain loop: forward, markers 1 to 2
    put_be(data, 0, 2), put_be(data, 0, 2), put_be(data, 0, 2);  // no release loop
    return {"INST", data};
}

Chunk comments() {
    std::string data;
    put_be(data, 1, 2);
    put_be(data, 3800000000u, 4), put_be(data, 1, 2);  // time stamp, marker 1
    const std::string note = "Take the loop from here";
    put_be(data, note.size(), 2);
    data += note;
    if (note.size() % 2 != 0) data.push_back('\0');
    return {"COMT", data};
}

// The chunks a fixture gains in front of its audio (its channel layout among them) and behind it. The odd-sized application
// chunk needs its pad byte.
std::vector<Chunk> chunks_before_audio() {
    std::string stereo_layout;
    put_be(stereo_layout, 0x00650002, 4), put_be(stereo_layout, 0, 4), put_be(stereo_layout, 0, 4);
    return {markers(), instrument(), {"CHAN", stereo_layout}, {"NAME", "Chunk Title"}, {"AUTH", "Chunk Author"}};
}
std::vector<Chunk> chunks_after_audio() {
    return {comments(), {"(c) ", "2026 Harbour Sessions"}, {"ANNO", "Recorded at dawn"}, {"APPL", "stoc\x05" "12345"}};
}

std::vector<Chunk> parse_form(const std::string& bytes) {
    std::vector<Chunk> chunks;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::uint32_t size = be32(bytes, at + 4);
        chunks.push_back({bytes.substr(at, 4), bytes.substr(at + 8, size)});
        at += 8 + size + size % 2;
    }
    return chunks;
}

// A tone of 1 s as ffmpeg writes it in `codec` (its ID3v2 tag with a title, an album and a PNG
// cover), its own text chunks replaced by those of the fixture: markers and instrument data
// before the audio, comments, text and application data behind it.
void make_aiff_fixture(const fs::path& path, const std::string& codec, double peak) {
    const fs::path made = path.parent_path() / ("made" + path.extension().string());
    testing::ffmpeg({"-f", "lavfi", "-i", "sine=f=997:r=44100:d=1,volume=" + format_fixed(peak * 8, 3) + ",pan=stereo|c0=c0|c1=0.5*c0",
                     "-f", "lavfi", "-i", "color=c=blue:s=16x16:d=1", "-map", "0", "-map", "1", "-frames:v", "1",
                     "-c:a", codec, "-c:v", "png", "-disposition:v", "attached_pic", "-write_id3v2", "1",
                     "-id3v2_version", "4", "-metadata", "title=Id3 Title", "-metadata", "album=Id3 Album",
                     "-f", "aiff", made.string()});
    const std::string bytes = testing::read_bytes(made);
    fs::remove(made);
    std::string body = bytes.substr(8, 4);
    for (const Chunk& chunk : parse_form(bytes)) {
        if (chunk.id == "CHAN" || chunk.id == "NAME" || chunk.id == "AUTH" || chunk.id == "(c) " || chunk.id == "ANNO") continue;
        if (chunk.id == "SSND") {
            for (const Chunk& before : chunks_before_audio()) body += chunk_bytes(before);
        }
        body += chunk_bytes(chunk);
        if (chunk.id == "SSND") {
            for (const Chunk& after : chunks_after_audio()) body += chunk_bytes(after);
        }
    }
    std::string file = "FORM";
    put_be(file, body.size(), 4);
    std::ofstream(path, std::ios::binary) << file << body;
}


// The ID3v2 frames of the file's tag chunk, one line each, as the independent reader lists them.
std::vector<std::string> id3_frames(const fs::path& path) {
    const auto result = testing::run_command({"python3", KESTRUNE_TEST_SOURCE_DIR "/support/id3_frames.py", path.string()});
    EXPECT_EQ(result.exit_status, 0) << path << ": " << result.err;
    return testing::lines_of(result.out);
}

std::vector<std::string> frames_starting(const std::vector<std::string>& frames, const std::string& id) {
    std::vector<std::string> found;
    for (const std::string& frame : frames) {
        if (frame.starts_with(id + " ")) found.push_back(frame);
    }
    return found;
}

const Chunk* find(const ReadChunks& read, const std::string& id) {
    for (const Chunk& chunk : read.chunks) {
        if (chunk.id == id) return &chunk;
    }
    return nullptr;
}

// The chunks that the output writes itself.
bool written_fresh(const std::string& id) {
    return id == "COMM" || id == "SSND" || id == "FVER" || id == "PEAK" || id == "ID3 " || id == "id3 ";
}

std::vector<Chunk> carried(const ReadChunks& read) {
    std::vector<Chunk> chunks;
    for (const Chunk& chunk : read.chunks) {
        if (!written_fresh(chunk.id)) chunks.push_back(chunk);
    }
    return chunks;
}

// The carried chunks with the audio's "SSND" chunk (its data left out) where the file has it.
std::vector<Chunk> carried_around_audio(const ReadChunks& read) {
    std::vector<Chunk> chunks;
    for (const Chunk& chunk : read.chunks) {
        if (!written_fresh(chunk.id)) chunks.push_back(chunk);
        if (chunk.id == "SSND") chunks.push_back({chunk.id, {}});
    }
    return chunks;
}

// The audio bytes of the SSND chunk, after its offset and block size fields.
std::string sound_data(const fs::path& path) {
    for (const Chunk& chunk : parse_form(testing::read_bytes(path))) {
        if (chunk.id == "SSND") return chunk.data.substr(8);
    }
    return {};
}

fs::path output_of(const fs::path& source) {
    return source.parent_path() / (source.stem().string() + "_TP" + source.extension().string());
}

struct AiffCase {
    const char* file;
    const char* codec;
    const char* container;         // as the chunk reader names it
    const char* compression;       // AIFF-C compression type; "" for AIFF
    const char* sample_fmt;        // as ffprobe names it
};

void PrintTo(const AiffCase& c, std::ostream* os) { *os << c.file; }

class AiffRoutes : public ::testing::TestWithParam<AiffCase> {};

// The output keeps the source's container, encoding (its AIFF-C compression type as the source
// spells it), rate and channels; its tag holds the source's frames and cover, with the text
// chunks' artist, copyright and comment that the tag lacked (its own title wins); every other
// chunk is carried byte for byte in the source's order, on its side of the audio; it lies at the
// target by a second measurement.
TEST_P(AiffRoutes, KeepTheFormatTagsCoverAndChunks) {
    const AiffCase& c = GetParam();
    Workspace ws;
    const fs::path source = ws.work / c.file;
    make_aiff_fixture(source, c.codec, 0.3);

    const auto result = ws.run({source.string()});
    EXPECT_EQ(result.exit_status, 0) << result.out;
    const fs::path output = output_of(source);
    ASSERT_TRUE(fs::exists(output)) << result.out;
    EXPECT_NE(result.out.find("\nID3v2 tags copied successfully\nCover art copied successfully\nOutput saved: "),
              std::string::npos)
        << result.out;

    const ReadChunks in = read_chunks(source);
    const ReadChunks out = read_chunks(output);
    EXPECT_EQ(in.container, c.container);
    EXPECT_EQ(out.container, c.container);
    const Chunk* in_comm = find(in, "COMM");
    const Chunk* out_comm = find(out, "COMM");
    ASSERT_TRUE(in_comm != nullptr && out_comm != nullptr);
    // Channels, frames, sample size and rate; then an AIFF-C's compression type.
    const std::size_t compared = std::string(c.compression).empty() ? 18 : 22;
    EXPECT_EQ(out_comm->data.substr(0, compared), in_comm->data.substr(0, compared));
    if (compared == 22) {
        EXPECT_EQ(out_comm->data.substr(18, 4), c.compression);
    }
    EXPECT_EQ(carried_around_audio(out), carried_around_audio(in));
    ASSERT_TRUE(find(out, "ID3 ") != nullptr);
    EXPECT_EQ(out.chunks.back().id, "ID3 ") << "the tag is the output's last chunk";

    const auto frames = id3_frames(output);
    EXPECT_EQ(frames_starting(frames, "TIT2"), std::vector<std::string>{"TIT2 Id3 Title"});
    EXPECT_EQ(frames_starting(frames, "TALB"), std::vector<std::string>{"TALB Id3 Album"});
    EXPECT_EQ(frames_starting(frames, "TPE1"), std::vector<std::string>{"TPE1 Chunk Author"});
    EXPECT_EQ(frames_starting(frames, "TCOP"), std::vector<std::string>{"TCOP 2026 Harbour Sessions"});
    EXPECT_EQ(frames_starting(frames, "COMM"), std::vector<std::string>{"COMM eng '' Recorded at dawn"});
    EXPECT_EQ(frames_starting(frames, "APIC"), frames_starting(id3_frames(source), "APIC"));
    EXPECT_EQ(frames_starting(frames, "APIC").size(), 1u);

    const auto in_audio = testing::probe_audio(source);
    const auto out_audio = testing::probe_audio(output);
    for (const char* key : {"codec_name", "sample_rate", "channels", "sample_fmt"}) {
        EXPECT_EQ(out_audio.at(key), in_audio.at(key)) << key;
    }
    EXPECT_EQ(out_audio.at("sample_fmt"), c.sample_fmt);
    EXPECT_NEAR(testing::measure_true_peak(output), -0.1, 0.01);
}

// The table's source names use each suffix in some letter case.
INSTANTIATE_TEST_SUITE_P(Encodings, AiffRoutes,
                         ::testing::Values(AiffCase{"pcm16.aiff", "pcm_s16be", "FORM AIFF", "", "s16"},
                                           AiffCase{"pcm24.AIF", "pcm_s24be", "FORM AIFF", "", "s32"},
                                           AiffCase{"sowt.aifc", "pcm_s16le", "FORM AIFC", "sowt", "s16"},
                                           AiffCase{"float.AIFC", "pcm_f32be", "FORM AIFC", "fl32", "flt"}),
                         [](const auto& info) { return std::string(info.param.codec); });

// A gain of exactly 1 gives the source's audio bytes back unchanged, in every encoding.
TEST_P(AiffRoutes, UnityGainKeepsTheAudioBytes) {
    const AiffCase& c = GetParam();
    Workspace ws;
    const fs::path source = ws.work / c.file;
    make_aiff_fixture(source, c.codec, 0.9);
    const double current_tp = testing::measure_true_peak(source);

    const auto result = ws.run({"-t", format_fixed(current_tp, 9), source.string()});
    ASSERT_TRUE(fs::exists(output_of(source))) << result.out;
    EXPECT_NE(result.out.find("Required Gain: 0.00 dB (Linear: 1.000000)"), std::string::npos) << result.out;
    const std::string in = sound_data(source);
    ASSERT_FALSE(in.empty());
    EXPECT_TRUE(sound_data(output_of(source)) == in) << "a unity gain changed the audio bytes";
}

// A source cut off inside its audio: the audio present is processed and the output is a whole
// AIFF file holding exactly those frames, without the chunks that were lost with the cut.
TEST(AiffSource, CutOffInsideItsAudio) {
    Workspace ws;
    const fs::path source = ws.work / "cut.aif";
    make_aiff_fixture(source, "pcm_s16be", 0.3);
    std::string bytes = testing::read_bytes(source);
    const std::size_t audio = bytes.find("SSND") + 16;
    const std::size_t kept_frames = 20000;
    bytes.resize(audio + kept_frames * 4);
    std::ofstream(source, std::ios::binary | std::ios::trunc) << bytes;

    const auto result = ws.run({source.string()});
    const fs::path output = output_of(source);
    ASSERT_TRUE(fs::exists(output)) << result.out;
    EXPECT_NE(result.out.find("Warning: cut.aif is shorter than its header says; only the audio present is processed."),
              std::string::npos)
        << result.out;
    const ReadChunks out = read_chunks(output);  // whole: the reader checks every size
    EXPECT_EQ(out.container, "FORM AIFF");
    EXPECT_EQ(sound_data(output).size(), kept_frames * 4);
    EXPECT_EQ(testing::decode_samples(output).size(), kept_frames * 2);
    // The markers, instrument data and two text chunks lay before the cut; the comments and the
    // other text behind it.
    EXPECT_EQ(carried(out), chunks_before_audio());
}

// Mono audio of an odd number of bytes: the output holds exactly the source's frames, its
// odd-sized "SSND" chunk followed by a pad byte (which libsndfile would count as audio).
TEST(AiffOutput, OddLengthMonoKeepsItsLength) {
    for (const char* codec : {"pcm_s8", "pcm_mulaw", "pcm_s24be"}) {
        Workspace ws;
        const fs::path source = ws.work / "odd.aif";
        testing::ffmpeg({"-f", "lavfi", "-i", "sine=f=440:r=44100,atrim=end_sample=4411", "-c:a", codec,
                         "-metadata", "title=Odd", source.string()});
        const auto result = ws.run({source.string()});
        // (u-law's coarse steps near full scale may leave the level off the target: not the point here.)
        EXPECT_NE(result.out.find("Output saved: "), std::string::npos) << codec << "\n" << result.out;
        const fs::path output = output_of(source);
        ASSERT_TRUE(fs::exists(output)) << codec << "\n" << result.out;
        const ReadChunks in = read_chunks(source);
        const ReadChunks out = read_chunks(output);  // whole: the reader checks every size and pad byte
        ASSERT_TRUE(find(in, "COMM") != nullptr && find(out, "COMM") != nullptr);
        EXPECT_EQ(find(out, "COMM")->data.substr(0, 8), find(in, "COMM")->data.substr(0, 8)) << codec;
        EXPECT_EQ(sound_data(output).size(), sound_data(source).size()) << codec;
        EXPECT_EQ(testing::decode_samples(output).size(), 4411u) << codec;
    }
}

// A source whose content is another container than its name says, with a title and an artist.
struct ContentCase {
    const char* file;
    const char* format;  // ffmpeg's name of the content's container
    const char* codec;
    // The warning the run prints; empty when the tags are carried into the output's tag.
    const char* warning;
};

void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.format << " content named " << c.file; }

class ContentOtherThanName : public ::testing::TestWithParam<ContentCase> {};

// The tags of an AIFF named ".wav" or a WAV named ".aiff" reach the output's ID3v2 tag, read by
// the content's container; those of a FLAC named ".wav", which aren't carried, are named in a
// warning instead of left out without a word.
TEST_P(ContentOtherThanName, TagsAreCarriedOrNamed) {
    const ContentCase& c = GetParam();
    Workspace ws;
    const fs::path source = ws.work / c.file;
    testing::ffmpeg({"-f", "lavfi", "-i", "sine=f=997:r=44100:d=1", "-ac", "2", "-c:a", c.codec, "-write_id3v2", "1",
                     "-metadata", "title=Harbour Take", "-metadata", "artist=Field Unit", "-f", c.format, source.string()});

    const auto result = ws.run({source.string()});
    ASSERT_EQ(result.exit_status, 0) << result.out;
    const fs::path output = output_of(source);
    ASSERT_TRUE(fs::exists(output)) << result.out;
    const auto lines = testing::lines_of(result.out);
    if (std::string(c.warning).empty()) {
        EXPECT_EQ(result.out.find("Warning"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("\nID3v2 tags copied successfully\n"), std::string::npos) << result.out;
        const auto frames = id3_frames(output);
        EXPECT_EQ(frames_starting(frames, "TIT2"), std::vector<std::string>{"TIT2 Harbour Take"});
        EXPECT_EQ(frames_starting(frames, "TPE1"), std::vector<std::string>{"TPE1 Field Unit"});
    } else {
        EXPECT_EQ(std::count(lines.begin(), lines.end(), c.warning), 1) << result.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Contents, ContentOtherThanName,
    ::testing::Values(ContentCase{"aiff.wav", "aiff", "pcm_s16be", ""}, ContentCase{"wav.aiff", "wav", "pcm_s16le", ""},
                      ContentCase{"flac.wav", "flac", "flac", "Warning: Could not copy the source's FLAC tags (ARTIST, TITLE): "
                                                              "its content is FLAC, not WAV"},
                      ContentCase{"flac.aif", "flac", "flac", "Warning: Could not copy the source's FLAC tags (ARTIST, TITLE): "
                                                              "its content is FLAC, not AIFF"}),
    [](const auto& info) { return std::string(info.param.format) + "_in_" + fs::path(info.param.file).extension().string().substr(1); });


// A 16-bit stereo AIFF of 4410 frames: `before` and `after` (chunk bytes as they stand in the
// file) around its audio.
std::string aiff_bytes(const std::string& before, const std::string& after) {
    constexpr int frames = 4410;
    std::string comm;
    put_be(comm, 2, 2), put_be(comm, frames, 4), put_be(comm, 16, 2);
    put_be(comm, 0x400E, 2), put_be(comm, 0xAC44000000000000ull, 8);  // 44100 as an 80-bit float
    std::string sound(8, '\0');
    for (int i = 0; i < frames; ++i) {
        const auto sample = static_cast<std::uint16_t>(std::lround(8000 * std::sin(i * 0.06)));
        put_be(sound, sample, 2), put_be(sound, sample, 2);
    }
    const std::string body = "AIFF" + chunk_bytes({"COMM", comm}) + before + chunk_bytes({"SSND", sound}) + after;
    std::string file = "FORM";
    put_be(file, body.size(), 4);
    return file + body;
}

struct DamageCase {
    const char* name;
    std::string bytes;
    const char* reason;  // what the error names
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

std::vector<DamageCase> damages() {
    std::string unpadded = "ANNO";
    put_be(unpadded, 3, 4);
    unpadded += "abc";  // no pad byte
    std::string cut = aiff_bytes(chunk_bytes({"NAME", std::string(100, 'n')}), "");
    cut.resize(cut.find("SSND") - 30);
    cut.replace(4, 4, std::string{0, 0, 0, static_cast<char>(cut.size() - 8)});
    return {
        {"a 100 kB NAME chunk", aiff_bytes(chunk_bytes({"NAME", std::string(100000, 'n')}), ""),
         "its \"NAME\" chunk holds 100000 bytes, more than the 8189 that libsndfile reads of a text chunk"},
        {"a chunk identifier with a NUL byte", aiff_bytes(chunk_bytes({std::string("AB\0D", 4), "xyzw"}), ""),
         "the chunk at byte 38 has an identifier with a NUL byte, where libsndfile stops reading"},
        {"an odd-sized chunk without its pad byte", aiff_bytes(unpadded, ""),
         "its \"ANNO\" chunk has an odd size (3) without the pad byte that must follow it"},
        {"a last chunk cut short", cut, "its last chunk, \"NAME\", is cut short: it claims 100 bytes, the file holds 70"},
    };
}

class DamagedAiffSources : public ::testing::TestWithParam<DamageCase> {};

// AIFF sources that libsndfile refuses with no more than "Unspecified internal error" fail with
// what is wrong in them, found by a walk of their chunks.
TEST_P(DamagedAiffSources, FailNamingTheDamage) {
    const DamageCase& c = GetParam();
    Workspace ws;
    const fs::path source = ws.work / "damaged.aiff";
    std::ofstream(source, std::ios::binary) << c.bytes;
    const auto result = ws.run({source.string()});
    EXPECT_NE(result.exit_status, 0);
    const std::string line = "Error processing " + source.string() + ": cannot open " + source.string() + ": " + c.reason;
    const auto lines = testing::lines_of(result.out);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedAiffSources, ::testing::ValuesIn(damages()));


// An ID3v2.4 tag holding one UTF-8 title frame, as its "ID3 " chunk holds it.
std::string id3_tag_with_title(const std::string& title) {
    const std::string text = "\x03" + title;
    std::string frame = "TIT2";
    put_be(frame, text.size(), 4);  // below 128: the synchsafe form is the same
    frame += std::string(2, '\0') + text;
    std::string tag("ID3\x04\x00\x00", 6);
    put_be(tag, frame.size(), 4);
    return tag + frame;
}

struct TagDamageCase {
    const char* name;
    std::string tag_chunk_data;
    const char* reason;
};

void PrintTo(const TagDamageCase& c, std::ostream* os) { *os << c.name; }

class DamagedTagChunks : public ::testing::TestWithParam<TagDamageCase> {};

// A damaged "ID3 " chunk can't be carried: the output is written with what the text chunks give,
// and a warning names the chunk and what is wrong with it.
TEST_P(DamagedTagChunks, AreNamedInAWarning) {
    const TagDamageCase& c = GetParam();
    Workspace ws;
    const fs::path source = ws.work / "tagged.aiff";
    std::ofstream(source, std::ios::binary) << aiff_bytes(chunk_bytes({"NAME", "Chunk Title"}),
                                                          chunk_bytes({"ID3 ", c.tag_chunk_data}));
    const auto result = ws.run({source.string()});
    EXPECT_EQ(result.exit_status, 0) << result.out;
    const auto lines = testing::lines_of(result.out);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("Warning: Could not copy the \"ID3 \" chunk: ") + c.reason), 1)
        << result.out;
    const fs::path output = output_of(source);
    ASSERT_TRUE(fs::exists(output)) << result.out;
    EXPECT_EQ(frames_starting(id3_frames(output), "TIT2"), std::vector<std::string>{"TIT2 Chunk Title"});
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedTagChunks,
    ::testing::Values(TagDamageCase{"no tag at all", std::string(40, 'x'), "it holds no ID3v2 tag"},
                      TagDamageCase{"a tag cut short", id3_tag_with_title("Tag Title").substr(0, 18),
                                    "its ID3v2 tag claims 30 bytes, the chunk holds 18"},
                      TagDamageCase{"a chunk too short for a tag header", "ID3\x04", "it holds no ID3v2 tag"}));

// An AIFF file has no 64-bit form: audio that can't fit into 4 GiB is refused before it is
// measured or anything is written. The source is a sparse RF64 file named .aif (libsndfile
// reads files by their content) holding 4 GiB and a little more of 16-bit stereo.
TEST(AiffOutput, PastFourGigabytesIsRefusedBeforeAnythingIsWritten) {
    Workspace ws;
    const fs::path source = ws.work / "long.aif";
    auto le = [](std::uint64_t value, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
        return out;
    };
    const std::uint64_t data_bytes = (std::uint64_t{1} << 32) + 4000;
    const std::string fmt = "fmt " + le(16, 4) + le(1, 2) + le(2, 2) + le(44100, 4) + le(44100 * 4, 4) + le(4, 2) + le(16, 2);
    const std::string ds64 = "ds64" + le(28, 4) + le(4 + 36 + fmt.size() + 8 + data_bytes, 8) + le(data_bytes, 8) +
                             le(data_bytes / 4, 8) + le(0, 4);
    {
        std::ofstream file(source, std::ios::binary);
        file << "RF64" << le(0xFFFFFFFF, 4) << "WAVE" << ds64 << fmt << "data" << le(0xFFFFFFFF, 4);
        file.seekp(static_cast<std::streamoff>(12 + ds64.size() + fmt.size() + 8 + data_bytes - 1));
        file.put('\0');
        ASSERT_TRUE(file.good());
    }
    const fs::path bin = ws.root / "bin";
    const fs::path ran = ws.root / "ffmpeg-ran";
    fs::create_directories(bin);
    testing::write_script(bin / "ffmpeg", ": > '" + ran.string() + "'\nexec " + testing::real_ffmpeg() + " \"$@\"\n");

    const auto result = ws.run({source.string()}, {"PATH=" + bin.string() + ":" + std::getenv("PATH")});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.out.find("Error processing " + source.string() + ": its output would hold " +
                              std::to_string(data_bytes + 12 + ds64.size() + fmt.size() + 8) +
                              " bytes, more than the 4 GiB that an AIFF file can hold; nothing was written\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("Measuring True Peak"), std::string::npos) << result.out;
    EXPECT_FALSE(fs::exists(ran)) << "ffmpeg was run for a file that can't be written";
    EXPECT_EQ(testing::folder_names(ws.work), std::vector<std::string>{"long.aif"});
    EXPECT_TRUE(fs::is_empty(ws.temp));
}

}  // namespace
}  // namespace kestrune
