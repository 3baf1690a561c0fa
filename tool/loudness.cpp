// The loudness meter (libebur128) and the true peak's place.
#include "tool/loudness.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <ebur128.h>

#include "tool/tool.hpp"

namespace kestrune {

// Measures loudness through libebur128 and finds the channel and sample of the largest magnitude,
// for audio read whole or in parts. ReadingParts hands out a PeakLocator per part and, when there
// is just one part, a loudness meter as well. Once the parts have been fed, finish() merges the
// locators into the first and moves the results out.
struct LoudnessMeter::State {
    ebur128_state* meter = nullptr;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    State(int channels, int sample_rate)
        : meter(channels > 0 && sample_rate > 0
                    ? ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(sample_rate),
                                   EBUR128_MODE_I | EBUR128_MODE_LRA)
                    : nullptr) {
        // A throw here skips the destructor, but there is no meter to release; a State that exists
        // holds a non-null one.
        if (meter == nullptr) {
            throw std::runtime_error("cannot set up the loudness meter for " + std::to_string(channels) +
                                     " channels at " + std::to_string(sample_rate) + " Hz");
        }
    }
    ~State() { ebur128_destroy(&meter); }
};

LoudnessMeter::LoudnessMeter(int channels, int sample_rate) : state_(std::make_unique<State>(channels, sample_rate)) {}
LoudnessMeter::LoudnessMeter(LoudnessMeter&&) noexcept = default;
LoudnessMeter& LoudnessMeter::operator=(LoudnessMeter&&) noexcept = default;
// Defaulted here, where State is complete, since deleting it needs its destructor.
LoudnessMeter::~LoudnessMeter() = default;

// The count is in frames, not samples: 480 stereo frames read 960 doubles.
void LoudnessMeter::add(const double* frames, std::size_t count) {
    if (count == 0) return;
    if (ebur128_add_frames_double(state_->meter, frames, count) != EBUR128_SUCCESS) {
        throw std::runtime_error("the loudness meter could not take the audio");
    }
}

namespace {

// A figure of libebur128's, none when it failed or gave minus infinity (nothing passed the gates).
std::optional<double> figure(int status, double value) {
    if (status != EBUR128_SUCCESS || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

std::optional<double> LoudnessMeter::integrated() const {
    double value = 0;
    const int status = ebur128_loudness_global(state_->meter, &value);
    return figure(status, value);
}

std::optional<double> LoudnessMeter::range() const {
    double value = 0;
    const int status = ebur128_loudness_range(state_->meter, &value);
    return figure(status, value);
}

// Gates the blocks of all the meters together, which differs from averaging their separate
// figures. The pointers must not be null.
std::optional<double> gated_loudness(const std::vector<const LoudnessMeter*>& meters) {
    if (meters.empty()) return std::nullopt;
    // libebur128 takes the states as writable, but only reads their blocks.
    std::vector<ebur128_state*> states;
    for (const LoudnessMeter* meter : meters) states.push_back(meter->state_->meter);
    double value = 0;
    const int status = ebur128_loudness_global_multiple(states.data(), states.size(), &value);
    return figure(status, value);
}

// A position of -1 marks a channel with no sample above zero yet; a negative channel count becomes
// zero.
PeakLocator::PeakLocator(int channels) : where_(static_cast<std::size_t>(std::max(channels, 0)), -1) {
    place_.channel_peaks.assign(where_.size(), 0.0);
}

// Samples are interleaved, and first_sample is the position of the first frame: with two channels
// and first_sample 1000, samples[7] is channel 1 at 1003. The strict comparison keeps the first of
// equal peaks, so blocks must come in ascending order.
void PeakLocator::add(const double* samples, std::size_t frames, long long first_sample) {
    const std::size_t channels = where_.size();
    std::vector<double>& peaks = place_.channel_peaks;
    for (std::size_t frame = 0; frame < frames; ++frame) {
        const double* at = samples + frame * channels;
        for (std::size_t c = 0; c < channels; ++c) {
            const double magnitude = std::fabs(at[c]);
            if (magnitude > peaks[c]) {
                peaks[c] = magnitude;
                where_[c] = first_sample + static_cast<long long>(frame);
            }
        }
    }
    // The file's peak: the loudest channel's (the first of equals), at its first sample.
    std::size_t loudest = 0;
    for (std::size_t c = 1; c < channels; ++c) {
        if (peaks[c] > peaks[loudest]) loudest = c;
    }
    // When all channels are silent, the place keeps its former channel and sample.
    if (channels > 0 && where_[loudest] >= 0) {
        place_.channel = static_cast<int>(loudest);
        place_.sample = where_[loudest];
    }
}

// Equal peaks go to the earlier position: 0.5 at 900 gives way to 0.5 at 400. Positions must
// therefore count from the same origin in both locators. A different channel count leaves this one
// unchanged.
void PeakLocator::merge(const PeakLocator& other) {
    if (other.where_.size() != where_.size()) return;
    for (std::size_t c = 0; c < where_.size(); ++c) {
        const bool louder = other.place_.channel_peaks[c] > place_.channel_peaks[c] ||
                            (other.place_.channel_peaks[c] == place_.channel_peaks[c] && other.where_[c] >= 0 &&
                             (where_[c] < 0 || other.where_[c] < where_[c]));
        if (louder) {
            place_.channel_peaks[c] = other.place_.channel_peaks[c];
            where_[c] = other.where_[c];
        }
    }
    // With zero frames the null pointer is not read.
    add(nullptr, 0, 0);  // the loudest channel again
}

std::unique_ptr<LoudnessMeter> loudness_meter_for(int channels, int sample_rate) {
    try {
        return std::make_unique<LoudnessMeter>(channels, sample_rate);
    } catch (const std::runtime_error&) {
        return nullptr;  // the peak is read without the loudness
    }
}

ReadingParts::ReadingParts(std::size_t parts, int channels, int sample_rate, bool details)
    : locators_(details ? parts : 0, PeakLocator(channels)),
      loudness_(details && parts == 1 ? loudness_meter_for(channels, sample_rate) : nullptr) {}

// The pointers are borrowed from this object. Without details both are null.
ReadingFeeds ReadingParts::feeds(std::size_t part) {
    return {part == 0 ? loudness_.get() : nullptr, part < locators_.size() ? &locators_[part] : nullptr};
}

// Call once, after the parts are fed: the meter moves out, so a second call would replace it with
// null. Without details, peaks stays untouched.
void ReadingParts::finish(ResampledPeaks& peaks) {
    if (locators_.empty()) return;
    for (std::size_t k = 1; k < locators_.size(); ++k) locators_[0].merge(locators_[k]);
    peaks.place = locators_[0].place();
    peaks.loudness = std::move(loudness_);
}

// Rounding to milliseconds before splitting lets the carry through: 59.9996 gives 60000, hence
// "1:00.000". Minutes don't roll into hours, so 3725.5 gives "62:05.500".
std::string minutes_and_seconds(double seconds) {
    const auto millis = static_cast<long long>(std::llround(std::max(seconds, 0.0) * 1000.0));
    const auto padded = [](long long value, std::size_t width) {
        std::string text = std::to_string(value);
        return std::string(text.size() < width ? width - text.size() : 0, '0') + text;
    };
    return std::to_string(millis / 60000) + ":" + padded(millis / 1000 % 60, 2) + "." + padded(millis % 1000, 3);
}

}  // namespace kestrune
