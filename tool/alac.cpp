// ALAC decode and encode, and the availability check, through ffmpeg.
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "platform/platform.hpp"
#include "tool/tool.hpp"

namespace kestrune {

namespace {

// A line that opens one of the parts of ffmpeg's log that describe rather than complain: its
// banner, the description of an input or an output and the stream mapping. The lines indented
// below it belong to it.
bool opens_description(std::string_view line) {
    return line.starts_with("ffmpeg version ") || line.starts_with("Input #") || line.starts_with("Output #") ||
           line.starts_with("Stream mapping:");
}

// A line of the banner met without its opening line (cut off by the end kept of the log):
// "  built with ...", "  configuration: ...", "  libavutil      58. 29.100 / 58. 29.100".
bool is_banner_line(std::string_view line) {
    line = trim(line);
    if (line.starts_with("built with ") || line.starts_with("configuration:")) return true;
    if (!line.starts_with("lib")) return false;
    const auto gap = line.find(' ');
    if (gap == std::string_view::npos) return false;
    const std::string_view rest = trim(line.substr(gap));
    return !rest.empty() && rest.front() >= '0' && rest.front() <= '9' && rest.find(" / ") != std::string_view::npos;
}

// Progress and prompts: "size= ... time=...", "frame= ...", "Press [q] to stop, [?] for help".
bool is_progress_line(std::string_view line) {
    return line.starts_with("size=") || line.starts_with("frame=") || line.starts_with("video:") ||
           line.starts_with("Press [q]");
}

// ffmpeg's own error lines out of its diagnostics: without the banner, the descriptions of the
// input, the output and the stream mapping, and the progress. Lines end at a line feed or a
// carriage return (progress lines end in one); they are joined with line feeds.
std::string error_lines(std::string_view diagnostics) {
    std::string kept;
    bool in_description = false;
    while (!diagnostics.empty()) {
        const auto end = diagnostics.find_first_of("\r\n");
        const std::string_view line = diagnostics.substr(0, end);
        diagnostics.remove_prefix(end == std::string_view::npos ? diagnostics.size() : end + 1);
        if (trim(line).empty()) continue;
        const bool indented = line.front() == ' ' || line.front() == '\t';
        if (opens_description(line)) {
            in_description = true;
            continue;
        }
        if (in_description && indented) continue;
        in_description = false;
        if (is_banner_line(line) || is_progress_line(line)) continue;
        if (!kept.empty()) kept += '\n';
        kept.append(line);
    }
    return kept;
}

// The end of ffmpeg's error lines, from a line's start where one is in reach: its last lines say
// what went wrong, however long the rest (a flood of one line) was.
std::string last_diagnostics(std::string_view diagnostics) {
    constexpr std::size_t kept_bytes = 4096;
    const std::string errors = error_lines(diagnostics);
    std::string_view text = errors;
    if (text.size() > kept_bytes) {
        text = text.substr(text.size() - kept_bytes);
        const auto line_start = text.find('\n');
        if (line_start != std::string_view::npos && line_start + 1 < text.size()) text = text.substr(line_start + 1);
    }
    return drop_invalid_utf8(text);
}

// Why a finished conversion failed, from its diagnostics; throws unless it exited with status 0.
// Returns its diagnostics (the last part of its standard error).
std::string conversion_diagnostics(ProcessResult result) {
    if (result.exit_status != 0) {
        std::string errors = last_diagnostics(result.standard_error);
        if (errors.empty()) errors = "ffmpeg ended with exit status " + std::to_string(result.exit_status);
        throw std::runtime_error("FFmpeg conversion failed: " + errors);
    }
    return std::move(result.standard_error);
}

std::vector<std::string> alac_to_wav_arguments(const std::string& source_path, const std::string& wav_path,
                                               int bits_per_sample, bool floating_point) {
    std::vector<std::string> arguments{"ffmpeg", "-i", ffmpeg_file_argument(source_path), "-map", "0:a:0"};
    // ffmpeg writes 16-bit WAV unless told otherwise; keep a deeper source's resolution, and a
    // lossy decoder's samples beyond full scale.
    if (floating_point) {
        arguments.insert(arguments.end(), {"-c:a", "pcm_f32le"});
    } else if (bits_per_sample > 24) {
        arguments.insert(arguments.end(), {"-c:a", "pcm_s32le"});
    } else if (bits_per_sample > 16) {
        arguments.insert(arguments.end(), {"-c:a", "pcm_s24le"});
    }
    // A plain WAV can't describe more than 4 GiB: a longer decode becomes RF64 (which libsndfile
    // reads whole) instead of a WAV whose sizes have wrapped around.
    arguments.insert(arguments.end(), {"-rf64", "auto", "-y", ffmpeg_file_argument(wav_path)});
    return arguments;
}

std::vector<std::string> wav_to_alac_arguments(const std::string& wav_path, const std::string& output_path,
                                               const std::optional<std::string>& original_alac, bool with_pictures) {
    std::vector<std::string> arguments{"ffmpeg", "-i", ffmpeg_file_argument(wav_path)};
    std::error_code error;
    if (original_alac && !original_alac->empty() && std::filesystem::exists(path_from_utf8(*original_alac), error)) {
        arguments.insert(arguments.end(),
                         {"-i", ffmpeg_file_argument(*original_alac), "-map", "0:a:0", "-map_metadata", "1"});
        if (with_pictures) arguments.insert(arguments.end(), {"-map", "1:v?", "-c:v", "copy"});
    } else {
        arguments.insert(arguments.end(), {"-map", "0:a:0"});
    }
    arguments.insert(arguments.end(), {"-acodec", "alac", "-y"});
    // The MP4 audio muxer, named: ffmpeg would pick it for ".m4a" but knows no container for ".alac".
    arguments.insert(arguments.end(), {"-f", "ipod"});
    arguments.push_back(ffmpeg_file_argument(output_path));
    return arguments;
}

}  // namespace

bool check_ffmpeg() {
    try {
        return run_process({"ffmpeg", "-version"}).exit_status == 0;
    } catch (const ProgramNotFound&) {
        return false;
    }
}

bool pictures_unreadable(const std::string& path) {
    const ProcessResult result = run_process(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", ffmpeg_file_argument(path), "-map", "0:v?", "-f", "null", "-"});
    return result.exit_status != 0 || !result.standard_error.empty();
}

FfmpegConversion::FfmpegConversion(const std::vector<std::string>& arguments)
    : run_(std::make_unique<RunningProcess>(arguments)) {}

FfmpegConversion::FfmpegConversion(FfmpegConversion&&) noexcept = default;
FfmpegConversion& FfmpegConversion::operator=(FfmpegConversion&&) noexcept = default;
FfmpegConversion::~FfmpegConversion() = default;

std::string FfmpegConversion::finish() {
    if (!run_) throw std::logic_error("an ffmpeg conversion was finished twice");
    const std::unique_ptr<RunningProcess> run = std::move(run_);
    return conversion_diagnostics(run->wait());
}

AlacDecode::AlacDecode(const std::string& source_path, const std::string& wav_path, int bits_per_sample,
                       bool floating_point)
    : run_(alac_to_wav_arguments(source_path, wav_path, bits_per_sample, floating_point)) {}

std::optional<double> AlacDecode::finish() { return decoded_seconds(run_.finish()); }

AlacEncode::AlacEncode(const std::string& wav_path, const std::string& output_path,
                       const std::optional<std::string>& original_alac, bool with_pictures)
    : run_(wav_to_alac_arguments(wav_path, output_path, original_alac, with_pictures)) {}

void AlacEncode::finish() { run_.finish(); }

std::optional<double> convert_alac_to_wav(const std::string& source_path, const std::string& wav_path,
                                          int bits_per_sample, bool floating_point) {
    return AlacDecode(source_path, wav_path, bits_per_sample, floating_point).finish();
}

void convert_wav_to_alac(const std::string& wav_path, const std::string& output_path,
                         const std::optional<std::string>& original_alac, bool with_pictures) {
    AlacEncode(wav_path, output_path, original_alac, with_pictures).finish();
}

}  // namespace kestrune
