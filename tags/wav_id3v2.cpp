#include "tags/wav_id3v2.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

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

// ---- Source tags that TagLib misreads ---------------------------------------------------------
// TagLib counts an ID3v2.4 footer inside the tag size and so loses the tag's last frame, and it
// reads a frame's grouping identity byte as the first byte of its content (the text encoding of
// a text frame). A source tag is handed to it with the footer removed and the grouping byte of
// each frame taken out (the group a frame belonged to has no meaning in another tag).

std::uint32_t synchsafe_at(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 7 | (static_cast<unsigned char>(bytes[at + i]) & 0x7F);
    return value;
}

std::uint32_t big_endian_at(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

void put_frame_size(std::string& bytes, std::size_t at, std::uint32_t size, bool synchsafe) {
    for (int i = 0; i < 4; ++i) {
        const int shift = synchsafe ? 7 * (3 - i) : 8 * (3 - i);
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((size >> shift) & (synchsafe ? 0x7F : 0xFF));
    }
}

constexpr std::size_t id3_header_bytes = 10;

// `tag` (a whole ID3v2 tag, as an "id3 " chunk holds it) as TagLib reads it right. Encrypted
// frames, which TagLib can only pass on with their encryption flag lost, are taken out and their
// identifiers added to `encrypted`.
std::string tag_for_taglib(std::string tag, std::vector<std::string>& encrypted) {
    if (tag.size() < id3_header_bytes || tag.compare(0, 3, "ID3") != 0) return tag;
    const int version = tag[3];
    const auto flags = static_cast<unsigned char>(tag[5]);
    const std::size_t end = std::min(tag.size(), id3_header_bytes + synchsafe_at(tag, 6));
    if (version == 4 && (flags & 0x10) != 0) {
        tag[5] = static_cast<char>(flags & ~0x10);
        tag.resize(end);
    }
    // ID3v2.3 unsynchronisation covers the frame headers too: such a tag is left to TagLib.
    if ((version != 3 && version != 4) || (version == 3 && (flags & 0x80) != 0)) return tag;
    std::size_t at = id3_header_bytes;
    if ((flags & 0x40) != 0 && at + 4 <= end) at += version == 3 ? 4 + big_endian_at(tag, at) : synchsafe_at(tag, at);
    const unsigned char grouping = version == 4 ? 0x40 : 0x20;
    const unsigned char encryption = version == 4 ? 0x04 : 0x40;
    std::size_t removed = 0;
    while (at + id3_header_bytes <= end - removed && tag[at] != '\0') {
        const std::uint32_t size = version == 4 ? synchsafe_at(tag, at + 4) : big_endian_at(tag, at + 4);
        if (size > end - removed - at - id3_header_bytes) break;
        const auto format = static_cast<unsigned char>(tag[at + 9]);
        if ((format & encryption) != 0) {
            encrypted.push_back(tag.substr(at, 4));
            tag.erase(at, id3_header_bytes + size);
            removed += id3_header_bytes + size;
            continue;
        }
        if ((format & grouping) != 0 && size > 0) {
            // ID3v2.3 puts the decompressed size and the encryption method in front of the group.
            std::size_t group = at + id3_header_bytes;
            if (version == 3) group += ((format & 0x80) != 0 ? 4 : 0) + ((format & 0x40) != 0 ? 1 : 0);
            if (group < at + id3_header_bytes + size) {
                tag.erase(group, 1);
                tag[at + 9] = static_cast<char>(format & ~grouping);
                put_frame_size(tag, at + 4, size - 1, version == 4);
                ++removed;
                at += id3_header_bytes + size - 1;
                continue;
            }
        }
        at += id3_header_bytes + size;
    }
    // The tag keeps its size: the bytes taken out become padding at its end.
    tag.insert(end - removed, removed, '\0');
    return tag;
}

// The file's tag chunk, ready for TagLib, as the only chunk of a RIFF/WAVE file in memory.
std::optional<TagLib::ByteVector> source_tag_as_riff(RiffSource& source, const RiffLayout& layout,
                                                     std::vector<std::string>& encrypted) {
    const RiffChunk* chunk = find_id3_chunk(layout);
    if (chunk == nullptr) return std::nullopt;
    std::optional<std::string> bytes = chunk_bytes(source, *chunk);
    if (!bytes) return std::nullopt;
    const std::string tag = tag_for_taglib(bytes->substr(8, chunk->size), encrypted);
    std::string fixed = bytes->substr(0, 4);
    append_u32(fixed, tag.size());
    fixed += tag;
    if (tag.size() % 2 != 0) fixed.push_back('\0');
    return riff_wave_of(fixed);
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

void read_id3v2_tag(const std::filesystem::path& path, const std::function<void(const TagLib::ID3v2::Tag&)>& read,
                    std::vector<std::string>* encrypted_frames) {
    RiffSource source;
    if (!open_riff_source(path, source)) return;
    const std::optional<RiffLayout> layout = read_riff_layout(source);
    if (!layout) return;
    // The tag chunk alone, of a RIFF or RF64 file alike, goes to TagLib in memory.
    std::vector<std::string> encrypted;
    const std::optional<TagLib::ByteVector> riff = source_tag_as_riff(source, *layout, encrypted);
    if (!riff) return;
    if (encrypted_frames != nullptr) *encrypted_frames = encrypted;
    TagLib::ByteVectorStream memory(*riff);
    TagLib::RIFF::WAV::File file(&memory, false);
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
