// ALAC decode and encode, and the availability check, through ffmpeg.
#include <filesystem>
#include <optional>

#include "common/text.hpp"
#include "platform/platform.hpp"
#include "tool/tool.hpp"

namespace kestrune {

namespace {

// The end of ffmpeg's diagnostics, from a line's start where one is in reach: its last lines
// say what went wrong, however long the rest (a flood of one line) was.
std::string last_diagnostics(std::string_view text) {
    constexpr std::size_t kept_bytes = 4096;
    if (text.size() > kept_bytes) {
        text = text.substr(text.size() - kept_bytes);
        const auto line_start = text.find('\n');
        if (line_start != std::string_view::npos && line_start + 1 < text.size()) text = text.substr(line_start + 1);
    }
    return drop_invalid_utf8(text);
}

// Runs a conversion; returns its diagnostics (the last part of its standard error).
std::string run_conversion(const std::vector<std::string>& arguments) {
    ProcessResult result = run_process(arguments);
    if (result.exit_status != 0) {
        throw std::runtime_error("FFmpeg conversion failed: " + last_diagnostics(result.standard_error));
    }
    return std::move(result.standard_error);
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

std::optional<double> convert_alac_to_wav(const std::string& source_path, const std::string& wav_path,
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
    return decoded_seconds(run_conversion(arguments));
}

void convert_wav_to_alac(const std::string& wav_path, const std::string& output_path,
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
    run_conversion(arguments);
}

}  // namespace kestrune
