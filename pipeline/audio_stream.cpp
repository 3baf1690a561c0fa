#include "pipeline/audio_stream.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/platform.hpp"
#include "platform/sound_file.hpp"
#include "tags/riff_chunks.hpp"

namespace kestrune {

namespace {

constexpr long long riff_size_limit = 0xFFFFFFFFLL;
constexpr long long header_allowance = 1 << 20;  // room for the header chunks of the WAV
constexpr std::size_t block_samples = 1 << 18;

// A libsndfile handle. Writers are closed with close_checked(), so that an error that only
// shows when the file is finished still fails the file; the destructor closes quietly.
class SoundFile {
public:
    SoundFile(const std::filesystem::path& path, int mode, SF_INFO& info) : path_(path) {
        handle_ = open_sound_file(path, mode, &info);
        if (handle_ == nullptr) {
            std::error_code error;
            if (mode == SFM_READ && std::filesystem::is_directory(path, error)) {
                throw std::runtime_error("cannot open " + path_to_utf8(path) + ": it is a folder, not an audio file");
            }
            throw std::runtime_error("cannot open " + path_to_utf8(path) + ": " + sf_strerror(nullptr));
        }
    }
    SoundFile(const SoundFile&) = delete;
    SoundFile& operator=(const SoundFile&) = delete;
    ~SoundFile() {
        if (handle_ != nullptr) sf_close(handle_);
    }
    SNDFILE* get() const { return handle_; }
    std::string error_text() const { return path_to_utf8(path_) + ": " + sf_strerror(handle_); }
    void close_checked() {
        const int error = sf_close(handle_);
        handle_ = nullptr;
        if (error != 0) throw std::runtime_error("cannot finish " + path_to_utf8(path_) + ": " + sf_error_number(error));
    }

private:
    std::filesystem::path path_;
    SNDFILE* handle_ = nullptr;
};

int bytes_per_sample(int subtype) {
    switch (subtype) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW: return 1;
        case SF_FORMAT_PCM_24: return 3;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT: return 4;
        case SF_FORMAT_DOUBLE: return 8;
        default: return 2;
    }
}

bool is_float_encoding(int subtype) { return subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE; }

}  // namespace

int wav_subtype(int subtype) { return subtype == SF_FORMAT_PCM_S8 ? SF_FORMAT_PCM_U8 : subtype; }

namespace {

// The audio data of the source in bytes; none when its length is unknown or the product would
// not fit into 64 bits.
std::optional<long long> audio_data_bytes(const StreamProperties& source) {
    if (!source.frames) return std::nullopt;
    long long bytes = 0;
    const long long sample_bytes = bytes_per_sample(source.format & SF_FORMAT_SUBMASK);
    if (__builtin_mul_overflow(*source.frames, static_cast<long long>(source.channels), &bytes) ||
        __builtin_mul_overflow(bytes, sample_bytes, &bytes)) {
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

int wav_major_format(const StreamProperties& source, long long tag_bytes) {
    const int major = source.format & SF_FORMAT_TYPEMASK;
    const std::optional<long long> data_bytes = audio_data_bytes(source);
    if (!data_bytes || *data_bytes > riff_size_limit - header_allowance - tag_bytes) return SF_FORMAT_RF64;
    if (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64) return major;
    return SF_FORMAT_WAV;
}

long long bytes_besides_audio(const std::filesystem::path& path, const StreamProperties& properties) {
    std::error_code error;
    const auto file_bytes = std::filesystem::file_size(path, error);
    const std::optional<long long> data_bytes = audio_data_bytes(properties);
    if (error || !data_bytes) return 0;
    return std::max(0LL, static_cast<long long>(file_bytes) - *data_bytes);
}

namespace {

std::unique_ptr<SoundFile> open_writer(const std::filesystem::path& path, int format, const StreamProperties& source,
                                       bool with_channel_map) {
    SF_INFO info{};
    info.samplerate = source.sample_rate;
    info.channels = source.channels;
    info.format = format;
    if (!sf_format_check(&info)) {
        throw std::runtime_error("cannot write " + path_to_utf8(path) + ": the sample encoding does not fit this format");
    }
    auto file = std::make_unique<SoundFile>(path, SFM_WRITE, info);
    const int subtype = format & SF_FORMAT_SUBMASK;
    if (!is_float_encoding(subtype)) {
        // Saturate samples beyond full scale instead of wrapping them around, and convert with
        // the same scale that reading used, so a unity gain gives the source's samples back.
        sf_command(file->get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
    }
    if (with_channel_map && !source.channel_map.empty()) {
        std::vector<int> map = source.channel_map;
        sf_command(file->get(), SFC_SET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int)));
    }
    if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RF64 && !source.frames) {
        // Of unknown length: RF64 while writing, plain WAV if it ends up small enough.
        sf_command(file->get(), SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    }
    return file;
}

// libsndfile holds at most 16 KiB of broadcast coding history.
using BroadcastInfo = SF_BROADCAST_INFO_VAR(16 * 1024);
constexpr std::int16_t loudness_not_set = 0x7fff;

// Carries the source's broadcast, cue point and instrument (sampler) chunks into a writer that
// has written no audio yet. Sample positions stay as they are: a gain doesn't move them. The
// broadcast loudness figures no longer hold after a gain, so they are marked as not set, and
// `history_line` tells the gain in the coding history.
void copy_wav_chunks(SNDFILE* source, SNDFILE* target, const std::string& history_line) {
    auto broadcast = std::make_unique<BroadcastInfo>();
    if (sf_command(source, SFC_GET_BROADCAST_INFO, broadcast.get(), sizeof(BroadcastInfo)) == SF_TRUE) {
        if (broadcast->version >= 2) {
            for (std::int16_t* field : {&broadcast->loudness_value, &broadcast->loudness_range,
                                        &broadcast->max_true_peak_level, &broadcast->max_momentary_loudness,
                                        &broadcast->max_shortterm_loudness}) {
                *field = loudness_not_set;
            }
        }
        std::string history(broadcast->coding_history,
                            strnlen(broadcast->coding_history,
                                    std::min<std::size_t>(broadcast->coding_history_size, sizeof broadcast->coding_history)));
        if (!history.empty() && !history.ends_with("\n")) history += "\r\n";
        history += history_line + "\r\n";
        // libsndfile adds a line of its own; keep room for it.
        if (history.size() + 256 < sizeof broadcast->coding_history) {
            std::memset(broadcast->coding_history, 0, sizeof broadcast->coding_history);
            std::memcpy(broadcast->coding_history, history.data(), history.size());
            broadcast->coding_history_size = static_cast<std::uint32_t>(history.size());
        }
        const std::size_t used = offsetof(BroadcastInfo, coding_history) + broadcast->coding_history_size;
        if (sf_command(target, SFC_SET_BROADCAST_INFO, broadcast.get(), static_cast<int>(used)) != SF_TRUE) {
            throw std::runtime_error("cannot carry the broadcast chunk over: " + std::string(sf_strerror(target)));
        }
    }

    std::uint32_t cue_count = 0;
    if (sf_command(source, SFC_GET_CUE_COUNT, &cue_count, sizeof cue_count) == SF_TRUE && cue_count > 0) {
        // SF_CUES with room for every point: the count, then the points.
        const std::size_t bytes = offsetof(SF_CUES, cue_points) + cue_count * sizeof(SF_CUE_POINT);
        std::vector<SF_CUE_POINT> storage(bytes / sizeof(SF_CUE_POINT) + 1);
        if (sf_command(source, SFC_GET_CUE, storage.data(), static_cast<int>(bytes)) == SF_TRUE &&
            sf_command(target, SFC_SET_CUE, storage.data(), static_cast<int>(bytes)) != SF_TRUE) {
            throw std::runtime_error("cannot carry the cue points over: " + std::string(sf_strerror(target)));
        }
    }

    SF_INSTRUMENT instrument{};
    if (sf_command(source, SFC_GET_INSTRUMENT, &instrument, sizeof instrument) == SF_TRUE &&
        sf_command(target, SFC_SET_INSTRUMENT, &instrument, sizeof instrument) != SF_TRUE) {
        throw std::runtime_error("cannot carry the instrument chunk over: " + std::string(sf_strerror(target)));
    }
}

void write_block(SoundFile& file, const double* samples, sf_count_t frames) {
    const sf_count_t written = sf_writef_double(file.get(), samples, frames);
    if (written != frames || sf_error(file.get()) != SF_ERR_NO_ERROR) {
        throw std::runtime_error("cannot write " + file.error_text());
    }
}

}  // namespace

StreamProperties read_stream_properties(const std::filesystem::path& path) {
    SF_INFO info{};
    SoundFile file(path, SFM_READ, info);
    StreamProperties properties;
    properties.sample_rate = info.samplerate;
    properties.channels = info.channels;
    properties.format = info.format;
    // libsndfile reports the largest count for a file that doesn't state its length.
    if (info.frames != SF_COUNT_MAX) properties.frames = info.frames;
    std::vector<int> map(static_cast<std::size_t>(info.channels));
    if (info.channels > 0 && sf_command(file.get(), SFC_GET_CHANNEL_MAP_INFO, map.data(),
                                        static_cast<int>(map.size() * sizeof(int))) == SF_TRUE) {
        properties.channel_map = std::move(map);
    }
    return properties;
}

ScaledAudio write_scaled_audio(const std::filesystem::path& source, double gain_linear, const WavTarget& wav_target,
                               const std::optional<std::filesystem::path>& flac_target) {
    const StreamProperties properties = read_stream_properties(source);
    SF_INFO info{};
    SoundFile reader(source, SFM_READ, info);

    const int subtype = properties.format & SF_FORMAT_SUBMASK;
    const int wav_encoding = wav_target.subtype != 0 ? wav_target.subtype : wav_subtype(subtype);
    std::unique_ptr<SoundFile> wav;
    if (!wav_target.path.empty()) {
        wav = open_writer(wav_target.path, wav_major_format(properties, wav_target.tag_bytes) | wav_encoding, properties,
                          true);
        if (!wav_target.coding_history_line.empty()) {
            copy_wav_chunks(reader.get(), wav->get(), wav_target.coding_history_line);
        }
    }
    std::unique_ptr<SoundFile> flac;
    if (flac_target) flac = open_writer(*flac_target, SF_FORMAT_FLAC | subtype, properties, false);
    // Integer encodings can't go beyond full scale, and libsndfile's clipping mode doesn't
    // reach every encoder (u-law and A-law wrap around): limit the samples here.
    const bool limit = (wav && !is_float_encoding(wav_encoding)) || flac != nullptr;

    const std::size_t channels = static_cast<std::size_t>(properties.channels);
    const sf_count_t block_frames = static_cast<sf_count_t>(std::max<std::size_t>(1, block_samples / channels));
    std::vector<double> block(static_cast<std::size_t>(block_frames) * channels);
    ScaledAudio result;
    for (;;) {
        // An interruption stops the work here, so the files are closed before they are removed
        // (Windows can't delete a file that is still open).
        if (interruption_requested()) throw std::runtime_error("interrupted");
        const sf_count_t frames = sf_readf_double(reader.get(), block.data(), block_frames);
        if (frames <= 0) break;
        result.frames_read += frames;
        const std::size_t count = static_cast<std::size_t>(frames) * channels;
        for (std::size_t i = 0; i < count; ++i) {
            double sample = block[i] * gain_linear;
            if (limit && std::abs(sample) > 1.0) {
                sample = sample > 0 ? 1.0 : -1.0;
                ++result.limited_samples;
            }
            block[i] = sample;
        }
        if (wav) write_block(*wav, block.data(), frames);
        if (flac) write_block(*flac, block.data(), frames);
    }
    if (sf_error(reader.get()) != SF_ERR_NO_ERROR) throw std::runtime_error("cannot read " + reader.error_text());
    if (wav) wav->close_checked();
    if (flac) flac->close_checked();
    return result;
}

bool riff_header_claims_more_than_file(const std::filesystem::path& path) {
    RiffSource source;
    if (!open_riff_source(path, source)) return false;
    const std::optional<RiffLayout> layout = read_riff_layout(source);
    return layout && !layout->rf64 && layout->declared_length > layout->file_length;
}

}  // namespace kestrune
