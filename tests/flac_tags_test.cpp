// FLAC tag carry-over. Sources are ffmpeg-made FLAC files tagged with metaflac; targets are
// written by libsndfile, as the program writes its outputs. Results are read back with metaflac.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <sndfile.h>

#include "platform/sound_file.hpp"
#include "tags/tags.hpp"
#include "cli/cli.hpp"
#include "tests/support/test_support.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::TempFolder;

// ---- Fixtures ---------------------------------------------------------------------------------

// A short FLAC as ffmpeg writes it (with a Vorbis comment block holding no fields).
void make_source(const fs::path& path) {
    // The bitexact flag keeps ffmpeg from adding its own encoder tag, which the tests that compare
    // the complete set of fields would otherwise see as an extra one.
    kestrune::testing::make_tone(path, 44100, 2, 0.5, "flac", 0.2, {"-fflags", "+bitexact"});
}

// A short 16-bit FLAC written by libsndfile, like an output before its tags are copied.
void make_target(const fs::path& path) { kestrune::testing::write_with_libsndfile(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16); }

std::string metaflac(const std::vector<std::string>& arguments) {
    std::vector<std::string> full{"metaflac"};
    full.insert(full.end(), arguments.begin(), arguments.end());
    const auto result = kestrune::testing::run_command(full);
    // A failed run is recorded but doesn't stop the caller: ASSERT can't be used in a function
    // that returns a value, so the caller goes on with whatever was printed.
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return result.out;
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The empty braces are the end-of-stream iterator. A file that can't be opened yields an empty
    // string, so callers that care check for existence themselves.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The console lines of what a tag copier did, as the program shows them.
std::vector<std::string> console_of(const std::function<kestrune::TagResult()>& action) {
    return kestrune::tag_lines(action());
}

// A tiny image made by ffmpeg (8x8 of one colour); the suffix picks the format.
fs::path tiny_image(const TempFolder& tmp, const std::string& name, const std::string& colour) {
    const auto path = tmp / name;
    kestrune::testing::ffmpeg({"-f", "lavfi", "-i", "color=" + colour + ":s=8x8", "-frames:v", "1", path.string()});
    return path;
}

// A FLAC picture block, base64-encoded as a METADATA_BLOCK_PICTURE comment field holds it.
std::string picture_field_value(std::uint32_t type, const std::string& mime, const std::string& description,
                                const std::string& data) {
    std::string block;
    const auto put32 = [&](std::uint32_t value) {
        // Most significant byte first, as FLAC stores its numbers: 24 becomes 00 00 00 18.
        for (int shift = 24; shift >= 0; shift -= 8) block.push_back(static_cast<char>((value >> shift) & 0xFF));
    };
    put32(type);
    put32(static_cast<std::uint32_t>(mime.size()));
    block += mime;
    put32(static_cast<std::uint32_t>(description.size()));
    block += description;
    for (std::uint32_t value : {8u, 8u, 24u, 0u}) put32(value);  // width, height, depth, colours
    put32(static_cast<std::uint32_t>(data.size()));
    block += data;

    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Base64: each three bytes form a 24-bit group that gives four digits of 6 bits. A short last
    // group is filled with zero bits and '=' marks the digits without data: the single byte "M"
    // (0x4D) gives the group 0x4D0000, digits 19 and 16, hence "TQ==".
    for (std::size_t i = 0; i < block.size(); i += 3) {
        // Without the cast to unsigned char, a byte from 0x80 up could be negative and its sign
        // bits would spoil the rest of the group.
        std::uint32_t group = static_cast<unsigned char>(block[i]) << 16;
        if (i + 1 < block.size()) group |= static_cast<unsigned char>(block[i + 1]) << 8;
        if (i + 2 < block.size()) group |= static_cast<unsigned char>(block[i + 2]);
        text += digits[(group >> 18) & 63];
        text += digits[(group >> 12) & 63];
        text += i + 1 < block.size() ? digits[(group >> 6) & 63] : '=';
        text += i + 2 < block.size() ? digits[group & 63] : '=';
    }
    return text;
}

// The source's audio encoded again by libsndfile (16-bit), as the program writes an output.
void reencode_with_libsndfile(const fs::path& source, const fs::path& target) {
    // Zeroed because libsndfile wants the format field to be 0 when it opens a file for reading;
    // it fills in the rest.
    SF_INFO info{};
    SNDFILE* in = open_sound_file(source, SFM_READ, &info);
    // An ASSERT in this helper returns from the helper alone. The calling test records the failure
    // but runs on.
    ASSERT_NE(in, nullptr);
    // The samples are interleaved, so the buffer holds frames times channels, while the read and
    // write calls below count in frames.
    std::vector<double> samples(static_cast<std::size_t>(info.frames * info.channels));
    ASSERT_EQ(sf_readf_double(in, samples.data(), info.frames), info.frames);
    sf_close(in);
    SF_INFO out_info{};
    out_info.samplerate = info.samplerate;
    out_info.channels = info.channels;
    out_info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE* out = open_sound_file(target, SFM_WRITE, &out_info);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(sf_writef_double(out, samples.data(), info.frames), info.frames);
    // Closing writes out what the encoder still holds and completes the header, so it has to come
    // before anything reads the target.
    sf_close(out);
}

// Puts a metadata block right after STREAMINFO (which then is not the last block).
void insert_block(const fs::path& flac, int type, const std::string& data) {
    // The whole file is held in memory before the stream at the end truncates it.
    std::string bytes = read_bytes(flac);
    ASSERT_EQ(bytes.substr(0, 4), "fLaC");
    // The top bit of a block header marks the last metadata block. If STREAMINFO carried it, a
    // block put behind it would be taken for audio.
    ASSERT_EQ(bytes[4] & 0x80, 0);
    std::string block(1, static_cast<char>(type));
    // The length is 24 bits, big-endian, and counts the data without this 4-byte header: 12 bytes
    // of data give 00 00 0C.
    for (int shift = 16; shift >= 0; shift -= 8) block.push_back(static_cast<char>((data.size() >> shift) & 0xFF));
    // 42 is the 4-byte "fLaC" marker, the 4-byte block header and the 34 bytes of STREAMINFO.
    bytes.insert(42, block + data);
    std::ofstream(flac, std::ios::binary | std::ios::trunc) << bytes;
}

// metaflac's listing of the blocks of one type, without their positions ("METADATA block #n").
std::string listed_blocks(const fs::path& path, const std::string& type) {
    std::string text;
    for (const auto& line : kestrune::testing::lines_of(metaflac({"--list", "--block-type=" + type, path.string()}))) {
        // Both skipped lines depend on where a block stands, which may differ between source and
        // target though the content is equal. A file without such a block gives an empty string.
        if (line.rfind("METADATA block", 0) != 0 && line.find("is last:") == std::string::npos) text += line + "\n";
    }
    return text;
}

// ---- Independent readers ----------------------------------------------------------------------

// The comment fields as metaflac exports them: upper-cased name to its values in order.
std::map<std::string, std::vector<std::string>> comment_fields(const fs::path& path) {
    std::map<std::string, std::vector<std::string>> fields;
    for (const auto& line : kestrune::testing::lines_of(metaflac({"--export-tags-to=-", path.string()}))) {
        // Split at the first '=' only, since a value may hold more of them: "DESCRIPTION=a=b"
        // gives the value "a=b". A line with none is skipped, so just the first line of a
        // multi-line value is kept.
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string name = line.substr(0, equals);
        // Vorbis comment names are case-insensitive, so spellings that differ in case share one
        // entry. A test that cares about the spelling has to read the export itself.
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        fields[name].push_back(line.substr(equals + 1));
    }
    return fields;
}

// Every picture block as metaflac lists it (type, MIME type, description, dimensions, colours and
// a hex dump of the data), without the block's position in the file.
std::vector<std::string> picture_blocks(const fs::path& path) {
    std::vector<std::string> blocks;
    for (const auto& line : kestrune::testing::lines_of(metaflac({"--list", "--block-type=PICTURE", path.string()}))) {
        // A heading line opens a new entry and the lines after it are added to that entry, so the
        // result has one string per block in file order.
        if (line.rfind("METADATA block", 0) == 0) {
            blocks.emplace_back();
        } else if (!blocks.empty() && line.find("is last:") == std::string::npos) {
            blocks.back() += line + "\n";
        }
    }
    return blocks;
}

// ---- Tests ------------------------------------------------------------------------------------

TEST(FlacTags, CopiesEveryFieldWithAllItsValues) {
    TempFolder tmp;
    const auto source = tmp / "source.flac";
    const auto target = tmp / "target.flac";
    make_source(source);
    // This picture lives in a comment field, not in a picture block. It has to arrive as the same
    // field text and must not turn into a block.
    const std::string picture_field =
        picture_field_value(3, "image/png", "in the comment", read_bytes(tiny_image(tmp, "p.png", "red")));
    // The fields cover a repeated name, a non-ASCII value, loudness values, a lower-case name and
    // a value with '=' in it.
    metaflac({"--set-tag=ARTIST=First Artist", "--set-tag=ARTIST=Second Artist", "--set-tag=TITLE=T\xC3\xAFtle",
              "--set-tag=REPLAYGAIN_TRACK_GAIN=-6.20 dB", "--set-tag=REPLAYGAIN_TRACK_PEAK=0.987654",
              "--set-tag=R128_TRACK_GAIN=-1234", "--set-tag=custom_field=lower case name",
              "--set-tag=DESCRIPTION=a=b", "--set-tag=METADATA_BLOCK_PICTURE=" + picture_field, source.string()});
    make_target(target);
    // TITLE is in both files, so the source's value must replace this one. KEEP is in the target
    // alone and must survive.
    metaflac({"--set-tag=TITLE=Old title", "--set-tag=KEEP=me", target.string()});
    const std::vector<double> audio_before = kestrune::testing::decode_samples(target);

    // With 0.0 as the last argument, the ReplayGain and R128 values are expected to arrive
    // unchanged.
    EXPECT_EQ(console_of([&] { return copy_flac_metadata(source.string(), target.string(), 0.0); }),
              std::vector<std::string>{"FLAC metadata and cover art copied successfully"});

    using Values = std::vector<std::string>;
    // The whole map is compared, so a leftover old title or an unexpected extra field fails the
    // test as much as a missing one.
    EXPECT_EQ(comment_fields(target), (std::map<std::string, Values>{
                                          {"ARTIST", {"First Artist", "Second Artist"}},
                                          {"TITLE", {"T\xC3\xAFtle"}},
                                          {"REPLAYGAIN_TRACK_GAIN", {"-6.20 dB"}},
                                          {"REPLAYGAIN_TRACK_PEAK", {"0.987654"}},
                                          {"R128_TRACK_GAIN", {"-1234"}},
                                          {"CUSTOM_FIELD", {"lower case name"}},
                                          {"DESCRIPTION", {"a=b"}},
                                          {"METADATA_BLOCK_PICTURE", {picture_field}},
                                          {"KEEP", {"me"}},
                                      }));
    EXPECT_TRUE(picture_blocks(target).empty());
    EXPECT_EQ(kestrune::testing::decode_samples(target), audio_before);
}

TEST(FlacTags, CopiesEveryPictureBlockWholeAndInOrder) {
    TempFolder tmp;
    const auto source = tmp / "source.flac";
    const auto target = tmp / "target.flac";
    make_source(source);
    // Type 4 comes before type 3, so sorting by type would show. The front cover declares
    // 16x16x8/256 though the image is 8x8: the copy must keep the declared figures instead of
    // working them out from the image.
    metaflac({"--set-tag=TITLE=Song",
              "--import-picture-from=4|image/png|Back side|8x8x24/0|" + tiny_image(tmp, "back.png", "red").string(),
              "--import-picture-from=3|image/jpeg|Fr\xC3\xB6nt|16x16x8/256|" +
                  tiny_image(tmp, "front.jpg", "blue").string(),
              source.string()});
    make_target(target);

    EXPECT_EQ(console_of([&] { return copy_flac_metadata(source.string(), target.string(), 0.0); }),
              std::vector<std::string>{"FLAC metadata and cover art copied successfully"});

    const std::vector<std::string> expected = picture_blocks(source);
    // Guards the comparison below, which two empty lists would also pass.
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_NE(expected[0].find("Back side"), std::string::npos);
    EXPECT_EQ(picture_blocks(target), expected);
    EXPECT_EQ(comment_fields(target), (std::map<std::string, std::vector<std::string>>{{"TITLE", {"Song"}}}));
}

// The target is a fresh encode of the source's audio, whose frames may start at other offsets. Cue
// sheet and application block must match the source, while the seek table is checked against the
// target's own bytes.
TEST(FlacTags, CueSheetApplicationBlocksAndASeekTableForTheNewFrames) {
    TempFolder tmp;
    const auto source = tmp / "source.flac";
    const auto target = tmp / "target.flac";
    kestrune::testing::make_tone(source, 44100, 2, 0.5, "flac", 25.0, {"-fflags", "+bitexact"});
    { std::ofstream(tmp / "disc.cue") << "FILE \"disc.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                         "  TRACK 02 AUDIO\n    INDEX 01 00:12:00\n"; }
    metaflac({"--import-cuesheet-from=" + (tmp / "disc.cue").string(), "--add-seekpoint=10s", "--set-tag=Mixed_Case=kept",
              "--set-tag=EMPTY=", "--set-tag=title=lower", source.string()});
    // Type 2 is APPLICATION: a 4-byte id followed by free data. The explicit length of 8 keeps the
    // zero byte and what follows it, to catch a copy that stops at a NUL.
    insert_block(source, 2, std::string("kstr") + std::string("app\0data", 8));
    ASSERT_NE(listed_blocks(source, "SEEKTABLE"), "");
    reencode_with_libsndfile(source, target);
    const std::vector<double> audio_before = kestrune::testing::decode_samples(target);

    EXPECT_EQ(console_of([&] { return copy_flac_metadata(source.string(), target.string(), 0.0); }),
              std::vector<std::string>{"FLAC metadata and cover art copied successfully"});

    const auto cue_sheet = [&](const fs::path& path) {  // without its first line, which names the file
        const std::string text = metaflac({"--export-cuesheet-to=-", path.string()});
        // If there is no newline, npos + 1 wraps to 0 and the whole text is kept.
        return text.substr(std::min(text.size(), text.find('\n') + 1));
    };
    // Track 2 starts at 12 seconds: 12 * 44100 = 529200 samples. This also makes sure that the
    // sheets compared next aren't both empty.
    EXPECT_NE(cue_sheet(source).find("INDEX 01 529200"), std::string::npos);
    EXPECT_EQ(cue_sheet(target), cue_sheet(source));
    EXPECT_EQ(listed_blocks(target, "APPLICATION"), listed_blocks(source, "APPLICATION"));
    // Field names as the source wrote them, an empty value included.
    const auto exported = kestrune::testing::lines_of(metaflac({"--export-tags-to=-", target.string()}));
    // Looked up in the raw export, because comment_fields would turn the names into upper case.
    for (const char* field : {"Mixed_Case=kept", "EMPTY=", "title=lower"}) {
        EXPECT_NE(std::find(exported.begin(), exported.end(), field), exported.end()) << field;
    }
    EXPECT_EQ(kestrune::testing::decode_samples(target), audio_before);
    const auto tested = kestrune::testing::run_command({"flac", "-t", "-s", target.string()});
    EXPECT_EQ(tested.exit_status, 0) << tested.err;

    // Each seek point names a frame of the output: its header stands at the offset, and its
    // frame number (UTF-8 coded) times the block size is the point's sample.
    const std::string bytes = read_bytes(target);
    // Walks the metadata blocks from behind the "fLaC" marker, adding 4 header bytes and the
    // 24-bit length each time; STREAMINFO alone takes it from 4 to 42. It ends at the first audio
    // frame, from which seek point offsets are counted.
    std::size_t audio_start = 4;
    for (bool last = false; !last;) {
        last = (static_cast<unsigned char>(bytes[audio_start]) & 0x80) != 0;
        audio_start += 4 + (static_cast<unsigned char>(bytes[audio_start + 1]) << 16 |
                            static_cast<unsigned char>(bytes[audio_start + 2]) << 8 | static_cast<unsigned char>(bytes[audio_start + 3]));
    }
    int points = 0;
    for (const auto& line : kestrune::testing::lines_of(listed_blocks(target, "SEEKTABLE"))) {
        unsigned long long sample = 0, offset = 0, samples = 0;
        // The point's index is read but not stored (%*d), so a full match counts 3. Headings and
        // other lines fall short of that and are skipped.
        if (std::sscanf(line.c_str(), " point %*d: sample_number=%llu, stream_offset=%llu, frame_samples=%llu", &sample, &offset,
                        &samples) != 3) {
            continue;
        }
        ++points;
        SCOPED_TRACE(line);
        // The checks below read up to offset + 5, so that byte has to exist.
        ASSERT_LT(audio_start + offset + 6, bytes.size());
        EXPECT_EQ(static_cast<unsigned char>(bytes[audio_start + offset]), 0xFF);
        // 0xFF 0xF8 is the frame sync code with the fixed-block-size bit. Only with that setting
        // does the header carry a frame number; otherwise it would be a sample number.
        EXPECT_EQ(static_cast<unsigned char>(bytes[audio_start + offset + 1]), 0xF8);
        const auto lead = static_cast<unsigned char>(bytes[audio_start + offset + 4]);
        // Handles the one- and two-byte forms, enough for frame numbers up to 2047. Frame 107 is
        // the single byte 0x6B; frame 215 is C3 97, that is (3 << 6) | 0x17.
        const unsigned long long number =
            lead < 0x80 ? lead : ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(bytes[audio_start + offset + 5]) & 0x3Fu);
        EXPECT_EQ(number * samples, sample);
    }
    // The loop above would pass on a table without points, so their number is checked too.
    EXPECT_EQ(points, 3);  // at 0, 10 and 20 seconds
}

// The title is in both places and the comment's must win, the artist is only in the ID3v2 tag and
// fills the gap, and the picture frame is not copied but named in a warning.
TEST(FlacTags, Id3v2TagInFrontFillsWhatTheCommentsLack) {
    TempFolder tmp;
    const auto plain = tmp / "plain.flac";
    const auto source = tmp / "source.flac";
    const auto target = tmp / "target.flac";
    make_source(plain);
    metaflac({"--set-tag=TITLE=Flac Title", plain.string()});
    // ID3v2.4: TIT2, TPE1 and a picture, each frame UTF-8.
    const auto frame = [](const std::string& id, const std::string& data) {
        std::string bytes = id;
        // ID3v2.4 sizes use 7 bits per byte, leaving the top bit clear: a size of 200 is written
        // 00 00 01 48, as 1 * 128 + 72.
        for (int shift = 21; shift >= 0; shift -= 7) bytes.push_back(static_cast<char>((data.size() >> shift) & 0x7F));
        return bytes + std::string(2, '\0') + data;
    };
    // Each frame starts with the encoding byte 3 for UTF-8. The 13 bytes of APIC are that byte,
    // "image/png" with its NUL, picture type 3 and the NUL of an empty description; the length is
    // given because a plain literal would end at the first NUL.
    const std::string frames = frame("TIT2", "\x03Id3 Title") + frame("TPE1", "\x03Id3 Artist") +
                               frame("APIC", std::string("\x03image/png\0\x03\0", 13) + "PNGDATA");
    std::string tag = std::string("ID3\x04\0\0", 6);
    // The size in the tag header counts the frames alone, not the 10 bytes of the header.
    for (int shift = 21; shift >= 0; shift -= 7) tag.push_back(static_cast<char>((frames.size() >> shift) & 0x7F));
    std::ofstream(source, std::ios::binary) << tag + frames + read_bytes(plain);
    make_target(target);

    EXPECT_EQ(console_of([&] { return copy_flac_metadata(source.string(), target.string(), 0.0); }),
              (std::vector<std::string>{"FLAC metadata and cover art copied successfully",
                                        "Warning: ID3v2 frames in front of the FLAC stream not copied: APIC"}));
    const auto fields = comment_fields(target);
    EXPECT_EQ(fields.at("TITLE"), std::vector<std::string>{"Flac Title"});
    EXPECT_EQ(fields.at("ARTIST"), std::vector<std::string>{"Id3 Artist"});
}

// The source keeps a picture that could be copied, yet without a comment block the copier must
// give up as a whole and not write a part of the metadata.
TEST(FlacTags, SourceWithoutCommentBlockWarnsAndCopiesNothing) {
    TempFolder tmp;
    const auto source = tmp / "source.flac";
    const auto target = tmp / "target.flac";
    make_source(source);
    metaflac({"--import-picture-from=3|image/png|Front|8x8x24/0|" + tiny_image(tmp, "front.png", "red").string(),
              source.string()});
    metaflac({"--remove", "--block-type=VORBIS_COMMENT", source.string()});
    // Makes sure that only the comment block was removed.
    ASSERT_EQ(picture_blocks(source).size(), 1u);
    make_target(target);
    const std::string before = read_bytes(target);

    const auto lines = console_of([&] { return copy_flac_metadata(source.string(), target.string(), 0.0); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Warning: Could not copy FLAC metadata: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("Vorbis comment"), std::string::npos) << lines[0];
    // Compares the entire file, so even a rewrite with the same audio and tags but another layout
    // would fail.
    EXPECT_EQ(read_bytes(target), before);
}

TEST(FlacTags, UnreadableSourceOrTargetWarnsAndLeavesTargetAlone) {
    TempFolder tmp;
    const auto flac = tmp / "good.flac";
    make_source(flac);
    metaflac({"--set-tag=TITLE=Song", flac.string()});
    const auto wav = tmp / "audio.wav";
    kestrune::testing::make_tone(wav, 44100, 1, 0.5, "pcm_s16le", 0.1);
    const auto text = tmp / "text.flac";
    { std::ofstream(text) << "not a FLAC file\n"; }

    struct Case {
        const char* name;
        fs::path source;
        fs::path target;
    };
    const Case cases[] = {
        {"source is a WAV file", wav, tmp / "target.flac"},
        {"source does not exist", tmp / "absent.flac", tmp / "target.flac"},
        {"target is not a FLAC file", flac, text},
        {"target does not exist", flac, tmp / "absent_target.flac"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only this name gets a valid FLAC, made anew for each case. The text file must stay as it
        // is and the absent target must stay absent for their cases to mean anything.
        if (c.target.filename() == "target.flac") make_target(c.target);
        const bool existed = fs::exists(c.target);
        const std::string before = existed ? read_bytes(c.target) : std::string();

        const auto lines = console_of([&] { return copy_flac_metadata(c.source.string(), c.target.string(), 0.0); });
        // A failure here leaves the whole test, so the remaining cases are not run.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("Warning: Could not copy FLAC metadata: ", 0), 0u) << lines[0];
        // A missing target must not be created by the failed copy.
        EXPECT_EQ(fs::exists(c.target), existed);
        if (existed) {
            EXPECT_EQ(read_bytes(c.target), before);
        }
    }
}

}  // namespace
}  // namespace kestrune
