// True-peak measurement through ffmpeg's ebur128 filter.
#include <exception>

#include "platform/platform.hpp"
#include "tool/tool.hpp"

namespace kestrune {

std::string ffmpeg_file_argument(const std::string& path) { return "file:" + path; }

TruePeakMeasurement::TruePeakMeasurement(const std::string& file_path, ProgressSink progress)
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
    } catch (const std::exception& error) {
        start_failure_ = error.what();
    }
}

std::optional<double> TruePeakMeasurement::finish(const LineSink& report) { return finish_levels(report).true_peak; }

LevelReading TruePeakMeasurement::finish_levels(const LineSink& report) {
    try {
        if (!run_) throw std::runtime_error(start_failure_);
        // The exit status isn't examined: a usable summary counts whatever the status.
        run_->wait();
        return finish_level_report(state_->report);
    } catch (const ProgramStalled&) {
        throw;  // a hung tool fails the file rather than passing as "no measurement"
    } catch (const std::exception& error) {
        report(std::string("Warning: Could not calculate True Peak with FFmpeg: ") + error.what());
        return {};
    }
}

std::optional<double> calculate_true_peak_ffmpeg(const std::string& file_path, const LineSink& report,
                                                 const ProgressSink& progress) {
    return TruePeakMeasurement(file_path, progress).finish(report);
}

LevelReading measure_levels_ffmpeg(const std::string& file_path, const LineSink& report, const ProgressSink& progress) {
    return TruePeakMeasurement(file_path, progress).finish_levels(report);
}

}  // namespace kestrune
