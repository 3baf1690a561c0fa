// Chunk carry-over for WAV outputs: the source's chunks go on the side of the output's audio
// where the source had them, copied piece by piece from the source file, so that a chunk of any
// size costs no more memory than a copy block.
#include "tags/wav_chunks.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/text.hpp"
#include "tags/riff_chunks.hpp"

namespace kestrune {

namespace {

// A 32-bit size of 0xFFFFFFFF means "see the ds64 chunk" in RF64, so a carried chunk stays below.
constexpr std::uint64_t max_chunk_data = 0xFFFFFFFEu;
constexpr std::size_t copy_block = 1 << 16;
constexpr std::size_t move_block = 1 << 20;  // the audio moved behind chunks placed before it

// The broadcast chunk: its fixed fields come before the coding history text.
constexpr std::uint64_t bext_fixed_bytes = 602;
constexpr std::size_t bext_version = 346;
constexpr std::size_t bext_loudness = 412;  // five 16-bit figures, from version 2 on
constexpr std::size_t bext_loudness_fields = 5;
constexpr std::uint16_t bext_loudness_not_set = 0x7fff;

// Why a chunk stays behind; the message goes into its warning.
struct CannotCarry : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Part of a carried chunk's data: bytes of its own, or `source_count` bytes of the source file.
struct Piece {
    std::string bytes;
    std::uint64_t source_offset = 0;
    std::uint64_t source_count = 0;
};

struct CarriedChunk {
    std::string id;
    std::vector<Piece> pieces;

    std::uint64_t size() const {
        std::uint64_t size = 0;
        for (const Piece& piece : pieces) size += piece.bytes.size() + piece.source_count;
        return size;
    }
    std::uint64_t bytes_in_file() const { return 8 + size() + size() % 2; }
};

void read_or_fail(RiffSource& source, std::uint64_t offset, std::uint64_t count, char* out) {
    if (!read_riff_bytes(source, offset, count, source.length, out)) throw CannotCarry("it cannot be read");
}

// How many bytes of the `count` at `offset` come before the first zero byte.
std::uint64_t text_length(RiffSource& source, std::uint64_t offset, std::uint64_t count) {
    std::vector<char> block(copy_block);
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t step = std::min<std::uint64_t>(block.size(), count - done);
        read_or_fail(source, offset + done, step, block.data());
        const auto zero = std::find(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(step), '\0');
        if (zero != block.begin() + static_cast<std::ptrdiff_t>(step)) return done + static_cast<std::uint64_t>(zero - block.begin());
        done += step;
    }
    return count;
}

// The broadcast chunk as the output carries it: version 2 at least, its loudness figures marked
// as not set, and the coding history (up to its first zero byte, as readers take it) followed
// by `history_line`; then a zero byte where the chunk must be `even` in size.
CarriedChunk broadcast_chunk(RiffSource& source, const RiffChunk& chunk, const std::string& history_line, bool even) {
    if (chunk.size < bext_fixed_bytes) throw CannotCarry("it is shorter than a broadcast chunk's fixed fields");
    std::string fixed(bext_fixed_bytes, '\0');
    read_or_fail(source, chunk.data_offset(), bext_fixed_bytes, fixed.data());
    const unsigned version = static_cast<unsigned char>(fixed[bext_version]) | static_cast<unsigned char>(fixed[bext_version + 1]) << 8;
    if (version < 2) {
        fixed[bext_version] = 2;
        fixed[bext_version + 1] = 0;
    }
    for (std::size_t k = 0; k < bext_loudness_fields; ++k) {
        fixed[bext_loudness + 2 * k] = static_cast<char>(bext_loudness_not_set & 0xFF);
        fixed[bext_loudness + 2 * k + 1] = static_cast<char>(bext_loudness_not_set >> 8);
    }
    const std::uint64_t history_offset = chunk.data_offset() + bext_fixed_bytes;
    const std::uint64_t history = text_length(source, history_offset, chunk.size - bext_fixed_bytes);
    std::string added;
    if (history > 0) {
        char last = '\0';
        read_or_fail(source, history_offset + history - 1, 1, &last);
        if (last != '\n') added = "\r\n";
    }
    added += history_line + "\r\n";
    if (even && (bext_fixed_bytes + history + added.size()) % 2 != 0) added.push_back('\0');
    CarriedChunk carried{chunk.id, {Piece{fixed, 0, 0}, Piece{{}, history_offset, history}, Piece{added, 0, 0}}};
    if (carried.size() > max_chunk_data) throw CannotCarry("its coding history is too long");
    return carried;
}

CarriedChunk carried_chunk(RiffSource& source, const RiffChunk& chunk, const ChunkCarry& carry, bool even) {
    if (chunk.data_end() > source.length) throw CannotCarry("it runs past the end of the source file");
    if (chunk.id == "bext" && carry.broadcast) return broadcast_chunk(source, chunk, carry.history_line, even);
    if (chunk.size > max_chunk_data) throw CannotCarry("it is too large for a chunk of the output");
    return CarriedChunk{chunk.id, {Piece{{}, chunk.data_offset(), chunk.size}}};
}

void write_or_fail(std::fstream& file, const char* bytes, std::uint64_t count, const std::filesystem::path& path) {
    if (!file.write(bytes, static_cast<std::streamsize>(count))) throw std::runtime_error("cannot write " + path_to_utf8(path));
}

// Writes the chunk, its pieces copied from the source through `block`.
void write_chunk(std::fstream& file, const RiffLayout& layout, RiffSource& source, const CarriedChunk& chunk, std::vector<char>& block,
                 const std::filesystem::path& path) {
    std::string header = chunk.id;
    append_chunk_size_field(layout, header, static_cast<std::uint32_t>(chunk.size()));
    write_or_fail(file, header.data(), header.size(), path);
    for (const Piece& piece : chunk.pieces) {
        write_or_fail(file, piece.bytes.data(), piece.bytes.size(), path);
        for (std::uint64_t done = 0; done < piece.source_count;) {
            const std::uint64_t step = std::min<std::uint64_t>(block.size(), piece.source_count - done);
            if (!read_riff_bytes(source, piece.source_offset + done, step, source.length, block.data())) {
                throw std::runtime_error("cannot read the chunks of the source");
            }
            write_or_fail(file, block.data(), step, path);
            done += step;
        }
    }
    if (chunk.size() % 2 != 0) write_or_fail(file, "", 1, path);
}

void write_chunks(std::fstream& file, const RiffLayout& layout, RiffSource& source, const std::vector<CarriedChunk>& chunks,
                  std::uint64_t at, const std::filesystem::path& path) {
    std::vector<char> block(copy_block);
    file.seekp(static_cast<std::streamoff>(at));
    for (const CarriedChunk& chunk : chunks) write_chunk(file, layout, source, chunk, block, path);
}

std::uint64_t bytes_in_file(const std::vector<CarriedChunk>& chunks) {
    std::uint64_t bytes = 0;
    for (const CarriedChunk& chunk : chunks) bytes += chunk.bytes_in_file();
    return bytes;
}

// Moves the file's bytes from `from` to `end` forward by `distance`, last block first, so that
// a file of any length moves through one block of memory and grows by no more than `distance`.
void move_forward(std::fstream& file, std::uint64_t from, std::uint64_t end, std::uint64_t distance,
                  const std::filesystem::path& path) {
    std::vector<char> block(move_block);
    for (std::uint64_t position = end; position > from;) {
        const std::uint64_t step = std::min<std::uint64_t>(block.size(), position - from);
        position -= step;
        file.seekg(static_cast<std::streamoff>(position));
        if (!file.read(block.data(), static_cast<std::streamsize>(step))) throw std::runtime_error("cannot read " + path_to_utf8(path));
        file.seekp(static_cast<std::streamoff>(position + distance));
        write_or_fail(file, block.data(), step, path);
    }
}

// Places the `before` chunks in front of the target's audio chunk (at `audio_at`), moving the
// audio and what follows it up, and appends the `after` chunks behind the target's last chunk
// (which ends at `at`); the RIFF, ds64 or FORM size grows to match. Positions inside the chunks
// are relative to their chunk (or count frames), so nothing else changes.
void add_chunks(const std::filesystem::path& path, const RiffLayout& layout, RiffSource& source,
                const std::vector<CarriedChunk>& before, const std::vector<CarriedChunk>& after, std::uint64_t audio_at,
                std::uint64_t at) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    if (!file) throw std::runtime_error("cannot write " + path_to_utf8(path));
    // A last chunk of odd size may lack its pad byte; the carried chunks start on an even offset.
    if (layout.file_length < at) {
        file.seekp(static_cast<std::streamoff>(layout.file_length));
        write_or_fail(file, "", 1, path);
    }
    const std::uint64_t inserted = bytes_in_file(before);
    if (inserted > 0) {
        move_forward(file, audio_at, at, inserted, path);
        write_chunks(file, layout, source, before, audio_at, path);
    }
    write_chunks(file, layout, source, after, at + inserted, path);
    const std::uint64_t length = at + inserted + bytes_in_file(after);
    std::string size;
    append_chunk_size_field(layout, size, static_cast<std::uint32_t>(length - 8));
    if (layout.rf64) append_little_endian_u32(size, static_cast<std::uint32_t>((length - 8) >> 32));
    file.seekp(static_cast<std::streamoff>(layout.rf64 ? layout.ds64_offset : 4));
    write_or_fail(file, size.data(), size.size(), path);
    if (!file.flush()) throw std::runtime_error("cannot write " + path_to_utf8(path));
}

}  // namespace

bool wav_chunk_written_fresh(std::string_view id) {
    if (id == std::string_view("\0\0\0\0", 4)) return true;  // zero bytes filling the file, not a chunk
    for (const std::string_view fresh : {"fmt ", "fact", "data", "ds64", "PEAK", "JUNK", "junk", "PAD ", "FLLR", "id3 ", "ID3 "}) {
        if (id == fresh) return true;
    }
    return false;
}

TagResult carry_chunks(RiffSource& source, const RiffLayout& source_layout, const std::filesystem::path& target_file,
                       const RiffLayout& target_layout, const ChunkCarry& carry) {
    if (!riff_layout_is_intact(target_layout)) {
        throw std::runtime_error("cannot add the source's chunks to " + path_to_utf8(target_file) + ": it is no intact " +
                                 std::string(carry.container) + " file");
    }
    const std::uint64_t at = target_layout.chunks.empty() ? 12 : target_layout.chunks.back().end();

    // The source's chunks keep their side of the audio: those before it go in front of the
    // target's audio chunk, the rest behind the target's last chunk. A target without an audio
    // chunk takes them all behind.
    const RiffChunk* target_audio = find_riff_chunk(target_layout, carry.audio);
    bool before_audio = target_audio != nullptr && find_riff_chunk(source_layout, carry.audio) != nullptr;

    TagResult result;
    std::vector<CarriedChunk> before, after;
    std::uint64_t length = at;
    for (const RiffChunk& chunk : source_layout.chunks) {
        if (chunk.id == carry.audio) before_audio = false;
        if (carry.written_fresh(chunk.id)) continue;
        try {
            // libsndfile reads no pad byte before the audio of an RF64 file: a chunk placed there
            // has an even size, or else goes behind the audio.
            CarriedChunk next = carried_chunk(source, chunk, carry, before_audio && target_layout.rf64);
            if (!target_layout.rf64 && next.bytes_in_file() > max_riff_length - length) {
                throw CannotCarry("the output would pass the 4 GiB that " + std::string(carry.container == "AIFF" ? "an " : "a ") +
                                  std::string(carry.container) + " file can hold");
            }
            length += next.bytes_in_file();
            const bool fits_before = !target_layout.rf64 || next.size() % 2 == 0;
            (before_audio && fits_before ? before : after).push_back(std::move(next));
        } catch (const CannotCarry& reason) {
            result.add({TagNote::Kind::chunk_left_out, chunk.id, reason.what(), {}});
        }
    }
    if (!before.empty() || !after.empty()) {
        add_chunks(target_file, target_layout, source, before, after, before.empty() ? at : target_audio->header_offset, at);
    }
    return result;
}

TagResult carry_wav_chunks(const std::string& source_path, const std::string& target_path,
                           const std::string& history_line) {
    RiffSource source;
    if (!open_riff_source(path_from_utf8(source_path), source)) return {};
    const std::optional<RiffLayout> source_layout = read_riff_layout(source);
    if (!source_layout) return {};  // not a WAV file: no chunks to carry

    const std::filesystem::path target_file = path_from_utf8(target_path);
    RiffSource target;
    std::optional<RiffLayout> target_layout;
    if (open_riff_source(target_file, target)) target_layout = read_riff_layout(target);
    if (!target_layout) {
        throw std::runtime_error("cannot add the source's chunks to " + path_to_utf8(target_file) + ": it is no intact WAV file");
    }
    target.stream.reset();
    return carry_chunks(source, *source_layout, target_file, *target_layout,
                        ChunkCarry{"WAV", "data", wav_chunk_written_fresh, true, history_line});
}

}  // namespace kestrune
