// True-peak measurement through ffmpeg's ebur128 filter, read to full precision.
#include <cmath>
#include <exception>
#include <thread>

#include "common/text.hpp"
#include <string>

#include "platform/platform.hpp"
#include "tool/tool.hpp"

namespace kestrune {

std::string ffmpeg_file_argument(const std::string& path) { return "file:" + path; }

namespace {

bool figures_agree(double summary, double precise) {
    if (!std::isfinite(summary) || !std::isfinite(precise)) return summary == precise;
    return std::fabs(summary - precise) <= summary_rounding_db;
}

}  // namespace

void print_warning(const std::string& warning) { print_line("Warning: " + warning); }

std::optional<double> reconcile_true_peak(const std::optional<double>& summary, const std::optional<double>& precise,
                                          const std::string& precise_failure, const WarningSink& report) {
    if (!summary) return std::nullopt;
    if (!precise) {
        report("the true peak could not be read in full (" +
               (precise_failure.empty() ? std::string("interrupted") : precise_failure) +
               "); FFmpeg's summary figure is used");
        return summary;
    }
    if (figures_agree(*summary, *precise)) return precise;
    report("the true peak read in full, " + format_fixed(*precise, 2) + " dBTP, does not match FFmpeg's summary, " +
           format_fixed(*summary, 1) + " dBTP; the summary's figure is used");
    return summary;
}

std::optional<double> reconcile_loudness(const std::optional<double>& summary, bool read,
                                         const std::optional<double>& precise, const std::string& precise_failure,
                                         bool range, const WarningSink& report) {
    const auto warn = [&report](const std::string& text) {
        if (report) report(text);
    };
    const std::string what = range ? "loudness range" : "integrated loudness";
    const std::string unit = range ? " LU" : " LUFS";
    // The summary prints the meter's floor where nothing passed its gates.
    const bool summary_has_none = !summary || (range ? false : *summary <= -69.95);
    if (!read) {
        warn("the " + what + " could not be read in full (" +
               (precise_failure.empty() ? std::string("interrupted") : precise_failure) +
               "); FFmpeg's summary figure is used");
        return summary_has_none ? std::nullopt : summary;
    }
    if (!precise && summary_has_none) return std::nullopt;
    if (precise && summary && std::fabs(*summary - *precise) <= summary_loudness_rounding_lu) return precise;
    if (!summary) return precise;
    warn("the " + what + " read in full, " + (precise ? format_fixed(*precise, 2) + unit : std::string("none")) +
           ", does not match FFmpeg's summary, " + format_fixed(*summary, 1) + unit + "; the summary's figure is used");
    return summary_has_none ? std::nullopt : summary;
}

// The file read in full (or a scaled copy where its peak can lie) on a thread of its own;
// stopped and waited for when it goes.
struct TruePeakMeasurement::PreciseReading {
    std::atomic<bool> stop{false};
    std::optional<double> peak;
    std::shared_ptr<const ResampledPeaks> peaks;
    std::shared_ptr<const LoudnessMeter> loudness;
    std::string failure;
    std::thread thread;  // last: started once the members it fills exist

    PreciseReading(std::filesystem::path path, std::optional<ScaledSource> scaled)
        : thread([this, path = std::move(path), scaled = std::move(scaled)] {
              try {
                  if (scaled) {
                      ScaledPeakReading reading = resampled_true_peak_of_scaled(path, stop, *scaled);
                      peak = reading.peak_db;
                      loudness = std::move(reading.loudness);
                  } else if (std::optional<ResampledPeaks> read = read_resampled_peaks(path, stop)) {
                      peak = 20.0 * std::log10(read->peak());  // digital silence: minus infinity
                      loudness = read->loudness;
                      peaks = std::make_shared<const ResampledPeaks>(std::move(*read));
                  }
              } catch (const std::exception& error) {
                  failure = error.what();
              }
          }) {}
    ~PreciseReading() {
        stop = true;
        wait();
    }
    void wait() {
        if (thread.joinable()) thread.join();
    }
};

TruePeakMeasurement::TruePeakMeasurement(const std::string& file_path, ProgressSink progress,
                                         std::optional<ScaledSource> scaled)
    : state_(std::make_unique<State>()) {
    state_->progress = std::move(progress);
    try {
        State* state = state_.get();
        run_ = std::make_unique<RunningProcess>(
            std::vector<std::string>{"ffmpeg", "-i", ffmpeg_file_argument(file_path), "-af", "ebur128=peak=true", "-f",
                                     "null", "-"},
            [state](std::string_view piece) {
                const double before = state->report.seconds_done;
                add_report_piece(state->report, piece);
                if (state->progress && state->report.seconds_done != before) state->progress(state->report.seconds_done);
            });
        precise_ = std::make_unique<PreciseReading>(path_from_utf8(file_path), std::move(scaled));
    } catch (...) {
        start_failure_ = std::current_exception();
    }
}

TruePeakMeasurement::TruePeakMeasurement(TruePeakMeasurement&&) noexcept = default;
TruePeakMeasurement& TruePeakMeasurement::operator=(TruePeakMeasurement&&) noexcept = default;
// The tool's run is ended first, then the reading (members go in reverse order).
TruePeakMeasurement::~TruePeakMeasurement() = default;

// The figure read in full, once its reading has ended, with why there is none.
std::optional<double> TruePeakMeasurement::precise_peak(std::string& failure) {
    failure = "not started";
    if (!precise_) return std::nullopt;
    precise_->wait();
    failure = precise_->failure;
    return precise_->peak;
}

std::shared_ptr<const ResampledPeaks> TruePeakMeasurement::resampled_peaks() const {
    if (!precise_) return nullptr;
    precise_->wait();
    return precise_->peaks;
}

std::optional<double> TruePeakMeasurement::finish(const WarningSink& report) { return finish_levels(report).true_peak; }

LevelReading TruePeakMeasurement::finish_levels(const WarningSink& report, const WarningSink& loudness_report) {
    try {
        if (!run_) std::rethrow_exception(start_failure_);
        // The exit status isn't examined: a usable summary counts whatever the status.
        run_->wait();
        LevelReading levels = finish_level_report(state_->report);
        std::string precise_failure;
        const std::optional<double> precise = precise_peak(precise_failure);
        levels.true_peak = reconcile_true_peak(levels.true_peak, precise, precise_failure, report);
        reconcile_levels(levels, loudness_report ? loudness_report : report);
        return levels;
    } catch (const ProgramStalled&) {
        throw;  // a hung tool fails the file rather than passing as "no measurement"
    } catch (const Interrupted&) {
        throw;  // nor does an interrupted one
    } catch (const std::exception& error) {
        report(std::string("Could not calculate True Peak with FFmpeg: ") + error.what());
        return {};
    }
}

double TruePeakMeasurement::finish_required(const WarningSink& report) {
    if (!run_) std::rethrow_exception(start_failure_);
    const ProcessResult result = run_->wait();
    if (result.exit_status != 0) {
        throw std::runtime_error("ffmpeg ended with exit status " + std::to_string(result.exit_status));
    }
    const std::optional<double> summary = finish_report(state_->report);
    if (!summary) throw std::runtime_error("its report holds no true peak");
    std::string precise_failure;
    const std::optional<double> precise = precise_peak(precise_failure);
    return *reconcile_true_peak(summary, precise, precise_failure, report);
}

void TruePeakMeasurement::reconcile_levels(LevelReading& levels, const WarningSink& report) {
    // Silence, or a file with no level, has no loudness to speak of.
    if (!levels.true_peak || !std::isfinite(*levels.true_peak)) return;
    const std::shared_ptr<const LoudnessMeter> meter = precise_ ? precise_->loudness : nullptr;
    std::string failure = precise_ ? precise_->failure : std::string("not started");
    if (precise_ && precise_->peaks && !meter) {
        failure = "the loudness meter takes no audio at " + std::to_string(precise_->peaks->sample_rate) + " Hz";
    }
    levels.integrated_lufs = reconcile_loudness(levels.integrated_lufs, meter != nullptr,
                                                meter ? meter->integrated() : std::nullopt, failure, false, report);
    // The range is kept quietly: meters part in how they read it (the blocks they take at a
    // file's edges), and it decides nothing.
    levels.loudness_range = reconcile_loudness(levels.loudness_range, meter != nullptr,
                                               meter ? meter->range() : std::nullopt, failure, true, {});
    levels.loudness = meter;
    if (precise_ && precise_->peaks && precise_->peaks->place.sample >= 0) levels.place = precise_->peaks->place;
}

std::optional<double> TruePeakMeasurement::integrated_loudness(const WarningSink& report) {
    LevelReading levels = finish_level_report(state_->report);
    if (precise_) precise_->wait();
    reconcile_levels(levels, report);
    return levels.integrated_lufs;
}

std::optional<double> calculate_true_peak_ffmpeg(const std::string& file_path, const WarningSink& report,
                                                 const ProgressSink& progress) {
    return TruePeakMeasurement(file_path, progress).finish(report);
}

LevelReading measure_levels_ffmpeg(const std::string& file_path, const WarningSink& report, const ProgressSink& progress) {
    return TruePeakMeasurement(file_path, progress).finish_levels(report);
}

}  // namespace kestrune
