#include "pipeline/audio_stream.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/platform.hpp"
#include "platform/sound_file.hpp"
#include "tags/iff_chunks.hpp"
#include "tags/riff_chunks.hpp"
#include "tags/wav_chunks.hpp"

namespace kestrune {

namespace {

constexpr long long riff_size_limit = 0xFFFFFFFFLL;
constexpr long long header_allowance = 1 << 20;  // room for the header chunks of the WAV
constexpr std::size_t block_samples = 1 << 18;

// A source opened for reading. Where libsndfile names some damage of an AIFF file no better
// than an internal error, the chunks' own damage is told instead.
SoundFile open_source(const std::filesystem::path& path, SF_INFO& info) {
    std::string reason;
    SoundFile file = SoundFile::try_open(path, SFM_READ, info, &reason);
    if (file) return file;
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) return SoundFile(path, SFM_READ, info);  // says it is a folder
    throw std::runtime_error("cannot open " + path_to_utf8(path) + ": " + aiff_damage(path).value_or(reason));
}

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

int wav_major_format(const StreamProperties& source, long long tag_bytes) {
    const int major = source.format & SF_FORMAT_TYPEMASK;
    const std::optional<long long> data_bytes = audio_data_bytes(source);
    if (!data_bytes || *data_bytes > riff_size_limit - header_allowance - tag_bytes) return SF_FORMAT_RF64;
    if (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64) return major;
    return SF_FORMAT_WAV;
}

int aiff_format(const StreamProperties& source) {
    return SF_FORMAT_AIFF | (source.format & (SF_FORMAT_SUBMASK | SF_FORMAT_ENDMASK));
}

std::optional<long long> aiff_output_bytes(const StreamProperties& source, long long other_bytes) {
    const std::optional<long long> data_bytes = audio_data_bytes(source);
    long long bytes = 0;
    if (!data_bytes || __builtin_add_overflow(*data_bytes, other_bytes, &bytes)) return std::nullopt;
    return bytes;
}

long long bytes_besides_audio(const std::filesystem::path& path, const StreamProperties& properties) {
    std::error_code error;
    const auto file_bytes = std::filesystem::file_size(path, error);
    const std::optional<long long> data_bytes = audio_data_bytes(properties);
    if (error || !data_bytes) return 0;
    return std::max(0LL, static_cast<long long>(file_bytes) - *data_bytes);
}

namespace {

// Leaves `room` bytes in front of the audio of a file opened for writing, where it can be made.
void leave_room_before_audio(SoundFile& file, int format, std::uint64_t room) {
    const std::optional<RoomBeforeAudio> made = room_before_audio(room, (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_AIFF);
    if (room == 0 || !made) return;
    std::vector<char> zeros(made->junk_data);
    SF_CHUNK_INFO junk{};
    std::copy_n("JUNK", 4, junk.id);
    junk.id_size = 4;
    junk.datalen = made->junk_data;
    junk.data = zeros.data();
    // The filler only beside the "JUNK" chunk that marks the room: alone it would stay in the file.
    if (sf_set_chunk(file.get(), &junk) == SF_ERR_NO_ERROR && !made->filler_text.empty()) {
        sf_set_string(file.get(), SF_STR_COMMENT, made->filler_text.c_str());
    }
}

SoundFile open_writer(const std::filesystem::path& path, int format, const StreamProperties& source,
                      bool with_channel_map, std::uint64_t room_before_audio = 0) {
    SF_INFO info{};
    info.samplerate = source.sample_rate;
    info.channels = source.channels;
    info.format = format;
    if (!sf_format_check(&info)) {
        throw std::runtime_error("cannot write " + path_to_utf8(path) + ": the sample encoding does not fit this format");
    }
    SoundFile file(path, SFM_WRITE, info);
    const int subtype = format & SF_FORMAT_SUBMASK;
    if (!is_float_encoding(subtype)) {
        // Saturate samples beyond full scale instead of wrapping them around, and convert with
        // the same scale that reading used, so a unity gain gives the source's samples back.
        sf_command(file.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
    }
    if (with_channel_map && !source.channel_map.empty()) {
        std::vector<int> map = source.channel_map;
        sf_command(file.get(), SFC_SET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int)));
    }
    if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RF64 && !source.frames) {
        // Of unknown length: RF64 while writing, plain WAV if it ends up small enough.
        sf_command(file.get(), SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    }
    leave_room_before_audio(file, format, room_before_audio);
    return file;
}

// The step between two values of an integer encoding, in full-scale units; 0 for the encodings
// whose values don't lie on one grid (floating point, u-law, A-law).
double integer_step(int subtype) {
    switch (subtype) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8: return std::ldexp(1.0, -7);
        case SF_FORMAT_PCM_16: return std::ldexp(1.0, -15);
        case SF_FORMAT_PCM_24: return std::ldexp(1.0, -23);
        case SF_FORMAT_PCM_32: return std::ldexp(1.0, -31);
        default: return 0.0;
    }
}

// Multiplies every sample by the gain and, when `limit`, limits it to full scale; returns how
// many samples were limited. With a `step`, each sample is rounded to the nearest value of that
// integer grid here: libsndfile's clipping conversion keeps the upper bits of a wider integer,
// which rounds down (towards minus infinity), a bias of half a step and errors up to a whole one.
// A value on the grid passes through its conversion unchanged.
long long scale_block(double* samples, std::size_t count, double gain_linear, bool limit, double step = 0.0) {
    long long limited = 0;
    // Adding and taking away 1.5 * 2^52 leaves no fraction bits: the value rounded to the nearest
    // integer (ties to even), for any magnitude below 2^51. Unlike std::nearbyint, a library
    // call, it costs two additions, and the write is on every file's critical path.
    constexpr double rounding_shift = 6755399441055744.0;
    const double steps_per_unit = step > 0 ? 1.0 / step : 0.0;  // a power of two: exact
    for (std::size_t i = 0; i < count; ++i) {
        double sample = samples[i] * gain_linear;
        if (limit && std::abs(sample) > 1.0) {
            sample = sample > 0 ? 1.0 : -1.0;
            ++limited;
        }
        samples[i] = sample;
    }
    if (step > 0) {
        for (std::size_t i = 0; i < count; ++i) {
            samples[i] = ((samples[i] * steps_per_unit + rounding_shift) - rounding_shift) * step;
        }
    }
    return limited;
}

void write_block(SoundFile& file, const double* samples, sf_count_t frames) {
    const sf_count_t written = sf_writef_double(file.get(), samples, frames);
    if (written != frames || sf_error(file.get()) != SF_ERR_NO_ERROR) {
        throw std::runtime_error("cannot write " + file.error_text());
    }
}

int wav_encoding_of(const WavTarget& wav_target, const StreamProperties& properties) {
    return wav_target.subtype != 0 ? wav_target.subtype : wav_subtype(properties.format & SF_FORMAT_SUBMASK);
}

// The WAV writer of a target.
SoundFile open_wav_writer(const WavTarget& wav_target, const StreamProperties& properties) {
    // An AIFF source's channel layout ("CHAN") is carried over as a chunk, byte for byte.
    if (wav_target.format != 0) {
        return open_writer(wav_target.path, wav_target.format, properties, false, wav_target.room_before_audio);
    }
    return open_writer(wav_target.path,
                       wav_major_format(properties, wav_target.tag_bytes) | wav_encoding_of(wav_target, properties),
                       properties, true, wav_target.room_before_audio);
}

}  // namespace

std::uint64_t room_for_carried_chunks(const std::string& source_file, const WavTarget& target,
                                      const StreamProperties& properties, const std::string& history_line) {
    std::uint64_t bytes = 0;
    if (target.format != 0) {
        if ((target.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_AIFF) return 0;
        bytes = aiff_chunk_bytes_before_audio(source_file);
    } else {
        const bool rf64 = wav_major_format(properties, target.tag_bytes) == SF_FORMAT_RF64;
        if (rf64 && !properties.frames) return 0;
        bytes = wav_chunk_bytes_before_audio(source_file, rf64, history_line);
    }
    return room_before_audio(bytes, target.format != 0) ? bytes : 0;
}

std::optional<std::string> unsupported_encoding(const StreamProperties& properties) {
    const int subtype = properties.format & SF_FORMAT_SUBMASK;
    switch (subtype) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_PCM_16:
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW: return std::nullopt;
        default: break;
    }
    SF_FORMAT_INFO info{};
    info.format = subtype;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name != nullptr) return info.name;
    return "encoding " + std::to_string(subtype);
}

StreamProperties read_stream_properties(const std::filesystem::path& path) {
    SF_INFO info{};
    SoundFile file = open_source(path, info);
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
                               const std::optional<std::filesystem::path>& flac_target, const FrameProgress& progress) {
    const StreamProperties properties = read_stream_properties(source);
    SF_INFO info{};
    SoundFile reader = open_source(source, info);

    const int subtype = properties.format & SF_FORMAT_SUBMASK;
    const int wav_encoding =
        wav_target.format != 0 ? wav_target.format & SF_FORMAT_SUBMASK : wav_encoding_of(wav_target, properties);
    SoundFile wav;  // none without a path
    if (!wav_target.path.empty()) wav = open_wav_writer(wav_target, properties);
    SoundFile flac;
    if (flac_target) flac = open_writer(*flac_target, SF_FORMAT_FLAC | subtype, properties, false);
    // Integer encodings can't go beyond full scale, and libsndfile's clipping mode doesn't
    // reach every encoder (u-law and A-law wrap around): limit the samples here.
    const bool limit = (wav && !is_float_encoding(wav_encoding)) || flac;
    // A WAV beside a FLAC holds the same integers (the FLAC's encoding, or unsigned 8-bit).
    const double step = integer_step(wav ? wav_encoding : subtype);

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
        result.limited_samples +=
            scale_block(block.data(), static_cast<std::size_t>(frames) * channels, gain_linear, limit, step);
        if (wav) write_block(wav, block.data(), frames);
        if (flac) write_block(flac, block.data(), frames);
        if (progress) progress(result.frames_read);
    }
    if (sf_error(reader.get()) != SF_ERR_NO_ERROR) throw std::runtime_error("cannot read " + reader.error_text());
    wav.close();
    flac.close();
    return result;
}

namespace {

// Source samples as libsndfile gives them in integers (left-justified in 32 bits), stored in a
// spool file with only the bytes the source's encoding has, little-endian.
std::size_t spool_sample_bytes(int subtype) {
    switch (subtype) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8: return 1;
        case SF_FORMAT_PCM_16: return 2;
        case SF_FORMAT_PCM_24: return 3;
        default: return 4;
    }
}

template <std::size_t Bytes>
void pack_fixed(const int* samples, std::size_t count, unsigned char* out) {
    constexpr int shift = 32 - 8 * static_cast<int>(Bytes);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t value = static_cast<std::uint32_t>(samples[i]) >> shift;
        for (std::size_t b = 0; b < Bytes; ++b) out[i * Bytes + b] = static_cast<unsigned char>(value >> (8 * b));
    }
}

void pack_samples(const int* samples, std::size_t count, std::size_t bytes, unsigned char* out) {
    switch (bytes) {
        case 1: return pack_fixed<1>(samples, count, out);
        case 2: return pack_fixed<2>(samples, count, out);
        case 3: return pack_fixed<3>(samples, count, out);
        default: return pack_fixed<4>(samples, count, out);
    }
}

// Back to the samples' doubles: exactly what libsndfile's own double reading gives, since both
// divide the same integer by a power of two.
template <std::size_t Bytes>
void unpack_fixed(const unsigned char* in, std::size_t count, double* samples) {
    constexpr int shift = 32 - 8 * static_cast<int>(Bytes);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t value = 0;
        for (std::size_t b = 0; b < Bytes; ++b) value |= static_cast<std::uint32_t>(in[i * Bytes + b]) << (8 * b);
        samples[i] = static_cast<double>(static_cast<std::int32_t>(value << shift)) * (1.0 / 2147483648.0);
    }
}

void unpack_samples(const unsigned char* in, std::size_t count, std::size_t bytes, double* samples) {
    switch (bytes) {
        case 1: return unpack_fixed<1>(in, count, samples);
        case 2: return unpack_fixed<2>(in, count, samples);
        case 3: return unpack_fixed<3>(in, count, samples);
        default: return unpack_fixed<4>(in, count, samples);
    }
}

}  // namespace

struct SourceSpool::State {
    std::filesystem::path source;
    std::filesystem::path path;
    StreamProperties properties;
    std::size_t sample_bytes = 4;
    std::mutex mutex;
    std::condition_variable changed;
    long long frames = 0;    // frames in the spool, readable
    bool complete = false;   // the whole source is in the spool
    std::exception_ptr failure;
    std::atomic<bool> stop{false};
    std::ofstream spool;  // opened before the decoding starts, so that readers find the file

    void publish(long long spooled, bool whole, std::exception_ptr error = nullptr) {
        {
            const std::lock_guard lock(mutex);
            frames = spooled;
            complete = whole;
            failure = error;
        }
        changed.notify_all();
    }

    void decode() {
        long long spooled = 0;
        try {
            SF_INFO info{};
            SoundFile reader = open_source(source, info);
            const std::size_t channels = static_cast<std::size_t>(properties.channels);
            const sf_count_t block_frames = static_cast<sf_count_t>(std::max<std::size_t>(1, block_samples / channels));
            std::vector<int> integers(static_cast<std::size_t>(block_frames) * channels);
            std::vector<unsigned char> bytes(integers.size() * sample_bytes);
            for (;;) {
                if (interruption_requested()) throw std::runtime_error("interrupted");
                if (stop) return;
                const sf_count_t frames_read = sf_readf_int(reader.get(), integers.data(), block_frames);
                if (frames_read <= 0) break;
                const std::size_t count = static_cast<std::size_t>(frames_read) * channels;
                pack_samples(integers.data(), count, sample_bytes, bytes.data());
                if (!spool.write(reinterpret_cast<const char*>(bytes.data()),
                                 static_cast<std::streamsize>(count * sample_bytes)) ||
                    !spool.flush()) {
                    throw std::runtime_error("cannot write " + path_to_utf8(path));
                }
                spooled += frames_read;
                publish(spooled, false);
            }
            if (sf_error(reader.get()) != SF_ERR_NO_ERROR) throw std::runtime_error("cannot read " + reader.error_text());
            // Closed once complete, so that the spool can be removed as soon as it has been read.
            spool.close();
            publish(spooled, true);
        } catch (...) {
            spool.close();
            publish(spooled, true, std::current_exception());
        }
    }
};

bool holds_integer_samples(const StreamProperties& properties) {
    return !is_float_encoding(properties.format & SF_FORMAT_SUBMASK);
}

SourceSpool::SourceSpool(const std::filesystem::path& source, const std::filesystem::path& spool_path)
    : state_(std::make_unique<State>()) {
    state_->source = source;
    state_->path = spool_path;
    state_->properties = read_stream_properties(source);
    if (!holds_integer_samples(state_->properties)) throw std::invalid_argument("a source spool holds integers only");
    state_->sample_bytes = spool_sample_bytes(state_->properties.format & SF_FORMAT_SUBMASK);
    state_->spool.open(spool_path, std::ios::binary | std::ios::trunc);
    if (!state_->spool) throw std::runtime_error("cannot write " + path_to_utf8(spool_path));
    thread_ = std::thread([state = state_.get()] { state->decode(); });
}

SourceSpool::~SourceSpool() {
    state_->stop = true;
    thread_.join();
}

const StreamProperties& SourceSpool::properties() const { return state_->properties; }

namespace {

// Reads a spool from its start as the decoding fills it, block by block, as doubles.
class SpoolReader {
public:
    SpoolReader(SourceSpool::State& spool, std::size_t block_frames)
        : spool_(spool), file_(spool.path, std::ios::binary), block_frames_(static_cast<long long>(block_frames)) {
        if (!file_) throw std::runtime_error("cannot read " + path_to_utf8(spool.path));
        const std::size_t samples = block_frames * static_cast<std::size_t>(spool.properties.channels);
        bytes_.resize(samples * spool.sample_bytes);
    }

    // The next frames into `block`, at most a block; 0 once the whole source is read.
    long long next(double* block) {
        if (done_ == available_) {
            std::unique_lock lock(spool_.mutex);
            spool_.changed.wait(lock, [&] { return spool_.complete || spool_.frames > done_; });
            if (spool_.failure) std::rethrow_exception(spool_.failure);
            available_ = spool_.frames;
            if (done_ == available_) return 0;
        }
        const long long frames = std::min(block_frames_, available_ - done_);
        const std::size_t count = static_cast<std::size_t>(frames) * static_cast<std::size_t>(spool_.properties.channels);
        if (!file_.read(reinterpret_cast<char*>(bytes_.data()), static_cast<std::streamsize>(count * spool_.sample_bytes))) {
            throw std::runtime_error("cannot read " + path_to_utf8(spool_.path));
        }
        unpack_samples(bytes_.data(), count, spool_.sample_bytes, block);
        done_ += frames;
        return frames;
    }

private:
    SourceSpool::State& spool_;
    std::ifstream file_;
    long long block_frames_;
    std::vector<unsigned char> bytes_;
    long long done_ = 0;
    long long available_ = 0;
};

// The FLAC encoder's side: reads the spool, scales the samples as the WAV pass does and
// encodes them. Returns early, with no FLAC finished, once `abandoned` is set.
void encode_spool_to_flac(SourceSpool::State& spool, const std::filesystem::path& flac_target, double gain_linear,
                          const std::atomic<bool>& abandoned, const std::function<void(long long)>& flac_finished) {
    const StreamProperties& properties = spool.properties;
    auto flac = open_writer(flac_target, SF_FORMAT_FLAC | (properties.format & SF_FORMAT_SUBMASK), properties, false);
    const std::size_t channels = static_cast<std::size_t>(properties.channels);
    const std::size_t block_frames = std::max<std::size_t>(1, block_samples / channels);
    SpoolReader reader(spool, block_frames);
    std::vector<double> block(block_frames * channels);
    long long encoded = 0;
    for (;;) {
        if (interruption_requested()) throw std::runtime_error("interrupted");
        if (abandoned) return;
        const long long frames = reader.next(block.data());
        if (frames == 0) break;
        scale_block(block.data(), static_cast<std::size_t>(frames) * channels, gain_linear, true,
                    integer_step(properties.format & SF_FORMAT_SUBMASK));
        write_block(flac, block.data(), frames);
        encoded += frames;
    }
    flac.close();
    if (flac_finished) flac_finished(encoded);
}

}  // namespace

ScaledAudio write_scaled_wav_and_flac(SourceSpool& spool, double gain_linear, const WavTarget& wav_target,
                                      const std::filesystem::path& flac_target,
                                      const std::function<void(const ScaledAudio&)>& wav_finished,
                                      const std::function<void(long long)>& flac_finished, const FrameProgress& progress) {
    SourceSpool::State& state = *spool.state_;
    const StreamProperties& properties = state.properties;
    auto wav = open_wav_writer(wav_target, properties);

    std::atomic<bool> abandoned{false};
    std::atomic<bool> encoder_failed{false};
    std::exception_ptr encoder_failure;
    std::thread encoder([&] {
        try {
            encode_spool_to_flac(state, flac_target, gain_linear, abandoned, flac_finished);
        } catch (...) {
            encoder_failure = std::current_exception();
            encoder_failed = true;
        }
    });
    // Whatever way this function is left, the encoder has stopped first.
    struct EncoderJoin {
        std::thread& thread;
        std::atomic<bool>& abandoned;
        ~EncoderJoin() {
            if (!thread.joinable()) return;
            abandoned = true;
            thread.join();
        }
    } join{encoder, abandoned};

    const std::size_t channels = static_cast<std::size_t>(properties.channels);
    const std::size_t block_frames = std::max<std::size_t>(1, block_samples / channels);
    SpoolReader reader(state, block_frames);
    std::vector<double> block(block_frames * channels);
    ScaledAudio result;
    for (;;) {
        if (interruption_requested()) throw std::runtime_error("interrupted");
        if (encoder_failed) break;  // its failure is passed on below
        const long long frames = reader.next(block.data());
        if (frames == 0) break;
        const std::size_t count = static_cast<std::size_t>(frames) * channels;
        result.frames_read += frames;
        result.limited_samples +=
            scale_block(block.data(), count, gain_linear, true, integer_step(properties.format & SF_FORMAT_SUBMASK));
        write_block(wav, block.data(), frames);
        if (progress) progress(result.frames_read);
    }
    wav.close();
    if (!encoder_failed) wav_finished(result);
    encoder.join();
    if (encoder_failure) std::rethrow_exception(encoder_failure);
    return result;
}

bool riff_header_claims_more_than_file(const std::filesystem::path& path) {
    RiffSource source;
    if (!open_riff_source(path, source)) return false;
    std::optional<RiffLayout> layout = read_riff_layout(source);
    if (!layout) layout = read_aiff_layout(source);
    return layout && !layout->rf64 && layout->declared_length > layout->file_length;
}

}  // namespace kestrune
