#include "pipeline/coarse_gain.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>
#include <vector>

#include <sndfile.h>

#include "pipeline/audio_stream.hpp"
#include "platform/platform.hpp"
#include "platform/sound_file.hpp"

namespace kestrune {

namespace {

constexpr int meter_rate = 192000;
// Frames fed to the resampler before the audio it measures, as the reading of a range does:
// afterwards its output is exactly that of a reading from the start.
constexpr long long warm_up_frames = 1024;
constexpr sf_count_t chunk_frames = 8192;
// A level read from the same audio the same way can still differ from its ceiling in the last
// bits of the conversion to dB.
constexpr double level_rounding_db = 1e-9;

// The magnitude at which a companding law's segment starts, in its own integer units, gives the
// distance of its values there: 1/16 of the segment's start. `bias` is u-law's offset of its
// segments (33), `linear_top` the end of A-law's first segment, whose values lie 2 apart.
double companded_step(double level, double full_scale, double bias, double linear_top) {
    const double magnitude = std::clamp(level, 0.0, 1.0) * full_scale + bias;
    if (magnitude < linear_top) return 2.0 / full_scale;
    const double segment_start = std::exp2(std::floor(std::log2(std::min(magnitude, full_scale - 1))));
    return segment_start / 16 / full_scale;
}

// The scaled samples as the write step makes them: times the gain, limited to full scale (which
// no integer encoding goes past) and, for 8-bit PCM, rounded to the nearest of its values;
// libsndfile's u-law and A-law encoders take them from there, as they take the output's.
// Returns how many were limited.
long long scale_and_round(double* samples, std::size_t count, double gain, double step) {
    long long limited = 0;
    for (std::size_t i = 0; i < count; ++i) {
        double sample = samples[i] * gain;
        if (std::abs(sample) > 1.0) {
            sample = sample > 0 ? 1.0 : -1.0;
            ++limited;
        }
        if (step > 0) sample = std::nearbyint(sample / step) * step;
        samples[i] = sample;
    }
    return limited;
}

bool is_eight_bit(int subtype) { return subtype == SF_FORMAT_PCM_S8 || subtype == SF_FORMAT_PCM_U8; }

// The step scale_and_round rounds to: 8-bit PCM's; u-law's and A-law's encoders round for themselves.
double rounding_step(int subtype) { return is_eight_bit(subtype) ? coarse_step(subtype, 1.0) : 0.0; }

// A temporary WAV in the coarse encoding `subtype`, written as the output's writer writes it:
// limited at full scale, on the scale of the reading.
SoundFile open_rounded_copy(const std::filesystem::path& path, int sample_rate, int channels, int subtype) {
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | wav_subtype(subtype);
    SoundFile writer(path, SFM_WRITE, info);
    sf_command(writer.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return writer;
}

}  // namespace

double coarse_step(int subtype, double level) {
    switch (subtype) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8: return 1.0 / 128;
        case SF_FORMAT_ULAW: return companded_step(level, 8192, 33, 0);
        case SF_FORMAT_ALAW: return companded_step(level, 4096, 0, 32);
        default: return 0.0;
    }
}

std::optional<double> coarse_landing_range_db(int subtype, double target_tp) {
    if (coarse_step(subtype, 1.0) == 0.0 || target_tp > 0.0) return std::nullopt;
    const double ceiling = std::pow(10.0, target_tp / 20);
    const double reach = resampler_gain_bound * coarse_step(subtype, ceiling);
    if (reach >= ceiling) return std::numeric_limits<double>::infinity();
    return 20 * std::log10(ceiling / (ceiling - reach));
}

std::optional<bool> coarse_landing_on_target(int subtype, double new_tp, double target_tp) {
    const std::optional<double> range = coarse_landing_range_db(subtype, target_tp);
    if (!range) return std::nullopt;
    return new_tp <= target_tp + level_rounding_db && new_tp >= target_tp - *range;
}

GainSearch search_gain_below(const std::function<double(double gain)>& peak_of, double start, double ceiling,
                             double lowest, double highest) {
    GainSearch search;
    std::optional<double> below;  // the highest gain tried that landed at or below the ceiling
    std::optional<double> above;  // the lowest gain tried that landed above it
    bool lowest_tried = false;
    const auto tried = [&](double gain) {
        const double peak = peak_of(gain);
        ++search.evaluations;
        lowest_tried = lowest_tried || gain == lowest;
        if (peak <= ceiling) {
            if (!search.best || peak > search.best->peak) search.best = GainLanding{gain, peak};
            below = std::max(below.value_or(gain), gain);
        } else {
            above = std::min(above.value_or(gain), gain);
        }
        return peak;
    };
    double gain = std::clamp(start, lowest, highest);
    while (search.evaluations < max_gain_evaluations) {
        const double peak = tried(gain);
        if (search.best && search.best->peak >= ceiling * (1 - gain_resolution)) break;  // as high as it gets
        if (below && above) {
            if (*above <= *below * (1 + gain_resolution)) break;
            gain = std::sqrt(*below * *above);
        } else if (below) {
            // Only lower gains tried: up by the ratio still missing.
            if (*below >= highest) break;
            gain = std::min(highest, gain * ceiling / peak);
        } else {
            // Only higher ones: down by the ratio too much, and a little more.
            if (*above <= lowest) break;
            gain = std::max(lowest, gain * ceiling / peak * (1 - gain_resolution));
        }
    }
    // The lowest gain lands at or below the ceiling whatever the rounding: the last resort.
    if (!search.best && !lowest_tried) tried(lowest);
    return search;
}

// The blocks whose peaks are read for a gain, as ranges of the source's frames (`begin` to
// `end`, warm-up included), each with the part whose output counts, and where each lies in the
// temporary file that holds them one after the other.
struct RoundedPeakReader::Plan {
    struct Segment {
        long long begin = 0;
        long long end = 0;
        long long counted_begin = 0;
        long long counted_end = 0;
        long long at = 0;  // its first frame's place in the temporary file
    };
    int sample_rate = 0;
    int channels = 0;
    long long block_frames = 0;
    std::vector<Segment> segments;
};

RoundedPeakReader::RoundedPeakReader(std::filesystem::path source, const ResampledPeaks& source_peaks, int subtype,
                                     double lowest_gain, double highest_gain, TemporarySpace::Reservation& room)
    : source_(std::move(source)),
      subtype_(subtype),
      plan_(std::make_unique<Plan>()),
      excerpt_(room.create(Temporary::rounded_audio, ".wav")) {
    Plan& plan = *plan_;
    plan.sample_rate = source_peaks.sample_rate;
    plan.channels = source_peaks.channels;
    plan.block_frames = source_peaks.block_frames;
    if (plan.sample_rate <= 0 || plan.channels <= 0 || plan.block_frames <= 0) {
        throw std::runtime_error("the source's block peaks hold no audio");
    }
    const long long total = source_peaks.frames;
    const double loudest = source_peaks.peak();
    // No scaled sample strays more than a step (at the loudest scaled level) from its exact
    // value, so no block's rounded peak from that of its exact audio by more than the
    // resampler's bound of that: a block can hold the peak only if its own comes within twice
    // that of the loudest, at the lowest gain.
    const double step = coarse_step(subtype, std::min(1.0, 2 * highest_gain * loudest));
    const double slack = lowest_gain > 0 ? 2 * resampler_gain_bound * step / lowest_gain
                                         : std::numeric_limits<double>::infinity();

    // Each segment starts at a whole period of the rate conversion (the resampler's phase is
    // the same there) and holds the warm-up and a block more on either side of what counts.
    const long long period = plan.sample_rate / std::gcd(plan.sample_rate, meter_rate);
    const long long margin = warm_up_frames + plan.block_frames;
    const auto blocks = static_cast<long long>(source_peaks.resampled_max.size());
    for (long long block = 0; block < blocks; ++block) {
        if (source_peaks.resampled_max[static_cast<std::size_t>(block)] < loudest - slack) continue;
        const long long counted_begin = block * plan.block_frames;
        const long long counted_end = std::min(total, (block + 1) * plan.block_frames);
        if (counted_begin >= counted_end) continue;
        const long long begin = counted_begin > margin ? (counted_begin - margin) / period * period : 0;
        long long end = (counted_end + margin + period - 1) / period * period;
        if (end >= total) end = total;  // to the file's end, which the reading treats as its own
        if (!plan.segments.empty() && begin <= plan.segments.back().end) {
            plan.segments.back().end = end;
            plan.segments.back().counted_end = counted_end;
        } else {
            plan.segments.push_back({begin, end, counted_begin, counted_end, 0});
        }
    }
    long long at = 0;
    for (Plan::Segment& segment : plan.segments) {
        segment.at = at;
        at += segment.end - segment.begin;
    }
}

RoundedPeakReader::~RoundedPeakReader() = default;

long long RoundedPeakReader::frames_read() const {
    long long frames = 0;
    for (const Plan::Segment& segment : plan_->segments) frames += segment.end - segment.begin;
    return frames;
}

std::optional<double> RoundedPeakReader::peak(double gain, const std::atomic<bool>& stop) const {
    const Plan& plan = *plan_;
    const ScopedFile& excerpt = excerpt_;
    long long limited = 0;
    {
        SF_INFO source_info{};
        SoundFile reader(source_, SFM_READ, source_info);
        if (source_info.samplerate != plan.sample_rate || source_info.channels != plan.channels) {
            throw std::runtime_error("the source changed while its gain was chosen");
        }
        SoundFile writer = open_rounded_copy(excerpt.path(), plan.sample_rate, plan.channels, subtype_);
        const double step = rounding_step(subtype_);
        std::vector<double> samples(static_cast<std::size_t>(chunk_frames) * static_cast<std::size_t>(plan.channels));
        for (const Plan::Segment& segment : plan.segments) {
            if (stop || interruption_requested()) return std::nullopt;
            if (sf_seek(reader.get(), segment.begin, SEEK_SET) != segment.begin) {
                throw std::runtime_error("cannot seek in " + reader.error_text());
            }
            for (long long done = segment.begin; done < segment.end;) {
                const sf_count_t wanted = static_cast<sf_count_t>(std::min<long long>(chunk_frames, segment.end - done));
                const sf_count_t got = sf_readf_double(reader.get(), samples.data(), wanted);
                if (got != wanted) throw std::runtime_error("cannot read " + reader.error_text());
                limited += scale_and_round(samples.data(),
                                           static_cast<std::size_t>(got) * static_cast<std::size_t>(plan.channels), gain, step);
                if (sf_writef_double(writer.get(), samples.data(), got) != got) {
                    throw std::runtime_error("cannot write " + writer.error_text());
                }
                done += got;
            }
        }
        writer.close();
    }
    // A gain for a true-peak target below full scale never has to limit a sample: one that
    // does lands too high.
    if (limited > 0) return std::numeric_limits<double>::infinity();
    const std::optional<ResampledPeaks> peaks = read_resampled_peaks(excerpt.path(), stop);
    if (!peaks) return std::nullopt;
    double peak = 0;
    for (const Plan::Segment& segment : plan.segments) {
        const long long first = (segment.at + segment.counted_begin - segment.begin) / plan.block_frames;
        const long long last = (segment.at + segment.counted_end - segment.begin - 1) / plan.block_frames;
        for (long long block = first; block <= last; ++block) {
            if (block < static_cast<long long>(peaks->resampled_max.size())) {
                peak = std::max(peak, peaks->resampled_max[static_cast<std::size_t>(block)]);
            }
        }
    }
    return peak;
}

std::optional<GainLanding> choose_coarse_gain(const std::filesystem::path& source, const ResampledPeaks* source_peaks,
                                              int subtype, double gain_linear, double target_tp,
                                              TemporarySpace::Reservation& room, const std::atomic<bool>& stop) {
    if (coarse_step(subtype, 1.0) == 0.0 || target_tp > 0.0 || source_peaks == nullptr) return std::nullopt;
    if (gain_linear == 1.0 || !(gain_linear > 0) || !std::isfinite(gain_linear)) return std::nullopt;
    const double loudest = source_peaks->peak();
    if (!(loudest > 0) || !std::isfinite(loudest)) return std::nullopt;
    const double ceiling = std::pow(10.0, target_tp / 20);
    // The rounding moves the true peak by at most this much either way (at the level of the
    // loudest samples, which lie below twice the ceiling): the gains worth trying lie within it.
    const double reach = resampler_gain_bound * coarse_step(subtype, std::min(1.0, 2 * ceiling));
    if (reach >= ceiling) return std::nullopt;
    const double lowest = (ceiling - reach) / loudest;
    const double highest = (ceiling + reach) / loudest;
    const RoundedPeakReader reader(source, *source_peaks, subtype, lowest, highest, room);
    bool stopped = false;
    const GainSearch search = search_gain_below(
        [&](double gain) {
            const std::optional<double> peak = stopped ? std::nullopt : reader.peak(gain, stop);
            if (!peak) stopped = true;
            return peak.value_or(std::numeric_limits<double>::infinity());
        },
        gain_linear, ceiling, lowest, highest);
    if (stopped) return std::nullopt;
    return search.best;
}

bool holds_rounded_audio(const std::filesystem::path& output, const std::filesystem::path& source, int subtype,
                         double gain, TemporarySpace::Reservation& room, const std::atomic<bool>& stop) {
    const ScopedFile copy = room.create(Temporary::rounded_audio, ".wav");
    SF_INFO source_info{};
    {
        SoundFile reader(source, SFM_READ, source_info);
        SoundFile writer = open_rounded_copy(copy.path(), source_info.samplerate, source_info.channels, subtype);
        std::vector<double> samples(static_cast<std::size_t>(chunk_frames) * static_cast<std::size_t>(source_info.channels));
        for (;;) {
            if (stop || interruption_requested()) return false;
            const sf_count_t got = sf_readf_double(reader.get(), samples.data(), chunk_frames);
            if (got <= 0) break;
            scale_and_round(samples.data(), static_cast<std::size_t>(got) * static_cast<std::size_t>(source_info.channels),
                            gain, rounding_step(subtype));
            if (sf_writef_double(writer.get(), samples.data(), got) != got) {
                throw std::runtime_error("cannot write " + writer.error_text());
            }
        }
        writer.close();
    }
    SF_INFO made_info{};
    SF_INFO output_info{};
    const SoundFile made(copy.path(), SFM_READ, made_info);
    const SoundFile existing = SoundFile::try_open(output, SFM_READ, output_info);
    if (!existing || output_info.channels != made_info.channels || output_info.samplerate != made_info.samplerate ||
        output_info.frames != made_info.frames || coarse_step(output_info.format & SF_FORMAT_SUBMASK, 1.0) !=
                                                      coarse_step(subtype, 1.0)) {
        return false;
    }
    std::vector<double> expected(static_cast<std::size_t>(chunk_frames) * static_cast<std::size_t>(made_info.channels));
    std::vector<double> found(expected.size());
    for (;;) {
        if (stop || interruption_requested()) return false;
        const sf_count_t got = sf_readf_double(made.get(), expected.data(), chunk_frames);
        if (sf_readf_double(existing.get(), found.data(), chunk_frames) != got) return false;
        if (got <= 0) return true;
        const auto count = static_cast<std::ptrdiff_t>(got) * made_info.channels;
        if (!std::equal(expected.begin(), expected.begin() + count, found.begin())) return false;
    }
}

}  // namespace kestrune
