// WAV tag carry-over: the source's RIFF INFO values and ID3v2 text frames become the canonical
// ID3v2 frames of the output, and every other frame of the source's tag (pictures included)
// is copied into it unchanged, ReplayGain values adjusted to the gain.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2tag.h>
#include <taglib/relativevolumeframe.h>
#include <taglib/textidentificationframe.h>

#include "common/text.hpp"
#include "platform/platform.hpp"
#include "tags/iff_chunks.hpp"
#include "tags/replay_gain.hpp"
#include "tags/riff_chunks.hpp"
#include "tags/tags.hpp"
#include "tags/wav_id3v2.hpp"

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
// The language of a comment that comes without one (a RIFF INFO or AIFF "ANNO" comment).
constexpr std::string_view default_comment_language = "eng";

TagLib::ByteVector byte_vector(std::string_view text) {
    return TagLib::ByteVector(text.data(), static_cast<unsigned int>(text.size()));
}

TagLib::String utf8_string(const std::string& text) { return TagLib::String(text, TagLib::String::UTF8); }

std::string to_utf8(const TagLib::String& text) { return text.to8Bit(true); }

// The comment to carry: the first one without a description (the plain user comment); null
// when there is none. A comment with a description is named data ("iTunPGAP", "notes"), not
// the comment, and travels as a frame of its own.
const TagLib::ID3v2::CommentsFrame* comment_frame(const TagLib::ID3v2::FrameList& frames) {
    for (const TagLib::ID3v2::Frame* frame : frames) {
        const auto* comment = dynamic_cast<const TagLib::ID3v2::CommentsFrame*>(frame);
        if (comment != nullptr && comment->description().isEmpty()) return comment;
    }
    return nullptr;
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

// Removes the comment frames that a new comment without description in `language` replaces.
void remove_plain_comments(TagLib::ID3v2::Tag& tag, const TagLib::ByteVector& language) {
    const TagLib::ID3v2::FrameList comments = tag.frameList(byte_vector(comment_frame_id));
    for (TagLib::ID3v2::Frame* frame : comments) {
        const auto* comment = dynamic_cast<const TagLib::ID3v2::CommentsFrame*>(frame);
        if (comment != nullptr && comment->language() == language && comment->description().isEmpty()) {
            tag.removeFrame(frame);
        }
    }
}

// Writes the value as the frame's only one; a comment is written in `comment_language`.
void set_frame(TagLib::ID3v2::Tag& tag, std::string_view frame_id, const std::string& value,
               const TagLib::ByteVector& comment_language = byte_vector(default_comment_language)) {
    if (frame_id == comment_frame_id) {
        remove_plain_comments(tag, comment_language);
        auto frame = std::make_unique<TagLib::ID3v2::CommentsFrame>(TagLib::String::UTF8);
        frame->setLanguage(comment_language);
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

// ---- Frames beyond the canonical map ---------------------------------------------------------

bool is_mapped_text_frame(std::string_view frame_id) {
    return frame_id != comment_frame_id &&
           std::any_of(std::begin(id3_mapping), std::end(id3_mapping),
                       [&](const FramePair& pair) { return pair.frame_id == frame_id; });
}

// iTunes' volume and gapless data, as comment or user text frames named "iTunNORM"/"iTunSMPB".
bool is_stale_itunes_frame(const TagLib::ID3v2::Frame& frame) {
    if (const auto* comment = dynamic_cast<const TagLib::ID3v2::CommentsFrame*>(&frame)) {
        return is_stale_itunes_field(to_utf8(comment->description()));
    }
    const auto* user_text = dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame*>(&frame);
    return user_text != nullptr && is_stale_itunes_field(to_utf8(user_text->description()));
}

// What the source's tag carries besides the canonical map: the further values of the mapped
// text frames, and every other frame, rendered as the source's tag holds it.
struct SourceFrames {
    std::vector<std::pair<std::string, TagLib::StringList>> further_values;
    std::vector<TagLib::ByteVector> frames;
    std::vector<std::string> left_out;  // "ID (reason)" of each frame that can't be carried
    // The language of the plain comment that the map carries: the source frame's own.
    TagLib::ByteVector comment_language = byte_vector(default_comment_language);
    unsigned int version = 4;
    std::size_t texts = 0;     // frames other than pictures
    std::size_t pictures = 0;
};

SourceFrames other_frames_of(const TagLib::ID3v2::Tag& tag) {
    SourceFrames source;
    source.version = tag.header()->majorVersion();
    // The map rewrites the plain comment as its own "comment".
    const TagLib::ID3v2::CommentsFrame* carried_comment = comment_frame(tag.frameList(byte_vector(comment_frame_id)));
    if (carried_comment != nullptr && !carried_comment->text().isEmpty() && carried_comment->language().size() == 3) {
        source.comment_language = carried_comment->language();
    }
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
        if (frame == carried_comment || is_stale_itunes_frame(*frame)) continue;
        // Volume data of ID3v2.2 and 2.3 (RVA, RVAD) gives no unit for its figures: it can't
        // follow the gain and is left out.
        if (id == "RVA" || id == "RVAD") continue;
        // An ID3v2.2 frame that ID3v2.4 lacks keeps its three-letter identifier in TagLib.
        if (id.size() != 4) {
            source.left_out.push_back(id + " (not defined in ID3v2.4)");
            continue;
        }
        const auto* picture = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame);
        if (picture != nullptr && picture->picture().isEmpty()) continue;
        ++(picture != nullptr ? source.pictures : source.texts);
        source.frames.push_back(frame->render());
    }
    for (auto& [id, values] : source.further_values) {
        values.clear();
        values.append(further[id]);
    }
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

// An ID3v2.4 relative volume frame after the gain: each channel's adjustment (1/512 dB) moves by
// minus the gain, its peak is multiplied by the factor and rounded up. False when a figure leaves
// its range (the frame is then dropped).
bool adjust_relative_volume(TagLib::ID3v2::RelativeVolumeFrame& frame, double gain_db) {
    const double factor = std::pow(10.0, gain_db / 20.0);
    for (const auto channel : frame.channels()) {
        const double adjustment = std::round(frame.volumeAdjustmentIndex(channel) - gain_db * 512.0);
        if (adjustment < -32768.0 || adjustment > 32767.0) return false;
        frame.setVolumeAdjustmentIndex(static_cast<short>(adjustment), channel);
        TagLib::ID3v2::RelativeVolumeFrame::PeakVolume peak = frame.peakVolume(channel);
        if (peak.bitsRepresentingPeak == 0) continue;
        const unsigned int bytes = (peak.bitsRepresentingPeak + 7u) / 8u;
        if (peak.bitsRepresentingPeak > 52 || peak.peakVolume.size() != bytes) return false;
        double value = 0;
        for (unsigned int i = 0; i < bytes; ++i) value = value * 256.0 + static_cast<unsigned char>(peak.peakVolume[i]);
        const double scaled = std::ceil(value * factor - 1e-9 * value);
        if (scaled > std::ldexp(1.0, peak.bitsRepresentingPeak) - 1.0) return false;
        auto remaining = static_cast<std::uint64_t>(scaled);
        for (unsigned int i = bytes; i-- > 0;) {
            peak.peakVolume[i] = static_cast<char>(remaining & 0xFF);
            remaining >>= 8;
        }
        frame.setPeakVolume(peak, channel);
    }
    return true;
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
    // TagLib renders a frame read from an ID3v2.2 tag with an ID3v2.4 frame header.
    TagLib::ID3v2::Header header;
    header.setMajorVersion(source.version == 3 ? 3 : 4);
    for (const TagLib::ByteVector& rendered : source.frames) {
        std::unique_ptr<TagLib::ID3v2::Frame> frame(TagLib::ID3v2::FrameFactory::instance()->createFrame(rendered, &header));
        if (!frame) continue;
        adjust_replay_gain(*frame, gain_db);
        auto* volume = dynamic_cast<TagLib::ID3v2::RelativeVolumeFrame*>(frame.get());
        if (volume != nullptr && !adjust_relative_volume(*volume, gain_db)) continue;
        tag.addFrame(frame.release());
    }
}

// What keeps the tag chunk ("id3 " or "ID3 ") of a WAV or AIFF file from being read whole, as a
// note that the chunk was not carried; nothing when the file has no such chunk or its tag lies
// whole inside it.
std::optional<TagNote> tag_chunk_damage(const std::filesystem::path& path) {
    RiffSource source;
    if (!open_riff_source(path, source)) return std::nullopt;
    std::optional<RiffLayout> layout = read_riff_layout(source);
    if (!layout) layout = read_aiff_layout(source);
    if (!layout) return std::nullopt;
    const RiffChunk* chunk = find_riff_chunk(*layout, "id3 ");
    if (chunk == nullptr) chunk = find_riff_chunk(*layout, "ID3 ");
    if (chunk == nullptr) return std::nullopt;
    const auto damaged = [&](std::string reason) { return TagNote{TagNote::Kind::chunk_left_out, chunk->id, std::move(reason), {}}; };
    constexpr std::uint64_t header_bytes = 10;
    const std::uint64_t held = std::min(chunk->size, layout->file_length - std::min(layout->file_length, chunk->data_offset()));
    char header[header_bytes];
    if (held < header_bytes || !read_riff_bytes(source, chunk->data_offset(), header_bytes, source.length, header) ||
        std::string_view(header, 3) != "ID3") {
        return damaged("it holds no ID3v2 tag");
    }
    // The tag's size: four 7-bit bytes after its header's six, then a footer if flagged.
    std::uint64_t claimed = 0;
    for (std::size_t i = 6; i < header_bytes; ++i) claimed = claimed << 7 | (static_cast<unsigned char>(header[i]) & 0x7F);
    claimed += header_bytes + ((static_cast<unsigned char>(header[5]) & 0x10) != 0 ? header_bytes : 0);
    if (claimed > held) {
        return damaged("its ID3v2 tag claims " + std::to_string(claimed) + " bytes, the chunk holds " + std::to_string(held));
    }
    return std::nullopt;
}

void write_map_frames(TagLib::ID3v2::Tag& tag, const metadata& tags,
                      const TagLib::ByteVector& comment_language = byte_vector(default_comment_language)) {
    for (const FramePair& pair : id3_mapping) {
        const auto found = tags.find(std::string(pair.key));
        if (found != tags.end()) set_frame(tag, pair.frame_id, found->second, comment_language);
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

TagResult copy_id3v2_metadata(const std::string& source_path, const std::string& target_path, const Id3v2Access& access,
                              const metadata& container_text,
                              const std::vector<std::pair<std::string, std::string>>& frames_when_missing, double gain_db,
                              bool chunks_carried) {
    TagResult result;
    try {
        metadata tags = container_text;
        SourceFrames source;
        try {
            std::vector<std::string> encrypted;
            access.read(path_from_utf8(source_path), [&](const TagLib::ID3v2::Tag& tag) {
                merge_id3v2_text(tag, tags);
                source = other_frames_of(tag);
            }, &encrypted);
            for (const std::string& id : encrypted) source.left_out.push_back(id + " (encrypted)");
        } catch (...) {
            source = SourceFrames();  // an unreadable tag carries nothing beyond the map
        }
        // The container's own text fills in frames that the source's tag doesn't hold.
        std::vector<std::pair<std::string, std::string>> fill_ins;
        for (const auto& [frame_id, text] : frames_when_missing) {
            const bool held = std::any_of(source.frames.begin(), source.frames.end(), [&](const TagLib::ByteVector& frame) {
                return frame.startsWith(byte_vector(frame_id));
            });
            if (!held && !text.empty()) fill_ins.emplace_back(frame_id, text);
        }
        std::optional<TagNote> damage;
        try {
            damage = tag_chunk_damage(path_from_utf8(source_path));
        } catch (...) {
            // A source that can't be walked again has no chunk to name.
        }
        const auto note_left_out = [&] {
            if (damage) result.add(*damage);
            if (!source.left_out.empty()) result.add({TagNote::Kind::items_left_out, "ID3v2 frames", {}, source.left_out});
        };
        if (tags.empty() && source.frames.empty() && source.further_values.empty() && fill_ins.empty()) {
            note_left_out();
            return result;
        }
        // One save for text and pictures: a failed write notes nothing and carries neither.
        const bool saved = access.edit(path_from_utf8(target_path), [&](TagLib::ID3v2::Tag& tag) {
            write_map_frames(tag, tags, source.comment_language);
            add_source_frames(tag, source, gain_db);
            for (const auto& [frame_id, text] : fill_ins) set_frame(tag, frame_id, text);
        });
        if (!saved || !chunks_carried) return result;
        if (!tags.empty() || source.texts > 0 || !fill_ins.empty()) result.add({TagNote::Kind::carried, "ID3v2 tags", {}, {}});
        if (source.pictures > 0) result.add({TagNote::Kind::carried, "Cover art", {}, {}});
        note_left_out();
    } catch (const std::exception& error) {
        result.add({TagNote::Kind::failed, "metadata", error.what(), {}});
    } catch (...) {
        result.add({TagNote::Kind::failed, "metadata", "unknown error", {}});
    }
    return result;
}

TagResult copy_wav_tag_into(const std::string& source_path, const std::string& target_path, Id3v2Edit edit, double gain_db,
                            bool chunks_carried) {
    return copy_id3v2_metadata(source_path, target_path, Id3v2Access{read_id3v2_tag, edit}, _read_riff_info_chunk(source_path),
                               {}, gain_db, chunks_carried);
}

TagResult copy_id3v2_by_content(const std::string& source_path, const std::string& target_path, Id3v2Edit edit,
                                std::string_view container, double gain_db, bool chunks_carried) {
    std::string content;
    try {
        content = content_container(path_from_utf8(source_path));
    } catch (...) {
        // An unreadable source is taken as its name says; its tag reader finds nothing.
    }
    if (content == "AIFF") return copy_aiff_tag_into(source_path, target_path, edit, gain_db, chunks_carried);
    if (content == "FLAC") return flac_tags_not_carried(source_path, container);
    return copy_wav_tag_into(source_path, target_path, edit, gain_db, chunks_carried);
}

TagResult copy_wav_metadata(const std::string& source_path, const std::string& target_path, double gain_db,
                            bool chunks_carried) {
    return copy_id3v2_by_content(source_path, target_path, edit_id3v2_tag, "WAV", gain_db, chunks_carried);
}

bool TagResult::every_chunk_carried() const {
    for (const TagNote& note : notes) {
        if (note.kind == TagNote::Kind::chunk_left_out) return false;
    }
    return true;
}

}  // namespace kestrune
