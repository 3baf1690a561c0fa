// Command line, banner and the per-file loop, with the outermost failure handler.
#include <cmath>
#include <exception>
#include <filesystem>
#include <map>
#include <system_error>

#include <CLI/CLI.hpp>

#include "cli/cli.hpp"
#include "pipeline/pipeline.hpp"
#include "platform/platform.hpp"

namespace kestrune {

namespace {

struct Options {
    std::vector<std::string> input;
    std::string output;
    double target = -0.1;
    std::string suffix = "_TP";
};

// The parser takes "nan", "inf" and "1e400" as numbers; none of them is a level.
const CLI::Validator finite_level(
    [](std::string& text) -> std::string {
        double value = 0;
        if (CLI::detail::lexical_cast(text, value) && !std::isfinite(value)) {
            return "Value " + text + " is not a finite number";
        }
        return {};
    },
    "", "FINITE");

void wait_for_enter() {
    print_prompt("Press Enter to exit...");
    read_console_line();
}

// A path's identity for comparing outputs: absolute and normalised, links resolved where the
// path exists.
std::filesystem::path identity_of(const std::string& path_text) {
    std::error_code error;
    const std::filesystem::path path = path_from_utf8(path_text);
    auto canonical = std::filesystem::weakly_canonical(path, error);
    if (error) return std::filesystem::absolute(path, error).lexically_normal();
    return canonical;
}

void run_batch(const Options& options) {
    if (options.input.empty()) {
        print_banner();
        wait_for_enter();
        return;
    }

    const std::vector<std::string> files_to_process = gather_work_list(options.input);
    if (files_to_process.empty()) {
        print_line("No supported audio files found");
        return;
    }

    std::optional<std::string> output_dir;
    if (!options.output.empty()) {
        output_dir = options.output;
        // Only the last component is created; a missing parent is an error.
        std::filesystem::create_directory(path_from_utf8(options.output));
    }

    print_line("Found " + std::to_string(files_to_process.size()) + " audio file(s)");
    print_line(std::string(50, '='));

    // Outputs written in this run, by the source they came from: a second, different source
    // must not overwrite the first one's output.
    std::map<std::filesystem::path, std::filesystem::path> written_from;
    for (const auto& input_file : files_to_process) {
        const std::string output_file = compose_output_path(input_file, output_dir, options.suffix);
        const auto output_identity = identity_of(output_file);
        const auto source_identity = identity_of(input_file);
        const auto earlier = written_from.find(output_identity);
        if (earlier != written_from.end() && earlier->second != source_identity) {
            print_line("Error processing " + input_file + ": the output file " + output_file +
                       " was already written from another source in this run (" + path_to_utf8(earlier->second) +
                       ")");
            continue;
        }
        if (adjust_to_true_peak(input_file, output_file, options.target)) {
            written_from.emplace(output_identity, source_identity);
        }
    }

    print_line("All files processed.");
    wait_for_enter();
}

}  // namespace

void print_banner() {
    const std::string rule(70, '=');
    print_line(rule);
    print_line("Kestrune");
    print_line(rule);
    for (const char* line : {"", "Usage:", "  Drag and drop audio files or folders onto this EXE file", "",
                             "Supported formats:", "  - WAV (.wav)", "  - FLAC (.flac)", "  - ALAC (.m4a)", "",
                             "Features:", "  - Adjusts True Peak to -0.1 dBTP (default)",
                             "  - Preserves all metadata and cover art", "  - Supports multiple files and folders",
                             "  - Output files have '_TP' suffix", "", "Requirements:",
                             "  - FFmpeg must be installed and in system PATH", ""}) {
        print_line(line);
    }
    print_line(rule);
}

int run_main(const std::vector<std::string>& arguments) {
    Options options;
    CLI::App app{"Adjust audio files to target True Peak level", "kestrune"};
    app.add_option("input", options.input, "Input audio file(s) or directory");
    app.add_option("-o,--output", options.output, "Output file or directory (optional)");
    app.add_option("-t,--target", options.target, "Target True Peak in dBTP (default: -0.1)")
        ->check(finite_level);
    app.add_option("-s,--suffix", options.suffix, "Suffix for output files when processing directory (default: _TP)");
    app.failure_message(CLI::FailureMessage::help);

    std::vector<const char*> argv;
    for (const auto& argument : arguments) argv.push_back(argument.c_str());
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        flush_console();
        return status == 0 ? 0 : 2;
    }

    try {
        run_batch(options);
    } catch (const std::exception& error) {
        print_line(std::string("Error: ") + error.what());
        wait_for_enter();
    }
    flush_console();
    return 0;
}

}  // namespace kestrune
