// The true peak in full precision, by the computation of ffmpeg's ebur128 filter.
//
// The filter (with peak=true) hands its double-precision, interleaved input to a libswresample
// context at the default settings that converts it to 192 kHz, likewise as interleaved doubles,
// and keeps the greatest magnitude of what comes out, over all channels. It never flushes the
// resampler, so the output samples still held back at the end of the stream (those of the last
// 16 or so frames) don't count. The same is done here, on the samples libsndfile reads (its
// normalised doubles are the values ffmpeg's decoders and sample conversion give: integers
// divided by 2^15 or 2^31, floats as they are); a reading to the file's end then goes on to the
// resampler's last output samples as well (the file followed by silence, as it is played) and
// keeps their peak apart, with the greatest sample magnitude and a digest of the samples read, so
// that the level can count the whole file and the audio read can be compared with ffmpeg's
// decoding.
//
// The resampler's output doesn't depend on how the input is cut into blocks, and a resampler
// started afresh a little before a point (at a whole number of its rate periods, so in the same
// phase) gives from that point on exactly the output of one that read from the start. A file can
// therefore be read in ranges, side by side on several threads, and a scaled copy of it only
// where its peak can lie.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/hash.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "platform/platform.hpp"
#include "platform/sound_file.hpp"
#include "tool/tool.hpp"

namespace kestrune {

namespace {

constexpr int meter_rate = 192000;
constexpr sf_count_t read_frames = 8192;
// The samples one buffer of a reading holds at most, whatever the file's rate and channels: the
// frames read at a time, and the resampler's output taken at a time (512 KiB of doubles each;
// the resampler is also faster with a small output buffer than with one of several MiB).
constexpr std::size_t buffer_samples = std::size_t{1} << 16;
// The rates that can be measured. Below ten a tenth of a second, the block the reading keeps
// a peak for (and the step in which ffmpeg's meter works), holds no whole frame, and ffmpeg's
// figure goes astray; each frame would take tens of thousands of output samples. Above sixteen
// times the meter's rate, the resampler's filter for lowering the rate, which grows with the
// ratio (about 4 MiB there), would take hundreds of MiB for a rate a damaged header claims.
constexpr int lowest_rate = 10;
constexpr int highest_rate = 16 * meter_rate;
// The block peaks reserved for at once from the length a header states; more grow as read.
constexpr long long reserved_blocks = 1 << 16;
// Frames fed to a resampler before the range it measures begins (rounded back to a whole rate
// period), so that its state there is that of a reading from the start: many times the half
// length of its filter, which is 16 frames when it raises the rate and 66 at a quarter of it.
constexpr long long warm_up_frames = 1024;
// Above this share of candidate blocks, a scaled file is read in full instead.
constexpr double max_candidate_share = 0.25;

struct ResamplerFreer {
    void operator()(SwrContext* context) const { swr_free(&context); }
};
using Resampler = std::unique_ptr<SwrContext, ResamplerFreer>;

Resampler make_resampler(int channels, int sample_rate) {
    Resampler context(swr_alloc());
    if (!context) throw std::runtime_error("cannot allocate the resampler");
    AVChannelLayout layout;
    av_channel_layout_default(&layout, channels);
    SwrContext* swr = context.get();
    const bool set = av_opt_set_chlayout(swr, "in_chlayout", &layout, 0) >= 0 &&
                     av_opt_set_chlayout(swr, "out_chlayout", &layout, 0) >= 0 &&
                     av_opt_set_int(swr, "in_sample_rate", sample_rate, 0) >= 0 &&
                     av_opt_set_int(swr, "out_sample_rate", meter_rate, 0) >= 0 &&
                     av_opt_set_sample_fmt(swr, "in_sample_fmt", AV_SAMPLE_FMT_DBL, 0) >= 0 &&
                     av_opt_set_sample_fmt(swr, "out_sample_fmt", AV_SAMPLE_FMT_DBL, 0) >= 0;
    av_channel_layout_uninit(&layout);
    if (!set || swr_init(swr) < 0) {
        throw std::runtime_error("cannot set up the resampler for " + std::to_string(channels) + " channels at " +
                                 std::to_string(sample_rate) + " Hz");
    }
    return context;
}

struct HashFreer {
    void operator()(AVHashContext* context) const { av_hash_freep(&context); }
};

// Stores `value` at `at` in little-endian byte order.
template <typename Value>
void store_little_endian(std::uint8_t* at, Value value) {
    std::memcpy(at, &value, sizeof value);
    if constexpr (std::endian::native != std::endian::little) std::reverse(at, at + sizeof value);
}

// The samples times `scale` as integers of type Integer, little-endian, into `out`; false when
// one of them isn't such an integer.
template <typename Integer>
bool put_integers(const double* samples, std::size_t count, double scale, std::uint8_t* out) {
    constexpr double low = std::numeric_limits<Integer>::min();
    constexpr double high = std::numeric_limits<Integer>::max();
    bool exact = true;
    for (std::size_t i = 0; i < count; ++i) {
        const double value = samples[i] * scale;
        const bool inside = value >= low && value <= high;  // not a number: outside
        const auto integer = static_cast<Integer>(inside ? value : 0.0);
        exact &= inside & (static_cast<double>(integer) == value);
        store_little_endian(out + i * sizeof(Integer), integer);
    }
    return exact;
}

// The samples as floats, little-endian, into `out`; false when one of them isn't a float.
// `non_number` is set when one of them is not a number.
bool put_floats(const double* samples, std::size_t count, std::uint8_t* out, bool& non_number) {
    constexpr double high = std::numeric_limits<float>::max();
    bool exact = true;
    for (std::size_t i = 0; i < count; ++i) {
        const double value = samples[i];
        const bool inside = std::fabs(value) <= high || std::isinf(value);
        const float single = inside ? static_cast<float>(value) : 0.0f;
        exact &= static_cast<double>(single) == value;
        non_number |= std::isnan(value);
        store_little_endian(out + i * sizeof(float), single);
    }
    return exact;
}

// The digest of samples as ffmpeg's hash output computes it for the PCM encoding of
// `encoding`: the samples' bytes in that encoding, little-endian, interleaved. Samples that the
// encoding can't hold exactly can't be what ffmpeg's decoder gave in it: the digest is then one
// that no hash output matches.
class SampleDigest {
public:
    explicit SampleDigest(DigestEncoding encoding) : encoding_(encoding) {
        AVHashContext* context = nullptr;
        if (av_hash_alloc(&context, audio_digest_algorithm) < 0 || context == nullptr) {
            throw std::runtime_error("cannot set up the audio digest");
        }
        context_.reset(context);
        av_hash_init(context);
    }
    void add(const double* samples, std::size_t count) {
        switch (encoding_) {
        case DigestEncoding::s16:
            converted_.resize(count * sizeof(std::int16_t));
            exact_ &= put_integers<std::int16_t>(samples, count, 32768.0, converted_.data());
            break;
        case DigestEncoding::s32:
            converted_.resize(count * sizeof(std::int32_t));
            exact_ &= put_integers<std::int32_t>(samples, count, 2147483648.0, converted_.data());
            break;
        case DigestEncoding::f32:
            converted_.resize(count * sizeof(float));
            exact_ &= put_floats(samples, count, converted_.data(), non_number_);
            break;
        case DigestEncoding::f64:
            if constexpr (std::endian::native == std::endian::little) {
                hash(reinterpret_cast<const std::uint8_t*>(samples), count * sizeof(double));
                return;
            }
            converted_.resize(count * sizeof(double));
            for (std::size_t i = 0; i < count; ++i) store_little_endian(converted_.data() + i * sizeof(double), samples[i]);
            break;
        }
        hash(converted_.data(), converted_.size());
    }
    // Empty when the float file held a sample that is not a number: its reading to doubles sets
    // the bit of a signalling one, which ffmpeg's copy of the file's bytes keeps.
    std::string hex() {
        if (non_number_) return {};
        if (held_ > 0) av_hash_update(context_.get(), pending_, held_);
        if (!exact_) return "inexact";
        char text[2 * AV_HASH_MAX_SIZE + 1] = {};
        av_hash_final_hex(context_.get(), reinterpret_cast<std::uint8_t*>(text), sizeof text);
        return text;
    }

private:
    // The bytes are handed to the hash in whole blocks of 16, the last few at the end: libavutil's
    // murmur3 gives another digest when a short update completes a block it holds at the end, so
    // the digest would depend on how the reads happen to be cut.
    static constexpr std::size_t block = 16;
    void hash(const std::uint8_t* bytes, std::size_t size) {
        if (held_ > 0) {
            const std::size_t taken = std::min(block - held_, size);
            std::memcpy(pending_ + held_, bytes, taken);
            held_ += taken;
            bytes += taken;
            size -= taken;
            if (held_ < block) return;
            av_hash_update(context_.get(), pending_, block);
            held_ = 0;
        }
        const std::size_t whole = size / block * block;
        if (whole > 0) av_hash_update(context_.get(), bytes, whole);
        held_ = size - whole;
        if (held_ > 0) std::memcpy(pending_, bytes + whole, held_);
    }

    DigestEncoding encoding_;
    std::unique_ptr<AVHashContext, HashFreer> context_;
    std::vector<std::uint8_t> converted_;
    std::uint8_t pending_[block] = {};
    std::size_t held_ = 0;
    bool exact_ = true;
    bool non_number_ = false;
};

SoundFile open_for_reading(const std::filesystem::path& path, SF_INFO& info) {
    SoundFile file(path, SFM_READ, info);
    if (info.channels <= 0 || info.samplerate <= 0) throw std::runtime_error("the audio has no channels or rate");
    if (info.samplerate < lowest_rate || info.samplerate > highest_rate) {
        throw std::runtime_error("its sample rate of " + std::to_string(info.samplerate) + " Hz cannot be measured");
    }
    // Full scale is 1.0 for floating-point files too, as for ffmpeg.
    sf_command(file.get(), SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
    return file;
}

void check_read(SNDFILE* file) {
    if (sf_error(file) != SF_ERR_NO_ERROR) {
        throw std::runtime_error(std::string("cannot read the audio: ") + sf_strerror(file));
    }
}

bool stopped(const std::atomic<bool>& stop) { return stop || interruption_requested(); }

// The frames of `channels` channels that `samples` samples hold, at least one.
sf_count_t frames_within(std::size_t samples, int channels) {
    return static_cast<sf_count_t>(std::max<std::size_t>(1, samples / static_cast<std::size_t>(channels)));
}

// The resampler's period: `in` input frames give exactly `out` output samples per channel, and
// its phase repeats.
struct RatePeriod {
    long long in = 1;
    long long out = 1;
};

RatePeriod period_of(int sample_rate) {
    const long long common = std::gcd(static_cast<long long>(sample_rate), static_cast<long long>(meter_rate));
    return {sample_rate / common, meter_rate / common};
}

// The first output sample at or after input frame `frame`: ceil(frame * out / in), without
// overflow for any length of file.
long long first_output_at(long long frame, RatePeriod period) {
    return frame / period.in * period.out + (frame % period.in * period.out + period.in - 1) / period.in;
}

// The input frame an output sample lies at or after: floor(sample * in / out).
long long frame_of_output(long long sample, RatePeriod period) {
    return sample / period.out * period.in + sample % period.out * period.in / period.out;
}

double greatest_magnitude(const double* samples, std::size_t count) {
    double a = 0, b = 0;
    std::size_t i = 0;
    for (; i + 1 < count; i += 2) {
        a = std::max(a, std::fabs(samples[i]));
        b = std::max(b, std::fabs(samples[i + 1]));
    }
    if (i < count) a = std::max(a, std::fabs(samples[i]));
    return std::max(a, b);
}

// The block peaks one range of a file gave, from block `first_block` on.
struct RangePeaks {
    long long first_block = 0;
    long long frames = 0;  // frames of the range itself that were read
    std::vector<double> resampled_max;
    double tail_max = 0;    // of a range read to the file's end: its output samples past the end
    double sample_max = 0;  // the greatest sample read (warm-up included)
    std::string digest;     // of a range that is the whole file: the samples' digest
    DigestEncoding digest_encoding = DigestEncoding::f64;

    void raise(long long block, double value) {
        const auto at = static_cast<std::size_t>(block - first_block);
        if (at >= resampled_max.size()) resampled_max.resize(at + 1, 0.0);
        resampled_max[at] = std::max(resampled_max[at], value);
    }
};

// A sample that is not a number passes through the greatest magnitude unseen (no comparison
// with it holds), and through ffmpeg's meter too: the block that holds one gets an infinite peak,
// as an infinite sample gives, so that the file is told unmeasurable and the sample named.
void mark_non_number(RangePeaks& peaks, const double* samples, long long frames, long long first_frame,
                     long long block_frames, std::size_t channels) {
    const auto count = static_cast<std::size_t>(frames) * channels;
    const double* found = std::find_if(samples, samples + count, [](double sample) { return std::isnan(sample); });
    if (found == samples + count) return;
    const long long frame = first_frame + static_cast<long long>(static_cast<std::size_t>(found - samples) / channels);
    peaks.raise(frame / block_frames, std::numeric_limits<double>::infinity());
}

// Reads frames [begin, end) of the file (to its end without `end`) with the resampler's
// warm-up before them, and gives the peak of the resampler's output samples in every block they
// touch. Without an end the resampler is then given silence until its output holds all that the
// last frames reach, and the peak of that output (which the filter never measures) is kept
// apart, as the tail. No value when stopped.
std::optional<RangePeaks> read_range(const std::filesystem::path& path, long long block_frames, long long begin,
                                     std::optional<long long> end, const std::atomic<bool>& stop,
                                     const ReadingFeeds& feeds = {}) {
    SF_INFO info{};
    SoundFile file = open_for_reading(path, info);
    const RatePeriod period = period_of(info.samplerate);
    const auto channels = static_cast<std::size_t>(info.channels);
    // Frames are read a chunk at a time whose output, up to 192000 / rate samples a frame, fits
    // the output buffer.
    const std::size_t output_per_frame = static_cast<std::size_t>((meter_rate + info.samplerate - 1) / info.samplerate);
    const sf_count_t chunk_frames = std::min(read_frames, frames_within(buffer_samples / output_per_frame, info.channels));
    std::vector<double> input(static_cast<std::size_t>(chunk_frames) * channels);
    const long long start = begin > warm_up_frames ? (begin - warm_up_frames) / period.in * period.in : 0;
    if (start > 0 && sf_seek(file.get(), start, SEEK_SET) != start) {
        // A stream that can't seek is read from its start up to the range.
        file = open_for_reading(path, info);
        for (long long skipped = 0; skipped < start;) {
            if (stopped(stop)) return std::nullopt;
            const sf_count_t frames = sf_readf_double(
                file.get(), input.data(), static_cast<sf_count_t>(std::min<long long>(chunk_frames, start - skipped)));
            if (frames <= 0) break;
            skipped += frames;
        }
        check_read(file.get());
    }
    const long long feed_until = end ? *end + warm_up_frames : std::numeric_limits<long long>::max();
    const long long first_sample = first_output_at(begin, period);
    const long long end_sample = end ? first_output_at(*end, period) : std::numeric_limits<long long>::max();
    const auto resampler = make_resampler(info.channels, info.samplerate);

    // The output is taken a buffer at a time; the resampler keeps what doesn't fit for the next call.
    const int bound = swr_get_out_samples(resampler.get(), static_cast<int>(chunk_frames));
    if (bound < 0) throw std::runtime_error("the resampler failed");
    const int room = static_cast<int>(std::clamp<long long>(bound, 1, frames_within(buffer_samples, info.channels)));
    std::vector<double> output(static_cast<std::size_t>(room) * channels);

    RangePeaks peaks;
    peaks.first_block = begin / block_frames;
    // As many block peaks as the range's stated length holds, within reason: a header may claim
    // any length.
    const bool length_known = info.frames != SF_COUNT_MAX && info.frames > 0;
    const long long stated_end = end ? *end : length_known ? info.frames : begin;
    peaks.resampled_max.reserve(
        static_cast<std::size_t>(std::clamp((stated_end - begin) / block_frames + 1, 1LL, reserved_blocks)));
    long long position = start;                            // the next input frame
    long long sample = start / period.in * period.out;     // the next output sample
    long long block = -1;                                  // the block of the output sample `sample`
    long long block_end_sample = 0;                        // where that block's output ends
    std::optional<SampleDigest> digest;
    if (begin == 0 && !end) {
        peaks.digest_encoding = digest_encoding(info.format);
        digest.emplace(peaks.digest_encoding);
    }
    // The output samples `made` from `sample` on that belong to the range, each to the block of
    // the input frame it lies at.
    const auto take_output = [&](int made) {
        long long at = std::max(sample, first_sample);
        const long long made_end = std::min(sample + made, end_sample);
        while (at < made_end) {
            if (block < 0 || at >= block_end_sample) {
                block = frame_of_output(at, period) / block_frames;
                block_end_sample = first_output_at((block + 1) * block_frames, period);
            }
            const long long stop_at = std::min(made_end, block_end_sample);
            const double* first = output.data() + static_cast<std::size_t>(at - sample) * channels;
            peaks.raise(block, greatest_magnitude(first, static_cast<std::size_t>(stop_at - at) * channels));
            if (feeds.peaks) feeds.peaks->add(first, static_cast<std::size_t>(stop_at - at), at);
            at = stop_at;
        }
        sample += made;
    };
    // Gives the first `frames` frames of the input buffer to the resampler and hands what comes
    // out to `take`, a buffer at a time; false when stopped.
    const auto convert = [&](int frames, const auto& take) {
        const auto* in = reinterpret_cast<const std::uint8_t*>(input.data());
        int in_count = frames;
        for (;;) {
            auto* out = reinterpret_cast<std::uint8_t*>(output.data());
            const int made = swr_convert(resampler.get(), &out, room, &in, in_count);
            if (made < 0) throw std::runtime_error("the resampler failed");
            in_count = 0;  // given once; the further calls take what it kept
            take(made);
            if (made < room || sample >= end_sample) return true;
            if (stopped(stop)) return false;
        }
    };
    while (position < feed_until && sample < end_sample) {
        if (stopped(stop)) return std::nullopt;
        const sf_count_t wanted = static_cast<sf_count_t>(std::min<long long>(chunk_frames, feed_until - position));
        const sf_count_t frames = sf_readf_double(file.get(), input.data(), wanted);
        if (frames <= 0) break;
        if (feeds.loudness) feeds.loudness->add(input.data(), static_cast<std::size_t>(frames));

        const long long from = std::max(position, begin);
        const long long to = end ? std::min(position + frames, *end) : position + frames;
        if (to > from) peaks.frames += to - from;
        if (to > from) mark_non_number(peaks, input.data() + (from - position) * static_cast<long long>(channels),
                                       to - from, from, block_frames, channels);
        position += frames;
        const std::size_t read_samples = static_cast<std::size_t>(frames) * channels;
        peaks.sample_max = std::max(peaks.sample_max, greatest_magnitude(input.data(), read_samples));
        if (digest) digest->add(input.data(), read_samples);

        if (!convert(static_cast<int>(frames), take_output)) return std::nullopt;
    }
    check_read(file.get());
    if (!end) {
        // The file's end as it is played: silence after its last frame. The resampler is fed
        // silence until it has given out every output sample that its last frames reach (a
        // flush of its own would mirror the last frames instead, and with them turn a bright
        // ending's phase over); those are the tail, which the filter never measures.
        // The resampler holds back `delay` frames' worth of output, and the last frame reaches
        // as far again into the silence: twice that, and a little more, is fed.
        const long long delay = std::clamp<std::int64_t>(swr_get_delay(resampler.get(), info.samplerate), 0, warm_up_frames);
        std::fill(input.begin(), input.end(), 0.0);
        const auto take_tail = [&](int made) {
            peaks.tail_max = std::max(peaks.tail_max, greatest_magnitude(output.data(), static_cast<std::size_t>(made) * channels));
        };
        for (long long silence = 2 * delay + 32; silence > 0; silence -= chunk_frames) {
            if (!convert(static_cast<int>(std::min<long long>(silence, chunk_frames)), take_tail)) return std::nullopt;
        }
    }
    if (digest) peaks.digest = digest->hex();
    return peaks;
}

// How many ranges a file is read in at once unless the caller says. A reading in one range
// takes about half the time of ffmpeg's own measurement, beside which it runs, and ranges side by
// side slow that measurement down more than they gain: on a machine whose processors share their
// cores (and their floating-point units) with other work, three or more busy threads already
// slow each other by a third.
constexpr int default_ranges = 1;

// Reads up to `frames` frames, as many as the file still holds.
sf_count_t read_block(SNDFILE* file, double* into, sf_count_t frames, int channels) {
    sf_count_t got = 0;
    while (got < frames) {
        const sf_count_t more = sf_readf_double(file, into + got * channels, frames - got);
        if (more <= 0) break;
        got += more;
    }
    return got;
}

double decibels(double linear) { return 20.0 * std::log10(linear); }  // silence: minus infinity

}  // namespace

DigestEncoding digest_encoding(int sndfile_format) {
    switch (sndfile_format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
        return DigestEncoding::s16;
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
        return DigestEncoding::s32;
    case SF_FORMAT_FLOAT:
        return DigestEncoding::f32;
    default:
        return DigestEncoding::f64;
    }
}

DigestEncoding digest_encoding_of(const std::filesystem::path& path) {
    SF_INFO info{};
    try {
        if (SoundFile::try_open(path, SFM_READ, info)) return digest_encoding(info.format);
    } catch (const std::exception&) {
        // Not a file to read: its reading fails too, and has no digest.
    }
    return DigestEncoding::f64;
}

long long resampled_block_frames(int sample_rate) { return std::max(1, sample_rate / 10); }

double ResampledPeaks::peak() const {
    double peak = 0;
    for (const double value : resampled_max) peak = std::max(peak, value);
    return peak;
}

FullLevel ResampledPeaks::level() const { return FullLevel{decibels(peak()), decibels(tail_max), decibels(sample_max)}; }

std::optional<ResampledPeaks> read_resampled_peaks(const std::filesystem::path& path, const std::atomic<bool>& stop,
                                                   int ranges, bool details) {
    SF_INFO info{};
    open_for_reading(path, info);
    ResampledPeaks result;
    result.sample_rate = info.samplerate;
    result.channels = info.channels;
    result.block_frames = resampled_block_frames(info.samplerate);
    // libsndfile reports the largest count for a file that doesn't state its length.
    const bool length_known = info.frames != SF_COUNT_MAX && info.frames > 0;
    if (!length_known) ranges = 1;
    if (ranges <= 0) ranges = default_ranges;
    const RatePeriod period = period_of(info.samplerate);

    // Each range but the last ends at a whole rate period; the last reads to the file's end.
    std::vector<long long> bounds{0};
    for (int k = 1; k < ranges; ++k) {
        const long long bound = info.frames / ranges * k / period.in * period.in;
        if (bound > bounds.back()) bounds.push_back(bound);
    }
    const std::size_t count = bounds.size();
    std::vector<std::optional<RangePeaks>> found(count);
    std::vector<std::exception_ptr> failures(count);
    ReadingParts parts(count, info.channels, info.samplerate, details);
    const auto read_one = [&](std::size_t k) {
        try {
            const std::optional<long long> end = k + 1 < count ? std::optional<long long>(bounds[k + 1]) : std::nullopt;
            found[k] = read_range(path, result.block_frames, bounds[k], end, stop, parts.feeds(k));
        } catch (...) {
            failures[k] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    try {
        for (std::size_t k = 1; k < count; ++k) threads.emplace_back(read_one, k);
    } catch (...) {
        // No thread to be had: the ranges not started are read here.
        for (std::size_t k = threads.size() + 1; k < count; ++k) read_one(k);
    }
    read_one(0);
    for (std::thread& thread : threads) thread.join();
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
    for (const std::optional<RangePeaks>& range : found) {
        if (!range) return std::nullopt;
        const auto blocks = static_cast<std::size_t>(range->first_block) + range->resampled_max.size();
        if (blocks > result.resampled_max.size()) result.resampled_max.resize(blocks, 0.0);
        for (std::size_t i = 0; i < range->resampled_max.size(); ++i) {
            const auto at = static_cast<std::size_t>(range->first_block) + i;
            result.resampled_max[at] = std::max(result.resampled_max[at], range->resampled_max[i]);
        }
        result.frames += range->frames;
        result.tail_max = std::max(result.tail_max, range->tail_max);
        result.sample_max = std::max(result.sample_max, range->sample_max);
        if (!range->digest.empty()) {  // only a reading in one range has one
            result.digest = range->digest;
            result.digest_encoding = range->digest_encoding;
        }
    }
    parts.finish(result);
    return result;
}

namespace {

// How far the copy's samples lie from the source's times the gain, at most, over the whole of
// both, and the copy's greatest sample: no value when the copy isn't as long as the source (or
// stopped).
struct Deviation {
    double greatest = 0;
    double sample_max = 0;
};
std::optional<Deviation> greatest_deviation(const std::filesystem::path& copy, const ScaledSource& from,
                                         const std::atomic<bool>& stop, LoudnessMeter* loudness) {
    SF_INFO copy_info{};
    SF_INFO source_info{};
    const SoundFile copy_file = open_for_reading(copy, copy_info);
    const SoundFile source_file = open_for_reading(from.source_path, source_info);
    if (copy_info.samplerate != source_info.samplerate || copy_info.channels != source_info.channels) return std::nullopt;
    const sf_count_t frames = std::min(read_frames, frames_within(buffer_samples, copy_info.channels));
    const auto samples = static_cast<std::size_t>(frames) * static_cast<std::size_t>(copy_info.channels);
    std::vector<double> copied(samples);
    std::vector<double> original(samples);
    Deviation deviation;
    for (;;) {
        if (stopped(stop)) return std::nullopt;
        const sf_count_t got = read_block(copy_file.get(), copied.data(), frames, copy_info.channels);
        const sf_count_t expected = read_block(source_file.get(), original.data(), frames, source_info.channels);
        if (got != expected) return std::nullopt;
        if (got == 0) break;
        if (loudness) loudness->add(copied.data(), static_cast<std::size_t>(got));
        const std::size_t count = static_cast<std::size_t>(got) * static_cast<std::size_t>(copy_info.channels);
        for (std::size_t i = 0; i < count; ++i) {
            deviation.greatest = std::max(deviation.greatest, std::fabs(copied[i] - original[i] * from.gain_linear));
        }
        deviation.sample_max = std::max(deviation.sample_max, greatest_magnitude(copied.data(), count));
    }
    check_read(copy_file.get());
    check_read(source_file.get());
    if (!std::isfinite(deviation.greatest)) return std::nullopt;
    return deviation;
}

}  // namespace

ScaledPeakReading resampled_true_peak_of_scaled(const std::filesystem::path& path, const std::atomic<bool>& stop,
                                                const ScaledSource& from) {
    ScaledPeakReading reading;
    const auto read_in_full = [&] {
        const std::optional<ResampledPeaks> peaks = read_resampled_peaks(path, stop, 0, from.loudness);
        if (peaks) {
            reading.peak_db = decibels(peaks->peak());
            reading.tail_db = decibels(peaks->tail_max);
            reading.sample_db = decibels(peaks->sample_max);
            reading.blocks = static_cast<long long>(peaks->resampled_max.size());
            reading.blocks_resampled = reading.blocks;
            reading.loudness = peaks->loudness;
        }
        return reading;
    };
    const ResampledPeaks* source = from.source_peaks.get();
    if (source == nullptr || !(from.gain_linear > 0) || !std::isfinite(from.gain_linear)) return read_in_full();
    std::shared_ptr<LoudnessMeter> loudness =
        from.loudness ? loudness_meter_for(source->channels, source->sample_rate) : nullptr;
    const std::optional<Deviation> deviation = greatest_deviation(path, from, stop, loudness.get());
    if (stopped(stop)) return reading;
    if (!deviation || source->frames <= 0) return read_in_full();

    // The resampler is linear: the copy's output is the gain times the source's plus the
    // resampled deviations, which no output sample takes beyond resampler_gain_bound times the
    // greatest. So only blocks whose source peak comes within twice that of the loudest block's
    // can hold the copy's peak; the others are left out. The last block is always read, to the
    // end: its output samples past the end are the copy's tail.
    const double slack = 2 * (resampler_gain_bound * deviation->greatest + 1e-12) / from.gain_linear;
    const double loudest = source->peak();
    const auto blocks = static_cast<long long>(source->resampled_max.size());
    std::vector<std::pair<long long, long long>> runs;  // first and last block
    long long candidates = 0;
    for (long long block = 0; block < blocks; ++block) {
        if (block + 1 < blocks && source->resampled_max[static_cast<std::size_t>(block)] < loudest - slack) continue;
        ++candidates;
        // Blocks a few apart share one reading rather than take a warm-up each.
        if (!runs.empty() && block - runs.back().second <= 2) {
            runs.back().second = block;
        } else {
            runs.emplace_back(block, block);
        }
    }
    if (static_cast<double>(candidates) > max_candidate_share * static_cast<double>(blocks)) return read_in_full();

    double peak = 0;
    for (const auto& [first, last] : runs) {
        const long long begin = first * source->block_frames;
        const std::optional<long long> end =
            last + 1 < blocks ? std::optional<long long>((last + 1) * source->block_frames) : std::nullopt;
        const std::optional<RangePeaks> range = read_range(path, source->block_frames, begin, end, stop);
        if (!range) return reading;
        for (long long block = first; block <= last; ++block) {
            const auto at = static_cast<std::size_t>(block - range->first_block);
            if (at < range->resampled_max.size()) peak = std::max(peak, range->resampled_max[at]);
        }
        reading.blocks_resampled += last - first + 1;
        if (!end) reading.tail_db = decibels(range->tail_max);
    }
    reading.blocks = blocks;
    reading.peak_db = decibels(peak);
    reading.sample_db = decibels(deviation->sample_max);
    reading.loudness = std::move(loudness);
    return reading;
}

}  // namespace kestrune
