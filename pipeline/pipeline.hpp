// The per-file adjustment: measure, compute one gain, scale every sample, write the output in
// the source's format and carry its tags over.
#pragma once

#include <functional>
#include <string>

#include "platform/platform.hpp"
#include "tool/tool.hpp"

namespace kestrune {

// Where one file's run reports to: its console lines, in order, and what it is doing at the
// moment ("measuring 42%", for a status line; may be left empty).
struct FileReport {
    LineSink line = print_line;
    std::function<void(const std::string& activity)> activity;
};

// Writes `output_file` from `input_file` with its true peak moved to `target_tp` dBTP.
// Reports every step and outcome to `report` (the console by default) and never throws; true when the output was
// written at the target level, false when the file was skipped or failed, or when its output was written but
// its new level misses the target. Temporary files are gone on return.
// `ffmpeg_check` answers whether ffmpeg can be run, for the whole run; without one the file asks
// the tool itself.
bool adjust_to_true_peak(const std::string& input_file, const std::string& output_file, double target_tp = -0.1,
                         const FileReport& report = {}, FfmpegCheck* ffmpeg_check = nullptr);

}  // namespace kestrune
