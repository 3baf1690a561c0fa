// AIFF and AIFF-C chunks: the FORM layout, the chunk carry-over shared with WAV, and the
// compression name of an AIFF-C output.
#include "tags/iff_chunks.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>

#include "tags/wav_chunks.hpp"

namespace kestrune {

namespace {

// In an AIFF-C "COMM" chunk the compression type follows the channels (2), frames (4), sample
// size (2) and rate (10).
constexpr std::uint64_t comm_compression_offset = 18;

// The length check comes first because the loop indexes both views by the length of `a`. The casts
// matter because `std::tolower` is undefined for the negative values a plain `char` can hold.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// An opened file together with what its header told. `layout` has no value when the file couldn't
// be opened or isn't AIFF, and `aifc` then stays false, so callers test `layout` before they use
// the rest.
struct OpenAiff {
    RiffSource source;
    std::optional<RiffLayout> layout;
    bool aifc = false;
};

OpenAiff open_aiff(const std::filesystem::path& path) {
    OpenAiff file;
    if (open_riff_source(path, file.source)) file.layout = read_aiff_layout(file.source, &file.aifc);
    return file;
}

// The AIFF-C compression type of the file's "COMM" chunk; empty for a plain AIFF.
std::string compression_type(OpenAiff& file) {
    // The "COMM" chunk of a plain AIFF ends with the rate, so there is no type to read at that
    // offset.
    if (!file.layout || !file.aifc) return {};
    const RiffChunk* comm = find_riff_chunk(*file.layout, "COMM");
    char type[4];
    // The read is bounded by the chunk's own end, not the file's, so that a "COMM" too short for a
    // type doesn't yield bytes of the chunk behind it.
    if (comm == nullptr ||
        !read_riff_bytes(file.source, comm->data_offset() + comm_compression_offset, 4, comm->data_end(), type)) {
        return {};
    }
    return std::string(type, 4);
}

}  // namespace

std::optional<RiffLayout> read_aiff_layout(RiffSource& source, bool* aifc) {
    char header[12];
    if (!read_riff_bytes(source, 0, 12, source.length, header)) return std::nullopt;
    const std::string_view form_type(header + 8, 4);
    if (std::string_view(header, 4) != "FORM" || (form_type != "AIFF" && form_type != "AIFC")) return std::nullopt;
    // Set only once the form type is accepted; on the earlier returns the caller's variable keeps
    // its value.
    if (aifc != nullptr) *aifc = form_type == "AIFC";
    RiffLayout layout;
    layout.big_endian = true;
    layout.file_length = source.length;
    // The FORM size leaves out its own identifier and size field, 8 bytes. Widening to 64 bits
    // before the addition keeps a size near 0xFFFFFFFF from wrapping to a small number.
    layout.declared_length = std::uint64_t{big_endian_u32(header + 4)} + 8;
    walk_chunks(source, layout);
    return layout;
}

namespace {

// The largest text chunk ("NAME", "AUTH", "(c) ", "ANNO") that libsndfile reads.
constexpr std::uint64_t libsndfile_text_chunk_bytes = 8189;

// Space counts as printable, so "(c) " passes. Bytes from 0x80 up fail whether `char` is signed or
// not.
bool printable_id(std::string_view id) {
    return id.size() == 4 && std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

}  // namespace

// Chunks are checked in file order and the first finding is returned; the cut-off check runs only
// when no chunk had one. No value can also mean that the file wasn't recognized as AIFF at all.
std::optional<std::string> aiff_damage(const std::filesystem::path& path) {
    OpenAiff file = open_aiff(path);
    if (!file.layout) return std::nullopt;
    const std::vector<RiffChunk>& chunks = file.layout->chunks;
    const auto quoted = [](const RiffChunk& chunk) { return "\"" + chunk.id + "\""; };
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        const RiffChunk& chunk = chunks[k];
        if (!printable_id(chunk.id)) {
            // A walk that lost its step: the chunk before has an odd size, and its successor's
            // identifier stands where the pad byte should be.
            char next[4];
            // This test must precede the NUL test. Say a 5-byte chunk has its data at 100 and
            // "MARK" follows unpadded at 105: the walk resumes at 106 and sees "ARK" plus the
            // first size byte, usually zero, which would otherwise be reported as a NUL in the
            // identifier.
            if (k > 0 && chunks[k - 1].size % 2 == 1 &&
                read_riff_bytes(file.source, chunks[k - 1].data_end(), 4, file.source.length, next) &&
                printable_id(std::string_view(next, 4))) {
                return "its " + quoted(chunks[k - 1]) + " chunk has an odd size (" + std::to_string(chunks[k - 1].size) +
                       ") without the pad byte that must follow it";
            }
            if (chunk.id.find('\0') != std::string::npos) {
                return "the chunk at byte " + std::to_string(chunk.header_offset) +
                       " has an identifier with a NUL byte, where libsndfile stops reading";
            }
            return "the chunk at byte " + std::to_string(chunk.header_offset) + " has an identifier that is not text";
        }
        const bool text = chunk.id == "NAME" || chunk.id == "AUTH" || chunk.id == "(c) " || chunk.id == "ANNO";
        // A chunk of exactly 8189 bytes passes; 8190 is reported.
        if (text && chunk.size > libsndfile_text_chunk_bytes) {
            return "its " + quoted(chunk) + " chunk holds " + std::to_string(chunk.size) + " bytes, more than the " +
                   std::to_string(libsndfile_text_chunk_bytes) + " that libsndfile reads of a text chunk";
        }
    }
    // An "SSND" chunk that is cut short at the end of the file is not reported.
    if (file.layout->cut_off && !chunks.empty() && chunks.back().id != "SSND") {
        const RiffChunk& last = chunks.back();
        return "its last chunk, " + quoted(last) + ", is cut short: it claims " + std::to_string(last.size) +
               " bytes, the file holds " + std::to_string(file.source.length - last.data_offset());
    }
    return std::nullopt;
}

bool aiff_chunk_written_fresh(std::string_view id) {
    // The explicit length is needed: built from the bare literal, the view would end at the first
    // NUL and be empty.
    if (id == std::string_view("\0\0\0\0", 4)) return true;  // zero bytes filling the file, not a chunk
    for (const std::string_view fresh : {"COMM", "SSND", "FVER", "PEAK", "ID3 ", "id3 "}) {
        if (id == fresh) return true;
    }
    return false;
}

namespace {

// Shared by the byte count and the carry itself, so both leave out the same chunks.
const ChunkCarry aiff_carry{"AIFF", "SSND", aiff_chunk_written_fresh, false, {}};

}  // namespace

std::uint64_t aiff_chunk_bytes_before_audio(const std::string& source_path) {
    OpenAiff source = open_aiff(path_from_utf8(source_path));
    return source.layout ? chunk_bytes_before_audio(source.source, *source.layout, false, aiff_carry) : 0;
}

TagResult carry_aiff_chunks(const std::string& source_path, const std::string& target_path) {
    OpenAiff source = open_aiff(path_from_utf8(source_path));
    if (!source.layout) return {};  // not an AIFF file: no chunks to carry
    const std::filesystem::path target_file = path_from_utf8(target_path);
    OpenAiff target = open_aiff(target_file);
    if (!target.layout) {
        throw std::runtime_error("cannot add the source's chunks to " + path_to_utf8(target_file) + ": it is no intact AIFF file");
    }
    // Lets go of the read handle before `carry_chunks` works on the same file by its path. The
    // layout is held separately and stays usable.
    target.source.stream.reset();
    return carry_chunks(source.source, *source.layout, target_file, *target.layout, aiff_carry);
}

void keep_aiff_compression_name(const std::string& source_path, const std::string& target_path) {
    OpenAiff source = open_aiff(path_from_utf8(source_path));
    const std::string wanted = compression_type(source);
    const std::filesystem::path target_file = path_from_utf8(target_path);
    OpenAiff target = open_aiff(target_file);
    const std::string written = compression_type(target);
    // "fl32" against "FL32" goes on to the write; identical types need none, and types that differ
    // in more than case are left alone.
    if (wanted.empty() || written.empty() || wanted == written || !equal_ignoring_case(wanted, written)) return;
    // The pointer needs no null check here: `written` is non-empty only if the target has a layout
    // and a "COMM" chunk.
    const std::uint64_t at = find_riff_chunk(*target.layout, "COMM")->data_offset() + comm_compression_offset;
    target.source.stream.reset();
    // Opening with both `in` and `out` keeps the existing contents; `out` alone would truncate the
    // file.
    std::fstream file(target_file, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(at));
    file.write(wanted.data(), 4);
    // One check covers every step, since a failed open, seek or write leaves the stream in a
    // failed state.
    if (!file.flush()) throw std::runtime_error("cannot write " + path_to_utf8(target_file));
}

// Example: 5 frames of 1 byte arrive with an "SSND" size of 14 (8 + 5 + 1) and 6 frames in "COMM",
// and leave with 13 and 5. A second call changes nothing, because 13 no longer matches the padded
// size.
void trim_aiff_pad_byte(const std::string& target_path, long long frames, long long frame_bytes) {
    const std::filesystem::path target_file = path_from_utf8(target_path);
    OpenAiff target = open_aiff(target_file);
    // Negative values must be turned away before the casts to unsigned below.
    if (!target.layout || frames < 0 || frame_bytes <= 0) return;
    const RiffChunk* comm = find_riff_chunk(*target.layout, "COMM");
    const RiffChunk* sound = find_riff_chunk(*target.layout, "SSND");
    char comm_frames[4];
    if (comm == nullptr || sound == nullptr ||
        !read_riff_bytes(target.source, comm->data_offset() + 2, 4, comm->data_end(), comm_frames)) {
        return;
    }
    // The data of "SSND" follows its offset and block size fields.
    const auto audio_bytes = static_cast<std::uint64_t>(frames) * static_cast<std::uint64_t>(frame_bytes);
    const std::uint64_t declared = big_endian_u32(comm_frames);
    // Both sizes must fit the padded pattern exactly. `declared` may already be right: 3 frames of
    // 3 bytes make 9 bytes, and the single pad byte is no whole frame.
    if (sound->size != 8 + audio_bytes + 1 || audio_bytes % 2 == 0 ||
        (declared != static_cast<std::uint64_t>(frames) && declared != static_cast<std::uint64_t>(frames) + 1)) {
        return;
    }
    std::string frames_field, size_field;
    append_big_endian_u32(frames_field, static_cast<std::uint32_t>(frames));
    append_big_endian_u32(size_field, static_cast<std::uint32_t>(8 + audio_bytes));
    const std::uint64_t frames_at = comm->data_offset() + 2;
    const std::uint64_t size_at = sound->header_offset + 4;
    // Only the two fields are overwritten. The file keeps its length and the pad byte its place,
    // so the FORM size still holds.
    target.source.stream.reset();
    std::fstream file(target_file, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(frames_at));
    file.write(frames_field.data(), 4);
    file.seekp(static_cast<std::streamoff>(size_at));
    file.write(size_field.data(), 4);
    if (!file.flush()) throw std::runtime_error("cannot write " + path_to_utf8(target_file));
}

}  // namespace kestrune
