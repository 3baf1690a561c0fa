// Block-wise audio scaling through libsndfile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrune {

struct StreamProperties {
    int sample_rate = 0;
    int channels = 0;
    int format = 0;           // libsndfile major format | subtype
    std::optional<long long> frames;  // none when the file doesn't say (a FLAC streamed to a pipe)
    std::vector<int> channel_map;     // empty when the file declares none
};

// Opens the file with libsndfile and reads its properties; throws when it can't be opened.
StreamProperties read_stream_properties(const std::filesystem::path& path);

// The name of the stream's sample encoding ("IMA ADPCM", "GSM 6.10") when it is one that can't be
// scaled and written back sample for sample (block-coded and lossy encodings); no value for PCM,
// floating point, u-law and A-law.
std::optional<std::string> unsupported_encoding(const StreamProperties& properties);

// The audio data of the stream in bytes, in its own sample encoding; none when its length is
// unknown or the product would not fit into 64 bits.
std::optional<long long> audio_data_bytes(const StreamProperties& source);

// The WAV variant for a temporary or output WAV of this source: the source's own (plain,
// extensible or RF64), plain WAV for a source of another format, and RF64 whenever the audio
// data and the `tag_bytes` of tags and pictures added later would outgrow the 4 GiB that a
// RIFF size field can describe. A source of unknown length gets RF64, written so that it
// becomes plain WAV when it is finished small enough.
int wav_major_format(const StreamProperties& source, long long tag_bytes = 0);

// The sample encoding a WAV holds for a source's encoding: the same, except for signed 8-bit
// samples, which WAV stores unsigned.
int wav_subtype(int subtype);

// The libsndfile format of an AIFF output of this source: AIFF (AIFF-C where the encoding asks
// for it: floating point, u-law, A-law, little-endian "sowt") with the source's encoding and
// byte order.
int aiff_format(const StreamProperties& source);

// The bytes an AIFF output of this source would hold: its audio data and the source's `other_bytes`
// (headers, tags and chunks, carried or rebuilt); none when the length is unknown. An AIFF file
// has no 64-bit form: more than max_riff_length (4 GiB) can't be written.
std::optional<long long> aiff_output_bytes(const StreamProperties& source, long long other_bytes);

// The bytes of a file that are not its audio data (headers, tags, pictures, other chunks), as
// far as its size and properties tell; 0 when its length is unknown.
long long bytes_besides_audio(const std::filesystem::path& path, const StreamProperties& properties);

// True when a RIFF/WAVE (or FORM/AIFF) file's header claims more bytes than the file holds (a
// cut-off or damaged file, of which only the audio present can be read).
bool riff_header_claims_more_than_file(const std::filesystem::path& path);

// Where and how the scaled audio is written as WAV.
struct WavTarget {
    std::filesystem::path path;  // empty: no WAV is written
    int subtype = 0;          // sample encoding; 0 takes the source's (as a WAV holds it)
    long long tag_bytes = 0;  // tags, pictures and chunks the file is given afterwards
    int format = 0;           // a whole libsndfile format instead (an AIFF output); 0: the WAV above
    std::uint64_t room_before_audio = 0;  // bytes left free in front of the audio for chunks carried there later
};

// The room that the WAV or AIFF output `target` of the source file (of these properties) leaves
// in front of its audio for the source's chunks that the carry-over places there (for a broadcast
// chunk's `history_line`), so that the audio need not move for them: the bytes they take,
// where the writer can make room of that size (see RoomBeforeAudio); 0 otherwise, and for an
// RF64 output of unknown length, which may still end up plain WAV.
std::uint64_t room_for_carried_chunks(const std::string& source_file, const WavTarget& target,
                                      const StreamProperties& properties, const std::string& history_line);

struct ScaledAudio {
    long long frames_read = 0;
    long long limited_samples = 0;  // samples beyond full scale limited to it (integer encodings)
};

// Told the frames scaled so far, after each block.
using FrameProgress = std::function<void(long long frames_done)>;

// Reads `source` block by block, multiplies every sample by `gain_linear` and writes the result
// as WAV (the source's WAV variant and channel map; RF64 when the data would not fit into a
// RIFF file) and, when `flac_target` is given, as FLAC in the source's encoding as well, both
// with the source's rate, in a single pass. For integer encodings, samples beyond full scale
// are limited to it. `progress`, when given, hears of every block. Throws on any read or write
// failure.
ScaledAudio write_scaled_audio(const std::filesystem::path& source, double gain_linear, const WavTarget& wav_target,
                               const std::optional<std::filesystem::path>& flac_target,
                               const FrameProgress& progress = {});

// True when the stream's samples are integers (not floating point), as FLAC holds them.
bool holds_integer_samples(const StreamProperties& properties);

// The decoded samples of an integer-encoded source in a spool file, decoded on a thread of its
// own from construction on, so that decoding overlaps whatever the caller does meanwhile (the
// first measurement). Stops the decoding and waits for it when destroyed.
class SourceSpool {
public:
    SourceSpool(const std::filesystem::path& source, const std::filesystem::path& spool_path);
    SourceSpool(const SourceSpool&) = delete;
    SourceSpool& operator=(const SourceSpool&) = delete;
    ~SourceSpool();
    const StreamProperties& properties() const;

    struct State;

private:
    friend ScaledAudio write_scaled_wav_and_flac(SourceSpool&, double, const WavTarget&, const std::filesystem::path&,
                                                 const std::function<void(const ScaledAudio&)>&,
                                                 const std::function<void(long long)>&, const FrameProgress&);
    std::unique_ptr<State> state_;
    std::thread thread_;
};

// Scales the spooled source into the WAV of `wav_target` (its variant and channel map, as
// write_scaled_audio writes it) and into FLAC in the source's encoding. The FLAC encoder, the
// slower of the two, runs on a thread of its own and reads the spool too, scaling the samples
// the same way, so both hold exactly the samples of a single pass. `wav_finished` is called as
// soon as the WAV is complete, while the encoder may still be working; `flac_finished`, when
// given, on the encoder's thread with the frames encoded, as soon as the FLAC is complete. The
// function returns when both are done. `progress`, when given, hears of every block of the WAV.
ScaledAudio write_scaled_wav_and_flac(SourceSpool& spool, double gain_linear, const WavTarget& wav_target,
                                      const std::filesystem::path& flac_target,
                                      const std::function<void(const ScaledAudio&)>& wav_finished,
                                      const std::function<void(long long)>& flac_finished = {},
                                      const FrameProgress& progress = {});

}  // namespace kestrune
