/*
 * Reads chunked audio files through one bounded read function, so that sizes found in a file are
 * checked against its real length. A source is opened first, then the layout reader checks the
 * 12-byte header, sets the lengths and lets the walker collect the chunk headers. For RF64 a
 * callback changes the layout while the walk is running, which is why the ds64 chunk has to come
 * first. Later queries, such as finding a chunk or testing whether the file is whole, use only the
 * finished layout and not the stream.
 */
#include "tags/riff_chunks.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace kestrune {

namespace {

// A 32-bit size field with this value means that the real size stands in the ds64 chunk.
constexpr std::uint32_t size_in_ds64 = 0xFFFFFFFFu;

// The 64-bit sizes of an RF64 file's ds64 chunk: the RIFF size, the data chunk's size and the
// table of further chunks whose 32-bit size reads 0xFFFFFFFF.
struct Ds64Sizes {
    std::uint64_t riff_size = 0;
    std::uint64_t data_size = 0;
    std::vector<std::pair<std::string, std::uint64_t>> table;
};

// The first 24 bytes are required, of which bytes 16 to 23 are not used. If the entry count after
// them is absent, the two main sizes are still returned with an empty table.
std::optional<Ds64Sizes> read_ds64(RiffSource& source, const RiffChunk& chunk) {
    const std::uint64_t limit = chunk.data_end();
    char fixed[28];
    if (!read_riff_bytes(source, chunk.data_offset(), 24, limit, fixed)) return std::nullopt;
    Ds64Sizes sizes;
    sizes.riff_size = little_endian_u64(fixed);
    sizes.data_size = little_endian_u64(fixed + 8);
    if (!read_riff_bytes(source, chunk.data_offset() + 24, 4, limit, fixed + 24)) return sizes;
    const std::uint64_t entries = little_endian_u32(fixed + 24);
    std::uint64_t offset = chunk.data_offset() + 28;
    // The entry count comes from the file and reserves no memory. A 40-byte chunk has room for one
    // 12-byte entry after its 28 fixed bytes, so the loop ends after one whatever the count says.
    for (std::uint64_t i = 0; i < entries; ++i, offset += 12) {
        char entry[12];
        if (!read_riff_bytes(source, offset, 12, limit, entry)) break;  // the table is bounded by its chunk
        sizes.table.emplace_back(std::string(entry, 4), little_endian_u64(entry + 4));
    }
    return sizes;
}

// An identifier the table lacks gets the marker value back, so the chunk keeps the size it already
// had. With repeated entries the first one counts.
std::uint64_t size_from_ds64(const Ds64Sizes& sizes, const std::string& id) {
    if (id == "data") return sizes.data_size;
    for (const auto& [table_id, size] : sizes.table) {
        if (table_id == id) return size;
    }
    return size_in_ds64;
}

}  // namespace

// `source` is changed only on success. The stream is left at its end, which does no harm because
// reads seek to an absolute offset first.
bool open_riff_source(const std::filesystem::path& path, RiffSource& source) {
    auto file = std::make_unique<std::ifstream>(path, std::ios::binary);
    if (!*file || !file->seekg(0, std::ios::end)) return false;
    const std::streamoff length = file->tellg();
    if (length < 0) return false;
    source.length = static_cast<std::uint64_t>(length);
    source.stream = std::move(file);
    return true;
}

RiffSource riff_source_from_bytes(std::string bytes) {
    RiffSource source;
    // The length must be taken before the bytes are moved into the stream.
    source.length = bytes.size();
    source.stream = std::make_unique<std::istringstream>(std::move(bytes), std::ios::binary);
    return source;
}

bool read_riff_bytes(RiffSource& source, std::uint64_t offset, std::uint64_t count, std::uint64_t limit, char* out) {
    const std::uint64_t end = std::min(limit, source.length);
    // Comparing with what is left avoids the overflow that offset + count could have. With 100
    // bytes, a read of 8 at offset 96 fails because only 4 remain.
    if (offset > end || count > end - offset) return false;
    if (!source.stream) return false;
    // A short read leaves the fail bit set, and seekg would then fail for every later read.
    source.stream->clear();
    if (!source.stream->seekg(static_cast<std::streamoff>(offset))) return false;
    return static_cast<bool>(source.stream->read(out, static_cast<std::streamsize>(count)));
}

std::uint32_t little_endian_u32(const char* bytes) {
    std::uint32_t value = 0;
    // Without the unsigned cast, a byte from 0x80 up could be sign-extended and overwrite the
    // higher bits.
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
    return value;
}

std::uint64_t little_endian_u64(const char* bytes) {
    return std::uint64_t{little_endian_u32(bytes + 4)} << 32 | little_endian_u32(bytes);
}

void append_little_endian_u32(std::string& bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}

std::uint32_t big_endian_u32(const char* bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
    return value;
}

void append_big_endian_u32(std::string& bytes, std::uint32_t value) {
    for (int i = 3; i >= 0; --i) bytes.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}

std::uint32_t chunk_size_field(const RiffLayout& layout, const char* bytes) {
    return layout.big_endian ? big_endian_u32(bytes) : little_endian_u32(bytes);
}

void append_chunk_size_field(const RiffLayout& layout, std::string& bytes, std::uint32_t value) {
    if (layout.big_endian) {
        append_big_endian_u32(bytes, value);
    } else {
        append_little_endian_u32(bytes, value);
    }
}

void walk_chunks(RiffSource& source, RiffLayout& layout, const std::function<void(RiffChunk&)>& adjust) {
    std::uint64_t position = 12;
    // The declared length is read again on each pass because `adjust` may replace it during the
    // walk, as happens with ds64.
    while (position < std::min(layout.declared_length, layout.file_length)) {
        char chunk_header[8];
        // Fewer than eight leftover bytes end the walk without setting `cut_off`;
        // riff_layout_is_intact notices them because the last chunk then ends before the file
        // does.
        if (!read_riff_bytes(source, position, 8, layout.declared_length, chunk_header)) break;
        RiffChunk chunk;
        chunk.id.assign(chunk_header, 4);
        chunk.header_offset = position;
        chunk.size = chunk_size_field(layout, chunk_header + 4);
        // This must run before the chunk is stored: the stored copy needs the corrected size, and
        // read_riff_layout recognises the first chunk by the list still being empty.
        if (adjust) adjust(chunk);
        layout.chunks.push_back(chunk);
        // The header was read from inside the file, so its data offset is too.
        if (chunk.size > layout.file_length - chunk.data_offset()) {
            layout.cut_off = true;
            break;
        }
        position = chunk.end();
    }
}

std::optional<RiffLayout> read_riff_layout(RiffSource& source) {
    char header[12];
    if (!read_riff_bytes(source, 0, 12, source.length, header)) return std::nullopt;
    const std::string_view magic(header, 4);
    if ((magic != "RIFF" && magic != "RF64") || std::string_view(header + 8, 4) != "WAVE") return std::nullopt;

    RiffLayout layout;
    layout.rf64 = magic == "RF64";
    layout.file_length = source.length;
    // Widened before the addition, as a field of 0xFFFFFFFF plus 8 would wrap in 32 bits. For RF64
    // this is provisional until ds64 is read.
    layout.declared_length = std::uint64_t{little_endian_u32(header + 4)} + 8;
    std::optional<Ds64Sizes> ds64;
    walk_chunks(source, layout, [&](RiffChunk& chunk) {
        // Only a ds64 in first place counts. If it can't be read, later chunks keep their 32-bit
        // sizes and the header's length stands.
        if (layout.rf64 && layout.chunks.empty() && chunk.id == "ds64") {
            ds64 = read_ds64(source, chunk);
            layout.ds64_offset = chunk.data_offset();
            if (ds64) layout.declared_length = ds64->riff_size + 8;
        } else if (ds64 && chunk.size == size_in_ds64) {
            chunk.size = size_from_ds64(*ds64, chunk.id);
        }
    });
    return layout;
}

std::string content_container(const std::filesystem::path& path) {
    RiffSource source;
    char header[12];
    if (!open_riff_source(path, source) || !read_riff_bytes(source, 0, 12, source.length, header)) return {};
    const std::string_view magic(header, 4), form_type(header + 8, 4);
    if ((magic == "RIFF" || magic == "RF64") && form_type == "WAVE") return "WAV";
    if (magic == "FORM" && (form_type == "AIFF" || form_type == "AIFC")) return "AIFF";
    std::uint64_t flac_at = 0;
    if (std::string_view(header, 3) == "ID3") {
        // The tag's size: four 7-bit bytes after its header's six, then a footer if flagged.
        std::uint64_t size = 0;
        // Size bytes 00 00 02 01 give 2 * 128 + 1 = 257, so the marker is looked for at byte 267,
        // or at 277 with a footer.
        for (int i = 6; i < 10; ++i) size = size << 7 | (static_cast<unsigned char>(header[i]) & 0x7F);
        flac_at = 10 + size + ((static_cast<unsigned char>(header[5]) & 0x10) != 0 ? 10 : 0);
    }
    char marker[4];
    if (read_riff_bytes(source, flac_at, 4, source.length, marker) && std::string_view(marker, 4) == "fLaC") return "FLAC";
    return {};
}

// The pointer refers into `layout.chunks` and is valid only while that vector lives unchanged.
const RiffChunk* find_riff_chunk(const RiffLayout& layout, std::string_view id) {
    const auto found = std::find_if(layout.chunks.begin(), layout.chunks.end(),
                                    [&](const RiffChunk& chunk) { return chunk.id == id; });
    return found == layout.chunks.end() ? nullptr : &*found;
}

bool riff_layout_is_intact(const RiffLayout& layout) {
    if (layout.cut_off || layout.declared_length != layout.file_length) return false;
    // With a last header at byte 44 and size 5, the data ends at 57 and end() gives 58, so a file
    // of 57 or 58 bytes passes. With no chunks, only the 12-byte header is expected.
    const std::uint64_t walked = layout.chunks.empty() ? 12 : layout.chunks.back().end();
    // A last chunk of odd size may lack its pad byte at the very end of the file.
    return walked == layout.file_length || (walked == layout.file_length + 1 && layout.chunks.back().size % 2 == 1);
}

}  // namespace kestrune
