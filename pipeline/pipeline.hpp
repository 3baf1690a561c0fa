// The per-file adjustment: measure, compute one gain, scale every sample, write the output in
// the source's format and carry its tags over.
#pragma once

#include <string>

namespace kestrune {

// Writes `output_file` from `input_file` with its true peak moved to `target_tp` dBTP.
// Reports every step and outcome on the console and never throws; true when the output was
// written, false when the file was skipped or failed. Temporary files are gone on return.
bool adjust_to_true_peak(const std::string& input_file, const std::string& output_file, double target_tp = -0.1);

}  // namespace kestrune
