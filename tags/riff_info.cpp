// RIFF INFO reader: collects the text values of the first "LIST" chunk of type "INFO", found by
// the bounds-checked chunk walker. Values are UTF-8, or else Windows-1252 text.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "platform/platform.hpp"
#include "tags/riff_chunks.hpp"
#include "tags/tags.hpp"

namespace kestrune {

namespace {

// INFO values are short texts. A value larger than this is damage, not a tag: it is stepped
// over instead of being loaded into memory, even when the file is big enough to hold it.
constexpr std::uint64_t max_info_value_bytes = 1u << 20;

// The mapped INFO identifiers and their canonical keys; other identifiers are ignored.
std::string_view canonical_key_of(std::string_view info_id) {
    struct Pair {
        std::string_view info_id;
        std::string_view key;
    };
    static constexpr Pair tag_mapping[] = {
        {"INAM", "title"},       {"IART", "artist"},  {"IPRD", "album"},
        {"ICRD", "date"},        {"IGNR", "genre"},   {"ITRK", "tracknumber"},
        {"ICMT", "comment"},     {"IAAR", "albumartist"}, {"IMUS", "composer"},
    };
    for (const Pair& pair : tag_mapping) {
        if (pair.info_id == info_id) return pair.key;
    }
    return {};
}

// Walks the sub-chunks of an INFO list. Every entry must lie inside its LIST chunk: one that
// runs past the list's end (or the file's) is damage and ends the walk.
void read_info_list(RiffSource& source, const RiffChunk& list, metadata& tags) {
    const std::uint64_t end = list.data_end();
    std::uint64_t position = list.data_offset() + 4;
    while (position < end) {
        char header[8];
        if (!read_riff_bytes(source, position, 8, end, header)) return;
        const std::uint64_t size = little_endian_u32(header + 4);
        const std::uint64_t value_offset = position + 8;
        if (size > std::min(end, source.length) - value_offset) return;

        const std::string_view key = canonical_key_of(std::string_view(header, 4));
        if (!key.empty() && size <= max_info_value_bytes) {
            std::string value(size, '\0');
            if (!read_riff_bytes(source, value_offset, size, end, value.data())) return;
            const auto last = value.find_last_not_of('\0');
            value.erase(last == std::string::npos ? 0 : last + 1);
            tags[std::string(key)] = utf8_or_windows1252(value);
        }
        position = value_offset + size + size % 2;
    }
}

// Fills `tags` from the first LIST chunk of type INFO, as far as the file allows.
void read_riff_info(const std::filesystem::path& path, metadata& tags) {
    RiffSource source;
    if (!open_riff_source(path, source)) return;
    const std::optional<RiffLayout> layout = read_riff_layout(source);
    if (!layout) return;
    for (const RiffChunk& chunk : layout->chunks) {
        if (chunk.id != "LIST") continue;
        char list_type[4];
        if (!read_riff_bytes(source, chunk.data_offset(), 4, chunk.data_end(), list_type)) return;
        if (std::string_view(list_type, 4) == "INFO") {
            read_info_list(source, chunk, tags);
            return;  // only the first INFO list is read
        }
    }
}

}  // namespace

metadata _read_riff_info_chunk(const std::string& wav_path) {
    metadata tags;
    try {
        read_riff_info(path_from_utf8(wav_path), tags);
    } catch (...) {
        // Best effort by contract: whatever goes wrong, the caller keeps the entries read so far.
    }
    return tags;
}

}  // namespace kestrune
