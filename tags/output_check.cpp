// The read-back of a tagged output before it is published. A tag write that ran out of disk
// space can leave a file whose sizes run past its end while TagLib reports success; such a
// file must fail instead of replacing an older output.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <sndfile.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/mp4file.h>
#include <taglib/tfilestream.h>

#include "platform/platform.hpp"
#include "platform/sound_file.hpp"
#include "tags/iff_chunks.hpp"
#include "tags/riff_chunks.hpp"
#include "tags/tags.hpp"

namespace kestrune {

namespace {

[[noreturn]] void fail(const std::string& reason) {
    throw std::runtime_error("the tagged output does not read back (" + reason + "), so it is not saved; is the disk full?");
}

// A file longer than its container's limit: its sizes wrapped around, which is no full disk.
// `container` comes with its article ("a WAV", "an AIFF").
void check_length(std::uint64_t length, std::optional<std::uint64_t> size_limit, const char* container) {
    if (size_limit && length > *size_limit) {
        throw std::runtime_error("the tagged output holds " + std::to_string(length) + " bytes, more than the " +
                                 std::to_string(*size_limit >> 30) + " GiB that " + container +
                                 " file can hold, so it is not saved");
    }
}

// A WAV's RIFF (or RF64) or an AIFF's FORM sizes against the file's length.
void check_chunk_sizes(const std::filesystem::path& path, std::optional<std::uint64_t> size_limit, bool aiff) {
    RiffSource source;
    if (!open_riff_source(path, source)) fail("it cannot be opened");
    const std::optional<RiffLayout> layout = aiff ? read_aiff_layout(source) : read_riff_layout(source);
    if (!layout) fail(aiff ? "it is no FORM/AIFF file" : "it is no RIFF/WAVE file");
    // The limit is that of a plain RIFF or FORM file's 32-bit sizes; RF64 has none.
    if (!layout->rf64) check_length(layout->file_length, size_limit, aiff ? "an AIFF" : "a WAV");
    if (!riff_layout_is_intact(*layout)) {
        fail("its header gives " + std::to_string(layout->declared_length) + " bytes, the file holds " +
                       std::to_string(layout->file_length) + (layout->cut_off ? " and a chunk runs past its end" : ""));
    }
}

// The top-level atoms of an MP4 file must follow one another up to its last byte exactly.
void check_mp4_atoms(const std::filesystem::path& path) {
    RiffSource source;  // only its bounded reads are used here
    if (!open_riff_source(path, source)) fail("it cannot be opened");
    std::uint64_t position = 0;
    while (position < source.length) {
        unsigned char header[16];
        if (!read_riff_bytes(source, position, 8, source.length, reinterpret_cast<char*>(header))) {
            fail("an atom header is cut off at byte " + std::to_string(position));
        }
        std::uint64_t size = std::uint64_t{header[0]} << 24 | std::uint64_t{header[1]} << 16 |
                             std::uint64_t{header[2]} << 8 | header[3];
        if (size == 1) {
            if (!read_riff_bytes(source, position + 8, 8, source.length, reinterpret_cast<char*>(header + 8))) {
                fail("an atom size is cut off at byte " + std::to_string(position));
            }
            size = 0;
            for (int i = 8; i < 16; ++i) size = size << 8 | header[i];
        } else if (size == 0) {
            size = source.length - position;  // the last atom runs to the end of the file
        }
        if (size < 8 || size > source.length - position) {
            fail("an atom at byte " + std::to_string(position) + " claims " + std::to_string(size) + " bytes, the file holds " +
                 std::to_string(source.length - position) + " from there");
        }
        position += size;
    }
    TagLib::FileStream stream(path.c_str(), true);
    TagLib::MP4::File file(&stream, true, TagLib::AudioProperties::Fast);
    if (!file.isValid() || file.audioProperties() == nullptr || file.tag() == nullptr) fail("TagLib cannot read it");
}

void check_flac_tags(const std::filesystem::path& path) {
    TagLib::FileStream stream(path.c_str(), true);
    TagLib::FLAC::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
    if (!file.isValid()) fail("TagLib cannot read its metadata");
}

// libsndfile must open the output and find every frame written.
void check_sound_frames(const std::filesystem::path& path, long long expected_frames) {
    SF_INFO info{};
    std::string reason;
    if (!SoundFile::try_open(path, SFM_READ, info, &reason)) fail("libsndfile cannot open it: " + reason);
    if (info.frames != expected_frames) {
        fail("libsndfile finds " + std::to_string(info.frames) + " of " + std::to_string(expected_frames) + " frames");
    }
}

}  // namespace

namespace {

// A WAV or AIFF output: its chunk sizes, its tag, then its frames.
void check_chunked_output(const std::string& output_path, long long expected_frames,
                          std::optional<std::uint64_t> size_limit, bool aiff) {
    const std::filesystem::path path = path_from_utf8(output_path);
    check_chunk_sizes(path, size_limit, aiff);
    if (!(aiff ? _aiff_tag_reads_back(output_path) : _wav_tag_reads_back(output_path))) {
        fail("TagLib cannot read its tag");
    }
    check_sound_frames(path, expected_frames);
}

}  // namespace

void check_wav_output(const std::string& output_path, long long expected_frames,
                      std::optional<std::uint64_t> size_limit) {
    check_chunked_output(output_path, expected_frames, size_limit, false);
}

void check_aiff_output(const std::string& output_path, long long expected_frames,
                       std::optional<std::uint64_t> size_limit) {
    check_chunked_output(output_path, expected_frames, size_limit, true);
}

void check_flac_output(const std::string& output_path, long long expected_frames,
                       std::optional<std::uint64_t> size_limit) {
    const std::filesystem::path path = path_from_utf8(output_path);
    std::error_code error;
    check_length(std::filesystem::file_size(path, error), error ? std::nullopt : size_limit, "a FLAC");
    check_flac_tags(path);
    check_sound_frames(path, expected_frames);
}

void check_mp4_output(const std::string& output_path, long long, std::optional<std::uint64_t> size_limit) {
    // The audio of an ALAC output is checked where it is encoded; here its tag save.
    const std::filesystem::path path = path_from_utf8(output_path);
    std::error_code error;
    check_length(std::filesystem::file_size(path, error), error ? std::nullopt : size_limit, "an MP4");
    check_mp4_atoms(path);
}

}  // namespace kestrune
