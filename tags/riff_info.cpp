// RIFF INFO reader: walks the chunks of a WAV file by hand and collects the text values of the
// first "LIST" chunk of type "INFO".
//
// The file is outside input, so every size field is checked against the bytes really left in
// the file before it is used: a damaged size can neither make us allocate more than the file
// holds nor read past its end, and every step of the walk moves forward by at least eight bytes.
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "platform/platform.hpp"
#include "tags/tags.hpp"

namespace kestrune {

namespace {

using FourCC = std::array<char, 4>;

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

// The open file with its real length and our read position. The position is kept here rather
// than asked of the stream, so skips past the end need no seek and can't wrap.
struct RiffInput {
    std::ifstream stream;
    std::uint64_t length = 0;
    std::uint64_t position = 0;
};

std::uint64_t remaining(const RiffInput& input) {
    return input.position < input.length ? input.length - input.position : 0;
}

// Reads exactly `count` bytes into `out`; false (and nothing consumed) when fewer are left.
bool read_bytes(RiffInput& input, char* out, std::uint64_t count) {
    if (count > remaining(input)) return false;
    if (!input.stream.seekg(static_cast<std::streamoff>(input.position))) return false;
    if (!input.stream.read(out, static_cast<std::streamsize>(count))) return false;
    input.position += count;
    return true;
}

bool read_fourcc(RiffInput& input, FourCC& out) { return read_bytes(input, out.data(), out.size()); }

bool read_u32(RiffInput& input, std::uint32_t& out) {
    unsigned char bytes[4];
    if (!read_bytes(input, reinterpret_cast<char*>(bytes), 4)) return false;
    out = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
          static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    return true;
}

// Moves forward; a skip beyond the end leaves the position there and the next read fails.
void skip(RiffInput& input, std::uint64_t count) { input.position += count; }

bool is(const FourCC& id, std::string_view text) { return std::string_view(id.data(), id.size()) == text; }

// Walks the sub-chunks of an INFO list whose data ends at `end`.
void read_info_list(RiffInput& input, std::uint64_t end, metadata& tags) {
    while (input.position < end) {
        FourCC id;
        std::uint32_t size = 0;
        if (!read_fourcc(input, id) || !read_u32(input, size)) return;
        if (size > remaining(input)) return;  // value cut off by the end of the file

        const std::string_view key = canonical_key_of(std::string_view(id.data(), id.size()));
        if (key.empty() || size > max_info_value_bytes) {
            skip(input, size);
        } else {
            std::string value(size, '\0');
            if (!read_bytes(input, value.data(), size)) return;
            const auto last = value.find_last_not_of('\0');
            value.erase(last == std::string::npos ? 0 : last + 1);
            tags[std::string(key)] = drop_invalid_utf8(value);
        }
        if (size % 2 != 0) skip(input, 1);
    }
}

// Fills `tags` as far as the file allows; returns early at the first damage.
void read_riff_info(const std::filesystem::path& path, metadata& tags) {
    RiffInput input;
    input.stream.open(path, std::ios::binary);
    if (!input.stream) return;
    if (!input.stream.seekg(0, std::ios::end)) return;
    const std::streamoff length = input.stream.tellg();
    if (length < 0) return;
    input.length = static_cast<std::uint64_t>(length);

    FourCC riff;
    FourCC wave;
    std::uint32_t file_size = 0;
    if (!read_fourcc(input, riff) || !is(riff, "RIFF")) return;
    if (!read_u32(input, file_size)) return;
    if (!read_fourcc(input, wave) || !is(wave, "WAVE")) return;

    const std::uint64_t riff_end = std::uint64_t{file_size} + 8;
    while (input.position < riff_end) {
        FourCC id;
        std::uint32_t size = 0;
        if (!read_fourcc(input, id) || !read_u32(input, size)) break;
        const std::uint64_t pad = size % 2;

        if (is(id, "LIST")) {
            FourCC list_type;
            if (!read_fourcc(input, list_type)) break;
            const std::uint64_t list_rest = size >= 4 ? size - 4 : 0;
            if (is(list_type, "INFO")) {
                // Only the first INFO list is read; the walk ends with it.
                read_info_list(input, input.position + list_rest, tags);
                break;
            }
            skip(input, list_rest + pad);
        } else {
            skip(input, size + pad);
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
