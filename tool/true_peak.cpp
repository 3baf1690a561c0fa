// True-peak measurement through ffmpeg's ebur128 filter, read to full precision.
#include <cmath>
#include <exception>
#include <limits>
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
    // A sample that is not a number reads as an infinite peak in full; the summary passes over it.
    if (figures_agree(*summary, *precise) || *precise == std::numeric_limits<double>::infinity()) return precise;
    report("the true peak read in full, " + format_fixed(*precise, 2) + " dBTP, does not match FFmpeg's summary, " +
           format_fixed(*summary, 1) + " dBTP; the summary's figure is used");
    return summary;
}

// The file read in full (or a scaled copy where its peak can lie) on a thread of its own;
// stopped and waited for when it goes.
struct TruePeakMeasurement::PreciseReading {
    std::atomic<bool> stop{false};
    std::optional<double> peak;
    std::shared_ptr<const ResampledPeaks> peaks;
    std::string failure;
    std::thread thread;  // last: started once the members it fills exist

    PreciseReading(std::filesystem::path path, std::optional<ScaledSource> scaled)
        : thread([this, path = std::move(path), scaled = std::move(scaled)] {
              try {
                  if (scaled) {
                      peak = resampled_true_peak_of_scaled(path, stop, *scaled).peak_db;
                  } else if (std::optional<ResampledPeaks> read = read_resampled_peaks(path, stop)) {
                      peak = 20.0 * std::log10(read->peak());  // digital silence: minus infinity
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

LevelReading TruePeakMeasurement::finish_levels(const WarningSink& report) {
    try {
        if (!run_) std::rethrow_exception(start_failure_);
        // The exit status isn't examined: a usable summary counts whatever the status.
        run_->wait();
        LevelReading levels = finish_level_report(state_->report);
        std::string precise_failure;
        const std::optional<double> precise = precise_peak(precise_failure);
        levels.true_peak = reconcile_true_peak(levels.true_peak, precise, precise_failure, report);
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

std::optional<double> calculate_true_peak_ffmpeg(const std::string& file_path, const WarningSink& report,
                                                 const ProgressSink& progress) {
    return TruePeakMeasurement(file_path, progress).finish(report);
}

LevelReading measure_levels_ffmpeg(const std::string& file_path, const WarningSink& report, const ProgressSink& progress) {
    return TruePeakMeasurement(file_path, progress).finish_levels(report);
}

}  // namespace kestrune
