// Block-wise audio scaling through libsndfile.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace kestrune {

struct StreamProperties {
    int sample_rate = 0;
    int channels = 0;
    int format = 0;           // libsndfile major format | subtype
    long long frames = 0;
    std::vector<int> channel_map;  // empty when the file declares none
};

// Opens the file with libsndfile and reads its properties; throws when it can't be opened.
StreamProperties read_stream_properties(const std::filesystem::path& path);

// The WAV variant for a temporary or output WAV of this source: the source's own (plain,
// extensible or RF64), plain WAV for a source of another format, and RF64 whenever the audio
// data would outgrow the 4 GiB that a RIFF size field can describe.
int wav_major_format(const StreamProperties& source);

// True when a RIFF/WAVE file's header claims more bytes than the file holds (a cut-off or
// damaged file, of which only the audio present can be read).
bool riff_header_claims_more_than_file(const std::filesystem::path& path);

// Reads `source` block by block, multiplies every sample by `gain_linear` and writes the result
// as WAV to `wav_target` (the source's WAV variant and channel map; RF64 when the data would
// not fit into a RIFF file) and, when `flac_target` is given, as FLAC to it as well, both with
// the source's rate and sample encoding. Integer encodings saturate at full scale. Throws on
// any read or write failure. Returns the number of frames read.
long long write_scaled_audio(const std::filesystem::path& source, double gain_linear, const std::filesystem::path& wav_target,
                        const std::optional<std::filesystem::path>& flac_target);

}  // namespace kestrune
