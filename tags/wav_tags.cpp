// WAV tag carry-over: the source's RIFF INFO values and ID3v2 text frames become the canonical
// ID3v2 frames of the output, and every other frame of the source's tag (pictures included)
// is copied into it unchanged, ReplayGain values adjusted to the gain.
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2tag.h>
#include <taglib/textidentificationframe.h>
#include <taglib/wavfile.h>

#include <taglib/tbytevectorstream.h>
#include <taglib/tfilestream.h>

#include "platform/platform.hpp"
#include "tags/replay_gain.hpp"
#include "tags/riff_chunks.hpp"
#include "tags/tags.hpp"

namespace kestrune {

namespace {

struct FramePair {
    std::string_view frame_id;
    std::string_view key;
};

// ID3v2 frame to canonical key, in the order frames are read and written.
constexpr FramePair id3_mapping[] = {
    {"TIT2", "title"},      {"TPE1", "artist"},      {"TALB", "album"},      {"TDRC", "date"},
    {"TCON", "genre"},      {"TRCK", "tracknumber"}, {"TPOS", "discnumber"}, {"COMM", "comment"},
    {"TPE2", "albumartist"}, {"TCOM", "composer"},
};

constexpr std::string_view comment_frame_id = "COMM";
constexpr std::string_view comment_language = "eng";

TagLib::ByteVector byte_vector(std::string_view text) {
    return TagLib::ByteVector(text.data(), static_cast<unsigned int>(text.size()));
}

TagLib::String utf8_string(const std::string& text) { return TagLib::String(text, TagLib::String::UTF8); }

std::string to_utf8(const TagLib::String& text) { return text.to8Bit(true); }

// The comment to carry: the one without a description (the plain user comment), else the
// first comment frame; null when there is none.
const TagLib::ID3v2::CommentsFrame* comment_frame(const TagLib::ID3v2::FrameList& frames) {
    const TagLib::ID3v2::CommentsFrame* chosen = nullptr;
    for (const TagLib::ID3v2::Frame* frame : frames) {
        const auto* comment = dynamic_cast<const TagLib::ID3v2::CommentsFrame*>(frame);
        if (comment == nullptr) continue;
        if (chosen == nullptr) chosen = comment;
        if (comment->description().isEmpty()) return comment;
    }
    return chosen;
}

// The carried comment's text; empty text counts as no comment.
std::string comment_text(const TagLib::ID3v2::FrameList& frames) {
    const TagLib::ID3v2::CommentsFrame* chosen = comment_frame(frames);
    return chosen == nullptr ? std::string() : to_utf8(chosen->text());
}

// The first value of the first text frame with this identifier, or "" when there is none.
std::string first_text_value(const TagLib::ID3v2::FrameList& frames) {
    for (const TagLib::ID3v2::Frame* frame : frames) {
        const auto* text_frame = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(frame);
        if (text_frame == nullptr) continue;
        const TagLib::StringList values = text_frame->fieldList();
        return values.isEmpty() ? std::string() : to_utf8(values.front());
    }
    return {};
}

// Stores the ID3v2 text values of the mapped frames over the entries already in `tags`.
void merge_id3v2_text(const TagLib::ID3v2::Tag& tag, metadata& tags) {
    const TagLib::ID3v2::FrameListMap& frames = tag.frameListMap();
    for (const FramePair& pair : id3_mapping) {
        const auto found = frames.find(byte_vector(pair.frame_id));
        if (found == frames.end()) continue;
        const std::string value =
            pair.frame_id == comment_frame_id ? comment_text(found->second) : first_text_value(found->second);
        if (!value.empty()) tags[std::string(pair.key)] = value;
    }
}

// Removes the comment frames that a new "eng" comment without description replaces.
void remove_plain_comments(TagLib::ID3v2::Tag& tag) {
    const TagLib::ID3v2::FrameList comments = tag.frameList(byte_vector(comment_frame_id));
    for (TagLib::ID3v2::Frame* frame : comments) {
        const auto* comment = dynamic_cast<const TagLib::ID3v2::CommentsFrame*>(frame);
        if (comment != nullptr && comment->language() == byte_vector(comment_language) &&
            comment->description().isEmpty()) {
            tag.removeFrame(frame);
        }
    }
}

void set_frame(TagLib::ID3v2::Tag& tag, std::string_view frame_id, const std::string& value) {
    if (frame_id == comment_frame_id) {
        remove_plain_comments(tag);
        auto frame = std::make_unique<TagLib::ID3v2::CommentsFrame>(TagLib::String::UTF8);
        frame->setLanguage(byte_vector(comment_language));
        frame->setDescription(TagLib::String());
        frame->setText(utf8_string(value));
        tag.addFrame(frame.release());
    } else {
        tag.removeFrames(byte_vector(frame_id));
        auto frame = std::make_unique<TagLib::ID3v2::TextIdentificationFrame>(byte_vector(frame_id),
                                                                              TagLib::String::UTF8);
        frame->setText(utf8_string(value));
        tag.addFrame(frame.release());
    }
}

// TagLib opens any file as RIFF without looking at its magic, and "saves" a file in which it
// found no chunks by writing nothing and reporting success. Only a real RIFF/WAVE file is used,
// and a save counts only once the tag can be read back from the file.
bool is_riff_wave(TagLib::RIFF::WAV::File& file) {
    if (!file.isValid()) return false;
    file.seek(0);
    const TagLib::ByteVector head = file.readBlock(12);
    return head.size() == 12 && head.startsWith("RIFF") && head.containsAt("WAVE", 8);
}

// ---- RF64 -------------------------------------------------------------------------------------
// TagLib reads and writes ID3v2 tags of RIFF files only. An RF64 file keeps its tag in an "id3 "
// chunk too, so TagLib is handed that chunk inside a small RIFF/WAVE file in memory, and the
// chunk it saves there is written back to the end of the RF64 file, whose ds64 RIFF size then
// grows with it.

// A larger "id3 " chunk is damage, not a tag.
constexpr std::uint64_t max_id3_chunk_bytes = std::uint64_t{256} << 20;

void append_u32(std::string& bytes, std::uint64_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string u64_bytes(std::uint64_t value) {
    std::string bytes;
    append_u32(bytes, value & 0xFFFFFFFFu);
    append_u32(bytes, value >> 32);
    return bytes;
}

const RiffChunk* find_id3_chunk(const RiffLayout& layout) {
    const RiffChunk* chunk = find_riff_chunk(layout, "id3 ");
    return chunk != nullptr ? chunk : find_riff_chunk(layout, "ID3 ");
}

// The whole chunk (header, data and pad byte) as it stands in the file.
std::optional<std::string> chunk_bytes(RiffSource& source, const RiffChunk& chunk) {
    if (chunk.size > max_id3_chunk_bytes) return std::nullopt;
    std::string bytes(8 + chunk.size, '\0');
    if (!read_riff_bytes(source, chunk.header_offset, bytes.size(), chunk.data_end(), bytes.data())) return std::nullopt;
    if (chunk.size % 2 != 0) bytes.push_back('\0');
    return bytes;
}

// A RIFF/WAVE file in memory holding the given chunks.
TagLib::ByteVector riff_wave_of(const std::string& chunks) {
    std::string bytes = "RIFF";
    append_u32(bytes, 4 + chunks.size());
    bytes += "WAVE" + chunks;
    return TagLib::ByteVector(bytes.data(), static_cast<unsigned int>(bytes.size()));
}

// The RF64 file's tag chunk seen as a RIFF/WAVE file, or no value when it has none.
std::optional<TagLib::ByteVector> rf64_tag_as_riff(RiffSource& source, const RiffLayout& layout) {
    const RiffChunk* chunk = find_id3_chunk(layout);
    if (chunk == nullptr) return std::nullopt;
    const std::optional<std::string> bytes = chunk_bytes(source, *chunk);
    if (!bytes) return std::nullopt;
    return riff_wave_of(*bytes);
}

bool edit_rf64_id3v2_tag(const std::filesystem::path& path, RiffSource& source, const RiffLayout& layout,
                         const std::function<void(TagLib::ID3v2::Tag&)>& edit) {
    if (layout.ds64_offset == 0 || layout.chunks.empty() || !riff_layout_is_intact(layout)) return false;
    // An older tag chunk is replaced where it stands, which must be the end of the file.
    const RiffChunk* old_tag = find_id3_chunk(layout);
    if (old_tag != nullptr && old_tag != &layout.chunks.back()) return false;
    // TagLib saves nothing into a file that has no chunk besides its tag: a placeholder leads.
    std::string chunks("JUNK\x04\0\0\0\0\0\0\0", 12);
    if (old_tag != nullptr) {
        const auto bytes = chunk_bytes(source, *old_tag);
        if (!bytes) return false;
        chunks += *bytes;
    }

    TagLib::ByteVectorStream memory(riff_wave_of(chunks));
    std::string tag_chunk;
    {
        TagLib::RIFF::WAV::File file(&memory, false);
        if (!is_riff_wave(file)) return false;
        edit(*file.ID3v2Tag());
        if (!file.save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4)) return false;
    }
    const TagLib::ByteVector* saved = memory.data();
    RiffSource saved_source = riff_source_from_bytes(std::string(saved->data(), saved->size()));
    const std::optional<RiffLayout> saved_layout = read_riff_layout(saved_source);
    const RiffChunk* saved_tag = saved_layout ? find_id3_chunk(*saved_layout) : nullptr;
    if (saved_tag == nullptr) return false;
    const auto bytes = chunk_bytes(saved_source, *saved_tag);
    if (!bytes) return false;
    tag_chunk = "id3 " + bytes->substr(4);

    const std::uint64_t at = old_tag != nullptr ? old_tag->header_offset : layout.chunks.back().end();
    const std::uint64_t new_length = at + tag_chunk.size();
    source.stream.reset();
    {
        std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
        if (!file) return false;
        // A last chunk of odd size may lack its pad byte; the tag chunk starts on an even offset.
        if (layout.file_length < at) tag_chunk.insert(0, at - layout.file_length, '\0');
        file.seekp(static_cast<std::streamoff>(std::min(at, layout.file_length)));
        file.write(tag_chunk.data(), static_cast<std::streamsize>(tag_chunk.size()));
        const std::string riff_size = u64_bytes(new_length - 8);
        file.seekp(static_cast<std::streamoff>(layout.ds64_offset));
        file.write(riff_size.data(), static_cast<std::streamsize>(riff_size.size()));
        file.flush();
        if (!file) return false;
    }
    if (new_length < layout.file_length) std::filesystem::resize_file(path, new_length);
    return true;
}

// ---- Opening tags ------------------------------------------------------------------------------

// Calls `read` with the file's ID3v2 tag, when it is a WAV or RF64 file that has one. The file
// is opened read-only.
void read_id3v2_tag(const std::filesystem::path& path, const std::function<void(const TagLib::ID3v2::Tag&)>& read) {
    RiffSource source;
    if (!open_riff_source(path, source)) return;
    const std::optional<RiffLayout> layout = read_riff_layout(source);
    if (!layout) return;
    if (layout->rf64) {
        const std::optional<TagLib::ByteVector> riff = rf64_tag_as_riff(source, *layout);
        if (!riff) return;
        TagLib::ByteVectorStream memory(*riff);
        TagLib::RIFF::WAV::File file(&memory, false);
        if (is_riff_wave(file) && file.hasID3v2Tag()) read(*file.ID3v2Tag());
        return;
    }
    TagLib::FileStream stream(path.c_str(), true);  // read-only: never opened for writing
    TagLib::RIFF::WAV::File file(&stream, false);
    if (is_riff_wave(file) && file.hasID3v2Tag()) read(*file.ID3v2Tag());
}

// Opens the WAV or RF64 file's ID3v2 tag (an empty one when the file has none), lets `edit`
// change it and saves only the ID3v2 chunk, as ID3v2.4, which keeps the UTF-8 text encoding;
// every other chunk stays as it was. True when the file holds an ID3v2 tag afterwards.
bool edit_id3v2_tag(const std::filesystem::path& path, const std::function<void(TagLib::ID3v2::Tag&)>& edit) {
    {
        RiffSource source;
        if (!open_riff_source(path, source)) return false;
        const std::optional<RiffLayout> layout = read_riff_layout(source);
        if (!layout) return false;
        if (layout->rf64) {
            if (!edit_rf64_id3v2_tag(path, source, *layout, edit)) return false;
        } else {
            source.stream.reset();
            TagLib::RIFF::WAV::File file(path.c_str(), false);
            if (!is_riff_wave(file) || file.readOnly()) return false;
            edit(*file.ID3v2Tag());
            if (!file.save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4)) return false;
        }
    }
    bool saved = false;
    read_id3v2_tag(path, [&](const TagLib::ID3v2::Tag&) { saved = true; });
    return saved;
}

// ---- Frames beyond the canonical map ---------------------------------------------------------

bool is_mapped_text_frame(std::string_view frame_id) {
    return frame_id != comment_frame_id &&
           std::any_of(std::begin(id3_mapping), std::end(id3_mapping),
                       [&](const FramePair& pair) { return pair.frame_id == frame_id; });
}

// What the source's tag carries besides the canonical map: the further values of the mapped
// text frames, and every other frame, rendered as the source's tag holds it.
struct SourceFrames {
    std::vector<std::pair<std::string, TagLib::StringList>> further_values;
    std::vector<TagLib::ByteVector> frames;
    unsigned int version = 4;
    std::size_t texts = 0;     // frames other than pictures
    std::size_t pictures = 0;
};

SourceFrames other_frames_of(const TagLib::ID3v2::Tag& tag) {
    SourceFrames source;
    source.version = tag.header()->majorVersion();
    // The map rewrites a plain comment as its own "comment"; a comment with a description that
    // the map took for want of a plain one still travels as it is, description and all.
    const TagLib::ID3v2::CommentsFrame* carried_comment = comment_frame(tag.frameList(byte_vector(comment_frame_id)));
    if (carried_comment != nullptr && !carried_comment->description().isEmpty()) carried_comment = nullptr;
    std::map<std::string, TagLib::StringList> further;
    for (const TagLib::ID3v2::Frame* frame : tag.frameList()) {
        const std::string id(frame->frameID().data(), frame->frameID().size());
        if (is_mapped_text_frame(id)) {
            // The map carries the first value of the first such frame; the rest follows it.
            const auto* text = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(frame);
            TagLib::StringList values = text != nullptr ? text->fieldList() : TagLib::StringList();
            if (!further.contains(id) && !values.isEmpty()) {
                values.erase(values.begin());
                source.further_values.emplace_back(id, TagLib::StringList());
            }
            further[id].append(values);
            continue;
        }
        if (frame == carried_comment) continue;
        const auto* picture = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame);
        if (picture != nullptr && picture->picture().isEmpty()) continue;
        ++(picture != nullptr ? source.pictures : source.texts);
        source.frames.push_back(frame->render());
    }
    for (auto& [id, values] : source.further_values) values = further[id];
    std::erase_if(source.further_values, [](const auto& entry) { return entry.second.isEmpty(); });
    source.texts += source.further_values.size();
    return source;
}

// ReplayGain values in user text frames follow the gain applied to the audio.
void adjust_replay_gain(TagLib::ID3v2::Frame& frame, double gain_db) {
    auto* user_text = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(&frame);
    if (user_text == nullptr) return;
    const std::string name = to_utf8(user_text->description());
    if (!is_replay_gain_field(name)) return;
    TagLib::StringList values = user_text->fieldList();
    if (!values.isEmpty()) values.erase(values.begin());  // the description
    TagLib::StringList adjusted;
    for (const TagLib::String& value : values) adjusted.append(utf8_string(replay_gain_after_gain(name, to_utf8(value), gain_db)));
    user_text->setText(adjusted);
}

void add_source_frames(TagLib::ID3v2::Tag& tag, const SourceFrames& source, double gain_db) {
    for (const auto& [id, values] : source.further_values) {
        const TagLib::ID3v2::FrameList written = tag.frameList(byte_vector(id));
        auto* text = written.isEmpty() ? nullptr : dynamic_cast<TagLib::ID3v2::TextIdentificationFrame*>(written.front());
        if (text == nullptr) continue;
        TagLib::StringList all = text->fieldList();
        all.append(values);
        text->setText(all);
    }
    TagLib::ID3v2::Header header;
    header.setMajorVersion(source.version);
    for (const TagLib::ByteVector& rendered : source.frames) {
        std::unique_ptr<TagLib::ID3v2::Frame> frame(TagLib::ID3v2::FrameFactory::instance()->createFrame(rendered, &header));
        if (!frame) continue;
        adjust_replay_gain(*frame, gain_db);
        tag.addFrame(frame.release());
    }
}

void write_map_frames(TagLib::ID3v2::Tag& tag, const metadata& tags) {
    for (const FramePair& pair : id3_mapping) {
        const auto found = tags.find(std::string(pair.key));
        if (found != tags.end()) set_frame(tag, pair.frame_id, found->second);
    }
}

}  // namespace

metadata _read_wav_metadata(const std::string& wav_path) {
    metadata tags = _read_riff_info_chunk(wav_path);
    try {
        read_id3v2_tag(path_from_utf8(wav_path), [&](const TagLib::ID3v2::Tag& tag) { merge_id3v2_text(tag, tags); });
    } catch (...) {
        // An unreadable ID3v2 tag leaves the INFO values as they are.
    }
    return tags;
}

bool _write_id3v2_to_wav(const std::string& wav_path, const metadata& tags) {
    try {
        return edit_id3v2_tag(path_from_utf8(wav_path), [&](TagLib::ID3v2::Tag& tag) { write_map_frames(tag, tags); });
    } catch (...) {
        return false;
    }
}

bool _wav_tag_reads_back(const std::string& wav_path) {
    try {
        const std::filesystem::path path = path_from_utf8(wav_path);
        RiffSource source;
        if (!open_riff_source(path, source)) return false;
        const std::optional<RiffLayout> layout = read_riff_layout(source);
        if (!layout) return false;
        if (layout->rf64) {
            if (find_id3_chunk(*layout) == nullptr) return true;  // no tag to read
            const std::optional<TagLib::ByteVector> riff = rf64_tag_as_riff(source, *layout);
            if (!riff) return false;
            TagLib::ByteVectorStream memory(*riff);
            TagLib::RIFF::WAV::File file(&memory, false);
            return is_riff_wave(file) && file.hasID3v2Tag();
        }
        source.stream.reset();
        TagLib::FileStream stream(path.c_str(), true);
        TagLib::RIFF::WAV::File file(&stream, false);
        return is_riff_wave(file);
    } catch (...) {
        return false;
    }
}

void copy_wav_metadata(const std::string& source_path, const std::string& target_path, double gain_db) {
    try {
        const metadata tags = _read_wav_metadata(source_path);
        SourceFrames source;
        try {
            read_id3v2_tag(path_from_utf8(source_path), [&](const TagLib::ID3v2::Tag& tag) { source = other_frames_of(tag); });
        } catch (...) {
            source = SourceFrames();  // an unreadable tag carries nothing beyond the map
        }
        if (tags.empty() && source.frames.empty() && source.further_values.empty()) return;
        // One save for text and pictures: a failed write prints nothing and carries neither.
        const bool saved = edit_id3v2_tag(path_from_utf8(target_path), [&](TagLib::ID3v2::Tag& tag) {
            write_map_frames(tag, tags);
            add_source_frames(tag, source, gain_db);
        });
        if (!saved) return;
        if (!tags.empty() || source.texts > 0) print_line("ID3v2 tags copied successfully");
        if (source.pictures > 0) print_line("Cover art copied successfully");
    } catch (const std::exception& error) {
        print_line(std::string("Warning: Could not copy metadata: ") + error.what());
    } catch (...) {
        print_line("Warning: Could not copy metadata: unknown error");
    }
}

}  // namespace kestrune
