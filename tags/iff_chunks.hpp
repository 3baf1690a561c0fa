// The chunks of AIFF and AIFF-C files: a big-endian "FORM" container, walked by the same
// bounds-checked walker as RIFF (tags/riff_chunks.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "tags/riff_chunks.hpp"
#include "tags/tags.hpp"

namespace kestrune {

// The file's chunks; no value unless it starts with "FORM", a size, and "AIFF" or "AIFC".
// `aifc` tells which.
std::optional<RiffLayout> read_aiff_layout(RiffSource& source, bool* aifc = nullptr);

// What in the AIFF file's chunks keeps libsndfile from opening it, which libsndfile itself
// reports as no more than an internal error: a text chunk larger than it reads, a chunk
// identifier with a NUL byte (where it stops reading), an odd-sized chunk without its pad byte,
// a last chunk cut short. Nothing when the file isn't FORM/AIFF or AIFC or none of these is found.
std::optional<std::string> aiff_damage(const std::filesystem::path& path);

// True for the chunks an AIFF output writes fresh, which are never carried over: those tied to
// its audio's format and length ("COMM", "SSND", "FVER", "PEAK") and the ID3v2 tag,
// which the tag carry-over rebuilds.
bool aiff_chunk_written_fresh(std::string_view id);

// Adds to the finished target AIFF (as libsndfile wrote it) every other chunk of the source
// AIFF, in the source's order and byte for byte, those before the source's "SSND" chunk before
// the target's and the rest behind it: markers ("MARK"), instrument and loops
// ("INST"), comments ("COMT"), text ("NAME", "AUTH", "(c) ", "ANNO"), the channel layout
// ("CHAN", which the output's writer is not given), application data and
// chunks of any other kind. Their positions count sample frames and refer to each other by
// marker number, none of which a gain moves. The target's FORM size grows to match. A chunk
// that can't be carried is noted. A source that isn't FORM/AIFF or FORM/AIFC carries nothing.
// Throws when the target can't be read or written.
TagResult carry_aiff_chunks(const std::string& source_path, const std::string& target_path);

// The bytes that carry_aiff_chunks will place in front of the audio of an output of the source
// AIFF; 0 for a source that isn't an AIFF file.
std::uint64_t aiff_chunk_bytes_before_audio(const std::string& source_path);

// Gives the target AIFF-C the compression type of the source's "COMM" chunk where both name
// the same encoding in other letter case ("fl32" and libsndfile's "FL32"), so that the output
// names its encoding as its source did. Leaves every other file as it is.
void keep_aiff_compression_name(const std::string& source_path, const std::string& target_path);

// libsndfile ends audio of an odd number of bytes (8-bit, u-law or A-law mono of odd length)
// with a pad byte that it counts in the "SSND" size and, where a frame is one byte, as one more
// frame in "COMM". The target's sizes are set back to its `frames` of `frame_bytes` each, the
// pad byte staying behind the chunk as IFF pads every odd chunk. Other files stay as they are.
void trim_aiff_pad_byte(const std::string& target_path, long long frames, long long frame_bytes);

}  // namespace kestrune
