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

// Moves the file's bytes from `from` to `end` back by `distance`, first block first.
void move_back(std::fstream& file, std::uint64_t from, std::uint64_t end, std::uint64_t distance,
               const std::filesystem::path& path) {
    std::vector<char> block(move_block);
    for (std::uint64_t position = from; position < end;) {
        const std::uint64_t step = std::min<std::uint64_t>(block.size(), end - position);
        file.seekg(static_cast<std::streamoff>(position));
        if (!file.read(block.data(), static_cast<std::streamsize>(step))) throw std::runtime_error("cannot read " + path_to_utf8(path));
        file.seekp(static_cast<std::streamoff>(position - distance));
        write_or_fail(file, block.data(), step, path);
        position += step;
    }
}

// The text chunk that makes up room of two bytes beyond a multiple of four (a chunk libsndfile is
// given is rounded up to four bytes): a comment "x", as libsndfile writes it.
std::string_view room_filler(bool big_endian) {
    static constexpr char riff[] = "LIST\x0e\0\0\0INFOICMT\x02\0\0\0x\0";
    static constexpr char iff[] = "ANNO\0\0\0\x01x\0";
    return big_endian ? std::string_view(iff, sizeof iff - 1) : std::string_view(riff, sizeof riff - 1);
}

// Where the room that the writer left in front of the target's audio chunk starts: a "JUNK"
// chunk right before it, with the filler text chunk before that where there is one; the audio
// chunk's own offset when there is no room.
std::uint64_t room_start(RiffSource& target, const RiffLayout& layout, const RiffChunk& audio) {
    const auto at = static_cast<std::size_t>(&audio - layout.chunks.data());
    if (at == 0 || layout.chunks[at - 1].id != "JUNK") return audio.header_offset;
    const RiffChunk& junk = layout.chunks[at - 1];
    if (at < 2) return junk.header_offset;
    const RiffChunk& text = layout.chunks[at - 2];
    const std::string_view filler = room_filler(layout.big_endian);
    std::string bytes(filler.size(), '\0');
    if (text.end() == junk.header_offset && text.end() - text.header_offset == filler.size() &&
        read_riff_bytes(target, text.header_offset, bytes.size(), target.length, bytes.data()) && bytes == filler) {
        return text.header_offset;
    }
    return junk.header_offset;
}

// Places the `before` chunks in front of the target's audio chunk, in the room [`room_at`,
// `audio_at`) that the writer left there, moving the audio and what follows it (up to `at`, the
// end of the target's last chunk) only where the room's size differs from theirs, and appends
// the `after` chunks behind the target's last chunk; the RIFF, ds64 or FORM size is set to
// match. Positions inside the chunks are relative to their chunk (or count frames), so nothing
// else changes.
void add_chunks(const std::filesystem::path& path, const RiffLayout& layout, RiffSource& source,
                const std::vector<CarriedChunk>& before, const std::vector<CarriedChunk>& after, std::uint64_t room_at,
                std::uint64_t audio_at, std::uint64_t at) {
    const std::uint64_t room = audio_at - room_at;
    const std::uint64_t inserted = bytes_in_file(before);
    std::uint64_t length = 0;
    {
        std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
        if (!file) throw std::runtime_error("cannot write " + path_to_utf8(path));
        // A last chunk of odd size may lack its pad byte; the carried chunks start on an even offset.
        if (layout.file_length < at) {
            file.seekp(static_cast<std::streamoff>(layout.file_length));
            write_or_fail(file, "", 1, path);
        }
        if (inserted > room) move_forward(file, audio_at, at, inserted - room, path);
        if (inserted < room) move_back(file, audio_at, at, room - inserted, path);
        write_chunks(file, layout, source, before, room_at, path);
        const std::uint64_t end = at - room + inserted;
        write_chunks(file, layout, source, after, end, path);
        length = end + bytes_in_file(after);
        std::string size;
        append_chunk_size_field(layout, size, static_cast<std::uint32_t>(length - 8));
        if (layout.rf64) append_little_endian_u32(size, static_cast<std::uint32_t>((length - 8) >> 32));
        file.seekp(static_cast<std::streamoff>(layout.rf64 ? layout.ds64_offset : 4));
        write_or_fail(file, size.data(), size.size(), path);
        if (!file.flush()) throw std::runtime_error("cannot write " + path_to_utf8(path));
    }
    // Room larger than the chunks leaves the file's old end behind its new one.
    if (inserted < room) {
        std::error_code error;
        std::filesystem::resize_file(path, length, error);
        if (error) throw std::runtime_error("cannot write " + path_to_utf8(path) + ": " + error.message());
    }
}

// The chunks carried, on their side of the target's audio, and those left out.
struct ChunkPlan {
    std::vector<CarriedChunk> before, after;
    TagResult result;
};

// `at`: the length of the target as written, without room before its audio; `rf64`: the
// target is RF64; `with_audio`: the target has an audio chunk.
ChunkPlan plan_chunks(RiffSource& source, const RiffLayout& source_layout, std::uint64_t at, bool rf64, bool with_audio,
                      const ChunkCarry& carry) {
    // The source's chunks keep their side of the audio: those before it go in front of the
    // target's audio chunk, the rest behind the target's last chunk. A target without an audio
    // chunk takes them all behind.
    bool before_audio = with_audio && find_riff_chunk(source_layout, carry.audio) != nullptr;
    ChunkPlan plan;
    std::uint64_t length = at;
    for (const RiffChunk& chunk : source_layout.chunks) {
        if (chunk.id == carry.audio) before_audio = false;
        if (carry.written_fresh(chunk.id)) continue;
        try {
            // libsndfile reads no pad byte before the audio of an RF64 file: a chunk placed there
            // has an even size, or else goes behind the audio.
            CarriedChunk next = carried_chunk(source, chunk, carry, before_audio && rf64);
            if (!rf64 && next.bytes_in_file() > max_riff_length - length) {
                throw CannotCarry("the output would pass the 4 GiB that " + std::string(carry.container == "AIFF" ? "an " : "a ") +
                                  std::string(carry.container) + " file can hold");
            }
            length += next.bytes_in_file();
            const bool fits_before = !rf64 || next.size() % 2 == 0;
            (before_audio && fits_before ? plan.before : plan.after).push_back(std::move(next));
        } catch (const CannotCarry& reason) {
            plan.result.add({TagNote::Kind::chunk_left_out, chunk.id, reason.what(), {}});
        }
    }
    return plan;
}

}  // namespace

bool wav_chunk_written_fresh(std::string_view id) {
    if (id == std::string_view("\0\0\0\0", 4)) return true;  // zero bytes filling the file, not a chunk
    for (const std::string_view fresh : {"fmt ", "fact", "data", "ds64", "PEAK", "JUNK", "junk", "PAD ", "FLLR", "id3 ", "ID3 "}) {
        if (id == fresh) return true;
    }
    return false;
}

std::uint64_t chunk_bytes_before_audio(RiffSource& source, const RiffLayout& source_layout, bool rf64,
                                       const ChunkCarry& carry) {
    return bytes_in_file(plan_chunks(source, source_layout, 0, rf64, true, carry).before);
}

std::optional<RoomBeforeAudio> room_before_audio(std::uint64_t bytes, bool big_endian) {
    if (bytes > max_room_before_audio) return std::nullopt;
    // The filler comes first where the bytes aren't a multiple of four; the "JUNK" chunk holds
    // at least four bytes.
    RoomBeforeAudio room;
    std::uint64_t junk = bytes;
    if (bytes % 4 == 2) {
        room.filler_text = "x";
        junk -= std::min<std::uint64_t>(junk, room_filler(big_endian).size());
    }
    if (junk % 4 != 0 || junk < 12) return std::nullopt;
    room.junk_data = static_cast<std::uint32_t>(junk - 8);
    return room;
}

namespace {

ChunkCarry wav_carry(const std::string& history_line) {
    return ChunkCarry{"WAV", "data", wav_chunk_written_fresh, true, history_line};
}

}  // namespace

TagResult carry_chunks(RiffSource& source, const RiffLayout& source_layout, const std::filesystem::path& target_file,
                       const RiffLayout& target_layout, const ChunkCarry& carry) {
    if (!riff_layout_is_intact(target_layout)) {
        throw std::runtime_error("cannot add the source's chunks to " + path_to_utf8(target_file) + ": it is no intact " +
                                 std::string(carry.container) + " file");
    }
    const std::uint64_t at = target_layout.chunks.empty() ? 12 : target_layout.chunks.back().end();
    const RiffChunk* target_audio = find_riff_chunk(target_layout, carry.audio);
    std::uint64_t room_at = 0;
    if (target_audio != nullptr) {
        RiffSource target;
        if (!open_riff_source(target_file, target)) throw std::runtime_error("cannot read " + path_to_utf8(target_file));
        room_at = room_start(target, target_layout, *target_audio);
    }
    const std::uint64_t room = target_audio != nullptr ? target_audio->header_offset - room_at : 0;
    ChunkPlan plan = plan_chunks(source, source_layout, at - room, target_layout.rf64, target_audio != nullptr, carry);
    if (!plan.before.empty() || !plan.after.empty() || room > 0) {
        const std::uint64_t audio_at = target_audio != nullptr ? target_audio->header_offset : at;
        add_chunks(target_file, target_layout, source, plan.before, plan.after, target_audio != nullptr ? room_at : at,
                   audio_at, at);
    }
    return plan.result;
}

std::string broadcast_history_line(double gain_db, double target_tp) {
    return "T=true-peak gain " + format_fixed(gain_db, 2) + " dB to " + format_fixed(target_tp, 2) + " dBTP";
}

std::uint64_t wav_chunk_bytes_before_audio(const std::string& source_path, bool rf64, const std::string& history_line) {
    RiffSource source;
    if (!open_riff_source(path_from_utf8(source_path), source)) return 0;
    const std::optional<RiffLayout> layout = read_riff_layout(source);
    if (!layout) return 0;
    return chunk_bytes_before_audio(source, *layout, rf64, wav_carry(history_line));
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
                        wav_carry(history_line));
}

}  // namespace kestrune
