// AIFF tag carry-over: the ID3v2 tag of the "ID3 " chunk is carried as a WAV's is (every frame
// and picture), and the text chunks of the AIFF format fill in what the tag lacks.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <taglib/aifffile.h>

#include "common/text.hpp"
#include "platform/platform.hpp"
#include "tags/iff_chunks.hpp"
#include "tags/tags.hpp"
#include "tags/wav_id3v2.hpp"

namespace kestrune {

namespace {

// Text chunks are short. A larger one is damage or data, not a tag value.
constexpr std::uint64_t max_text_chunk_bytes = 1u << 20;

// The text of the AIFF format's own chunks, as the tag carry-over takes it.
struct AiffText {
    metadata tags;          // "NAME" title, "AUTH" artist, "ANNO" comment
    std::string copyright;  // "(c) "
};

AiffText read_text_chunks(const std::filesystem::path& path) {
    AiffText text;
    RiffSource source;
    if (!open_riff_source(path, source)) return text;
    const std::optional<RiffLayout> layout = read_aiff_layout(source);
    if (!layout) return text;
    std::vector<std::string> annotations;
    for (const RiffChunk& chunk : layout->chunks) {
        const bool known = chunk.id == "NAME" || chunk.id == "AUTH" || chunk.id == "(c) " || chunk.id == "ANNO";
        if (!known || chunk.size > max_text_chunk_bytes) continue;
        std::string value(chunk.size, '\0');
        if (!read_riff_bytes(source, chunk.data_offset(), chunk.size, chunk.data_end(), value.data())) continue;
        const auto last = value.find_last_not_of('\0');
        value.erase(last == std::string::npos ? 0 : last + 1);
        value = utf8_or_windows1252(value);
        if (value.empty()) continue;
        if (chunk.id == "ANNO") {
            annotations.push_back(value);  // a file may hold several: they form one comment
        } else if (chunk.id == "(c) ") {
            text.copyright = value;
        } else {
            text.tags[chunk.id == "NAME" ? "title" : "artist"] = value;
        }
    }
    std::string comment;
    for (const std::string& annotation : annotations) comment += (comment.empty() ? "" : "\n") + annotation;
    if (!comment.empty()) text.tags["comment"] = comment;
    return text;
}

void read_aiff_id3v2_tag(const std::filesystem::path& path, const std::function<void(const TagLib::ID3v2::Tag&)>& read,
                         std::vector<std::string>* encrypted_frames) {
    RiffSource source;
    if (!open_riff_source(path, source)) return;
    const std::optional<RiffLayout> layout = read_aiff_layout(source);
    if (layout) read_id3v2_chunk(source, *layout, read, encrypted_frames);
}

// TagLib saves the tag as the "ID3 " chunk at the end of the file and grows the FORM size; only
// an intact FORM file is handed to it, and a save counts once the tag reads back.
bool edit_aiff_id3v2_tag(const std::filesystem::path& path, const std::function<void(TagLib::ID3v2::Tag&)>& edit) {
    {
        RiffSource source;
        if (!open_riff_source(path, source)) return false;
        const std::optional<RiffLayout> layout = read_aiff_layout(source);
        if (!layout || !riff_layout_is_intact(*layout)) return false;
    }
    {
        TagLib::RIFF::AIFF::File file(path.c_str(), false);
        if (!file.isValid() || file.readOnly() || file.tag() == nullptr) return false;
        edit(*file.tag());
        if (!file.save(TagLib::ID3v2::v4)) return false;
    }
    bool saved = false;
    read_aiff_id3v2_tag(path, [&](const TagLib::ID3v2::Tag&) { saved = true; }, nullptr);
    return saved;
}

}  // namespace

TagResult copy_aiff_metadata(const std::string& source_path, const std::string& target_path, double gain_db,
                             bool chunks_carried) {
    return copy_id3v2_by_content(source_path, target_path, edit_aiff_id3v2_tag, "AIFF", gain_db, chunks_carried);
}

TagResult copy_aiff_tag_into(const std::string& source_path, const std::string& target_path, Id3v2Edit edit, double gain_db,
                             bool chunks_carried) {
    AiffText text;
    try {
        text = read_text_chunks(path_from_utf8(source_path));
    } catch (...) {
        // Unreadable text chunks leave the tag to carry what it holds.
    }
    return copy_id3v2_metadata(source_path, target_path, Id3v2Access{read_aiff_id3v2_tag, edit}, text.tags,
                               {{"TCOP", text.copyright}}, gain_db, chunks_carried);
}

bool _aiff_tag_reads_back(const std::string& aiff_path) {
    try {
        const std::filesystem::path path = path_from_utf8(aiff_path);
        RiffSource source;
        if (!open_riff_source(path, source)) return false;
        const std::optional<RiffLayout> layout = read_aiff_layout(source);
        if (!layout) return false;
        const bool has_tag = find_riff_chunk(*layout, "ID3 ") != nullptr || find_riff_chunk(*layout, "id3 ") != nullptr;
        source.stream.reset();
        if (!has_tag) return true;  // no tag to read
        TagLib::RIFF::AIFF::File file(path.c_str(), false);
        if (!file.isValid() || !file.hasID3v2Tag()) return false;
        bool read = false;
        read_aiff_id3v2_tag(path, [&](const TagLib::ID3v2::Tag&) { read = true; }, nullptr);
        return read;
    } catch (...) {
        return false;
    }
}

}  // namespace kestrune
