// WAV tag carry-over: the source's RIFF INFO values and ID3v2 text frames become ID3v2 frames
// of the output, and the source's first picture becomes the output's front cover.
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/textidentificationframe.h>
#include <taglib/wavfile.h>

#include <taglib/tfilestream.h>

#include "platform/platform.hpp"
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
// first comment frame. Empty text counts as no comment.
std::string comment_text(const TagLib::ID3v2::FrameList& frames) {
    const TagLib::ID3v2::CommentsFrame* chosen = nullptr;
    for (const TagLib::ID3v2::Frame* frame : frames) {
        const auto* comment = dynamic_cast<const TagLib::ID3v2::CommentsFrame*>(frame);
        if (comment == nullptr) continue;
        if (chosen == nullptr) chosen = comment;
        if (comment->description().isEmpty()) {
            chosen = comment;
            break;
        }
    }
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

// Opens the WAV file's ID3v2 tag (an empty one when the file has none), lets `edit` change it
// and saves only the ID3v2 chunk, as ID3v2.4, which keeps the UTF-8 text encoding; every other
// chunk stays as it was. True when the file holds an ID3v2 tag afterwards.
bool edit_id3v2_tag(const std::filesystem::path& path, const std::function<void(TagLib::ID3v2::Tag&)>& edit) {
    {
        TagLib::RIFF::WAV::File file(path.c_str(), false);
        if (!is_riff_wave(file) || file.readOnly()) return false;
        edit(*file.ID3v2Tag());
        if (!file.save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4)) return false;
    }
    const TagLib::RIFF::WAV::File saved(path.c_str(), false);
    return saved.isValid() && saved.hasID3v2Tag();
}

// The source's first picture frame with picture data, searched only in a tag that has frames.
// Returns null when there is none.
std::unique_ptr<TagLib::ID3v2::AttachedPictureFrame> front_cover_from(TagLib::RIFF::WAV::File& source) {
    if (!is_riff_wave(source) || !source.hasID3v2Tag()) return nullptr;
    const TagLib::ID3v2::FrameList& frames = source.ID3v2Tag()->frameList();
    for (const TagLib::ID3v2::Frame* frame : frames) {
        const auto* picture = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame);
        if (picture == nullptr || picture->picture().isEmpty()) continue;
        auto cover = std::make_unique<TagLib::ID3v2::AttachedPictureFrame>();
        cover->setTextEncoding(TagLib::String::UTF8);
        cover->setMimeType(picture->mimeType());
        cover->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
        cover->setDescription("Cover");
        cover->setPicture(picture->picture());
        return cover;
    }
    return nullptr;
}

// Adds the source's first picture to the target as its front cover; true when saved.
bool copy_cover(const std::string& source_path, const std::string& target_path) {
    const std::filesystem::path source_file = path_from_utf8(source_path);
    std::unique_ptr<TagLib::ID3v2::AttachedPictureFrame> cover;
    {
        TagLib::FileStream stream(source_file.c_str(), true);  // read-only: never opened for writing
        TagLib::RIFF::WAV::File source(&stream, false);
        cover = front_cover_from(source);
    }
    if (!cover) return false;

    // A target without a tag gets a new one holding just the cover.
    return edit_id3v2_tag(path_from_utf8(target_path),
                          [&](TagLib::ID3v2::Tag& tag) { tag.addFrame(cover.release()); });
}

}  // namespace

metadata _read_wav_metadata(const std::string& wav_path) {
    metadata tags = _read_riff_info_chunk(wav_path);
    try {
        const std::filesystem::path path = path_from_utf8(wav_path);
        TagLib::FileStream stream(path.c_str(), true);  // read-only: never opened for writing
        TagLib::RIFF::WAV::File file(&stream, false);
        if (is_riff_wave(file) && file.hasID3v2Tag()) merge_id3v2_text(*file.ID3v2Tag(), tags);
    } catch (...) {
        // An unreadable ID3v2 tag leaves the INFO values as they are.
    }
    return tags;
}

bool _write_id3v2_to_wav(const std::string& wav_path, const metadata& tags) {
    try {
        return edit_id3v2_tag(path_from_utf8(wav_path), [&](TagLib::ID3v2::Tag& tag) {
            for (const FramePair& pair : id3_mapping) {
                const auto found = tags.find(std::string(pair.key));
                if (found != tags.end()) set_frame(tag, pair.frame_id, found->second);
            }
        });
    } catch (...) {
        return false;
    }
}

void copy_wav_metadata(const std::string& source_path, const std::string& target_path) {
    try {
        const metadata tags = _read_wav_metadata(source_path);
        if (!tags.empty()) {
            if (!_write_id3v2_to_wav(target_path, tags)) return;  // a failed tag write keeps the cover out too
            print_line("ID3v2 tags copied successfully");
        }
    } catch (const std::exception& error) {
        print_line(std::string("Warning: Could not copy metadata: ") + error.what());
        return;
    } catch (...) {
        print_line("Warning: Could not copy metadata: unknown error");
        return;
    }

    // Cover art, best effort and silent on failure. A source without text tags still gets
    // its picture carried: the target's tag is then created for the cover alone.
    try {
        if (copy_cover(source_path, target_path)) print_line("Cover art copied successfully");
    } catch (...) {
    }
}

}  // namespace kestrune
