// Bounds-checked walking of the chunks of a RIFF/WAVE or RF64/WAVE file, and (tags/iff_chunks.hpp)
// of the big-endian FORM files of AIFF. Every reader of WAV and AIFF chunks goes through here, so each size field taken from a file is checked in one place:
// a damaged size can neither make a reader allocate more than the file holds nor read past
// its end, and every step of the walk moves forward by at least eight bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// The longest plain RIFF file: its 32-bit size field counts the bytes after it.
inline constexpr std::uint64_t max_riff_length = std::uint64_t{0xFFFFFFFFu} + 8;

// An open file (or bytes in memory) with its real length. Reads go by absolute offset and
// never past the length.
struct RiffSource {
    std::unique_ptr<std::istream> stream;
    std::uint64_t length = 0;
};

// Opens the file for reading and learns its length; false when it can't be opened.
bool open_riff_source(const std::filesystem::path& path, RiffSource& source);

// Bytes in memory, read like a file.
RiffSource riff_source_from_bytes(std::string bytes);

// Reads exactly `count` bytes at `offset`; false (and `out` undefined) when they don't all lie
// before `limit` and inside the file.
bool read_riff_bytes(RiffSource& source, std::uint64_t offset, std::uint64_t count, std::uint64_t limit, char* out);

std::uint32_t little_endian_u32(const char* bytes);
std::uint64_t little_endian_u64(const char* bytes);
void append_little_endian_u32(std::string& bytes, std::uint32_t value);
std::uint32_t big_endian_u32(const char* bytes);
void append_big_endian_u32(std::string& bytes, std::uint32_t value);

struct RiffChunk {
    std::string id;                   // the four identifier bytes
    std::uint64_t header_offset = 0;  // where the identifier stands
    std::uint64_t size = 0;           // data bytes declared (an RF64 chunk of size 0xFFFFFFFF: from ds64)
    std::uint64_t data_offset() const { return header_offset + 8; }
    std::uint64_t data_end() const { return data_offset() + size; }
    std::uint64_t end() const { return data_end() + size % 2; }  // the next chunk starts here
};

struct RiffLayout {
    bool rf64 = false;
    bool big_endian = false;            // an IFF (AIFF) file: every size field is big-endian
    std::uint64_t declared_length = 0;  // the file length the header claims (RIFF or ds64 size + 8)
    std::uint64_t file_length = 0;
    std::uint64_t ds64_offset = 0;      // RF64: where the ds64 chunk's data starts
    // The chunk headers that lie inside both lengths, in file order. The walk stops after a
    // chunk whose data runs past the end of the file (`cut_off` is then true).
    std::vector<RiffChunk> chunks;
    bool cut_off = false;
};

// The file's chunks; no value unless it starts with "RIFF" or "RF64", a size, and "WAVE".
std::optional<RiffLayout> read_riff_layout(RiffSource& source);

// A 32-bit size field of the layout's byte order, read or appended.
std::uint32_t chunk_size_field(const RiffLayout& layout, const char* bytes);
void append_chunk_size_field(const RiffLayout& layout, std::string& bytes, std::uint32_t value);

// Walks the chunk headers from byte 12 while they lie inside both the declared and the file
// length, into `layout.chunks` (its lengths and byte order set beforehand); `adjust`, when
// given, sees each chunk before it is stored and may correct its size. Stops after a chunk whose
// data runs past the end of the file, setting `cut_off`.
void walk_chunks(RiffSource& source, RiffLayout& layout, const std::function<void(RiffChunk&)>& adjust = {});

// The container of the file's content, whatever its name says: "WAV" (RIFF or RF64 WAVE),
// "AIFF" (FORM AIFF or AIFC) or "FLAC" (also behind an ID3v2 tag); empty for anything else.
std::string content_container(const std::filesystem::path& path);

// The first chunk with this identifier, or null.
const RiffChunk* find_riff_chunk(const RiffLayout& layout, std::string_view id);

// True when the header's length is the file's length and every chunk lies whole inside it:
// what a finished WAV must show before it is published.
bool riff_layout_is_intact(const RiffLayout& layout);

}  // namespace kestrune
