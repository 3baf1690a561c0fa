#include "tags/wav_id3v2.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include <taglib/tbytevectorstream.h>
#include <taglib/tfilestream.h>
#include <taglib/wavfile.h>

#include "platform/platform.hpp"
#include "tags/riff_chunks.hpp"
#include "tags/tags.hpp"

namespace kestrune {

namespace {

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

}  // namespace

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

}  // namespace kestrune
