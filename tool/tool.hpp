// Runs of the external ffmpeg program: true-peak measurement and its report, the availability
// check, and moving ALAC audio to and from WAV.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// The argument that names a file for ffmpeg. The "file:" protocol prefix keeps a name that
// starts with "-" from being read as an option, and a name such as "concat:a|b" or "pipe:1"
// from selecting another protocol.
std::string ffmpeg_file_argument(const std::string& path);

// Reads the whole-file true peak out of the ebur128 filter's report (ffmpeg's standard error).
// No value when the report holds no usable peak line.
std::optional<double> parse_true_peak_report(std::string_view report);

// The lines of a report that can carry the true peak (those holding "Peak:" or "True peak:"),
// gathered from the report as it arrives, so that the per-frame lines of an hour-long run are
// never held. Parsing the kept text gives the same result as parsing the whole report.
struct PeakReportLines {
    std::string partial_line;  // bytes since the last line break
    std::string kept;          // relevant lines, each ending in LF
};
void add_report_piece(PeakReportLines& lines, std::string_view piece);
// Ends the report (its last line may lack a line break) and returns the kept text.
std::string finish_report(PeakReportLines& lines);

// Measures a file's true peak in dBTP with ffmpeg's ebur128 filter; no value when the tool
// can't run (a "Warning: " line says why) or its report holds no usable peak line.
std::optional<double> calculate_true_peak_ffmpeg(const std::string& file_path);

// True when "ffmpeg -version" runs and exits with status 0; false when it exits otherwise or
// the program isn't on the search path. Other start failures are thrown.
bool check_ffmpeg();

// Decodes the source's first audio stream into the (existing, empty) temporary WAV file, as
// 16-bit PCM, or 24- or 32-bit PCM when `bits_per_sample` says the source is that deep, or as
// 32-bit float when `floating_point` (for lossy codecs, whose output may exceed full scale).
// Throws "FFmpeg conversion failed: {diagnostics}" when ffmpeg fails.
void convert_alac_to_wav(const std::string& source_path, const std::string& wav_path, int bits_per_sample = 16,
                         bool floating_point = false);

// Encodes the WAV as ALAC into the output. With an existing `original_alac`, its global tags
// and (unless `with_pictures` is false) its picture streams are carried into the output.
// Throws like convert_alac_to_wav.
void convert_wav_to_alac(const std::string& wav_path, const std::string& output_path,
                         const std::optional<std::string>& original_alac, bool with_pictures = true);

}  // namespace kestrune
