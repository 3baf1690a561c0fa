// Integrated loudness and loudness range read in this process (libebur128: K-weighting and the
// gating of ITU-R BS.1770), and where a reading's true peak lies. Both are fed by the same
// reading of a file that reads its true peak in full.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

// The loudness of the audio fed to it, kept whole (every gating block) so that several files'
// audio can be gated together: an album's loudness is that of all its audio, not a mean.
class LoudnessMeter {
public:
    // Throws std::runtime_error when libebur128 takes no such stream.
    LoudnessMeter(int channels, int sample_rate);
    LoudnessMeter(LoudnessMeter&&) noexcept;
    LoudnessMeter& operator=(LoudnessMeter&&) noexcept;
    ~LoudnessMeter();

    // Interleaved frames, full scale 1.
    void add(const double* frames, std::size_t count);
    // LUFS; none when no block passes the gates (digital silence, or audio below -70 LUFS).
    std::optional<double> integrated() const;
    // LU; none when too little audio passes the gates.
    std::optional<double> range() const;

    struct State;

private:
    std::unique_ptr<State> state_;
    friend std::optional<double> gated_loudness(const std::vector<const LoudnessMeter*>& meters);
};

// A meter for such a stream, or none at a rate the meter takes no audio at (below 16 Hz).
std::unique_ptr<LoudnessMeter> loudness_meter_for(int channels, int sample_rate);

// The integrated loudness of the audio of every meter gated together; none for none.
std::optional<double> gated_loudness(const std::vector<const LoudnessMeter*>& meters);

// The rate at which the true peak is read: each resampled sample lies 1/meter_rate s apart.
constexpr int true_peak_rate = 192000;

// Where a reading's true peak lies, and each channel's.
struct PeakPlace {
    std::vector<double> channel_peaks;  // linear, full scale 1, per channel
    long long sample = -1;              // the loudest resampled sample, counted from the start; -1: none
    int channel = 0;                    // its channel, from 0
    double seconds() const { return static_cast<double>(sample) / true_peak_rate; }
};

// Follows the resampled samples of a reading for the loudest of each channel and its place.
class PeakLocator {
public:
    explicit PeakLocator(int channels);
    // `frames` interleaved resampled frames, the first of them sample number `first_sample`.
    void add(const double* samples, std::size_t frames, long long first_sample);
    // Takes in what another part of the same file's reading found.
    void merge(const PeakLocator& other);
    const PeakPlace& place() const { return place_; }

private:
    PeakPlace place_;
    std::vector<long long> where_;  // per channel, the sample of its peak
};

struct ResampledPeaks;

// What a reading feeds besides its block peaks: the file's frames to a loudness meter, the
// resampled samples to a peak locator (either may be absent).
struct ReadingFeeds {
    LoudnessMeter* loudness = nullptr;
    PeakLocator* peaks = nullptr;
};

// The feeds of a reading in `parts` ranges side by side: a locator each, and the loudness
// meter for a reading in one part only (its gating blocks run through the whole file). Without
// `details` there are neither: a run that shows no loudness and no peak place saves the
// meter's filtering and the locator's pass over every resampled sample.
class ReadingParts {
public:
    ReadingParts(std::size_t parts, int channels, int sample_rate, bool details = true);
    ReadingFeeds feeds(std::size_t part);
    // Gives the reading what its parts found: the loudness, and the peaks' place.
    void finish(ResampledPeaks& peaks);

private:
    std::vector<PeakLocator> locators_;
    std::unique_ptr<LoudnessMeter> loudness_;
};

// The text of a time in minutes, seconds and milliseconds: "m:ss.mmm" ("12:03.250").
std::string minutes_and_seconds(double seconds);

}  // namespace kestrune
