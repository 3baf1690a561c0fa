// The chunks of a WAV source that its output carries over beside the audio: everything the
// output doesn't write fresh for its own audio and tag.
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

// True for the chunks an output writes fresh, which are never carried over: those tied to its
// audio's format and length ("fmt ", "fact", "data", "ds64", "PEAK"), fillers ("JUNK", "PAD ")
// and the ID3v2 tag, which the tag carry-over rebuilds.
bool wav_chunk_written_fresh(std::string_view id);

// Adds to the finished target WAV (RIFF or RF64, as libsndfile wrote it) every other chunk of
// the source WAV, in the source's order and byte for byte, those before the source's "data"
// chunk before the target's and the rest behind it: LIST (INFO, adtl ...), cue, smpl,
// inst, iXML, axml, umid and chunks of any other kind. Positions in them count sample frames,
// which a gain doesn't move. The broadcast chunk ("bext") is carried as version 2, its loudness
// figures marked as not set (they no longer hold after a gain), with `history_line` added to
// its coding history, whatever the history's length. Before the audio of an RF64 target, which
// libsndfile reads without pad bytes, a "bext" of odd size ends in a zero byte and any other
// chunk of odd size goes behind the audio. The target's RIFF (or ds64) size grows
// to match. Each chunk that can't be carried is noted in the result, with why. A source that
// isn't RIFF/WAVE or RF64/WAVE carries nothing. Throws when the target can't be read or written.
TagResult carry_wav_chunks(const std::string& source_path, const std::string& target_path,
                           const std::string& history_line);

// The line a carried broadcast chunk's coding history is given for the output's gain and aim.
std::string broadcast_history_line(double gain_db, double target_tp);

// The bytes that carry_wav_chunks will place in front of the audio of an output (RF64 where
// `rf64`) of the source WAV, for `history_line`; 0 for a source that isn't a WAV file.
std::uint64_t wav_chunk_bytes_before_audio(const std::string& source_path, bool rf64, const std::string& history_line);

// What differs between the containers whose chunks are carried (WAV and AIFF).
struct ChunkCarry {
    std::string_view container;                  // "WAV", "AIFF": named in messages
    std::string_view audio;                      // the audio chunk, "data" or "SSND"
    bool (*written_fresh)(std::string_view id);  // the chunks the output writes itself
    bool broadcast = false;                      // a "bext" chunk is a broadcast chunk (WAV)
    std::string history_line;                    // added to the broadcast chunk's coding history
};

// The carry-over shared by the containers: the source's chunks that aren't written fresh, in the
// target's byte order, keep their side of the audio: those the source had before its audio chunk
// are placed in front of the target's, the others behind the target's last chunk. Those before
// the audio take the room the writer left there (see RoomBeforeAudio) where there is some: room
// of their size is written over in place, other room is given up by moving the audio up or back
// behind them, block by block, as is the audio of a target without room. The output is the same
// in every case. The container size (RIFF, ds64 or FORM) grows to
// match; each chunk left out is noted. Throws unless the target's layout is intact.
TagResult carry_chunks(RiffSource& source, const RiffLayout& source_layout, const std::filesystem::path& target_file,
                       const RiffLayout& target_layout, const ChunkCarry& carry);

// The bytes carry_chunks places in front of the audio of a target (RF64 where `rf64`): the same
// planning decides both.
std::uint64_t chunk_bytes_before_audio(RiffSource& source, const RiffLayout& source_layout, bool rf64,
                                       const ChunkCarry& carry);

// Room in front of the audio, left by the writer (libsndfile's sf_set_chunk and sf_set_string,
// before any audio is written) for the chunks carried there afterwards, so that the audio need
// not move: a "JUNK" chunk of `junk_data` bytes right before the audio chunk and, where the room
// isn't a multiple of four bytes (libsndfile rounds a chunk up to that), before it the comment
// `filler_text` ("x"), which libsndfile writes as a LIST/INFO chunk of 22 bytes in a WAV and an
// "ANNO" chunk of 10 in an AIFF.
struct RoomBeforeAudio {
    std::string filler_text;  // empty: none
    std::uint32_t junk_data = 0;
};

// libsndfile holds a file's header in a buffer that it refuses to grow past 100 KiB: the room
// stays well below.
constexpr std::uint64_t max_room_before_audio = 32 * 1024;

// The room for `bytes` of chunks in front of the audio of a WAV (or, `big_endian`, an AIFF);
// none where it can't be made exactly (sizes of 10 to 26 bytes) or would be too large.
std::optional<RoomBeforeAudio> room_before_audio(std::uint64_t bytes, bool big_endian);

}  // namespace kestrune
