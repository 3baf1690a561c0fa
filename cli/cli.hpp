// The batch front end: command line, banner, work list, output names and the per-file loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/pipeline.hpp"
#include "platform/platform.hpp"

namespace kestrune {

// The most files processed at the same time (the interruption tables hold this many).
constexpr unsigned max_jobs = 64;

// Suffixes taken, in the order a folder is searched.
extern const std::vector<std::string> supported_extensions;

// One source of the work list.
struct WorkEntry {
    std::string path;             // as given, or the folder given joined with the names below it
    std::string album_folder;     // the folder it was found in; a named file's own folder
    std::string relative_folder;  // its folder below the folder given ("" at the top or when named)
    bool from_folder_scan = false;
};

struct WorkList {
    std::vector<WorkEntry> entries;
    // Per scanned folder, what it held that is not taken ("Left out ..."), in scan order.
    std::vector<std::string> folder_notes;
    bool every_input_taken = true;  // false when an input was unsupported, not valid or unreadable
};

struct GatherOptions {
    bool recursive = false;                 // folders are searched into their subfolders
    std::optional<std::string> output_dir;  // passed over when it lies inside a searched tree
};

// Turns the inputs (files and folders, in command-line order) into the ordered work list.
// Prints a line for each input that is skipped. A folder contributes its files by extension,
// then name ignoring case; recursively, each folder's files come before its subfolders, taken
// in name order, without hidden folders (".git") and links to folders.
WorkList gather_work_list(const std::vector<std::string>& inputs, const GatherOptions& options = {});

// The gain g when every sample of `candidate` is the sample of `source` times g: the same
// container family, encoding, rate, channels and length, and each sample within two steps of the
// encoding (two float units in the last place for floating point) of g times the source's, but
// where it is limited at full scale and g times the source's sample goes past it. Both files are
// read through once, side by side, a block at a time. MP4 files are decoded by ffmpeg into
// temporary WAVs first: an ALAC output of an ALAC source, or the 24-bit ALAC output of an AAC
// source (decoded as floating point, as the program decodes it). None for anything else: another
// format or length, one sample that no single gain explains, a silent candidate (which tells no
// gain), companded encodings, files that can't be read and decodes that fail. The temporary WAVs
// are made in `space` (the run's; without one, the temporary folder as it is now), by the room
// they reserve there; throws NoTemporaryRoom when they can't fit.
std::optional<double> scaled_audio_gain(const std::string& candidate, const std::string& source,
                                        TemporarySpace* space = nullptr);

// True when scaled_audio_gain finds a gain; false also when its temporaries can't fit.
bool holds_scaled_audio_of(const std::string& candidate, const std::string& source, TemporarySpace* space = nullptr);

// Takes out of the list each file found in a folder scan that is the output another entry would
// be written to and holds that entry's audio scaled: an earlier run's output, which this run
// writes again. Returns a "Skipping ..." line for each. Comparisons make their temporaries in `space`.
std::vector<std::string> set_aside_earlier_outputs(WorkList& list, const std::optional<std::string>& output_dir,
                                                   const std::string& suffix, TemporarySpace* space = nullptr);

// One entry of the work list with its output, decided before any file is processed.
struct PlannedFile {
    std::string input_file;
    std::string output_file;
    std::string refusal;  // why nothing may be written for this entry; empty when it goes ahead
    bool up_to_date = false;  // its output is not older than it, and the run keeps such outputs
    std::optional<double> existing_output_gain{};  // the gain its existing output holds (scaled_audio_gain)
    std::string backup_file{};  // in place with a backup folder: where its original is kept
};

// The plan of a run in place (--in-place): each entry's output is its source, under its own
// name. Refused: a symbolic link (its target would stay as it was, the link turned into a file),
// a file with other names (hard links), which would keep the old audio, a source already named
// by an earlier entry, and an entry whose backup would be another's. With `backup_dir`, each
// entry's original is kept in it under its path below the folder given (as -o mirrors a tree).
std::vector<PlannedFile> plan_in_place(const std::vector<WorkEntry>& entries, const std::optional<std::string>& backup_dir);

// The line of a file left as it is in place: "Within 0.05 dB of the target: left unchanged" for
// a gain within `threshold_db`, "Already at the target: left unchanged" for no gain at all; in a
// dry run "... would be left unchanged".
std::string left_unchanged_text(std::optional<double> threshold_db, bool dry_run = false);

// Why a file is not replaced in place when its gain would take its greatest sample (`peak_db`
// dBFS) past full scale.
std::string would_limit_reason(double gain_db, double peak_db);

// Marks the entries whose output exists and is not older than its source: written after the
// source last changed, or given the source's own modification time (--keep-mtime).
void mark_up_to_date_outputs(std::vector<PlannedFile>& plan);

// Tells whether the volume of an existing folder takes names in any letter case for one file.
using LetterCaseProbe = std::function<bool(const std::filesystem::path& folder)>;

// Composes every entry's output and refuses those that would replace a source of this run
// (the entry's own or any other), an output already planned from another source, or an
// existing file that is not this source's own earlier output (scaled_audio_gain finds no gain:
// another run's output, a file of the user's, an output of a source edited since); on a volume
// that ignores letter case, names that differ only in case (simple Unicode case folding) are
// one output. The same source named twice is planned twice. An existing output is compared with
// its source in `space`; one whose comparison can't fit there is refused with the sizes named.
std::vector<PlannedFile> plan_outputs(const std::vector<WorkEntry>& entries,
                                      const std::optional<std::string>& output_dir, const std::string& suffix,
                                      const LetterCaseProbe& ignores_case = folder_ignores_letter_case,
                                      TemporarySpace* space = nullptr);

// The folders a run makes for its outputs (the mirrored folders below the output folder), so
// that those it made and that received no output are not left behind: they are removed when it
// goes, or earlier by remove_empty(), if they are empty then.
class MadeFolders {
public:
    MadeFolders() = default;
    MadeFolders(const MadeFolders&) = delete;
    MadeFolders& operator=(const MadeFolders&) = delete;
    ~MadeFolders() { remove_empty(); }
    // Makes the folder and its missing parents, as std::filesystem::create_directories does,
    // and remembers each that it made.
    void make(const std::filesystem::path& folder, std::error_code& error);
    // Removes the folders made that are empty now, the deepest first; a folder that holds
    // anything stays.
    void remove_empty() noexcept;

private:
    std::vector<std::filesystem::path> made_;
};

// The output path of one entry: its stem, the suffix text, its own extension as written, in
// `output_dir` joined with the entry's `relative_folder` when given and otherwise beside the entry.
std::string compose_output_path(const std::string& input_file, const std::optional<std::string>& output_dir,
                                const std::string& suffix, const std::string& relative_folder = {});

// The console lines of several files processed at once, printed as if the files ran one after
// another: the lines of the earliest unfinished file go out as they come, those of later files
// are held and go out, whole, when their turn comes. Not locked: BatchConsole holds the lock.
class OrderedConsole {
public:
    // `print` writes one line; `before_print` and `after_print` run around every batch of lines
    // printed (to take a status line off the screen and put it back).
    OrderedConsole(std::size_t files, LineSink print, std::function<void()> before_print = {},
                   std::function<void()> after_print = {});
    void add_line(std::size_t index, const std::string& line);
    // File `index` has printed its last line.
    void finish(std::size_t index);

private:
    void print_block(const std::vector<std::string>& lines);
    LineSink print_;
    std::function<void()> before_print_;
    std::function<void()> after_print_;
    std::vector<std::vector<std::string>> held_;
    std::vector<bool> finished_;
    std::size_t head_ = 0;  // the earliest unfinished file, whose lines go out live
};

// Columns that `text` (UTF-8) takes on a terminal: wide letters (CJK, emoji) take two,
// combining marks none.
std::size_t display_columns(const std::string& text);

// The longest start of `text` that fits `columns` on a terminal, cut before a character.
std::string fit_display_columns(const std::string& text, std::size_t columns);

// The line at the bottom of a terminal that shows the work under way: the files done of all,
// then one part per running file with its step and that step's percent:
// "[3/12] Song.flac: measuring 42%  Next.wav: writing". It is taken off the screen before other
// lines are printed and put back after them. Shown only when `shown` is true (standard output is
// a terminal). Not locked: BatchConsole holds the lock.
class StatusLine {
public:
    // `write` puts raw text on the terminal, without a line break; `columns` tells the
    // terminal's width.
    StatusLine(bool shown, std::size_t files, std::function<void(const std::string&)> write,
               std::function<int()> columns = terminal_columns);
    // What file `index` is doing now ("measuring 42%"); empty when it is done.
    void set(std::size_t index, const std::string& name, const std::string& activity);
    // One more file of the batch has its outcome.
    void file_done();
    void hide();  // takes the line off the screen until show()
    void show();

private:
    std::string render() const;
    void redraw();
    bool shown_;
    std::size_t files_;
    std::function<void(const std::string&)> write_;
    std::function<int()> columns_;
    std::vector<std::pair<std::size_t, std::string>> parts_;  // running files in work-list order
    std::size_t done_ = 0;
    bool hidden_ = false;
    std::size_t drawn_columns_ = 0;
};

// The batch's console: the ordered lines of the files and the status line, with one lock over
// both and over every write, so that the jobs' threads never write at the same time.
class BatchConsole {
public:
    // `write_line` writes one line (and flushes it); `write_raw` writes text without a line break.
    BatchConsole(std::size_t files, bool status_shown, LineSink write_line,
                 std::function<void(const std::string&)> write_raw, std::function<int()> columns = terminal_columns);
    void add_line(std::size_t index, const std::string& line);
    void finish(std::size_t index);
    void set_activity(std::size_t index, const std::string& name, const std::string& activity);
    void file_done();
    void hide_status();

private:
    std::mutex mutex_;
    StatusLine status_;
    OrderedConsole ordered_;
};

// How one planned file is processed: adjust_to_true_peak in the program; tests pass their own.
using FileProcessor = std::function<bool(const PlannedFile& entry, const FileReport& report)>;

// Processes the plan on up to `jobs` threads with every file's lines through `console`; true when
// every file was written. A failure that escapes one file is that file's error: its lines end
// with it and the other files go on. After an interruption no new file starts.
bool process_files(const std::vector<PlannedFile>& plan, unsigned jobs, BatchConsole& console,
                   const FileProcessor& process);

// Calls work(0) ... work(count - 1) on up to `jobs` threads, taking indexes in increasing order.
// With one job everything runs on the calling thread, one after another.
void for_each_in_parallel(std::size_t count, unsigned jobs, const std::function<void(std::size_t)>& work);

// The console lines of what a tag carry-over did: "ID3v2 tags copied successfully" for what
// was carried, a "Warning: " line for each thing it could not carry.
std::vector<std::string> tag_lines(const TagResult& tags);

// A file's warning in words, without the word "Warning".
std::string warning_text(const FileWarning& warning);

// The console lines of one thing a file's steps told.
std::vector<std::string> event_lines(const FileEvent& event);

// A file's report whose events, tag carry-over and own lines all go to `line` as console lines.
FileReport report_to_lines(LineSink line, std::function<void(const std::string& activity)> activity = {});

// The word for a file's status, as the summary and the report show it.
std::string status_word(FileStatus status);

// The reason a file was not written, else its warnings ("; " between them; those of its tag
// carry-over last, as they come last in its lines), else empty.
std::string outcome_message(const FileOutcome& outcome);

// The table printed after the batch: one row per file in work-list order (its source path,
// true peak before, gain, true peak after, integrated loudness, loudness range, result) and a
// total line. With a `width` (a terminal's), long paths are shortened from the front to fit it.
// With `loudness_columns` (a loudness target or a check), the loudness after, where the true peak
// lies and the check's verdict follow the loudness range.
std::vector<std::string> summary_table(const std::vector<PlannedFile>& plan, const std::vector<FileOutcome>& outcomes,
                                       std::optional<std::size_t> width, bool loudness_columns = false);

// `text` as a JSON string: quotes, backslashes and control characters escaped; a byte that is
// not part of well-formed UTF-8 becomes the escape of the lone surrogate U+DC00 + byte
// ("\udcff" for 0xFF), which reads back to that byte (Python: errors="surrogateescape").
std::string json_string(std::string_view text);

// `text` as one CSV field (RFC 4180): quoted, with its quotes doubled, when it holds a comma, a
// quote or a line break; otherwise as it is. Bytes are kept as they are.
std::string csv_field(std::string_view text);

// A number with every digit needed to read back the same double.
std::string report_number(double value);

// True for a report path the program writes: one ending in ".jsonl" or ".csv".
bool is_report_path(const std::string& path);

// The time now in UTC, ISO 8601 to the second: "2026-12-18T01:23:45Z".
std::string utc_time_now();

// What every record of a run tells of the run itself: the parameters that decided its gains,
// the program's version and ffmpeg's.
struct ReportRun {
    double target_tp = -0.1;          // the true-peak target, or with a loudness target its ceiling
    std::optional<double> loudness;   // the loudness target in LUFS, when one is given
    bool album = false;               // the gain policy: "album" or "file"
    std::string version;              // the program's
    std::string ffmpeg_version;       // the first line of `ffmpeg -version`; empty when it told none
    std::function<std::string()> clock = utc_time_now;  // when a record is finished
};

// What an existing file holds that this run's report records are to be added to.
struct ExistingReport {
    std::uint64_t bytes = 0;  // 0: there is no such file yet, or it is empty
    bool ends_with_line_break = true;
    std::optional<std::string> refusal;  // why the records may not be added to it
};

// Looks at the file at `path` that a report of the kind `csv` (else JSON Lines) with `fields`
// (and, for CSV, the `header` line) is to be added to: a CSV report must begin with the same
// header, a JSON Lines one with a record of the same fields in the same order.
ExistingReport look_at_existing_report(const std::string& path, bool csv, const std::string& header,
                                       const std::vector<std::string>& fields);

// The first line that `ffmpeg -version` prints, empty when ffmpeg can't be run or prints nothing.
std::string ffmpeg_version_line();

// The report of a run: one record per file, JSON Lines (".jsonl") or CSV with a header row
// (".csv"), in work-list order, each flushed as soon as it and every earlier one are known.
// Fields: source, output, status, current_tp, gain_db, gain_linear, new_tp, integrated_lufs,
// loudness_range, limited_samples, peak_seconds, peak_channel, channel_peaks, new_lufs, bound,
// check, message, then source_sha256, output_sha256, finished, target, loudness, policy,
// version, ffmpeg_version. A record is written whole, with one write, or not at all: when one
// can't be written (a full disk), what of it reached the file is taken back, nothing more is
// written and failure() tells why. Safe to use from several threads.
class ReportFile {
public:
    // Opened with open_new_or_regular_for_writing: a link, a file with other names or anything
    // but a regular file is refused. Throws "cannot write the report {path}: {reason}" (also
    // when the CSV header can't be written). With `append`, an existing report keeps its records
    // and this run's follow them (on a line of their own); an existing file that is not a report
    // of the same kind and fields is refused: "cannot add to the report {path}: {reason}".
    ReportFile(const std::string& path, std::size_t files, ReportRun run = {}, bool append = false);
    void record(std::size_t index, const PlannedFile& entry, const FileOutcome& outcome);
    // Once a record could not be written: "the report {path} could not be written further:
    // {reason}; it holds the records before {source}" (the source of the record that failed).
    std::optional<std::string> failure() const;

private:
    struct PendingRecord {
        std::string line;
        std::string source;
    };
    // Writes one line whole; the system's reason when it can't, with the file cut back to the
    // lines before it.
    std::optional<std::string> write_line(const std::string& line);
    std::optional<std::string> write_bytes(const std::string& bytes);
    mutable std::mutex mutex_;
    std::string path_;
    WritableFile file_;
    bool csv_;
    ReportRun run_;
    std::vector<std::optional<PendingRecord>> pending_;
    std::size_t next_ = 0;
    std::uint64_t whole_bytes_ = 0;  // the bytes of the lines written whole
    std::optional<std::string> failure_;
};

// True when `text` is a threshold the program takes: a plain decimal number from 0 to 6 dB.
bool is_valid_threshold(const std::string& text);

// The line of a file copied unchanged, its gain lying within `threshold_db` of the target:
// "Within 0.05 dB of the target: copied unchanged"; in a dry run, "... would be copied unchanged".
std::string unchanged_copy_text(double threshold_db, bool dry_run = false);

// Prints the start-up banner shown when no inputs are given.
void print_banner();

// True when `text` is a target level the program takes: a plain decimal number (no exponent, no
// hexadecimal) from -60 to +6 dBTP.
bool is_valid_target(const std::string& text);
// The same for a plain decimal number from `low` to `high`.
bool is_plain_decimal_within(const std::string& text, double low, double high);

// The whole program: parses `arguments` (argv as UTF-8, program name first), runs the dialogue
// and returns the exit status: 0 when every file of the work list was written, 1 when a file
// failed or was skipped, an input was not taken, nothing was found or the run itself failed,
// 2 for usage errors. Failures that escape the batch are reported as "Error: ...".
int run_main(const std::vector<std::string>& arguments);

// The usage error of a report path that is, or leads to, the same file as a source or an output
// of the run, whose bytes the report would overwrite: the same path once `..` and `.` are taken
// out, a link (or a chain of links, folders' included) whose final target is that path, even
// when the target is still to be written, or another name of the same file (a hard link).
// Letter case is never taken to differ or not: two spellings meet only when the file system says
// they name one existing file. No value when the report path names none of them.
std::optional<std::string> report_path_conflict(const std::string& report_path, const std::vector<std::string>& sources,
                                                const std::vector<std::string>& outputs);

}  // namespace kestrune
