// WAV tag carry-over. Sources are ffmpeg-made WAV files, given RIFF INFO lists by ffmpeg and
// ID3v2 tags by TagLib; outputs are read back with ffprobe (text tags, pictures) and, for the
// details ffprobe doesn't show (frame order, text encoding, tag version), with TagLib.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2tag.h>
#include <taglib/textidentificationframe.h>
#include <taglib/unsynchronizedlyricsframe.h>
#include <taglib/wavfile.h>

#include <sndfile.h>

#include "platform/sound_file.hpp"
#include "tags/tags.hpp"
#include "cli/cli.hpp"
#include "tests/support/test_support.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::TempFolder;
using TagLib::ID3v2::AttachedPictureFrame;

// ---- Fixtures ---------------------------------------------------------------------------------

// A short WAV with no metadata at all ("bitexact" keeps ffmpeg from writing its own INFO list),
// as libsndfile writes an output. Extra ffmpeg arguments may add "-metadata" (an INFO list).
void make_wav(const fs::path& path, const std::vector<std::string>& extra = {}) {
    // The bitexact flag comes first and the caller's arguments follow, so a file made without
    // extras serves as the untagged baseline and "-metadata" pairs add an INFO list to the same
    // audio.
    std::vector<std::string> arguments{"-fflags", "+bitexact"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    kestrune::testing::make_tone(path, 44100, 2, 0.5, "pcm_s16le", 0.2, arguments);
}

// Edits the file's ID3v2 tag through TagLib and saves only that tag (an INFO list stays).
void edit_id3v2(const fs::path& path, const std::function<void(TagLib::ID3v2::Tag&)>& edit,
                TagLib::ID3v2::Version version = TagLib::ID3v2::v4) {
    // The second argument tells TagLib not to read the audio properties, since the tag is what
    // matters here.
    TagLib::RIFF::WAV::File file(path.c_str(), false);
    // A failed ASSERT returns from this helper and not from the calling test, which is also why
    // the helper has to return void.
    ASSERT_TRUE(file.isValid());
    // TagLib returns a valid tag object even when the file has no ID3v2 tag yet, so the callback
    // can add frames to a bare WAV. The tag belongs to `file` and must not be kept after it.
    edit(*file.ID3v2Tag());
    ASSERT_TRUE(file.save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripNone, version));
}

// Several values go into one frame, not into one frame for each value. That is how the tests build
// an artist frame with "Id3 One" and "Id3 Two".
void add_text(TagLib::ID3v2::Tag& tag, const char* id, const std::vector<std::string>& values) {
    auto* frame = new TagLib::ID3v2::TextIdentificationFrame(id, TagLib::String::UTF8);
    TagLib::StringList list;
    // The encoding has to be named: TagLib otherwise takes a std::string as Latin-1, and the two
    // bytes of an "é" would become two characters.
    for (const auto& value : values) list.append(TagLib::String(value, TagLib::String::UTF8));
    frame->setText(list);
    // The tag takes ownership of the frame, so nothing here deletes it. The same holds for the
    // other helpers that add frames.
    tag.addFrame(frame);
}

// This makes a TXXX frame. TagLib keeps the description as the first string of the frame and the
// value behind it, and ffprobe shows the pair as key and value.
void add_user_text(TagLib::ID3v2::Tag& tag, const std::string& description, const std::string& value) {
    auto* frame = new TagLib::ID3v2::UserTextIdentificationFrame(TagLib::String::UTF8);
    frame->setDescription(TagLib::String(description, TagLib::String::UTF8));
    frame->setText(TagLib::String(value, TagLib::String::UTF8));
    tag.addFrame(frame);
}

void add_lyrics(TagLib::ID3v2::Tag& tag, const std::string& text) {
    auto* frame = new TagLib::ID3v2::UnsynchronizedLyricsFrame(TagLib::String::UTF8);
    // The language becomes part of the key that ffprobe shows, which is why the test for other
    // frames looks for "lyrics-eng".
    frame->setLanguage("eng");
    frame->setText(TagLib::String(text, TagLib::String::UTF8));
    tag.addFrame(frame);
}

// An empty description makes this a plain comment, the kind that maps to the "comment" key. With a
// description, as in "iTunPGAP", the frame has to travel as itself. The tests rely on that
// difference, so pass the description with care.
void add_comment(TagLib::ID3v2::Tag& tag, const std::string& description, const std::string& text,
                 const char* language = "eng") {
    auto* frame = new TagLib::ID3v2::CommentsFrame(TagLib::String::UTF8);
    frame->setLanguage(language);
    frame->setDescription(TagLib::String(description, TagLib::String::UTF8));
    frame->setText(TagLib::String(text, TagLib::String::UTF8));
    tag.addFrame(frame);
}

// Empty `data` is allowed and gives a picture frame without an image, which the tests use to show
// that such a frame is not carried over.
void add_picture(TagLib::ID3v2::Tag& tag, AttachedPictureFrame::Type type, const char* mime, const char* description,
                 const std::string& data) {
    auto* frame = new AttachedPictureFrame();
    frame->setType(type);
    frame->setMimeType(mime);
    frame->setDescription(TagLib::String(description, TagLib::String::UTF8));
    // The length is passed along because image data contains zero bytes, at which a plain C string
    // would end.
    frame->setPicture(TagLib::ByteVector(data.data(), static_cast<unsigned int>(data.size())));
    tag.addFrame(frame);
}

// The file is read in binary mode so that comparisons hold byte for byte. A file that can't be
// opened gives an empty string and no error.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A tiny image made by ffmpeg (8x8 of one colour); the suffix picks the format.
std::string tiny_image(const TempFolder& tmp, const std::string& name, const std::string& colour) {
    const auto path = tmp / name;
    // The colour source of ffmpeg has no end of its own, so the limit of one frame is what makes
    // the command finish.
    kestrune::testing::ffmpeg({"-f", "lavfi", "-i", "color=" + colour + ":s=8x8", "-frames:v", "1", path.string()});
    return read_bytes(path);
}

// Console lines printed by `action`.
// The console lines of what a tag copier did, as the program shows them.
std::vector<std::string> console_of(const std::function<kestrune::TagResult()>& action) {
    // Running the result through the program's own formatter lets the tests check the exact
    // wording and the order of the lines, and an empty vector means that the copier had nothing to
    // say.
    return kestrune::tag_lines(action());
}

// A short RF64 file as libsndfile writes an RF64 output: 16-bit stereo, 4410 frames.
void make_rf64(const fs::path& path) { kestrune::testing::write_with_libsndfile(path, SF_FORMAT_RF64 | SF_FORMAT_PCM_16); }

// Frames and format as libsndfile opens the file.
std::pair<long long, int> sndfile_view(const fs::path& path) {
    // libsndfile requires the format field to be zero before a file is opened for reading, hence
    // the braces.
    SF_INFO info{};
    SNDFILE* file = open_sound_file(path, SFM_READ, &info);
    // No readable file has -1 frames, so a failed open can't pass for a real result in a
    // comparison.
    if (file == nullptr) return {-1, 0};
    sf_close(file);
    return {info.frames, info.format};
}

// Reads a little-endian number by starting at its highest byte and shifting the rest in below it.
// The caller has to make sure that eight bytes exist from `at` on. The cast to unsigned char keeps
// bytes above 0x7F from being sign-extended over the value.
std::uint64_t u64_at(const std::string& bytes, std::size_t at) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// ---- Hand-built ID3v2 tags and a reader of the output's frames --------------------------------

std::string be_bytes(std::uint32_t value, int count) {
    // ID3v2 stores its numbers with the highest byte first, unlike the RIFF chunks around it. For
    // example, 300 in three bytes is 00 01 2C. `count` must not exceed 4, as a 32-bit value can't
    // be shifted any further.
    std::string bytes;
    for (int i = count - 1; i >= 0; --i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return bytes;
}

// Spreads the number over four bytes of seven bits, leaving the top bit of each clear. 300 (0x12C)
// has 0x2C in its low seven bits and 2 above them, which gives 00 00 02 2C. Bits above the 28th
// are dropped by the masks.
std::string synchsafe(std::uint32_t value) {
    return be_bytes((value & 0x7F) | (value & 0x3F80) << 1 | (value & 0x1FC000) << 2 | (value & 0xFE00000) << 3, 4);
}

// One frame as an ID3v2.`version` tag stores it: a three-letter identifier and 24-bit size in
// version 2, else four letters, a 32-bit size (synchsafe in version 4) and the two flag bytes.
std::string id3_frame(int version, const std::string& id, const std::string& data, std::uint16_t flags = 0) {
    // ID3v2.2 frames have no flag bytes, so `flags` has no effect for that version.
    if (version == 2) return id + be_bytes(static_cast<std::uint32_t>(data.size()), 3) + data;
    const auto size = static_cast<std::uint32_t>(data.size());
    // The size covers `data` alone, without the ten header bytes. A group byte that a caller puts
    // in front of the text is part of `data` and so is counted.
    return id + (version == 4 ? synchsafe(size) : be_bytes(size, 4)) + be_bytes(flags, 2) + data;
}

// A whole tag around `frames`, with a footer (ID3v2.4 only) when asked.
std::string id3_tag(int version, const std::string& frames, bool footer = false) {
    // Bit 0x10 of the header's flags announces the footer. It has to agree with the "3DI" block
    // appended below.
    const std::string flags(1, static_cast<char>(footer ? 0x10 : 0));
    // The zero is the revision byte; added as a char it is kept, where a string literal would end
    // before it. The size counts the frames only, neither the header nor the footer.
    const std::string after_id = std::string(1, static_cast<char>(version)) + '\0' + flags +
                                 synchsafe(static_cast<std::uint32_t>(frames.size()));
    // A footer repeats the header's fields under the reversed identifier.
    return "ID3" + after_id + frames + (footer ? "3DI" + after_id : "");
}

// The encoding byte stands for UTF-8 as of ID3v2.4. The hand-built frames of older versions
// therefore spell out a zero byte (Latin-1) instead of using this helper.
std::string text_data(const std::string& text) { return "\x03" + text; }  // UTF-8

std::string comment_data(const std::string& description, const std::string& text) {
    // The literal is split because a hex escape takes in as many hex digits as follow, and the "e"
    // of "eng" is one. The added zero char ends the description; with an empty description it
    // follows the language directly.
    return "\x03" "eng" + description + '\0' + text;
}

// Appends an "id3 " chunk holding `tag` to the WAV file and fixes its RIFF size.
void put_id3_chunk(const fs::path& wav, const std::string& tag) {
    // The chunk is assembled from bytes so that the tag arrives exactly as built, including
    // versions, flags and frames that TagLib would not write this way.
    std::string bytes = read_bytes(wav);
    bytes += "id3 ";
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((tag.size() >> (8 * i)) & 0xFF));
    bytes += tag;
    // A chunk of odd size is followed by a pad byte. The chunk's own size, already written, leaves
    // it out, while the RIFF size below includes it.
    if (tag.size() % 2 != 0) bytes.push_back('\0');
    // The RIFF size counts everything behind the identifier and the size field, which take eight
    // bytes together.
    const std::size_t riff_size = bytes.size() - 8;
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<char>((riff_size >> (8 * i)) & 0xFF);
    std::ofstream(wav, std::ios::binary | std::ios::trunc) << bytes;
}

struct RawFrame {
    std::string id;
    std::string data;
    // Both the identifier and the data have to match exactly; the search for expected frames uses
    // this comparison.
    bool operator==(const RawFrame&) const = default;
};

// Failure messages stream frames through this. Bytes outside printable ASCII appear as \x and two
// hex digits, so encoding bytes and terminators stay visible.
std::ostream& operator<<(std::ostream& out, const RawFrame& frame) {
    out << frame.id << ":";
    // The char has to be unsigned: a byte such as 0xC3 would otherwise be negative and index
    // outside the digit string.
    for (unsigned char c : frame.data) {
        if (c >= 0x20 && c < 0x7F) out << c;
        else out << "\\x" << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
    }
    return out;
}

// The inverse of synchsafe(): 00 00 02 2C gives 2 * 128 + 44 = 300. Four bytes must exist from
// `at` on.
std::uint32_t from_synchsafe(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 7 | (static_cast<unsigned char>(bytes[at + i]) & 0x7F);
    return value;
}

// The frames of a WAV file's ID3v2.4 tag, read byte by byte from its "id3 " or "ID3 " chunk
// (TagLib saves a tag without unsynchronisation, extended header or frame flags).
std::vector<RawFrame> raw_frames(const fs::path& wav) {
    const std::string bytes = read_bytes(wav);
    std::vector<RawFrame> frames;
    // The first chunk begins behind the container identifier, the RIFF size and "WAVE", twelve
    // bytes in all.
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::string id = bytes.substr(at, 4);
        std::uint32_t size = 0;
        // Chunk sizes are little-endian, in contrast to the synchsafe sizes with the highest byte
        // first inside the tag.
        for (int i = 3; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(bytes[at + 4 + i]);
        if (id == "id3 " || id == "ID3 ") {
            const std::string tag = bytes.substr(at + 8, size);
            EXPECT_EQ(tag.substr(0, 5), std::string("ID3\x04\x00", 5));
            EXPECT_EQ(tag[5], '\0');  // no unsynchronisation, extended header or footer
            // The size in the tag header leaves out the header's own ten bytes. The smaller of the
            // two ends is taken so that a wrong size can't lead the walk past the chunk.
            const std::size_t end = std::min<std::size_t>(10 + from_synchsafe(tag, 6), tag.size());
            // The loop needs a whole frame header of ten bytes ahead of it, and stops at a zero
            // byte, where the tag's padding begins.
            for (std::size_t f = 10; f + 10 <= end && tag[f] != '\0';) {
                const std::uint32_t frame_size = from_synchsafe(tag, f + 4);
                EXPECT_EQ(tag.substr(f + 8, 2), std::string(2, '\0')) << tag.substr(f, 4);
                frames.push_back({tag.substr(f, 4), tag.substr(f + 10, frame_size)});
                f += 10 + frame_size;
            }
            // The first tag chunk settles the result; a second one would not be looked at here.
            return frames;
        }
        // Moves over the eight bytes of chunk header, the data and the pad byte of an odd size: a
        // chunk of 5 bytes takes 14 in the file.
        at += 8 + size + size % 2;
    }
    // A file without a tag chunk gives an empty list.
    return frames;
}

// ---- Independent readers ----------------------------------------------------------------------

// The container-level tags as ffprobe reports them (for WAV: the ID3v2 text frames).
std::map<std::string, std::string> ffprobe_tags(const fs::path& path) {
    // The "file:" prefix keeps ffprobe from taking a colon in the path for the end of a protocol
    // name.
    const auto result = kestrune::testing::run_command(
        {"ffprobe", "-v", "error", "-show_entries", "format_tags", "-of", "default=noprint_wrappers=1", "file:" + path.string()});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::map<std::string, std::string> tags;
    for (const auto& line : kestrune::testing::lines_of(result.out)) {
        const auto equals = line.find('=');
        // The line is split at its first equals sign, so a value may contain more of them.
        // "TAG:title=a=b" gives the key "title", taken from behind the four characters of "TAG:",
        // and the value "a=b".
        if (line.rfind("TAG:", 0) == 0 && equals != std::string::npos) tags[line.substr(4, equals - 4)] = line.substr(equals + 1);
    }
    return tags;
}

// One line "codec,description,picture type" per embedded picture, in file order.
std::vector<std::string> ffprobe_pictures(const fs::path& path) {
    // ffmpeg presents embedded pictures as video streams: the stream's title is the picture's
    // description and its comment the picture type. Without pictures the output has no lines.
    const auto result =
        kestrune::testing::run_command({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                        "stream=codec_name:stream_tags=title,comment", "-of", "csv=p=0", "file:" + path.string()});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return kestrune::testing::lines_of(result.out);
}

// The bytes of the first embedded picture, extracted by ffmpeg.
std::string extracted_picture(const TempFolder& tmp, const fs::path& path) {
    const auto out = tmp / "extracted.bin";
    // Copying the stream without decoding it is what makes the result comparable with the original
    // image byte for byte. "-update 1" lets the image writer accept a plain file name without a
    // number pattern.
    kestrune::testing::ffmpeg({"-i", "file:" + path.string(), "-map", "0:v:0", "-c", "copy", "-f", "image2", "-update", "1",
                               out.string()});
    return read_bytes(out);
}

// Frame identifiers of the file's ID3v2 tag in tag order.
std::vector<std::string> frame_ids(const fs::path& path) {
    TagLib::RIFF::WAV::File file(path.c_str(), false);
    std::vector<std::string> ids;
    // A frame identifier is four bytes without a terminator, so the length is given. The strings
    // are copies and stay valid after `file` is gone.
    for (const auto* frame : file.ID3v2Tag()->frameList()) ids.push_back(std::string(frame->frameID().data(), 4));
    return ids;
}

// Every frame of the file's ID3v2 tag as TagLib renders it, in tag order.
std::vector<std::string> rendered_frames(const fs::path& path) {
    TagLib::RIFF::WAV::File file(path.c_str(), false);
    std::vector<std::string> frames;
    // Asked explicitly, because ID3v2Tag() returns a tag object whether or not the file holds one.
    if (!file.hasID3v2Tag()) return frames;
    for (auto* frame : file.ID3v2Tag()->frameList()) {
        const TagLib::ByteVector bytes = frame->render();
        frames.emplace_back(bytes.data(), bytes.size());
    }
    return frames;
}

// ---- Tests ------------------------------------------------------------------------------------

TEST(WavTags, InfoOnlySourceBecomesUtf8Id3v24Frames) {
    TempFolder tmp;
    // The accent in the file name takes the path through both the program's reader and ffmpeg, not
    // just the tag values.
    const auto source = tmp / "Caf\xC3\xA9 source.wav";
    const auto target = tmp / "target.wav";
    make_wav(source, {"-metadata", "title=Caf\xC3\xA9 Song", "-metadata", "artist=Someone"});
    make_wav(target);
    // Taken before the copy and compared afterwards: adding a tag must leave the decoded audio as
    // it was.
    const std::vector<double> audio_before = kestrune::testing::decode_samples(target);

    // The last argument is the gain in dB. At zero there are no loudness figures in the tag to be
    // moved.
    EXPECT_EQ(console_of([&] { return copy_wav_metadata(source.string(), target.string(), 0.0); }),
              std::vector<std::string>{"ID3v2 tags copied successfully"});

    // The whole map is compared, so a tag that the source does not have would fail this as well as
    // a missing one.
    EXPECT_EQ(ffprobe_tags(target), (std::map<std::string, std::string>{{"title", "Caf\xC3\xA9 Song"}, {"artist", "Someone"}}));
    EXPECT_EQ(kestrune::testing::decode_samples(target), audio_before);
    // INFO values travel only as ID3v2 frames: the output has no INFO list of its own.
    EXPECT_TRUE(_read_riff_info_chunk(target.string()).empty());

    TagLib::RIFF::WAV::File file(target.c_str(), false);
    ASSERT_TRUE(file.hasID3v2Tag());
    EXPECT_FALSE(file.hasInfoTag());
    EXPECT_EQ(file.ID3v2Tag()->header()->majorVersion(), 4u);
    for (const auto* frame : file.ID3v2Tag()->frameList()) {
        const auto* text = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(frame);
        // A frame of any other kind makes the cast null, and the test has to stop before it is
        // used.
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->textEncoding(), TagLib::String::UTF8);
    }
}

TEST(WavTags, Id3v2TextBeatsInfo) {
    TempFolder tmp;
    const auto source = tmp / "source.wav";
    const auto target = tmp / "target.wav";
    // The choice is made key by key, not tag by tag. The title has no ID3v2 frame, so the INFO
    // value fills in; artist and comment exist in both places and the ID3v2 values win, even
    // though that comment is marked as German.
    make_wav(source, {"-metadata", "title=Info Title", "-metadata", "artist=Info Artist", "-metadata", "comment=Info note"});
    edit_id3v2(source, [](TagLib::ID3v2::Tag& tag) {
        add_text(tag, "TPE1", {"Id3 One"});
        add_text(tag, "TPOS", {"1/2"});
        add_text(tag, "TDRC", {"2019-04"});
        add_comment(tag, "", "Plain comment", "deu");
    });
    make_wav(target);

    EXPECT_EQ(console_of([&] { return copy_wav_metadata(source.string(), target.string(), 0.0); }),
              std::vector<std::string>{"ID3v2 tags copied successfully"});
    EXPECT_EQ(ffprobe_tags(target), (std::map<std::string, std::string>{{"title", "Info Title"},
                                                                         {"artist", "Id3 One"},
                                                                         {"disc", "1/2"},
                                                                         {"date", "2019-04"},
                                                                         {"comment", "Plain comment"}}));
}

// Frames outside the ten canonical keys, and what ffprobe shows of each in the output.
struct FrameCase {
    const char* name;
    // May add more than one frame, as the case of two described comments does.
    std::function<void(TagLib::ID3v2::Tag&)> add;
    // Keys are the names that ffprobe prints, such as "artist" for a TPE1 frame, and not always
    // the frame identifiers.
    std::map<std::string, std::string> shown;
};

TEST(WavTags, EveryOtherFrameOfTheSourceTagReachesTheOutputUnchanged) {
    const FrameCase cases[] = {
        {"ISRC", [](auto& tag) { add_text(tag, "TSRC", {"GBAYE0601498"}); }, {{"TSRC", "GBAYE0601498"}}},
        {"tempo", [](auto& tag) { add_text(tag, "TBPM", {"120"}); }, {{"TBPM", "120"}}},
        {"initial key", [](auto& tag) { add_text(tag, "TKEY", {"Am"}); }, {{"TKEY", "Am"}}},
        {"user text", [](auto& tag) { add_user_text(tag, "MOOD", "Calm \xC3\xA9"); }, {{"MOOD", "Calm \xC3\xA9"}}},
        {"lyrics", [](auto& tag) { add_lyrics(tag, "La la la"); }, {{"lyrics-eng", "La la la"}}},
        // Comments with a description travel as themselves, never as the plain comment.
        {"comments with descriptions", [](auto& tag) { add_comment(tag, "iTunPGAP", "0"); add_comment(tag, "notes", "Second"); },
         {{"iTunPGAP", "0"}, {"notes", "Second"}}},
        // ffprobe shows the first value of a frame only; the frame comparison below sees the rest.
        {"further values of a mapped frame", [](auto& tag) { add_text(tag, "TPE1", {"Id3 One", "Id3 Two"}); },
         {{"artist", "Id3 One"}}},
        {"further values of a mapped frame that INFO has too",
         [](auto& tag) { add_text(tag, "TCON", {"Jazz", "Soul"}); }, {{"genre", "Jazz"}}},
    };
    TempFolder tmp;
    const auto source = tmp / "source.wav";
    const auto target = tmp / "target.wav";
    make_wav(source, {"-metadata", "title=Info Title", "-metadata", "genre=Info genre"});
    edit_id3v2(source, [&](TagLib::ID3v2::Tag& tag) {
        // The frames of all cases go into one source tag, so the test also shows that they don't
        // displace one another. A new case must not reuse a key that another one expects.
        for (const FrameCase& c : cases) c.add(tag);
    });
    make_wav(target);

    EXPECT_EQ(console_of([&] { return copy_wav_metadata(source.string(), target.string(), 0.0); }),
              std::vector<std::string>{"ID3v2 tags copied successfully"});
    const auto shown = ffprobe_tags(target);
    EXPECT_EQ(shown.at("title"), "Info Title");
    // The two described comments show up under their descriptions; neither may turn into the plain
    // comment.
    EXPECT_FALSE(shown.contains("comment"));
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [key, value] : c.shown) {
            const auto found = shown.find(key);
            // Asserted, because the iterator is dereferenced next.
            ASSERT_NE(found, shown.end()) << key;
            EXPECT_EQ(found->second, value);
        }
    }
    // Every frame of the source stands in the output byte for byte (the source has no frame
    // the canonical map rewrites differently).
    const auto written = rendered_frames(target);
    // Comparing rendered frames covers what ffprobe leaves out: second values, languages and text
    // encodings.
    for (const std::string& frame : rendered_frames(source)) {
        EXPECT_NE(std::find(written.begin(), written.end(), frame), written.end()) << frame.substr(0, 4);
    }
    // The exact count also rules out duplicates. The nine source frames plus the title give ten;
    // the INFO genre adds none, as TCON is already there.
    EXPECT_EQ(written.size(), rendered_frames(source).size() + 1);  // plus TIT2 from INFO
}

TEST(WavTags, OnlyAPlainCommentIsTheComment) {
    TempFolder tmp;
    const auto source = tmp / "source.wav";
    make_wav(source);
    edit_id3v2(source, [](TagLib::ID3v2::Tag& tag) {
        add_comment(tag, "iTunNORM", " 00000A2C 00000B1F");
        add_comment(tag, "first", "First note");
    });
    // Both comments have a description, so the reader finds no value for any of its keys, although
    // the tag holds two COMM frames.
    EXPECT_EQ(_read_wav_metadata(source.string()), metadata{});
    // The second edit adds to the tag already in the file, so the plain comment stands behind the
    // two described ones and has to be picked out from among them, whatever its language.
    edit_id3v2(source, [](TagLib::ID3v2::Tag& tag) { add_comment(tag, "", "Plain note", "deu"); });
    EXPECT_EQ(_read_wav_metadata(source.string()), (metadata{{"comment", "Plain note"}}));
}

// The output's comment frames as the independent struct-level reader lists them
// ("COMM lang 'description' text"), in tag order.
std::vector<std::string> comment_frames(const fs::path& path) {
    // The macro is a string literal that joins with the path behind it, so the script is found
    // whatever folder the tests run in.
    const auto result = kestrune::testing::run_command({"python3", KESTRUNE_TEST_SOURCE_DIR "/support/id3_frames.py", path.string()});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::vector<std::string> comments;
    for (const std::string& line : kestrune::testing::lines_of(result.out)) {
        if (line.starts_with("COMM ")) comments.push_back(line);
    }
    return comments;
}

struct CommentCase {
    const char* name;
    const char* info_comment;  // the source's RIFF INFO comment; "" for none
    std::vector<std::array<const char*, 3>> comments;  // language, description, text of each source frame
    // The complete list in tag order: a comment too many fails the case just as a missing one
    // does.
    std::vector<std::string> written;
};

// Each comment keeps the language its frame gives; only a comment that has none (the INFO
// list's) is written as English.
TEST(WavTags, CommentsKeepTheirLanguage) {
    const CommentCase cases[] = {
        {"a German plain comment", "", {{"deu", "", "Aufgenommen im Hafen"}}, {"COMM deu '' Aufgenommen im Hafen"}},
        {"plain comments in two languages", "", {{"deu", "", "Eins"}, {"eng", "", "Two"}},
         {"COMM deu '' Eins", "COMM eng '' Two"}},
        {"a French comment over the INFO comment", "Info note", {{"fra", "", "Prise unique"}}, {"COMM fra '' Prise unique"}},
        {"a described comment in its language", "", {{"deu", "notiz", "Zweite"}}, {"COMM deu 'notiz' Zweite"}},
        {"the INFO comment alone", "Info note", {}, {"COMM eng '' Info note"}},
    };
    for (const CommentCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder tmp;
        const auto source = tmp / "source.wav";
        const auto target = tmp / "target.wav";
        // Without an INFO comment the source gets no "-metadata" argument at all, so it has no
        // list with an empty value.
        make_wav(source, *c.info_comment != '\0' ? std::vector<std::string>{"-metadata", std::string("comment=") + c.info_comment}
                                                 : std::vector<std::string>{});
        // When the case has no comment frames the tag is not touched, which leaves a source whose
        // only comment is the one in its INFO list.
        if (!c.comments.empty()) {
            edit_id3v2(source, [&](TagLib::ID3v2::Tag& tag) {
                for (const auto& [language, description, text] : c.comments) add_comment(tag, description, text, language);
            });
        }
        make_wav(target);
        EXPECT_EQ(console_of([&] { return copy_wav_metadata(source.string(), target.string(), 0.0); }),
                  std::vector<std::string>{"ID3v2 tags copied successfully"});
        // In the French case this also shows that the INFO comment is replaced by the frame and
        // not written next to it.
        EXPECT_EQ(comment_frames(target), c.written);
    }
}

// Hand-built source tags: what TagLib alone would lose or misread, and what must not travel.
struct Id3Variant {
    const char* name;
    std::string tag;
    // Handed to the copier as the gain applied to the audio. It matters to frames with volume
    // figures, which have to move against it.
    double gain_db;
    // The lines in their exact order; a frame that is dropped without being named here must be
    // dropped without a warning.
    std::vector<std::string> console;
    std::vector<RawFrame> present;  // frames the output must hold, byte for byte
    std::vector<std::string> absent;  // text that no frame of the output may hold
};

// The source tags are written by hand and the output is read by hand, so neither side depends on
// how TagLib interprets a frame.
TEST(WavTags, Id3VariantsReachTheOutput) {
    // A PNG signature with filler behind it. No step of this test decodes the image; it only has
    // to arrive byte for byte.
    const std::string picture = "\x89PNG\r\n\x1a\n" + std::string(40, 'p');
    // Worked figures for the volume case at 6 dB: "track" goes from -3 dB (FA 00, -1536) to -9 dB
    // (EE 00, -4608). "album" goes from +1 to -5 dB, and its peak 0x4000 times 10^(6/20) is
    // 32690.4, rounded up to 32691 (7F B3). "loud" starts at -62.5 dB and would reach -35072,
    // below the -32768 that 16 bits can hold, so it is dropped. In the old-version cases the title
    // is rewritten as UTF-8, while unmapped frames keep their encoding byte; grouped frames lose
    // the group byte in front of their text.
    const Id3Variant variants[] = {
        {"ID3v2.2 with a picture and other non-text frames",
         id3_tag(2, id3_frame(2, "TT2", std::string("\0Title22", 8)) +
                        id3_frame(2, "PIC", std::string("\0PNG\x03" "front\0", 11) + picture) +
                        id3_frame(2, "ULT", std::string("\0eng\0la la", 10)) +
                        id3_frame(2, "TXX", std::string("\0MOOD\0Calm", 10)) +
                        id3_frame(2, "CRM", std::string("owner\0explanation\0", 18) + "secret") +
                        id3_frame(2, "RVA", "\x03\x10\x12\x34\x56\x78")),
         0.0,
         {"ID3v2 tags copied successfully", "Cover art copied successfully",
          "Warning: ID3v2 frames not copied: CRM (not defined in ID3v2.4)"},
         {{"TIT2", text_data("Title22")},
          {"APIC", std::string("\0image/png\0\x03" "front\0", 18) + picture},
          {"USLT", std::string("\0eng\0la la", 10)},
          {"TXXX", std::string("\0MOOD\0Calm", 10)}},
         {"secret", "\x12\x34\x56\x78"}},  // old volume data can't follow the gain
        // Volume adjustments of ID3v2.4 (1/512 dB, 16 bits) move by minus the gain; a peak is
        // scaled by its factor, rounded up. One that leaves its range is dropped, as is ID3v2.3's
        // RVAD, whose figures can't be rewritten.
        {"relative volume frames",
         id3_tag(4, id3_frame(4, "TIT2", text_data("Song")) +
                        id3_frame(4, "RVA2", std::string("track\0\x01\xFA\x00\x00", 10)) +
                        id3_frame(4, "RVA2", std::string("album\0\x01\x02\x00\x10\x40\x00", 12)) +
                        id3_frame(4, "RVA2", std::string("loud\0\x01\x83\x00\x00", 9))),
         6.0,
         {"ID3v2 tags copied successfully"},
         {{"RVA2", std::string("track\0\x01\xEE\x00\x00", 10)},
          {"RVA2", std::string("album\0\x01\xF6\x00\x10\x7F\xB3", 12)}},
         {"loud"}},
        {"RVAD of ID3v2.3",
         id3_tag(3, id3_frame(3, "TIT2", std::string("\0Song", 5)) + id3_frame(3, "RVAD", "\x03\x10\x12\x34\x56\x78")),
         6.0,
         {"ID3v2 tags copied successfully"},
         {{"TIT2", text_data("Song")}},
         {"\x12\x34\x56\x78"}},
        {"ID3v2.4 with a footer",
         id3_tag(4, id3_frame(4, "TIT2", text_data("Song")) + id3_frame(4, "TBPM", text_data("120")), true),
         0.0,
         {"ID3v2 tags copied successfully"},
         {{"TIT2", text_data("Song")}, {"TBPM", text_data("120")}},
         {}},
        {"grouped frames",
         id3_tag(4, id3_frame(4, "TIT2", "\x07" + text_data("Grouped"), 0x0040) +
                        id3_frame(4, "TKEY", "\x07" + text_data("Am"), 0x0040) +
                        id3_frame(4, "GRID", std::string("grouping.example\0\x07", 18))),
         0.0,
         {"ID3v2 tags copied successfully"},
         {{"TIT2", text_data("Grouped")}, {"TKEY", text_data("Am")}},
         {}},
        {"grouped frames of ID3v2.3",
         id3_tag(3, id3_frame(3, "TIT2", std::string("\x07\0Old", 5), 0x0020) +
                        id3_frame(3, "TKEY", std::string("\x07\0Dm", 4), 0x0020)),
         0.0,
         {"ID3v2 tags copied successfully"},
         {{"TIT2", text_data("Old")}, {"TKEY", std::string("\0Dm", 3)}},
         {}},
        {"an encrypted frame",
         id3_tag(4, id3_frame(4, "TIT2", text_data("Song")) + id3_frame(4, "TPE3", "\x80" "ciphertext", 0x0004) +
                        id3_frame(4, "ENCR", std::string("crypt.example\0\x80", 15))),
         0.0,
         {"ID3v2 tags copied successfully", "Warning: ID3v2 frames not copied: TPE3 (encrypted)"},
         {{"TIT2", text_data("Song")}, {"ENCR", std::string("crypt.example\0\x80", 15)}},
         {"ciphertext"}},
        {"machine data in comments",
         id3_tag(4, id3_frame(4, "TIT2", text_data("Song")) +
                        id3_frame(4, "COMM", comment_data("iTunNORM", " 00000A2C 00000B1F 00005A1E")) +
                        id3_frame(4, "COMM", comment_data("iTunSMPB", " 00000000 00000840 000001CA")) +
                        id3_frame(4, "COMM", comment_data("iTunPGAP", "0")) +
                        id3_frame(4, "TXXX", text_data(std::string("iTunNORM") + '\0' + " 00000A2C"))),
         1.5,
         {"ID3v2 tags copied successfully"},
         {{"TIT2", text_data("Song")}, {"COMM", comment_data("iTunPGAP", "0")}},
         {"iTunNORM", "iTunSMPB", std::string("\x03" "eng\0", 5) + "0"}},
    };
    for (const Id3Variant& variant : variants) {
        SCOPED_TRACE(variant.name);
        TempFolder tmp;
        const auto source = tmp / "source.wav";
        const auto target = tmp / "target.wav";
        make_wav(source);
        // The chunk goes in after make_wav() has finished the file, and the source is not saved
        // through TagLib afterwards, which would rewrite the tag.
        put_id3_chunk(source, variant.tag);
        make_wav(target);
        EXPECT_EQ(console_of([&] { return copy_wav_metadata(source.string(), target.string(), variant.gain_db); }), variant.console);
        const std::vector<RawFrame> written = raw_frames(target);
        for (const RawFrame& frame : variant.present) {
            // Frames beyond the expected ones don't fail this check; what must stay out is listed
            // in `absent`.
            EXPECT_NE(std::find(written.begin(), written.end(), frame), written.end()) << frame;
        }
        for (const RawFrame& frame : written) {
            // The search covers frame data, not identifiers. The last case looks for an empty
            // description followed by "0", which would mean that the value of iTunPGAP had been
            // written as the plain comment.
            for (const std::string& text : variant.absent) EXPECT_EQ(frame.data.find(text), std::string::npos) << frame;
        }
    }
}

TEST(WavTags, ReadsAnId3v23SourceTag) {
    // Many taggers write ID3v2.3: UTF-16 text and the year in TYER. TagLib presents the year as
    // TDRC, so the date survives.
    TempFolder tmp;
    const auto source = tmp / "source.wav";
    make_wav(source);
    edit_id3v2(
        source,
        [](TagLib::ID3v2::Tag& tag) {
            // The literal is split because "b" and "e" are hex digits, which the escape before
            // them would take in.
            add_text(tag, "TIT2", {"\xC3\x9C" "ber"});
            add_text(tag, "TDRC", {"2004"});
            add_text(tag, "TBPM", {"87"});
            add_user_text(tag, "MOOD", "G\xC3\xBCnstig");
            // Filler instead of an image will do, since the picture is carried here and never
            // decoded.
            add_picture(tag, AttachedPictureFrame::BackCover, "image/png", "back", std::string(64, 'x'));
        },
        TagLib::ID3v2::v3);
    // The reader returns the mapped keys only, so tempo, mood and picture are absent from this
    // map, although the tag has them.
    EXPECT_EQ(_read_wav_metadata(source.string()), (metadata{{"title", "\xC3\x9C" "ber"}, {"date", "2004"}}));

    // Its other frames reach an output (saved as ID3v2.4) all the same.
    const auto target = tmp / "target.wav";
    make_wav(target);
    EXPECT_EQ(console_of([&] { return copy_wav_metadata(source.string(), target.string(), 0.0); }),
              (std::vector<std::string>{"ID3v2 tags copied successfully", "Cover art copied successfully"}));
    EXPECT_EQ(ffprobe_tags(target), (std::map<std::string, std::string>{
                                        {"title", "\xC3\x9C" "ber"}, {"date", "2004"}, {"TBPM", "87"}, {"MOOD", "G\xC3\xBCnstig"}}));
    // The mapped text frames come first, then the other frames in their source order, then the
    // picture.
    EXPECT_EQ(frame_ids(target), (std::vector<std::string>{"TIT2", "TDRC", "TBPM", "TXXX", "APIC"}));
}

TEST(WavTags, WriterReplacesFramesInTableOrder) {
    TempFolder tmp;
    const auto target = tmp / "target.wav";
    make_wav(target);
    // The target starts with one frame to be replaced by the new title, a plain comment to be
    // replaced too, and a described comment that has to survive the write.
    edit_id3v2(target, [](TagLib::ID3v2::Tag& tag) {
        add_text(tag, "TIT2", {"Old title"});
        add_comment(tag, "", "Old comment");
        add_comment(tag, "keep", "Kept comment");
    });

    const metadata tags{{"title", "T\xC3\xAFtle"}, {"artist", "\xC3\x84rtist"}, {"album", "Album"},
                        {"date", "2021-05-06"},   {"genre", "Jazz"},             {"tracknumber", "3/12"},
                        {"discnumber", "1/2"},    {"comment", "C\xC3\xB6mment"}, {"albumartist", "Band"},
                        {"composer", "Writer"}};
    ASSERT_TRUE(_write_id3v2_to_wav(target.string(), tags));

    const auto read_back = ffprobe_tags(target);
    // ffprobe uses names of its own for some keys: "tracknumber" comes back as "track",
    // "discnumber" as "disc" and "albumartist" as "album_artist".
    EXPECT_EQ(read_back, (std::map<std::string, std::string>{{"title", "T\xC3\xAFtle"},
                                                             {"artist", "\xC3\x84rtist"},
                                                             {"album", "Album"},
                                                             {"date", "2021-05-06"},
                                                             {"genre", "Jazz"},
                                                             {"track", "3/12"},
                                                             {"disc", "1/2"},
                                                             {"comment", "C\xC3\xB6mment"},
                                                             {"keep", "Kept comment"},
                                                             {"album_artist", "Band"},
                                                             {"composer", "Writer"}}));
    // The comment with its own description stays where it was; the rest follows table order.
    EXPECT_EQ(frame_ids(target), (std::vector<std::string>{"COMM", "TIT2", "TPE1", "TALB", "TDRC", "TCON", "TRCK",
                                                            "TPOS", "COMM", "TPE2", "TCOM"}));

    TagLib::RIFF::WAV::File file(target.c_str(), false);
    const auto comments = file.ID3v2Tag()->frameList("COMM");
    ASSERT_EQ(comments.size(), 2u);
    // The kept comment stands at the front of the tag, so the one just written is the last of the
    // two.
    const auto* written = dynamic_cast<const TagLib::ID3v2::CommentsFrame*>(comments.back());
    ASSERT_NE(written, nullptr);
    // The metadata map has no place for a language, so a comment written from it is marked as
    // English.
    EXPECT_EQ(written->language(), TagLib::ByteVector("eng"));
    EXPECT_TRUE(written->description().isEmpty());
    EXPECT_EQ(written->textEncoding(), TagLib::String::UTF8);
}

TEST(WavTags, EveryPictureTravelsWithItsTypeAndDescription) {
    TempFolder tmp;
    const auto source = tmp / "source.wav";
    const auto target = tmp / "target.wav";
    const std::string back = tiny_image(tmp, "back.png", "red");
    const std::string front = tiny_image(tmp, "front.jpg", "blue");
    make_wav(source, {"-metadata", "title=With pictures"});
    edit_id3v2(source, [&](TagLib::ID3v2::Tag& tag) {
        // A picture without data comes first, so the test shows that it is left out without taking
        // the later pictures with it.
        add_picture(tag, AttachedPictureFrame::Other, "image/png", "no data", "");
        // The back cover stands before the front cover on purpose: the output has to keep the
        // source's order and not move the front cover ahead.
        add_picture(tag, AttachedPictureFrame::BackCover, "image/png", "back", back);
        add_picture(tag, AttachedPictureFrame::FrontCover, "image/jpeg", "Fr\xC3\xB6nt", front);
    });
    make_wav(target);

    EXPECT_EQ(console_of([&] { return copy_wav_metadata(source.string(), target.string(), 0.0); }),
              (std::vector<std::string>{"ID3v2 tags copied successfully", "Cover art copied successfully"}));
    EXPECT_EQ(ffprobe_tags(target), (std::map<std::string, std::string>{{"title", "With pictures"}}));
    EXPECT_EQ(ffprobe_pictures(target),
              (std::vector<std::string>{"png,back,Cover (back)", "mjpeg,Fr\xC3\xB6nt,Cover (front)"}));
    // The extraction takes the first picture stream, which is the back cover here.
    EXPECT_EQ(extracted_picture(tmp, target), back);

    TagLib::RIFF::WAV::File file(target.c_str(), false);
    const auto pictures = file.ID3v2Tag()->frameList("APIC");
    ASSERT_EQ(pictures.size(), 2u);
    const auto* first = dynamic_cast<const AttachedPictureFrame*>(pictures.front());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->mimeType(), "image/png");
    EXPECT_EQ(first->type(), AttachedPictureFrame::BackCover);
}

TEST(WavTags, PictureOnlySourceStillGetsItsCover) {
    TempFolder tmp;
    const auto source = tmp / "source.wav";
    const auto target = tmp / "target.wav";
    const std::string front = tiny_image(tmp, "front.jpg", "green");
    make_wav(source);
    edit_id3v2(source, [&](TagLib::ID3v2::Tag& tag) {
        add_picture(tag, AttachedPictureFrame::FrontCover, "image/jpeg", "front", front);
    });
    make_wav(target);

    // Just the cover line may appear: with no text to carry, a line about copied tags would be
    // untrue.
    EXPECT_EQ(console_of([&] { return copy_wav_metadata(source.string(), target.string(), 0.0); }),
              std::vector<std::string>{"Cover art copied successfully"});
    EXPECT_TRUE(ffprobe_tags(target).empty());
    EXPECT_EQ(ffprobe_pictures(target), std::vector<std::string>{"mjpeg,front,Cover (front)"});
    EXPECT_EQ(extracted_picture(tmp, target), front);
}

TEST(WavTags, NothingToCarryLeavesTargetUntouched) {
    TempFolder tmp;
    const auto plain = tmp / "plain.wav";
    // This source has a tag, but the one frame in it is a picture without data, so it has to count
    // as having nothing to carry.
    const auto empty_picture = tmp / "empty_picture.wav";
    make_wav(plain);
    make_wav(empty_picture);
    edit_id3v2(empty_picture, [](TagLib::ID3v2::Tag& tag) {
        add_picture(tag, AttachedPictureFrame::FrontCover, "image/png", "nothing", "");
    });

    // The third source doesn't exist; it has to end as quietly as the two that hold nothing.
    for (const auto& source : {plain, empty_picture, tmp / "absent.wav"}) {
        SCOPED_TRACE(source.filename().string());
        const auto target = tmp / "target.wav";
        make_wav(target);
        const std::string before = read_bytes(target);
        EXPECT_TRUE(console_of([&] { return copy_wav_metadata(source.string(), target.string(), 0.0); }).empty());
        // Comparing the bytes rules out more than a new tag: the file may not gain an empty tag
        // chunk or padding either.
        EXPECT_EQ(read_bytes(target), before);
    }
}

TEST(WavTags, UnwritableTargetIsQuietAndGetsNoCover) {
    TempFolder tmp;
    const auto source = tmp / "source.wav";
    make_wav(source, {"-metadata", "title=Song"});
    const std::string front = tiny_image(tmp, "front.png", "red");
    // The source has both text and a cover, so either success line would show up if the copier
    // trusted a save that wrote nothing.
    edit_id3v2(source, [&](TagLib::ID3v2::Tag& tag) {
        add_picture(tag, AttachedPictureFrame::FrontCover, "image/png", "", front);
    });

    // TagLib opens each of these as RIFF and would report a save that writes nothing.
    const std::pair<const char*, std::string> unwritable[] = {
        {"not a RIFF file", "this is not a RIFF file\n"},
        {"RIFF/WAVE header without chunks", std::string("RIFF\x04\x00\x00\x00WAVE", 12)},
        {"RIFF/WAVE with a damaged chunk", std::string("RIFF\x0c\x00\x00\x00WAVE\x00\x01\x02\x03\x00\x00\x00\x00", 20)},
    };
    // The sizes in the last two headers agree with their bytes: 4 for "WAVE" alone, and 12 for
    // "WAVE" plus the eight bytes of a chunk header. What makes those files unfit is their chunks,
    // not a wrong length.
    for (const auto& [name, bytes] : unwritable) {
        SCOPED_TRACE(name);
        // The braces around the stream in the next line close the file, so the bytes are on disk
        // before the copier opens it.
        const auto target = tmp / "target.wav";
        { std::ofstream(target, std::ios::binary) << bytes; }
        EXPECT_TRUE(console_of([&] { return copy_wav_metadata(source.string(), target.string(), 0.0); }).empty());
        EXPECT_EQ(read_bytes(target), bytes);
        // The writer itself reports the failure by its result, while the copier above turns it
        // into silence.
        EXPECT_FALSE(_write_id3v2_to_wav(target.string(), {{"title", "Song"}}));
    }

    const auto absent = tmp / "absent.wav";
    EXPECT_TRUE(console_of([&] { return copy_wav_metadata(source.string(), absent.string(), 0.0); }).empty());
    // A target that is missing must not be created by the attempt to tag it.
    EXPECT_FALSE(fs::exists(absent));
    EXPECT_FALSE(_write_id3v2_to_wav(absent.string(), {{"title", "Song"}}));
}

TEST(WavTags, Rf64OutputGetsItsTagInAnId3Chunk) {
    TempFolder tmp;
    const auto source = tmp / "source.wav";
    const auto target = tmp / "target.wav";
    const std::string front = tiny_image(tmp, "front.png", "red");
    make_wav(source, {"-metadata", "title=Long Take"});
    edit_id3v2(source, [&](TagLib::ID3v2::Tag& tag) {
        add_text(tag, "TBPM", {"98"});
        add_picture(tag, AttachedPictureFrame::FrontCover, "image/png", "front", front);
    });
    make_rf64(target);
    const std::vector<double> audio_before = kestrune::testing::decode_samples(target);

    EXPECT_EQ(console_of([&] { return copy_wav_metadata(source.string(), target.string(), 0.0); }),
              (std::vector<std::string>{"ID3v2 tags copied successfully", "Cover art copied successfully"}));
    // A second write replaces the tag chunk at the end instead of adding one.
    ASSERT_TRUE(_write_id3v2_to_wav(target.string(), {{"title", "Longer Take"}}));

    // The second write passes a title only. The tempo and the picture of the first write have to
    // be kept, as only the given keys are replaced.
    EXPECT_EQ(ffprobe_tags(target), (std::map<std::string, std::string>{{"title", "Longer Take"}, {"TBPM", "98"}}));
    EXPECT_EQ(ffprobe_pictures(target), std::vector<std::string>{"png,front,Cover (front)"});
    EXPECT_EQ(kestrune::testing::probe_format(target), "wav");
    EXPECT_EQ(kestrune::testing::decode_samples(target), audio_before);
    // libsndfile has to find the same 4410 frames and still an RF64 file, so the tag chunk has not
    // disturbed the container's sizes.
    EXPECT_EQ(sndfile_view(target), (std::pair<long long, int>{4410, SF_FORMAT_RF64 | SF_FORMAT_PCM_16}));
    const std::string bytes = read_bytes(target);
    // Asserted along with the next line, because the offset used below holds only for a ds64 chunk
    // that comes first.
    ASSERT_EQ(bytes.substr(0, 4), "RF64");
    ASSERT_EQ(bytes.substr(12, 4), "ds64");
    // The ds64 data starts at offset 20, behind twelve bytes of file header and eight of chunk
    // header, and opens with the 64-bit RIFF size. It has to cover the appended tag chunk.
    EXPECT_EQ(u64_at(bytes, 20), bytes.size() - 8);  // the ds64 RIFF size
    // The first and the last match are the same place, so the second write did not leave the
    // earlier chunk behind.
    EXPECT_EQ(bytes.find("id3 "), bytes.rfind("id3 "));

    // The RF64 output read as a source: its tag reaches a further output.
    const auto copy = tmp / "copy.wav";
    make_wav(copy);
    EXPECT_EQ(console_of([&] { return copy_wav_metadata(target.string(), copy.string(), 0.0); }),
              (std::vector<std::string>{"ID3v2 tags copied successfully", "Cover art copied successfully"}));
    EXPECT_EQ(ffprobe_tags(copy), (std::map<std::string, std::string>{{"title", "Longer Take"}, {"TBPM", "98"}}));
}

TEST(WavTags, Rf64SourceTagIsRead) {
    // An RF64 source with an "id3 " chunk made by hand: the chunk of a TagLib-tagged WAV,
    // appended to a libsndfile RF64 file whose ds64 RIFF size is grown to match.
    TempFolder tmp;
    const auto tagged = tmp / "tagged.wav";
    make_wav(tagged);
    edit_id3v2(tagged, [](TagLib::ID3v2::Tag& tag) { add_text(tag, "TIT2", {"Field Recording"}); });
    const std::string tagged_bytes = read_bytes(tagged);
    // The chunk identifier may be in capitals or in small letters, so both spellings are tried.
    const std::size_t chunk_at = tagged_bytes.find("ID3 ") != std::string::npos ? tagged_bytes.find("ID3 ") : tagged_bytes.find("id3 ");
    ASSERT_NE(chunk_at, std::string::npos);
    const auto source = tmp / "source.wav";
    make_rf64(source);
    // Takes everything from the tag chunk to the end of the tagged file, header and padding
    // included, so the chunk can be appended as it stands.
    std::string bytes = read_bytes(source) + tagged_bytes.substr(chunk_at);
    // Writes the new size over the first eight bytes of the ds64 data, lowest byte first. The
    // length of `bytes` doesn't change in the loop, so the same number is cut up in each round.
    for (int i = 0; i < 8; ++i) bytes[20 + i] = static_cast<char>(((bytes.size() - 8) >> (8 * i)) & 0xFF);
    { std::ofstream(source, std::ios::binary | std::ios::trunc) << bytes; }
    // A check on the fixture: if the hand-made file were malformed, the test would stop here and
    // not blame the reader below.
    ASSERT_EQ(ffprobe_tags(source).at("title"), "Field Recording");  // ffmpeg reads it too

    EXPECT_EQ(_read_wav_metadata(source.string()), (metadata{{"title", "Field Recording"}}));
}

}  // namespace
}  // namespace kestrune
