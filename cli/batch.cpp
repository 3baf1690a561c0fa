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
#include "pipeline/container.hpp"
#include "pipeline/decide.hpp"
#include "pipeline/digest.hpp"
#include "pipeline/in_place.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/publish.hpp"
#include "platform/platform.hpp"

namespace kestrune {

namespace {

// One file per logical processor. A job keeps more than one thread busy (ffmpeg's measurement
// beside the in-process reading, and a FLAC encoder beside the second measurement), but its
// threads are busy by turns as much as at once: a 16-track album of one-minute WAV, FLAC and
// ALAC files (bench/run) on two processors took 22.7 s with one job, 18.5 s with two and 18.7 s
// with four (medians), so as many jobs as processors is the fastest count, and more only add
// memory.
unsigned default_jobs() {
    const unsigned processors = std::thread::hardware_concurrency();
    return std::clamp(processors, 1u, max_jobs);
}

// A delivery target by name: a loudness, a true-peak ceiling and the tolerance of a check.
struct DeliveryPreset {
    const char* name;
    double loudness_lufs;
    double ceiling_tp;
    double tolerance_lu;
    const char* source;  // where the figures come from
};

const DeliveryPreset delivery_presets[] = {
    {"podcast", -16.0, -1.0, 1.0, "Apple Podcasts' recommendation for spoken word"},
    {"streaming", -14.0, -1.0, 1.0, "the reference level of Spotify and YouTube"},
    {"ebu-r128", -23.0, -1.0, 0.5, "EBU R 128 broadcast loudness (EBU Tech 3343 tolerance)"},
    {"atsc-a85", -24.0, -2.0, 2.0, "ATSC A/85 for US television"},
};

const DeliveryPreset* find_preset(const std::string& name) {
    for (const DeliveryPreset& preset : delivery_presets) {
        if (name == preset.name) return &preset;
    }
    return nullptr;
}

std::string presets_help() {
    std::string text = "A named delivery target:";
    for (const DeliveryPreset& preset : delivery_presets) {
        text += "\n  " + std::string(preset.name) + ": " + format_fixed(preset.loudness_lufs, 0) + " LUFS, ceiling " +
                format_fixed(preset.ceiling_tp, 0) + " dBTP, tolerance " + format_fixed(preset.tolerance_lu, 1) +
                " LU (" + preset.source + ")";
    }
    return text + "\n-l and -t given beside it win";
}

const CLI::Validator preset_name(
    [](std::string& text) -> std::string {
        if (find_preset(text)) return {};
        std::string names;
        for (const DeliveryPreset& preset : delivery_presets) names += std::string(names.empty() ? "" : ", ") + preset.name;
        return "unknown preset " + printable(text) + " (one of " + names + ")";
    },
    "NAME", "PRESET");

// A loudness target is a plain decimal number from -70 to 0 LUFS; a tolerance one from 0 to 10 LU.
CLI::Validator decimal_within(double low, double high, const std::string& what, const std::string& unit) {
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            if (is_plain_decimal_within(text, low, high)) return {};
            return "the " + what + " must be a plain decimal number from " + format_fixed(low, 0) + " to " +
                   format_fixed(high, 0) + " " + unit + ", not " + printable(text);
        },
        format_fixed(low, 0) + ".." + format_fixed(high, 0), what);
}

struct Options {
    std::vector<std::string> input;
    std::string output;
    double target = -0.1;
    std::string suffix = "_TP";
    bool no_pause = false;  // for scripts and schedulers: never wait for Enter
    bool recursive = false;
    bool skip_existing = false;  // outputs not older than their sources are kept (a resumed run)
    unsigned jobs = default_jobs();
    bool album = false;    // one gain for all files of a folder
    bool dry_run = false;  // measure only
    std::optional<double> loudness;   // a loudness target in LUFS; -t is then its ceiling
    std::optional<std::string> preset;  // a named loudness target, ceiling and tolerance
    bool check = false;               // each file's verdict against the targets; nothing written
    std::optional<double> tolerance;  // LU, for the check
    bool target_given = false;        // -t on the command line (wins over a preset's ceiling)
    bool summary = false;  // a table after the batch
    std::string report;    // a record per file, JSON Lines or CSV
    bool report_append = false;  // the records follow those of an existing report
    bool keep_mtime = false;  // outputs take their sources' modification time
    std::optional<double> threshold;  // dB: a smaller gain leaves the file as it is (a copy)
    bool in_place = false;  // each output replaces its source under the source's name
    std::string backup;     // in place: the folder the originals are kept in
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

const CLI::Validator threshold_range(
    [](std::string& text) -> std::string {
        if (is_valid_threshold(text)) return {};
        return "the threshold must be a plain decimal number from 0 to 6 dB, not " + text;
    },
    "0..6", "DB");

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

// In place there is no output beside the source: -o and -s have nothing to name, and a re-run
// leaves a file at the target as it is without --skip-existing. A backup is in place's alone.
// Usage errors as the parser's own are.
void check_in_place_options(const CLI::App& app, const Options& options) {
    if (options.in_place) {
        for (const char* other : {"--output", "--suffix", "--skip-existing"}) {
            if (app.count(other) > 0) throw CLI::ExcludesError("--in-place", other);
        }
    } else if (app.count("--backup") > 0) {
        throw CLI::RequiresError("--backup", "--in-place");
    }
}

void wait_for_enter(const Options& options) {
    if (options.no_pause) return;
    print_prompt("Press Enter to exit...");
    read_console_line();
}

// The folders below the output folder that mirror the searched trees, made before any file is
// written (an entry that is refused gets none). A folder that can't be made (a name the volume
// refuses, a file in its place) refuses the entries that would be written into it; the rest of
// the run goes on.
void create_output_folders(std::vector<PlannedFile>& plan, const std::optional<std::string>& output_dir,
                           MadeFolders& made) {
    if (!output_dir) return;
    for (auto& entry : plan) {
        if (!entry.refusal.empty()) continue;
        const std::filesystem::path folder = path_from_utf8(entry.output_file).parent_path();
        std::error_code error;
        made.make(folder, error);
        if (error || !std::filesystem::is_directory(folder)) {
            entry.refusal = "its output folder " + printable(path_to_utf8(folder)) + " could not be made (" +
                            (error ? error.message() : std::string("a file of that name is in the way")) + ")";
        }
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

// What the run does, from the options: tested here once. A preset gives the loudness target, the
// ceiling and the check's tolerance that -l, -t and --tolerance don't give.
DecisionPolicy policy_of(const Options& options) {
    DecisionPolicy policy{options.album ? GainPolicy::album : GainPolicy::per_file,
                          options.check ? RunMode::check : options.dry_run ? RunMode::dry_run : RunMode::write,
                          options.target, options.loudness, 1.0, options.threshold, options.in_place};
    if (options.preset) {
        const DeliveryPreset& preset = *find_preset(*options.preset);
        if (!options.target_given) policy.target_tp = preset.ceiling_tp;
        if (!policy.target_lufs) policy.target_lufs = preset.loudness_lufs;
        policy.tolerance_lu = preset.tolerance_lu;
    }
    if (options.tolerance) policy.tolerance_lu = *options.tolerance;
    return policy;
}

// Each entry's album: the folder of its source, numbered in the order of their first file, and
// each album's folder as the console shows it.
struct AlbumFolders {
    std::vector<std::size_t> of_entry;
    std::vector<std::string> shown;
};

AlbumFolders album_folders(const std::vector<PlannedFile>& plan) {
    AlbumFolders albums;
    std::map<std::filesystem::path, std::size_t> by_folder;
    for (const PlannedFile& entry : plan) {
        const std::filesystem::path folder = path_from_utf8(entry.input_file).parent_path();
        std::error_code error;
        std::filesystem::path key = std::filesystem::weakly_canonical(folder.empty() ? "." : folder, error);
        if (error) key = std::filesystem::absolute(folder, error).lexically_normal();
        const auto [at, inserted] = by_folder.emplace(key, albums.shown.size());
        if (inserted) albums.shown.push_back(printable(folder.empty() ? "." : path_to_utf8(folder)));
        albums.of_entry.push_back(at->second);
    }
    return albums;
}

// What the decision needs of a file's measurement.
MeasuredLevel level_of(const FileOutcome& outcome, std::size_t album) {
    MeasuredLevel level;
    level.album = album;
    if (outcome.status == FileStatus::measured && outcome.current_tp) {
        level.kind = MeasuredLevel::Kind::level;
        level.current_tp = *outcome.current_tp;
    } else if (outcome.status == FileStatus::skipped && outcome.current_tp) {
        level.kind = MeasuredLevel::Kind::silent;
        level.current_tp = *outcome.current_tp;  // minus infinity, for the album's block
    }
    level.integrated_lufs = outcome.integrated_lufs;
    level.loudness = outcome.loudness;
    return level;
}

std::string lufs_text(double lufs) { return format_fixed(lufs, 2) + " LUFS"; }

// A bound a checked file misses, in words.
std::string check_reason(const CheckFailure& failure) {
    switch (failure.kind) {
        case CheckFailure::Kind::peak_above_ceiling:
            return "true peak " + level_text(failure.level) + " is above the ceiling " + level_text(failure.bound);
        case CheckFailure::Kind::loudness_off:
            return "loudness " + lufs_text(failure.level) + " is " + format_fixed(std::abs(failure.level - failure.bound), 2) +
                   " LU " + (failure.level < failure.bound ? "below" : "above") + " the target " +
                   lufs_text(failure.bound) + " (tolerance " + format_fixed(failure.tolerance, 1) + " LU)";
        case CheckFailure::Kind::no_loudness:
            return "no integrated loudness (no block passes the gates) to hold against the target " +
                   lufs_text(failure.bound);
    }
    return {};
}

std::string bound_word(Bound bound) { return bound == Bound::loudness ? "loudness" : "true peak"; }

// The batch in its phases: every file is measured, the gains are decided, the files are
// written, and every line, record and the exit status are rendered from what each step
// returned. A file whose decision needs no other file's measurement (the per-file policy) is
// decided and written as soon as it is measured: the dialogue of a plain run.
class Batch {
public:
    Batch(const Options& options, std::vector<PlannedFile> plan, std::unique_ptr<ReportFile> report,
          TemporarySpace& temporary_space)
        : options_(options),
          policy_(policy_of(options)),
          plan_(std::move(plan)),
          albums_(album_folders(plan_)),
          outcomes_(plan_.size()),
          temporary_space_(temporary_space),
          files_(plan_.size()),
          console_(make_console()),
          report_(std::move(report)) {}

    // Refused entries are known before anything runs (and take no part in an album); the first
    // step prints their line.
    void record_refusals() {
        for (std::size_t index = 0; index < plan_.size(); ++index) {
            if (plan_[index].refusal.empty()) continue;
            files_[index].level.kind = MeasuredLevel::Kind::refused;
            record(index, refused(plan_[index]));
        }
    }

    void run() {
        const bool decided_alone = policy_.gain == GainPolicy::per_file;
        run_step(true, [&](std::size_t index, const FileReport& outer) {
            FileState& file = files_[index];
            const FileReport report = report_for(index, outer);
            // Its source is decoded for the write while it is measured, when the write follows.
            const bool write_follows = decided_alone && policy_.mode == RunMode::write && !file.holding;
            measure(index, report, write_follows);
            if (file.level.kind == MeasuredLevel::Kind::level) measured_lines(index, report);
            if (file.level.kind != MeasuredLevel::Kind::level) {
                // Not measured, or silent: its own outcome, whatever the others'.
                release_held(index, outer);
                settle(index, Decision{}, outer);
            } else if (decided_alone) {
                settle(index, decide_file(file.level, policy_), outer);
            } else {
                report.line(file_rule);  // it waits for its album's gain
                file.job->finish(report);
            }
        });
        if (decided_alone || interruption_requested()) return;

        std::vector<MeasuredLevel> levels;
        for (const FileState& file : files_) levels.push_back(file.level);
        const RunDecision decision = decide(levels, policy_);
        // The album blocks go out before each album's first file is written.
        std::vector<std::vector<std::string>> opening(plan_.size());
        for (const AlbumDecision& album : decision.albums) {
            // Shown with the first member that has lines of its own: a refused one said all in the first step.
            const auto shown = std::find_if(album.members.begin(), album.members.end(), [&](std::size_t member) {
                return files_[member].level.kind != MeasuredLevel::Kind::refused;
            });
            if (shown != album.members.end()) opening[*shown] = album_block(album);
        }
        run_step(false, [&](std::size_t index, const FileReport& outer) {
            for (const auto& line : opening[index]) outer.line(line);
            if (files_[index].job) settle(index, decision.files[index], outer);
        });
    }

    void finish() {
        print_line("All files processed.");
        if (const auto note = permissions_not_set_note()) print_line("Warning: " + *note);
        if (options_.summary) {
            const std::optional<std::size_t> width =
                standard_output_is_terminal() ? std::optional<std::size_t>(std::max(terminal_columns() - 1, 1))
                                              : std::nullopt;
            const bool loudness_columns = policy_.target_lufs || policy_.mode == RunMode::check;
            for (const auto& line : summary_table(plan_, outcomes_, width, loudness_columns)) print_line(line);
        }
        if (report_) {
            if (const auto failure = report_->failure()) print_line("Error: " + *failure);
        }
    }

    // Every file of the work list got what the run asked for it: written on its level (measured,
    // in a dry run), or its output kept as up to date.
    bool all_done() const {
        // A report that stopped being written is a failure of the run, whatever the files'.
        if (report_ && report_->failure()) return false;
        return std::all_of(files_.begin(), files_.end(), [](const FileState& file) { return file.done; });
    }

private:
    using Step = std::function<void(std::size_t index, const FileReport& report)>;

    struct FileState {
        std::unique_ptr<FileJob> job;  // from its measurement until it is settled
        std::optional<Measurement> measured;  // what its measurement found, for its write
        MeasuredLevel level;
        // A file whose existing output may be kept says nothing of its measurement unless it is
        // written after all: its lines wait here.
        bool holding = false;
        std::vector<std::string> held;
        bool done = false;
        Decision decision;  // once decided: for the lines its write adds
    };

    // The report a file's steps write to: the console's, or its held lines.
    FileReport report_for(std::size_t index, const FileReport& outer) {
        FileState& file = files_[index];
        if (!file.holding) return outer;
        return shown(index, report_to_lines([&file](const std::string& line) { file.held.push_back(line); }, outer.activity));
    }

    void release_held(std::size_t index, const FileReport& outer) {
        FileState& file = files_[index];
        for (const auto& line : file.held) outer.line(line);
        file.held.clear();
        file.holding = false;
    }

    // The measure step: the file's level, and the gain its existing output holds when that may
    // be kept.
    void measure(std::size_t index, const FileReport& report, bool write_follows) {
        const PlannedFile& entry = plan_[index];
        FileState& file = files_[index];
        file.job = std::make_unique<FileJob>(entry.input_file, entry.output_file, &ffmpeg_check_, &temporary_space_);
        // The report's digest of the source is read beside the measurement, which reads it too.
        std::optional<BackgroundDigest> source_digest;
        if (report_) {
            source_digest.emplace(path_from_utf8(entry.input_file));
            file.job->take_output_digest();
        }
        if (options_.in_place) file.job->replace_in_place(in_place_of(entry));
        file.job->show_details(shows_details());
        // A file decided alone on its true peak is scaled while ffmpeg still measures it.
        if (write_follows && !policy_.target_lufs) {
            file.job->forecast_gain([this](double current_tp) -> std::optional<FileJob::ForecastGain> {
                MeasuredLevel level;
                level.kind = MeasuredLevel::Kind::level;
                level.current_tp = current_tp;
                const Decision decision = decide_file(level, policy_);
                if (decision.verdict != Verdict::write || !decision.gain_db) return std::nullopt;
                return FileJob::ForecastGain{*decision.gain_db, decision.aim_tp};
            });
        }
        file.measured = file.job->measure(report, write_follows);
        if (source_digest) file.job->outcome().source_sha256 = source_digest->value();
        file.level = level_of(file.job->outcome(), albums_.of_entry[index]);
        if (file.measured && options_.in_place) file.level.limiting_peak_db = limiting_peak_db(*file.measured);
        // The plan compared the existing output with its source, sample by sample.
        if (file.holding && file.level.kind == MeasuredLevel::Kind::level && entry.existing_output_gain) {
            file.level.existing_output_gain_db = 20.0 * std::log10(*entry.existing_output_gain);
        }
    }

    InPlace in_place_of(const PlannedFile& entry) const {
        InPlace in_place;
        if (!entry.backup_file.empty()) in_place.backup_file = entry.backup_file;
        in_place.keep_mtime = options_.keep_mtime;
        return in_place;
    }

    // The line of a file that is, or in a dry run would be, left as it is in place.
    std::string left_line(double gain_db, bool dry_run) const {
        return left_unchanged_text(within_threshold(policy_, gain_db) ? policy_.threshold_db : std::nullopt, dry_run);
    }

    // Whether anything of the run shows a file's loudness or its peak's place: the summary, the
    // report, a loudness target, an album's gain, a dry run or a check. A plain run shows neither.
    bool shows_details() const {
        return options_.summary || report_ || policy_.target_lufs || policy_.gain == GainPolicy::album ||
               policy_.mode != RunMode::write;
    }

    // The lines a loudness target, a dry run or a check add to a file's measurement: its loudness,
    // and where its true peak lies.
    void measured_lines(std::size_t index, const FileReport& report) const {
        const FileOutcome& outcome = files_[index].job->outcome();
        if (policy_.target_lufs && outcome.integrated_lufs) {
            report.line("Integrated Loudness: " + lufs_text(*outcome.integrated_lufs));
        }
        if (policy_.mode != RunMode::write && outcome.peak_place) {
            const PeakPlace& place = *outcome.peak_place;
            report.line("True Peak at " + minutes_and_seconds(place.seconds()) + ", channel " +
                        std::to_string(place.channel + 1) + " of " + std::to_string(place.channel_peaks.size()));
        }
    }

    // The line after a file's gain when the ceiling holds it below the loudness target.
    std::optional<std::string> ceiling_line(std::size_t index, const Decision& decision) const {
        // An album's block says it for the album; its tracks lie where the album gain puts them.
        if (decision.bound != Bound::true_peak || !decision.new_lufs || !policy_.target_lufs ||
            policy_.gain == GainPolicy::album) {
            return std::nullopt;
        }
        return "Warning: the true-peak ceiling " + level_text(policy_.target_tp) + " holds " + file_name(index) +
               " at " + lufs_text(*decision.new_lufs) + ", " + format_fixed(*policy_.target_lufs - *decision.new_lufs, 2) +
               " LU below the target " + lufs_text(*policy_.target_lufs);
    }

    // What the decision adds to a file's outcome for the summary and the report.
    void note_decision(FileOutcome& outcome, const Decision& decision) const {
        if (decision.bound) outcome.bound = bound_word(*decision.bound);
        if (decision.check) {
            std::vector<std::string> reasons;
            for (const CheckFailure& failure : *decision.check) reasons.push_back(check_reason(failure));
            outcome.check = reasons;
        }
    }

    // An output in a coarse encoding holds the gain chosen against its rounded audio, not the
    // decided one: an output that may be kept is up to date when it is what the write would make.
    Decision with_coarse_output_kept(std::size_t index, Decision decision) {
        FileState& file = files_[index];
        if (policy_.mode != RunMode::check &&
            (decision.verdict == Verdict::write || decision.verdict == Verdict::measured_only) &&
            file.level.existing_output_gain_db && file.measured &&
            file.job->holds_coarse_output(*file.measured, *decision.gain_db, decision.aim_tp)) {
            decision.verdict = Verdict::up_to_date;
        }
        // In place the source is the output: one that the write would give back sample for
        // sample is at its target already.
        if (options_.in_place && decision.verdict == Verdict::write && file.measured &&
            file.job->holds_coarse_output(*file.measured, *decision.gain_db, decision.aim_tp)) {
            decision.verdict = Verdict::left_unchanged;
        }
        return decision;
    }

    // The write step, or what stands for it, as the decision says; the file's last lines and
    // its record.
    void settle(std::size_t index, const Decision& decided, const FileReport& outer) {
        const Decision decision = with_coarse_output_kept(index, decided);
        FileState& file = files_[index];
        FileJob& job = *file.job;
        FileOutcome& outcome = job.outcome();
        const PlannedFile& entry = plan_[index];
        const bool after_album_block = policy_.gain == GainPolicy::album;
        if (decision.verdict != Verdict::up_to_date) release_held(index, outer);
        note_decision(outcome, decision);
        file.decision = decision;
        switch (decision.verdict) {
            case Verdict::up_to_date: {
                job.finish(report_for(index, outer));
                file.held.clear();
                outer.line("Skipping " + printable(entry.input_file) + ": " + printable(entry.output_file) +
                           " is up to date");
                FileOutcome kept;
                kept.status = FileStatus::skipped;
                kept.up_to_date = true;
                kept.reason = printable(entry.output_file) + " is up to date";
                if (report_) {
                    kept.source_sha256 = outcome.source_sha256;
                    kept.output_sha256 = kept_output_digest(entry.output_file);
                }
                file.done = true;
                record(index, kept);
                break;
            }
            case Verdict::write:
                if (after_album_block) outer.line("Writing: " + file_name(index));
                job.write(outer, *file.measured, *decision.gain_db, decision.aim_tp);
                keep_source_time(index, outcome);
                file.done = outcome.status == FileStatus::written && !outcome.level_missed && !outcome.source_damaged;
                conclude(index, outcome, outer);
                job.finish(outer);
                break;
            case Verdict::copy_unchanged:
                if (after_album_block) outer.line("Writing: " + file_name(index));
                job.copy_unchanged(outer, *file.measured, *policy_.threshold_db);
                if (outcome.status == FileStatus::written) outer.line(unchanged_copy_text(*outcome.copied_within_db));
                keep_source_time(index, outcome);
                file.done = outcome.status == FileStatus::written;
                conclude(index, outcome, outer);
                job.finish(outer);
                break;
            case Verdict::left_unchanged: {
                // In place, nothing of the file is touched: it stays as it was, byte for byte.
                const std::string line = left_line(*decision.gain_db, false);
                outer.line(after_album_block ? file_name(index) + ": " + line : line);
                outer.line(file_rule);
                outcome.status = FileStatus::written;
                outcome.gain_db = 0.0;
                outcome.gain_linear = 1.0;
                outcome.new_tp = outcome.current_tp;
                outcome.left_unchanged = line;
                file.done = true;
                record(index, outcome);
                job.finish(outer);
                break;
            }
            case Verdict::would_limit:
                outcome.status = FileStatus::failed;
                outcome.reason = would_limit_reason(*decision.gain_db, *file.level.limiting_peak_db);
                conclude(index, outcome, outer);
                job.finish(outer);
                break;
            case Verdict::measured_only:
                if (decision.gain_db) {
                    outcome.gain_db = *decision.gain_db;
                    outcome.gain_linear = std::pow(10.0, *decision.gain_db / 20.0);
                }
                file.done = true;
                if (decision.check) {
                    // A check's verdict, for every file of it (an album's too).
                    file.done = decision.check->empty();
                    if (after_album_block) outer.line("Checking: " + file_name(index));
                    if (decision.check->empty()) outer.line("Check: passed");
                    for (const CheckFailure& failure : *decision.check) outer.line("Check: failed: " + check_reason(failure));
                    conclude(index, outcome, outer);
                } else if (after_album_block) {
                    record(index, outcome);  // the album block showed its gain
                } else {
                    outer.line("Required Gain: " + gain_text(*decision.gain_db));
                    if (const auto line = ceiling_line(index, decision)) outer.line(*line);
                    if (options_.in_place && (within_threshold(policy_, *decision.gain_db) ||
                                              std::abs(*decision.gain_db) < unity_gain_db)) {
                        outer.line(left_line(*decision.gain_db, true));
                    } else if (within_threshold(policy_, *decision.gain_db)) {
                        outer.line(unchanged_copy_text(*policy_.threshold_db, true));
                    }
                    conclude(index, outcome, outer);
                }
                job.finish(outer);
                break;
            case Verdict::no_loudness:
                // Too quiet for the gates, as silence is: nothing to bring to a loudness.
                outcome.status = FileStatus::skipped;
                outcome.reason = "no block of " + file_name(index) +
                                 " passes the loudness gates: it has no integrated loudness to bring to the target. Skipping file.";
                file.done = true;
                conclude(index, outcome, outer);
                job.finish(outer);
                break;
            case Verdict::album_blocked:
                outcome.status = FileStatus::skipped;
                outcome.reason = "not written: " + file_name(*decision.blocked_by) + " of its album" +
                                 blocking_reason(*decision.blocked_by);
                record(index, outcome);
                break;
            case Verdict::own_outcome:
                // Silence has no level to be brought to: skipped, but no failure; a check of
                // its loudness fails it, as there is none.
                file.done = file.level.kind == MeasuredLevel::Kind::silent;
                if (file.done && policy_.mode == RunMode::check && policy_.target_lufs) {
                    const CheckFailure failure{CheckFailure::Kind::no_loudness, 0, *policy_.target_lufs, policy_.tolerance_lu};
                    outcome.check = std::vector<std::string>{check_reason(failure)};
                    outer.line("Check: failed: " + check_reason(failure));
                    file.done = false;
                }
                conclude(index, outcome, outer);
                job.finish(outer);
                break;
        }
        file.job.reset();
        file.measured.reset();
    }

    // The digest of an output kept as up to date, read now: empty when it can't be read.
    static std::string kept_output_digest(const std::string& output_file) {
        try {
            return file_sha256(path_from_utf8(output_file));
        } catch (const std::exception&) {
            return {};
        }
    }

    // With --keep-mtime, a written output takes its source's modification time.
    void keep_source_time(std::size_t index, const FileOutcome& outcome) const {
        // In place, the replacement took it before it was renamed over the source.
        if (options_.keep_mtime && !options_.in_place && outcome.status == FileStatus::written) {
            keep_modification_time(plan_[index].input_file, plan_[index].output_file);
        }
    }

    // The block that shows an album's decision.
    std::vector<std::string> album_block(const AlbumDecision& album) const {
        const std::string& folder = albums_.shown[albums_.of_entry[album.members.front()]];
        if (album.blocked_by) {
            return {"Error: album " + folder + " is not written: " + file_name(*album.blocked_by) +
                    blocking_reason(*album.blocked_by)};
        }
        if (!album.loudest) return {};  // only silent files: each was skipped on its own
        std::vector<std::string> block{"Album: " + folder};
        for (const std::size_t index : album.members) {
            const MeasuredLevel& level = files_[index].level;
            const bool counted = level.kind == MeasuredLevel::Kind::level;
            const std::string loudness =
                counted && policy_.target_lufs && level.integrated_lufs ? ", " + lufs_text(*level.integrated_lufs) : "";
            block.push_back("  " + file_name(index) + ": " + level_text(level.current_tp) + loudness +
                            (counted ? "" : " (silent, not counted)"));
        }
        block.push_back("Loudest True Peak: " + level_text(files_[*album.loudest].level.current_tp) + " (" +
                        file_name(*album.loudest) + ")");
        if (policy_.target_lufs) {
            if (!album.loudness_lufs) {
                block.push_back("Album Loudness: none (no block passes the gates)");
                block.push_back(std::string(50, '='));
                return block;
            }
            block.push_back("Album Loudness: " + lufs_text(*album.loudness_lufs));
        }
        if (album.gain_db) block.push_back("Album Gain: " + gain_text(*album.gain_db));
        if (album.bound) {
            block.push_back(*album.bound == Bound::loudness
                                ? "Album Gain set by: the loudness target " + lufs_text(*policy_.target_lufs)
                                : "Album Gain set by: the true-peak ceiling " + level_text(policy_.target_tp) +
                                      ", which holds the album " +
                                      format_fixed(*policy_.target_lufs - (*album.loudness_lufs + *album.gain_db), 2) +
                                      " LU below the loudness target " + lufs_text(*policy_.target_lufs));
        }
        if (policy_.mode == RunMode::dry_run && album.gain_db && within_threshold(policy_, *album.gain_db)) {
            block.push_back(options_.in_place ? left_line(*album.gain_db, true)
                                              : unchanged_copy_text(*policy_.threshold_db, true));
        }
        block.push_back(std::string(50, '='));
        return block;
    }

    // Why a member keeps its album from being written.
    std::string blocking_reason(std::size_t member) const {
        return files_[member].level.kind == MeasuredLevel::Kind::refused ? " was refused" : " could not be measured";
    }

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
            if (first) files_[index].holding = entry.up_to_date;
            try {
                step(index, shown(index, report));
            } catch (const std::exception& error) {
                FileOutcome failed;
                failed.reason = error.what();
                files_[index].job.reset();
                if (!outcomes_known_[index]) record(index, failed);
                throw;
            }
            return true;
        });
    }

    // What a file's steps tell, as this run shows it: the loudness figures' warnings only when
    // the run asks for loudness.
    // With a loudness target, the gain's line is followed by the ceiling's warning when it
    // holds the file below the target, and the new true peak's by the new loudness.
    FileReport shown(std::size_t index, const FileReport& report) const {
        FileReport filtered = report;
        filtered.event = [this, index, event = report.event, line = report.line](const FileEvent& told) {
            const bool loudness = policy_.target_lufs.has_value();
            if (!loudness && told.kind == FileEvent::Kind::warning &&
                told.warning.kind == FileWarning::Kind::loudness_measurement) {
                return;
            }
            if (event) event(told);
            if (!loudness) return;
            const FileState& file = files_[index];
            if (told.kind == FileEvent::Kind::gain) {
                if (const auto warning = ceiling_line(index, file.decision)) line(*warning);
            } else if (told.kind == FileEvent::Kind::new_level && file.job && file.job->outcome().new_lufs) {
                line("New Loudness: " + lufs_text(*file.job->outcome().new_lufs));
            }
        };
        return filtered;
    }

    // A file's outcome is known: its last lines, and its record.
    void conclude(std::size_t index, const FileOutcome& outcome, const FileReport& report) {
        render_end(plan_[index], outcome, report.line);
        record(index, outcome);
    }

    void record(std::size_t index, const FileOutcome& outcome) {
        outcomes_[index] = outcome;
        if (!policy_.target_lufs) {
            std::erase_if(outcomes_[index].warnings, [](const FileWarning& warning) {
                return warning.kind == FileWarning::Kind::loudness_measurement;
            });
        }
        outcomes_known_[index] = true;
        console_->file_done();
        if (report_) report_->record(index, plan_[index], outcomes_[index]);
    }

    std::unique_ptr<BatchConsole> make_console() const {
        return std::make_unique<BatchConsole>(plan_.size(), standard_output_is_terminal(), print_line,
                                              [](const std::string& text) { print_prompt(text); });
    }

    std::string file_name(std::size_t index) const {
        return printable(path_to_utf8(path_from_utf8(plan_[index].input_file).filename()));
    }

    const Options& options_;
    const DecisionPolicy policy_;
    std::vector<PlannedFile> plan_;
    AlbumFolders albums_;
    std::vector<FileOutcome> outcomes_;
    std::vector<char> outcomes_known_ = std::vector<char>(plan_.size(), false);
    // The run's, shared by the files under way; outlives the jobs, whose reservations it holds.
    TemporarySpace& temporary_space_;
    std::vector<FileState> files_;
    std::unique_ptr<BatchConsole> console_;
    std::unique_ptr<ReportFile> report_;  // none without --report
    FfmpegCheck ffmpeg_check_;  // asked once, by the first ALAC file
};

// The first folder among `inputs` whose subfolders (not hidden ones) hold a file the program
// takes, for a hint when a search one level deep found nothing.
std::optional<std::string> folder_with_audio_below(const std::vector<std::string>& inputs) {
    namespace fs = std::filesystem;
    for (const std::string& input : inputs) {
        std::error_code error;
        const fs::path folder = path_from_utf8(input);
        if (!fs::is_directory(folder, error)) continue;
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
        for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
            const bool hidden = path_to_utf8(it->path().filename()).starts_with(".");
            if (it->is_directory(error)) {
                if (hidden) it.disable_recursion_pending();
                continue;
            }
            if (it.depth() == 0 || hidden || !it->is_regular_file(error)) continue;
            if (container_of(path_to_utf8(it->path())) != nullptr) return input;
        }
    }
    return std::nullopt;
}

// What the report's records tell of the run: the parameters that decided its gains and the
// versions of the program and of ffmpeg (asked once).
ReportRun report_run(const Options& options) {
    const DecisionPolicy policy = policy_of(options);
    ReportRun run;
    run.target_tp = policy.target_tp;
    run.loudness = policy.target_lufs;
    run.album = policy.gain == GainPolicy::album;
    run.version = KESTRUNE_VERSION;
    run.ffmpeg_version = ffmpeg_version_line();
    return run;
}

// A usage error found once the inputs are known (exit status 2).
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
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
    std::optional<std::string> backup_dir;
    if (!options.backup.empty()) backup_dir = options.backup;
    // In place, the backup folder is passed over as an output folder is: it holds no sources.
    WorkList list = gather_work_list(options.input, GatherOptions{options.recursive, options.in_place ? backup_dir : output_dir});
    if (list.entries.empty()) {
        // The report of a run tells of that run only: an earlier run's records don't stay, unless
        // they are to be added to.
        if (!options.report.empty()) ReportFile(options.report, 0, {}, options.report_append);
        for (const auto& note : list.folder_notes) print_line(note);
        print_line("No supported audio files found");
        if (!options.recursive) {
            if (const auto folder = folder_with_audio_below(options.input)) {
                print_line("The subfolders of " + printable(*folder) + " hold audio files: -r (--recursive) searches them");
            }
        }
        return false;
    }

    const bool writes = policy_of(options).mode == RunMode::write;
    // A check holds every file it finds against the targets, earlier outputs included, and has
    // no outputs of its own that could be refused.
    const bool checks = policy_of(options).mode == RunMode::check;
    // Every temporary of the run is made in this room, the plan's comparisons' too.
    TemporarySpace temporary_space{temporary_folder()};
    // In place, every file found is a source: no run leaves outputs beside them.
    const std::vector<std::string> set_aside =
        checks || options.in_place ? std::vector<std::string>{}
                                   : set_aside_earlier_outputs(list, output_dir, options.suffix, &temporary_space);

    // Every output is decided before the first file is written, so that no output of this run
    // can replace a source that is still to be read.
    // A run that writes nothing leaves no probe file in any folder.
    const LetterCaseProbe ignores_case = [writes](const std::filesystem::path& folder) {
        if (const auto known = folder_ignores_letter_case_by_its_names(folder)) return *known;
        return writes && folder_ignores_letter_case(folder);
    };
    std::vector<PlannedFile> plan =
        options.in_place ? plan_in_place(list.entries, backup_dir)
                         : plan_outputs(list.entries, output_dir, options.suffix, ignores_case, &temporary_space);
    if (options.skip_existing && !checks) mark_up_to_date_outputs(plan);
    if (checks) {
        for (PlannedFile& entry : plan) entry.refusal.clear();
    }
    // The report may not be written over any file of the run: a usage error, before anything
    // is measured or any folder made.
    if (!options.report.empty()) {
        std::vector<std::string> sources;
        std::vector<std::string> outputs;
        for (const PlannedFile& entry : plan) {
            sources.push_back(entry.input_file);
            outputs.push_back(entry.output_file);
        }
        if (const auto conflict = report_path_conflict(options.report, sources, outputs)) throw UsageError(*conflict);
    }
    // Opened (emptied, unless it is added to) before anything is measured or made, so that a run
    // which stops early leaves no earlier run's records behind.
    std::unique_ptr<ReportFile> report;
    if (!options.report.empty()) {
        report = std::make_unique<ReportFile>(options.report, plan.size(), report_run(options), options.report_append);
    }

    // Only the last component is created; a missing parent is an error. A dry run writes nothing.
    if (output_dir && writes) std::filesystem::create_directory(path_from_utf8(*output_dir));
    MadeFolders made;  // those that receive no output are removed when the run ends
    if (writes) create_output_folders(plan, output_dir, made);

    const std::size_t count = plan.size();
    Batch batch(options, std::move(plan), std::move(report), temporary_space);
    print_line("Found " + std::to_string(count) + " audio file(s)");
    print_line(std::string(50, '='));
    for (const auto& note : list.folder_notes) print_line(note);
    for (const auto& line : set_aside) print_line(line);

    batch.record_refusals();
    batch.run();
    // An interrupted run claims nothing more: the program ends as the interruption asks.
    if (interruption_requested()) return false;
    batch.finish();
    made.remove_empty();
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
    app.add_option("--threshold", options.threshold,
                   "Files whose gain would be smaller than DB are copied unchanged instead of rescaled")
        ->check(threshold_range);
    app.add_option("-s,--suffix", options.suffix, "Suffix for output files when processing directory (default: _TP)")
        ->check(file_name_part);
    app.add_option("-j,--jobs", options.jobs, "How many files are processed at the same time (default: the number of logical processors)")
        ->check(job_count);
    app.add_flag("-r,--recursive", options.recursive, "Search folders into their subfolders");
    app.add_flag("--skip-existing", options.skip_existing, "Keep outputs that are not older than their sources and hold their audio (resumes a run)");
    app.add_flag("--in-place", options.in_place,
                 "Each output replaces its source under the source's own name (not with -o, -s or --skip-existing)");
    app.add_option("--backup", options.backup,
                   "With --in-place: keep each original in DIR under its path below the folder given, before it is replaced")
        ->type_name("DIR");
    app.add_flag("--keep-mtime", options.keep_mtime, "Outputs take the modification time of their sources");
    app.add_flag("--no-pause", options.no_pause, "Do not wait for Enter at the end (for scripts and schedulers)");
    app.add_flag("-a,--album", options.album,
                 "The files of one folder form an album: all are measured first and written with one gain");
    app.add_flag("-n,--dry-run", options.dry_run, "Measure every file and show the gain it would get; write nothing");
    app.add_option("-l,--loudness", options.loudness,
                   "Target integrated loudness in LUFS; -t is then the true-peak ceiling, and the gain the smaller of the two")
        ->check(decimal_within(-70, 0, "loudness target", "LUFS"));
    app.add_option("--preset", options.preset, presets_help())->check(preset_name);
    app.add_flag("--check", options.check,
                 "Check every file against the ceiling (-t) and the loudness target; write nothing; exit status 1 when one fails");
    app.add_option("--tolerance", options.tolerance,
                   "How far a checked file's loudness may lie from its target, in LU (default: 1.0 or the preset's)")
        ->check(decimal_within(0, 10, "tolerance", "LU"));
    app.add_flag("--summary", options.summary, "Print a table of every file's levels and result after the batch");
    const auto report_option = app.add_option("--report", options.report, "Write a record per file into FILE (.jsonl or .csv)")
        ->check(report_kind);
    app.add_flag("--report-append", options.report_append,
                 "Add the records to the end of an existing report of the same kind instead of replacing it")
        ->needs(report_option);
    app.set_version_flag("--version", std::string("kestrune ") + KESTRUNE_VERSION, "Print the program's version and exit");
    // A usage error says what is wrong and how the command goes, not the whole help.
    app.failure_message([](const CLI::App* parser, const CLI::Error& error) {
        const auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(parser->get_formatter());
        std::string usage = formatter ? formatter->make_usage(parser, parser->get_name()) : std::string();
        while (!usage.empty() && usage.front() == '\n') usage.erase(0, 1);
        while (!usage.empty() && usage.back() == '\n') usage.pop_back();
        return std::string(error.what()) + "\n" + usage + "\nRun with --help for more information.\n";
    });

    // Handed over as strings, not C strings, so that a NUL inside an argument reaches the checks.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    if (!reversed.empty()) reversed.pop_back();  // the program's name
    try {
        app.parse(reversed);
        check_in_place_options(app, options);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        flush_console();
        return status == 0 ? 0 : 2;
    }
    options.target_given = app.count("--target") > 0;

    int status = 1;
    try {
        status = run_batch(options) ? 0 : 1;
    } catch (const UsageError& error) {
        print_line(std::string("Error: ") + error.what());
        status = 2;
    } catch (const std::exception& error) {
        print_line(std::string("Error: ") + error.what());
        wait_for_enter(options);
    }
    flush_console();
    return status;
}

}  // namespace kestrune
