#include "pipeline/audio_stream.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/platform.hpp"
#include "platform/sound_file.hpp"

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

int wav_major_format(const StreamProperties& source) {
    const int major = source.format & SF_FORMAT_TYPEMASK;
    const long long data_bytes =
        source.frames * source.channels * static_cast<long long>(bytes_per_sample(source.format & SF_FORMAT_SUBMASK));
    if (data_bytes + header_allowance > riff_size_limit) return SF_FORMAT_RF64;
    if (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64) return major;
    return SF_FORMAT_WAV;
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
    return file;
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
    properties.frames = info.frames;
    std::vector<int> map(static_cast<std::size_t>(info.channels));
    if (info.channels > 0 && sf_command(file.get(), SFC_GET_CHANNEL_MAP_INFO, map.data(),
                                        static_cast<int>(map.size() * sizeof(int))) == SF_TRUE) {
        properties.channel_map = std::move(map);
    }
    return properties;
}

long long write_scaled_audio(const std::filesystem::path& source, double gain_linear, const std::filesystem::path& wav_target,
                        const std::optional<std::filesystem::path>& flac_target) {
    const StreamProperties properties = read_stream_properties(source);
    SF_INFO info{};
    SoundFile reader(source, SFM_READ, info);

    const int subtype = properties.format & SF_FORMAT_SUBMASK;
    auto wav = open_writer(wav_target, wav_major_format(properties) | subtype, properties, true);
    std::unique_ptr<SoundFile> flac;
    if (flac_target) flac = open_writer(*flac_target, SF_FORMAT_FLAC | subtype, properties, false);

    const std::size_t channels = static_cast<std::size_t>(properties.channels);
    const sf_count_t block_frames = static_cast<sf_count_t>(std::max<std::size_t>(1, block_samples / channels));
    std::vector<double> block(static_cast<std::size_t>(block_frames) * channels);
    long long frames_read = 0;
    for (;;) {
        const sf_count_t frames = sf_readf_double(reader.get(), block.data(), block_frames);
        if (frames <= 0) break;
        frames_read += frames;
        const std::size_t count = static_cast<std::size_t>(frames) * channels;
        for (std::size_t i = 0; i < count; ++i) block[i] *= gain_linear;
        write_block(*wav, block.data(), frames);
        if (flac) write_block(*flac, block.data(), frames);
    }
    if (sf_error(reader.get()) != SF_ERR_NO_ERROR) throw std::runtime_error("cannot read " + reader.error_text());
    wav->close_checked();
    if (flac) flac->close_checked();
    return frames_read;
}

bool riff_header_claims_more_than_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    unsigned char header[12];
    if (!file.read(reinterpret_cast<char*>(header), sizeof header)) return false;
    if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0) return false;
    const unsigned long long riff_size = header[4] | (header[5] << 8) | (header[6] << 16) |
                                         (static_cast<unsigned long long>(header[7]) << 24);
    std::error_code error;
    const auto file_size = std::filesystem::file_size(path, error);
    return !error && riff_size + 8 > file_size;
}

}  // namespace kestrune
