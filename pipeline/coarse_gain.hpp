// Gains for outputs in coarse sample encodings: 8-bit PCM, u-law and A-law. Their values lie so
// far apart that rounding the scaled samples moves the true peak by up to a few tenths of a dB,
// so the gain that puts the exact scaled audio on the target can put the rounded audio above
// it. For those encodings the gain is chosen against the rounded result: the gain whose rounded
// audio has the highest true peak at or below the target.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "pipeline/pipeline.hpp"
#include "tool/tool.hpp"

namespace kestrune {

// The distance between an encoding's neighbouring values at `level` (linear, full scale 1), for
// the coarse encodings: 1/128 for 8-bit PCM; for u-law and A-law, whose values lie closer
// together towards silence, 1/32 from half of full scale up, 1/64 from a quarter, and so on.
// 0 for the fine encodings (16 bits and more, floating point).
double coarse_step(int subtype, double level);

// How far below `target_tp` (dBTP) the true peak of an output in a coarse encoding may land and
// still lie as close as its encoding allows: resampler_gain_bound steps at the target's level,
// since one step of each of the samples that shape the peak moves it by at most that much, in
// dB. Infinity when those steps reach down to silence. No value for a fine encoding, and for a
// target above full scale, which a coarse encoding can't reach either (its samples are limited).
std::optional<double> coarse_landing_range_db(int subtype, double target_tp);

// Whether the new true peak of an output in a coarse encoding is on target: at or below the
// target and within coarse_landing_range_db of it. No value where that range has none (the
// usual tolerance applies there).
std::optional<bool> coarse_landing_on_target(int subtype, double new_tp, double target_tp);

// A gain and the true peak of the rounded audio it gives, both linear.
struct GainLanding {
    double gain = 0;
    double peak = 0;
};

struct GainSearch {
    std::optional<GainLanding> best;  // the highest peak at or below the ceiling found; none if no gain tried got there
    int evaluations = 0;              // gains tried
};

// The gains tried at most, and the relative width of gain below which two gains count as one
// (0.00017 dB: the levels between them differ by no more than that).
constexpr int max_gain_evaluations = 16;
constexpr double gain_resolution = 2e-5;

// Finds, among at most max_gain_evaluations gains in [lowest, highest], the one whose rounded
// audio has the highest true peak at or below `ceiling`; `peak_of(gain)` gives that peak. It
// starts at `start`, moves the gain by the ratio of the ceiling to the peak found until a gain
// below and one above the ceiling are known, then halves the interval between them (the peak
// grows with the gain, except where rounding makes it step back a little) until it is no wider
// than gain_resolution. `lowest` is tried last when no other gain landed at or below the
// ceiling. Pure: all it knows of the audio comes from `peak_of`.
GainSearch search_gain_below(const std::function<double(double gain)>& peak_of, double start, double ceiling,
                             double lowest, double highest);

// The true peak of the source at `source` scaled by a gain and rounded into the coarse encoding
// `subtype`, exactly as the write step scales and rounds it and as read_resampled_peaks reads it,
// from only the blocks (tenths of a second) of the source where that peak can lie for any gain
// from `lowest_gain` to `highest_gain`. Those are found from the source's own block peaks: the
// rounding moves each sample by less than a step, and the resampler turns that into at most
// resampler_gain_bound steps. Those blocks, with enough audio around them for the resampler to
// give exactly what a reading from the start gives, are scaled into a temporary file in the
// encoding and read there: one excerpt, made by `room` as its rounded audio when the reader is
// made, written again for each gain and removed with the reader.
class RoundedPeakReader {
public:
    RoundedPeakReader(std::filesystem::path source, const ResampledPeaks& source_peaks, int subtype,
                      double lowest_gain, double highest_gain, TemporarySpace::Reservation& room);
    ~RoundedPeakReader();
    RoundedPeakReader(const RoundedPeakReader&) = delete;
    RoundedPeakReader& operator=(const RoundedPeakReader&) = delete;

    // The linear true peak at `gain`; infinity when that gain limits a sample at full scale
    // (it lands too high: below full scale a true-peak gain never has to); none when stopped.
    std::optional<double> peak(double gain, const std::atomic<bool>& stop) const;
    // The source frames the reading of one gain takes in (warm-up included).
    long long frames_read() const;

private:
    struct Plan;
    std::filesystem::path source_;
    int subtype_ = 0;
    std::unique_ptr<Plan> plan_;
    ScopedFile excerpt_;
};

// The gain for an output in the encoding `subtype` of the source at `source` (read in full into
// `source_peaks`), aiming at the ceiling `target_tp` (dBTP) with the gain `gain_linear` that
// puts the unrounded audio there: for a coarse encoding, the gain whose rounded audio has the
// highest true peak at or below the ceiling. No value where the gain stays as it is: a fine
// encoding, a unity gain (the source copied sample for sample), a ceiling above full scale or
// one that the encoding's steps reach down from to silence, a source not read in full (no
// block peaks), or a stop. The excerpts it reads are the rounded audio of `room`.
std::optional<GainLanding> choose_coarse_gain(const std::filesystem::path& source, const ResampledPeaks* source_peaks,
                                              int subtype, double gain_linear, double target_tp,
                                              TemporarySpace::Reservation& room,
                                              const std::atomic<bool>& stop = std::atomic<bool>{false});

// Whether `output` holds exactly what the write step makes of `source` at `gain` in the coarse
// encoding `subtype`: the source scaled, limited and rounded as it does it (into a temporary copy,
// made by `room` as its rounded audio), value for value, in the same layout. False when stopped.
bool holds_rounded_audio(const std::filesystem::path& output, const std::filesystem::path& source, int subtype,
                         double gain, TemporarySpace::Reservation& room,
                         const std::atomic<bool>& stop = std::atomic<bool>{false});

}  // namespace kestrune
