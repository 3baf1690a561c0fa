// Tag carry-over: copies the source's tags and cover art into a freshly written output.
// None of these functions lets a failure out; the copiers return what they carried and what they
// could not, for the caller to show.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace kestrune {

// One thing a tag copier did: carried something over, or left something out and why.
struct TagNote {
    enum class Kind {
        carried,         // `what` reached the output ("ID3v2 tags", "Cover art")
        chunk_left_out,  // the source's chunk with the id `what` could not be carried, for `reason`
        items_left_out,  // of `what` ("ID3v2 frames"), the `items` named were not carried
        failed,          // copying `what` ("metadata") failed, for `reason`
    };
    Kind kind = Kind::carried;
    std::string what;
    std::string reason;
    std::vector<std::string> items;
};

// What a tag copier carried into an output and what it could not, in the order it happened.
struct TagResult {
    std::vector<TagNote> notes;
    void add(TagNote note) { notes.push_back(std::move(note)); }
    void add(const TagResult& other) { notes.insert(notes.end(), other.notes.begin(), other.notes.end()); }
    bool every_chunk_carried() const;
};

// Canonical tag key ("title", "artist", "album", "date", "genre", "tracknumber", "discnumber",
// "comment", "albumartist", "composer") to one text value.
using metadata = std::map<std::string, std::string>;

// Reads the first RIFF "LIST"/"INFO" chunk of a WAV file into canonical keys. Never fails:
// a damaged or cut-off file gives the entries read before the damage.
metadata _read_riff_info_chunk(const std::string& wav_path);

// RIFF INFO values, replaced by the file's ID3v2 text frames where both have a key.
metadata _read_wav_metadata(const std::string& wav_path);

// Writes the map into the WAV file's ID3v2 tag (UTF-8 text frames); true when saved.
bool _write_id3v2_to_wav(const std::string& wav_path, const metadata& tags);

// Copies the source WAV's tags into the target WAV (RIFF or RF64): the canonical map as UTF-8
// frames, every other ID3v2 frame unchanged (pictures with their type and description), with
// ReplayGain values moved by the `gain_db` the audio was scaled by. What was carried is noted
// only when `chunks_carried` too (every chunk of the source reached the target); frames left
// out are noted in any case, a failure as "metadata".
TagResult copy_wav_metadata(const std::string& source_path, const std::string& target_path, double gain_db,
                            bool chunks_carried = true);

// True when TagLib opens the WAV (or RF64) file and reads its ID3v2 tag, if it has one.
bool _wav_tag_reads_back(const std::string& wav_path);

// Copies the source AIFF's tags into the target AIFF (or AIFF-C) as copy_wav_metadata does:
// its ID3v2 tag ("ID3 " chunk) with every frame and picture, ReplayGain values moved by
// `gain_db`; the "NAME", "AUTH", "(c) " and "ANNO" text chunks give the title, artist, copyright
// and comment frames that the tag lacks.
TagResult copy_aiff_metadata(const std::string& source_path, const std::string& target_path, double gain_db,
                             bool chunks_carried = true);

// True when TagLib opens the AIFF file and its ID3v2 tag reads back, if it has one.
bool _aiff_tag_reads_back(const std::string& aiff_path);

// Reads a tagged output back before it is published, one check per container; each throws a
// message saying what is wrong. A file longer than `size_limit` (the largest its container's
// sizes describe; none for no limit) fails naming the limit, not as a full disk.
// WAV: the RIFF (or ds64) size must match the file's length with every chunk inside it (the limit
// holds for a plain RIFF file, not RF64), TagLib must read its tag, and libsndfile must open it
// with `expected_frames` frames.
void check_wav_output(const std::string& output_path, long long expected_frames,
                      std::optional<std::uint64_t> size_limit);
// AIFF: the FORM size must match the file's length with every chunk inside it (an AIFF file has
// no 64-bit form: the limit always holds), TagLib must read its tag, and libsndfile must open
// it with `expected_frames` frames.
void check_aiff_output(const std::string& output_path, long long expected_frames,
                       std::optional<std::uint64_t> size_limit);
// FLAC: TagLib must read its metadata, and libsndfile must find `expected_frames` frames.
void check_flac_output(const std::string& output_path, long long expected_frames,
                       std::optional<std::uint64_t> size_limit);
// MP4: its top-level atoms must fill it exactly and TagLib must read it (its audio is checked
// where it is encoded).
void check_mp4_output(const std::string& output_path, long long expected_frames,
                      std::optional<std::uint64_t> size_limit);

// Copies every Vorbis comment field and every picture block of the source FLAC into the target,
// with ReplayGain values moved by the `gain_db` the audio was scaled by; a failure is noted as
// "FLAC metadata".
TagResult copy_flac_metadata(const std::string& source_path, const std::string& target_path, double gain_db);

// The first audio track of an MP4 (".m4a") file, as the file's header describes it.
struct Mp4Audio {
    bool is_alac = false;      // false for AAC and every other codec
    bool is_aac = false;
    int bits_per_sample = 0;   // 0 when the codec doesn't say
    int sample_rate = 0;
    int channels = 0;
    long long frames = 0;      // the track's length in sample frames; 0 when unknown
    int audio_tracks = 0;      // audio tracks in the file
};
// Nothing when the file can't be read as MP4.
std::optional<Mp4Audio> read_mp4_audio(const std::string& mp4_path);

// Adds to the target MP4 file every item of the source's MP4 tag that the target lacks
// (freeform and sort-order atoms that ffmpeg's muxer drops), the cover only `with_cover`.
// ReplayGain atoms follow the `gain_db` the audio was scaled by; iTunes' "iTunNORM" volume
// data, which can't be adjusted exactly, and "iTunSMPB" gapless data, which belongs to an AAC
// stream, are left out. A failure is noted as "all MP4 tags"; never throws.
TagResult copy_missing_mp4_items(const std::string& source_path, const std::string& target_path, double gain_db,
                                 bool with_cover);

}  // namespace kestrune
