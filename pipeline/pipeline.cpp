#include "pipeline/pipeline.hpp"

#include <cmath>
#include <exception>
#include <filesystem>
#include <optional>

#include "common/text.hpp"
#include "pipeline/audio_stream.hpp"
#include "platform/platform.hpp"
#include "tags/tags.hpp"
#include "tool/tool.hpp"

namespace kestrune {

namespace {

namespace fs = std::filesystem;

// Every file this call creates. Each is removed when the call ends, whatever the way out.
struct FileTemporaries {
    ScopedFile temp_input_wav;  // decoded ALAC source
    ScopedFile temp_test_wav;   // scaled audio, measured a second time
    ScopedFile staging_output;  // the output under a temporary name until it is complete
};

bool is_alac_suffix(const std::string& suffix) { return suffix == ".m4a" || suffix == ".alac"; }

void refuse_output_over_source(const std::string& input_file, const std::string& output_file) {
    std::error_code error;
    const fs::path input = path_from_utf8(input_file);
    const fs::path output = path_from_utf8(output_file);
    if (fs::exists(output, error) && fs::equivalent(input, output, error)) {
        throw std::runtime_error("the output file " + output_file +
                                 " is the source file itself; choose another suffix or output folder");
    }
}

// Moves the finished staging file onto the output name, replacing an older file only now.
void publish_output(ScopedFile& staging, const std::string& output_file) {
    replace_file(staging.path(), path_from_utf8(output_file));
    staging.release();
}

bool run_steps(const std::string& input_file, const std::string& output_file, double target_tp,
               FileTemporaries& files) {
    refuse_output_over_source(input_file, output_file);
    const bool is_alac = is_alac_suffix(lowercase_suffix(input_file));

    std::string process_file = input_file;
    if (is_alac) {
        if (!check_ffmpeg()) throw std::runtime_error("FFmpeg is not available. Please install FFmpeg.");
        files.temp_input_wav = create_temporary_file(".wav");
        print_line("Converting ALAC to temporary WAV...");
        process_file = path_to_utf8(files.temp_input_wav.path());
        convert_alac_to_wav(input_file, process_file, read_mp4_bits_per_sample(input_file));
    }

    const std::string name = path_to_utf8(path_from_utf8(input_file).filename());
    print_line("Processing: " + name);
    const StreamProperties properties = read_stream_properties(path_from_utf8(process_file));
    print_line("Sample Rate: " + std::to_string(properties.sample_rate) + " Hz");
    print_line("Channels: " + std::to_string(properties.channels));
    if (riff_header_claims_more_than_file(path_from_utf8(process_file))) {
        print_line("Warning: " + name + " is shorter than its header says; only the audio present is processed.");
    }

    print_line("Measuring True Peak with FFmpeg ebur128...");
    const std::optional<double> current_tp = calculate_true_peak_ffmpeg(process_file);
    if (!current_tp) {
        print_line("Warning: Could not measure True Peak accurately. Skipping file.");
        return false;
    }
    if (!std::isfinite(*current_tp)) {
        // Digital silence measures -inf: no gain can bring it to a level.
        print_line("Warning: True Peak measured as " + format_fixed(*current_tp, 2) +
                   " dBTP: the file is silent or cannot be measured. Skipping file.");
        return false;
    }
    print_line("Current True Peak: " + format_fixed(*current_tp, 2) + " dBTP");

    const double gain_db = target_tp - *current_tp;
    const double gain_linear = std::pow(10.0, gain_db / 20.0);
    print_line("Required Gain: " + format_fixed(gain_db, 2) + " dB (Linear: " + format_fixed(gain_linear, 6) + ")");
    if (!std::isfinite(gain_linear)) throw std::runtime_error("the required gain is too large to apply");

    // The scaled audio is written once as WAV and measured there. For a WAV output that WAV is
    // the output itself, under its staging name (no second copy of a long recording); otherwise
    // it is a temporary file, and a FLAC output is encoded in the same pass from the same
    // double-precision samples.
    const std::string output_suffix = lowercase_suffix(output_file);
    const bool wav_output = !is_alac_suffix(output_suffix) && output_suffix != ".flac";
    std::optional<fs::path> flac_target;
    if (wav_output) {
        files.staging_output = create_staging_file(path_from_utf8(output_file));
    } else {
        files.temp_test_wav = create_temporary_file(".wav");
    }
    if (output_suffix == ".flac") {
        files.staging_output = create_staging_file(path_from_utf8(output_file));
        flac_target = files.staging_output.path();
    }
    const fs::path scaled_wav = wav_output ? files.staging_output.path() : files.temp_test_wav.path();
    const long long frames_read = write_scaled_audio(path_from_utf8(process_file), gain_linear, scaled_wav, flac_target);
    if (frames_read < properties.frames) {
        print_line("Warning: only " + std::to_string(frames_read) + " of " + std::to_string(properties.frames) +
                   " frames could be read from " + name + "; the output holds those.");
    }

    const std::string test_wav = path_to_utf8(scaled_wav);
    if (const auto new_tp = calculate_true_peak_ffmpeg(test_wav)) {
        print_line("New True Peak: " + format_fixed(*new_tp, 2) + " dBTP");
    }

    if (is_alac_suffix(output_suffix)) {
        print_line("Converting to ALAC...");
        files.staging_output = create_staging_file(path_from_utf8(output_file));
        const std::string staging = path_to_utf8(files.staging_output.path());
        const auto original_alac = is_alac ? std::optional<std::string>(input_file) : std::nullopt;
        bool cover_carried = true;
        try {
            convert_wav_to_alac(test_wav, staging, original_alac);
        } catch (const std::exception&) {
            if (!original_alac) throw;
            // A damaged picture stream in the source makes the muxer refuse the whole file;
            // the audio and tags still deserve an output.
            convert_wav_to_alac(test_wav, staging, original_alac, false);
            cover_carried = false;
            print_line("Warning: The cover art of " + name + " could not be copied; the output has no cover.");
        }
        if (is_alac) copy_missing_mp4_items(input_file, staging, gain_db, cover_carried);
        check_tagged_output(staging, frames_read);
        publish_output(files.staging_output, output_file);
        if (cover_carried) print_line("ALAC metadata and cover art preserved successfully");
    } else if (output_suffix == ".flac") {
        copy_flac_metadata(input_file, path_to_utf8(files.staging_output.path()), gain_db);
        check_tagged_output(path_to_utf8(files.staging_output.path()), frames_read);
        publish_output(files.staging_output, output_file);
    } else {
        if (!is_alac) copy_wav_metadata(input_file, path_to_utf8(files.staging_output.path()), gain_db);
        check_tagged_output(path_to_utf8(files.staging_output.path()), frames_read);
        publish_output(files.staging_output, output_file);
    }

    print_line("Output saved: " + output_file);
    print_line(std::string(50, '-'));
    return true;
}

}  // namespace

bool adjust_to_true_peak(const std::string& input_file, const std::string& output_file, double target_tp) {
    FileTemporaries files;
    bool written = false;
    try {
        written = run_steps(input_file, output_file, target_tp, files);
    } catch (const std::exception& error) {
        print_line("Error processing " + input_file + ": " + error.what());
    }
    files.staging_output.remove();
    if (files.temp_input_wav.owns_file()) {
        const std::string path = path_to_utf8(files.temp_input_wav.path());
        if (files.temp_input_wav.remove()) print_line("Temporary file removed: " + path);
    }
    files.temp_test_wav.remove();
    return written;
}

}  // namespace kestrune
