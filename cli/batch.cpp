// Command line, banner and the per-file loop, with the outermost failure handler.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <thread>
#include <filesystem>
#include <system_error>

#include <CLI/CLI.hpp>

#include "cli/cli.hpp"
#include "common/text.hpp"
#include "pipeline/pipeline.hpp"
#include "platform/platform.hpp"

namespace kestrune {

namespace {

// One file per logical processor: each file's cost is two ffmpeg runs of about one core each,
// overlapped with our own reading and writing.
unsigned default_jobs() {
    const unsigned processors = std::thread::hardware_concurrency();
    return std::clamp(processors, 1u, max_jobs);
}

struct Options {
    std::vector<std::string> input;
    std::string output;
    double target = -0.1;
    std::string suffix = "_TP";
    bool no_pause = false;  // for scripts and schedulers: never wait for Enter
    bool recursive = false;
    bool skip_existing = false;  // outputs newer than their sources are kept (a resumed run)
    unsigned jobs = default_jobs();
};

// Levels are plain decimal numbers in a range where a gain makes sense: the parser would also
// take "nan", "1e400" or "0x10", and a target of +400 or -1000 dBTP would only square or silence
// the audio.
const CLI::Validator target_range(
    [](std::string& text) -> std::string {
        if (is_valid_target(text)) return {};
        return "the target must be a plain decimal number from -60 to +6 dBTP, not " + text;
    },
    "-60..+6", "TARGET");

const CLI::Validator job_count(
    [](std::string& text) -> std::string {
        const bool digits = !text.empty() && text.size() <= 3 &&
                            std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits && std::stoi(text) >= 1 && std::stoi(text) <= static_cast<int>(max_jobs)) return {};
        return "the number of jobs must be a whole number from 1 to " + std::to_string(max_jobs) + ", not " + text;
    },
    "1.." + std::to_string(max_jobs), "JOBS");

// The suffix becomes part of each output's file name: a path separator would move the output
// elsewhere ("../x"), and a NUL would cut the name short.
const CLI::Validator file_name_part(
    [](std::string& text) -> std::string {
        if (text.find_first_of(std::string("/\\\0", 3)) == std::string::npos) return {};
        return "the suffix is part of a file name and can't hold a path separator (/ or \\) or a NUL, not " +
               printable(text);
    },
    "TEXT", "SUFFIX");

void wait_for_enter(const Options& options) {
    if (options.no_pause) return;
    print_prompt("Press Enter to exit...");
    read_console_line();
}

// The folders below the output folder that mirror the searched trees, made before any file is
// written (an entry that is refused gets none).
void create_output_folders(const std::vector<PlannedFile>& plan, const std::optional<std::string>& output_dir) {
    if (!output_dir) return;
    for (const auto& entry : plan) {
        if (entry.refusal.empty()) std::filesystem::create_directories(path_from_utf8(entry.output_file).parent_path());
    }
}

// Runs the dialogue; true when every file of the work list was written.
bool run_batch(const Options& options) {
    if (options.input.empty()) {
        print_banner();
        wait_for_enter(options);
        return true;
    }

    std::optional<std::string> output_dir;
    if (!options.output.empty()) output_dir = options.output;
    WorkList list = gather_work_list(options.input, GatherOptions{options.recursive, output_dir});
    if (list.entries.empty()) {
        for (const auto& note : list.folder_notes) print_line(note);
        print_line("No supported audio files found");
        return false;
    }

    // Only the last component is created; a missing parent is an error.
    if (output_dir) std::filesystem::create_directory(path_from_utf8(*output_dir));

    const std::vector<std::string> set_aside = set_aside_earlier_outputs(list, output_dir, options.suffix);

    // Every output is decided before the first file is written, so that no output of this run
    // can replace a source that is still to be read.
    std::vector<PlannedFile> plan = plan_outputs(list.entries, output_dir, options.suffix);
    if (options.skip_existing) mark_up_to_date_outputs(plan);
    create_output_folders(plan, output_dir);

    print_line("Found " + std::to_string(plan.size()) + " audio file(s)");
    print_line(std::string(50, '='));
    for (const auto& note : list.folder_notes) print_line(note);
    for (const auto& line : set_aside) print_line(line);

    // Several files at once, with each file's lines printed whole and in work-list order, as
    // if they ran one after another; a terminal also shows what is under way at the bottom.
    BatchConsole console(plan.size(), standard_output_is_terminal(), print_line,
                         [](const std::string& text) { print_prompt(text); });
    FfmpegCheck ffmpeg_check;  // asked once, by the first ALAC file
    TemporarySpace temporary_space(temporary_folder());  // shared by the files under way
    const bool written = process_files(plan, options.jobs, console, [&](const PlannedFile& entry, const FileReport& report) {
        if (entry.up_to_date) {
            report.line("Skipping " + printable(entry.input_file) + ": " + printable(entry.output_file) + " is up to date");
            return true;
        }
        return adjust_to_true_peak(entry.input_file, entry.output_file, options.target, report, &ffmpeg_check,
                                   &temporary_space);
    });
    // An interrupted run claims nothing more: the program ends as the interruption asks.
    if (interruption_requested()) return false;

    print_line("All files processed.");
    wait_for_enter(options);
    return written && list.every_input_taken;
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
        ->check(target_range);
    app.add_option("-s,--suffix", options.suffix, "Suffix for output files when processing directory (default: _TP)")
        ->check(file_name_part);
    app.add_option("-j,--jobs", options.jobs, "How many files are processed at the same time (default: the number of logical processors)")
        ->check(job_count);
    app.add_flag("-r,--recursive", options.recursive, "Search folders into their subfolders");
    app.add_flag("--skip-existing", options.skip_existing, "Keep outputs that are newer than their sources (resumes a run)");
    app.add_flag("--no-pause", options.no_pause, "Do not wait for Enter at the end (for scripts and schedulers)");
    app.failure_message(CLI::FailureMessage::help);

    // Handed over as strings, not C strings, so that a NUL inside an argument reaches the checks.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    if (!reversed.empty()) reversed.pop_back();  // the program's name
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        flush_console();
        return status == 0 ? 0 : 2;
    }

    int status = 1;
    try {
        status = run_batch(options) ? 0 : 1;
    } catch (const std::exception& error) {
        print_line(std::string("Error: ") + error.what());
        wait_for_enter(options);
    }
    flush_console();
    return status;
}

}  // namespace kestrune
