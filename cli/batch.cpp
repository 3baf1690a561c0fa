// Command line, banner and the batch: plan, measure, decide, write, report, with the outermost
// failure handler.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <thread>
#include <filesystem>
#include <map>
#include <memory>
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
    bool album = false;    // one gain for all files of a folder
    bool dry_run = false;  // measure only
    bool summary = false;  // a table after the batch
    std::string report;    // a record per file, JSON Lines or CSV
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

const CLI::Validator report_kind(
    [](std::string& text) -> std::string {
        if (is_report_path(text)) return {};
        return "the report must be a .jsonl or .csv file, not " + text;
    },
    "FILE.jsonl|FILE.csv", "REPORT");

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

const std::string file_rule(50, '-');

std::string level_text(double tp) { return format_fixed(tp, 2) + " dBTP"; }

std::string gain_text(double gain_db) {
    return format_fixed(gain_db, 2) + " dB (Linear: " + format_fixed(std::pow(10.0, gain_db / 20.0), 6) + ")";
}

// The last lines of a file's block, from its outcome: where the output went, or why there is none.
void render_end(const PlannedFile& entry, const FileOutcome& outcome, const LineSink& line) {
    switch (outcome.status) {
        case FileStatus::written:
            line("Output saved: " + printable(entry.output_file));
            line(file_rule);
            break;
        case FileStatus::measured: line(file_rule); break;
        case FileStatus::skipped: line("Warning: " + outcome.reason); break;
        case FileStatus::failed:
        case FileStatus::refused: line("Error processing " + printable(entry.input_file) + ": " + outcome.reason); break;
    }
}

FileOutcome refused(const PlannedFile& entry) {
    FileOutcome outcome;
    outcome.status = FileStatus::refused;
    outcome.reason = entry.refusal;
    return outcome;
}

// The files of one folder, measured together and written with one gain.
struct Album {
    std::string folder;                // as the console shows it
    std::vector<std::size_t> members;  // work-list indexes of the files that take part
};

// Albums by source folder, in the order of their first file; refused entries take no part.
std::vector<Album> group_albums(const std::vector<PlannedFile>& plan) {
    std::vector<Album> albums;
    std::map<std::filesystem::path, std::size_t> by_folder;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        if (!plan[i].refusal.empty()) continue;
        const std::filesystem::path folder = path_from_utf8(plan[i].input_file).parent_path();
        std::error_code error;
        std::filesystem::path key = std::filesystem::weakly_canonical(folder.empty() ? "." : folder, error);
        if (error) key = std::filesystem::absolute(folder, error).lexically_normal();
        const auto [at, inserted] = by_folder.emplace(key, albums.size());
        if (inserted) albums.push_back({printable(folder.empty() ? "." : path_to_utf8(folder)), {}});
        albums[at->second].members.push_back(i);
    }
    return albums;
}

// The batch's shared pieces: console, status line, outcomes and their renderings.
class Batch {
public:
    Batch(const Options& options, std::vector<PlannedFile> plan)
        : options_(options),
          plan_(std::move(plan)),
          outcomes_(plan_.size()),
          jobs_(plan_.size()),
          console_(make_console()) {
        if (!options_.report.empty()) report_.emplace(options_.report, plan_.size());
    }

    // Refused entries, and those whose outputs are kept, are known before anything runs; the
    // first step prints their line.
    void record_refusals() {
        for (std::size_t index = 0; index < plan_.size(); ++index) {
            if (!plan_[index].refusal.empty()) {
                record(index, refused(plan_[index]));
            } else if (plan_[index].up_to_date) {
                FileOutcome kept;
                kept.status = FileStatus::skipped;
                kept.reason = printable(plan_[index].output_file) + " is up to date";
                record(index, kept);
            }
        }
    }

    // Every file measured and written in one job, the one after the other: the dialogue of a
    // plain run.
    void run_file_by_file() {
        run_step(true, [&](std::size_t index, const FileReport& report) {
            const PlannedFile& entry = plan_[index];
            FileJob job(entry.input_file, entry.output_file, &ffmpeg_check_, &temporary_space_);
            job.measure(report, true);
            if (job.outcome().status == FileStatus::measured) {
                job.write(report, gain_to_target(options_.target, *job.outcome().current_tp), options_.target);
            }
            conclude(index, job.outcome(), report);
            job.finish(report);
        });
    }

    // Every file measured first; then the gains are decided (per file, or per album) and, unless
    // it is a dry run, the files are written.
    void run_measured_first() {
        std::vector<char> waiting(plan_.size(), false);
        run_step(true, [&](std::size_t index, const FileReport& report) {
            const PlannedFile& entry = plan_[index];
            jobs_[index] = std::make_unique<FileJob>(entry.input_file, entry.output_file, &ffmpeg_check_,
                                                       &temporary_space_);
            FileJob& job = *jobs_[index];
            job.measure(report, false);
            FileOutcome& outcome = job.outcome();
            if (outcome.status == FileStatus::measured && !options_.album) {
                const double gain_db = gain_to_target(options_.target, *outcome.current_tp);
                outcome.gain_db = gain_db;
                outcome.gain_linear = std::pow(10.0, gain_db / 20.0);
                report.line("Required Gain: " + gain_text(gain_db));
            }
            if (outcome.status != FileStatus::measured || !options_.album) {
                conclude(index, outcome, report);
            } else {
                report.line(file_rule);
                waiting[index] = true;  // for its album's gain
            }
            job.finish(report);
        });
        if (!options_.album || interruption_requested()) return;

        // The album blocks go out before each album's first file is written.
        std::vector<std::vector<std::string>> opening(plan_.size());
        std::vector<std::optional<double>> gains(plan_.size());
        std::vector<double> aims(plan_.size(), options_.target);
        for (const Album& album : group_albums(plan_)) decide_album(album, opening[album.members.front()], gains, aims);
        run_step(false, [&](std::size_t index, const FileReport& report) {
            for (const auto& line : opening[index]) report.line(line);
            if (!waiting[index]) return;
            FileJob& job = *jobs_[index];
            FileOutcome& outcome = job.outcome();
            if (outcome.status == FileStatus::measured && !options_.dry_run) {
                report.line("Writing: " + file_name(index));
                job.write(report, *gains[index], aims[index]);
                conclude(index, outcome, report);
                job.finish(report);
            } else {
                // Measured only (a dry run), or kept from writing by its album: no lines of its own.
                record(index, outcome);
            }
            jobs_[index].reset();
        });
    }

    void finish() {
        print_line("All files processed.");
        if (options_.summary) {
            const std::optional<std::size_t> width =
                standard_output_is_terminal() ? std::optional<std::size_t>(std::max(terminal_columns() - 1, 1))
                                              : std::nullopt;
            for (const auto& line : summary_table(plan_, outcomes_, width)) print_line(line);
        }
    }

    bool all_done() const {
        const FileStatus wanted = options_.dry_run ? FileStatus::measured : FileStatus::written;
        for (std::size_t index = 0; index < plan_.size(); ++index) {
            const FileOutcome& outcome = outcomes_[index];
            // An output kept as up to date counts as written; one that misses its level doesn't.
            if (plan_[index].up_to_date && !options_.dry_run) continue;
            if (outcome.status != wanted || outcome.level_missed) return false;
        }
        return true;
    }

private:
    using Step = std::function<void(std::size_t index, const FileReport& report)>;

    // One step over every file, several at once, with each file's lines printed whole and in
    // work-list order, as if they ran one after another. A refused entry's line is printed in
    // the `first` step; a failure that escapes a file's step is its error.
    void run_step(bool first, const Step& step) {
        if (!first) {
            // A fresh console for the step, its status line counting the files already done.
            console_ = make_console();
            for (const char known : outcomes_known_) {
                if (known) console_->file_done();
            }
        }
        BatchConsole& console = *console_;
        std::vector<PlannedFile> entries = plan_;
        if (!first) {
            for (auto& entry : entries) entry.refusal.clear();  // said once, in the first step
        }
        process_files(entries, options_.jobs, console, [&](const PlannedFile& entry, const FileReport& report) {
            const auto index = static_cast<std::size_t>(&entry - entries.data());
            if (!plan_[index].refusal.empty()) return false;  // refused: said in the first step
            if (entry.up_to_date) {
                if (first) {
                    report.line("Skipping " + printable(entry.input_file) + ": " + printable(entry.output_file) +
                                " is up to date");
                }
                return true;
            }
            try {
                step(index, report);
            } catch (const std::exception& error) {
                FileOutcome failed;
                failed.reason = error.what();
                if (!outcomes_known_[index]) record(index, failed);
                throw;
            }
            return true;
        });
    }

    // A file's outcome is known: its last lines, and its record.
    void conclude(std::size_t index, const FileOutcome& outcome, const FileReport& report) {
        render_end(plan_[index], outcome, report.line);
        record(index, outcome);
    }

    void record(std::size_t index, const FileOutcome& outcome) {
        outcomes_[index] = outcome;
        outcomes_known_[index] = true;
        console_->file_done();
        if (report_) report_->record(index, plan_[index], outcome);
    }

    // The album's gain from its members' measurements, and the block that shows it. A member
    // that could not be measured (silence aside) keeps the whole album from being written.
    void decide_album(const Album& album, std::vector<std::string>& block, std::vector<std::optional<double>>& gains,
                      std::vector<double>& aims) {
        std::optional<std::size_t> loudest;
        for (const std::size_t index : album.members) {
            const FileOutcome& outcome = jobs_[index]->outcome();
            const bool silent = outcome.status == FileStatus::skipped && outcome.current_tp;
            if (outcome.status != FileStatus::measured && !silent) {
                block.push_back("Error: album " + album.folder + " is not written: " + file_name(index) +
                                " could not be measured");
                for (const std::size_t other : album.members) {
                    FileOutcome& blocked = jobs_[other]->outcome();
                    if (blocked.status != FileStatus::measured) continue;
                    blocked.status = FileStatus::skipped;
                    blocked.reason = "not written: " + file_name(index) + " of its album could not be measured";
                }
                return;
            }
            if (outcome.status == FileStatus::measured &&
                (!loudest || *outcome.current_tp > *jobs_[*loudest]->outcome().current_tp)) {
                loudest = index;
            }
        }
        if (!loudest) return;  // only silent files: each was skipped on its own
        const double album_peak = *jobs_[*loudest]->outcome().current_tp;
        const double gain_db = gain_to_target(options_.target, album_peak);
        block.push_back("Album: " + album.folder);
        for (const std::size_t index : album.members) {
            const FileOutcome& outcome = jobs_[index]->outcome();
            block.push_back("  " + file_name(index) + ": " + level_text(*outcome.current_tp) +
                            (outcome.status == FileStatus::measured ? "" : " (silent, not counted)"));
            if (outcome.status != FileStatus::measured) continue;
            gains[index] = gain_db;
            // The loudest lands on the target, the others on their own level moved by the gain.
            if (index != *loudest) aims[index] = *outcome.current_tp + gain_db;
            if (options_.dry_run) {
                jobs_[index]->outcome().gain_db = gain_db;
                jobs_[index]->outcome().gain_linear = std::pow(10.0, gain_db / 20.0);
            }
        }
        block.push_back("Loudest True Peak: " + level_text(album_peak) + " (" + file_name(*loudest) + ")");
        block.push_back("Album Gain: " + gain_text(gain_db));
        block.push_back(std::string(50, '='));
    }

    std::unique_ptr<BatchConsole> make_console() const {
        return std::make_unique<BatchConsole>(plan_.size(), standard_output_is_terminal(), print_line,
                                              [](const std::string& text) { print_prompt(text); });
    }

    std::string file_name(std::size_t index) const {
        return printable(path_to_utf8(path_from_utf8(plan_[index].input_file).filename()));
    }

    const Options& options_;
    std::vector<PlannedFile> plan_;
    std::vector<FileOutcome> outcomes_;
    std::vector<char> outcomes_known_ = std::vector<char>(plan_.size(), false);
    // Shared by the files under way; outlives the jobs, whose reservations it holds.
    TemporarySpace temporary_space_{temporary_folder()};
    std::vector<std::unique_ptr<FileJob>> jobs_;  // measured files waiting for their gain
    std::unique_ptr<BatchConsole> console_;
    std::optional<ReportFile> report_;
    FfmpegCheck ffmpeg_check_;  // asked once, by the first ALAC file
};

// Runs the dialogue; true when every file of the work list was written (measured, for a dry run).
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

    // Only the last component is created; a missing parent is an error. A dry run writes nothing.
    if (output_dir && !options.dry_run) std::filesystem::create_directory(path_from_utf8(*output_dir));

    const std::vector<std::string> set_aside = set_aside_earlier_outputs(list, output_dir, options.suffix);

    // Every output is decided before the first file is written, so that no output of this run
    // can replace a source that is still to be read.
    std::vector<PlannedFile> plan = plan_outputs(list.entries, output_dir, options.suffix);
    if (options.skip_existing) mark_up_to_date_outputs(plan);
    if (!options.dry_run) create_output_folders(plan, output_dir);

    const std::size_t count = plan.size();
    Batch batch(options, std::move(plan));  // opens the report, if any, before anything is measured
    print_line("Found " + std::to_string(count) + " audio file(s)");
    print_line(std::string(50, '='));
    for (const auto& note : list.folder_notes) print_line(note);
    for (const auto& line : set_aside) print_line(line);

    batch.record_refusals();
    if (options.album || options.dry_run) {
        batch.run_measured_first();
    } else {
        batch.run_file_by_file();
    }
    // An interrupted run claims nothing more: the program ends as the interruption asks.
    if (interruption_requested()) return false;
    batch.finish();
    wait_for_enter(options);
    return list.every_input_taken && batch.all_done();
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
    app.add_flag("-a,--album", options.album,
                 "The files of one folder form an album: all are measured first and written with one gain");
    app.add_flag("-n,--dry-run", options.dry_run, "Measure every file and show the gain it would get; write nothing");
    app.add_flag("--summary", options.summary, "Print a table of every file's levels and result after the batch");
    app.add_option("--report", options.report, "Write a record per file into FILE (.jsonl or .csv)")
        ->check(report_kind);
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
