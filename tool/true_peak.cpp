// True-peak measurement through ffmpeg's ebur128 filter.
#include <exception>

#include "platform/platform.hpp"
#include "tool/tool.hpp"

namespace kestrune {

std::string ffmpeg_file_argument(const std::string& path) { return "file:" + path; }

std::optional<double> calculate_true_peak_ffmpeg(const std::string& file_path, const LineSink& report,
                                                 const ProgressSink& progress) {
    try {
        // The exit status isn't examined: a usable summary counts whatever the status.
        TruePeakReport state;
        run_process({"ffmpeg", "-i", ffmpeg_file_argument(file_path), "-af", "ebur128=peak=true", "-f", "null", "-"},
                    [&](std::string_view piece) {
                        const double before = state.seconds_done;
                        add_report_piece(state, piece);
                        if (progress && state.seconds_done != before) progress(state.seconds_done);
                    });
        return finish_report(state);
    } catch (const ProgramStalled&) {
        throw;  // a hung tool fails the file rather than passing as "no measurement"
    } catch (const std::exception& error) {
        report(std::string("Warning: Could not calculate True Peak with FFmpeg: ") + error.what());
        return std::nullopt;
    }
}

}  // namespace kestrune
