// Operating-system layer: everything that differs between POSIX and Windows lives behind
// these functions. platform_posix.cpp and platform_windows.cpp implement the same interface.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

namespace kestrune {

// ---- Text and paths -------------------------------------------------------------------------

// Command-line arguments as UTF-8 text (Windows converts its wide command line).
std::vector<std::string> utf8_arguments(int argc, char** argv);
#ifdef _WIN32
std::vector<std::string> utf8_arguments(int argc, wchar_t** argv);
#endif

// Paths travel through the program as UTF-8 text; these convert to and from the native form.
std::filesystem::path path_from_utf8(const std::string& text);
std::string path_to_utf8(const std::filesystem::path& path);

// The suffix of a path text's final component (its last dot and what follows), lowercased.
std::string lowercase_suffix(const std::string& path_text);

// ---- Console ----------------------------------------------------------------------------------

// Sets the console up for UTF-8 output (a no-op where it already is).
void prepare_console();

// Writes one whole line to standard output and flushes it, so that it reaches a terminal, a pipe
// or a log file at once. Control characters other than line breaks are shown escaped (see
// printable() in common/text.hpp), so no text can steer the terminal. A write that fails (a
// closed pipe) is ignored: the work goes on.
void print_line(const std::string& line);

// Where a step's console lines go: the console itself, or a file's own report that the batch
// prints when that file's turn comes.
using LineSink = std::function<void(const std::string& line)>;

// Writes text without a line break and flushes it (used for prompts).
void print_prompt(const std::string& text);

// True when standard output is a terminal (a console window on Windows), not a pipe or a file.
bool standard_output_is_terminal();

// The terminal's width in columns (80 when it can't be told).
int terminal_columns();

// Flushes everything written so far.
void flush_console();

// Reads one line from standard input; false at end of input.
bool read_console_line();

// ---- External programs ------------------------------------------------------------------------

struct ProcessResult {
    int exit_status = 0;             // exit code; 128 + signal number when killed by a signal
    std::string standard_output;     // its last `kept_output_bytes`, as bytes (a flood is never held whole)
    std::string standard_error;      // the same
};

// How much of each output stream a run keeps by default: its last 64 KiB. Enough for any
// message; a program that floods a stream can't exhaust the memory.
constexpr std::size_t default_kept_output_bytes = 64 * 1024;
// Keeps every byte (for callers that read a program's whole output).
constexpr std::size_t keep_all_output = static_cast<std::size_t>(-1);

// Appends `piece` to `kept` and keeps only the last `limit` bytes.
void append_last_bytes(std::string& kept, std::string_view piece, std::size_t limit);

// The program could not be found on the executable search path.
class ProgramNotFound : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The program wrote nothing on either stream for longer than it is allowed to stay silent.
class ProgramStalled : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An interruption has begun: the program was not started, or was ended by it.
class Interrupted : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Receives a program's output piece by piece, as it arrives.
using OutputSink = std::function<void(std::string_view)>;

// How long a program may write nothing before it counts as hung (ffmpeg reports its progress
// every half second while it works). Only time in which the program could run is counted: a
// stop of this process (Ctrl+Z, SIGSTOP) or a sleep of the machine is not.
constexpr std::chrono::milliseconds default_silence_limit = std::chrono::minutes(10);

// Runs arguments[0], found by name on the search path, with the whole list as its argument
// vector and no shell. Standard input is the null device; both output streams are drained while
// the program runs. Standard error is captured in the result, or handed to `standard_error_sink`
// when one is given (for long reports that need not be held whole). Throws ProgramNotFound when
// the program can't be found, std::runtime_error when it can't be started for another reason,
// Interrupted once an interruption has begun. A program that writes nothing for `silence_limit`,
// or that closes both streams and doesn't exit within that limit (30 seconds at most), is ended
// and ProgramStalled is thrown ("{program} stopped responding"). Once the program has ended, a
// helper that inherited its streams doesn't hold the run up. The program starts with the default
// handling of SIGPIPE and SIGCHLD and no signal blocked, whatever this process does with them.
// Of each captured stream the last `kept_output_bytes` are kept.
ProcessResult run_process(const std::vector<std::string>& arguments, const OutputSink& standard_error_sink = {},
                          std::chrono::milliseconds silence_limit = default_silence_limit,
                          std::size_t kept_output_bytes = default_kept_output_bytes);

// The same run started in the background, for work that overlaps it: both output streams are
// drained on a thread of the run's own while the caller goes on (a standard-error sink is
// called on that thread). wait() returns what run_process returns and throws what it throws.
// A run that is not waited for is ended when its owner goes.
class RunningProcess {
public:
    RunningProcess(const std::vector<std::string>& arguments, OutputSink standard_error_sink = {},
                   std::chrono::milliseconds silence_limit = default_silence_limit,
                   std::size_t kept_output_bytes = default_kept_output_bytes);
    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;
    ~RunningProcess();
    ProcessResult wait();

private:
    struct Run;
    std::unique_ptr<Run> run_;
};

// ---- Files ------------------------------------------------------------------------------------

// The system's folder for temporary files.
std::filesystem::path temporary_folder();

// The bytes that may still be written to the file system holding `folder` (by this user); no
// value when the system can't tell.
std::optional<std::uint64_t> free_space(const std::filesystem::path& folder);

// Who may read a new file: its owner only (temporary files), or whoever the user's defaults
// allow (outputs).
enum class FileAccess { owner_only, user_default };

// Creates a new, empty file with a unique name "{prefix}{random}{suffix}" in `folder` and
// returns its path. The name is reserved by exclusive creation.
std::filesystem::path create_unique_file(const std::filesystem::path& folder, const std::string& prefix,
                                         const std::string& suffix, FileAccess access = FileAccess::owner_only);

// The regular files (or links to them) of `folder`, not of its subfolders, whose names end in
// `suffix` in any letter case, as paths joined to `folder`, in name order ignoring letter case
// (ties in byte order). Names starting with a dot are not matched, as with shell wildcards, so
// the hidden staging files of an interrupted run are never taken as inputs. Throws
// FolderUnreadable when the folder can't be read.
std::vector<std::filesystem::path> list_folder_matching(const std::filesystem::path& folder, const std::string& suffix);

// A folder that can't be listed; the message is the system's reason ("Permission denied").
class FolderUnreadable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One entry of a folder: its name (UTF-8), whether it is a regular file (links followed) and
// whether it is a folder itself (links to folders, junctions included, are not).
struct FolderEntry {
    std::string name;
    bool regular_file = false;
    bool folder = false;
};

// Every entry of `folder` but "." and "..", in the order the system lists them. Throws
// FolderUnreadable when the folder can't be read. The entries' kinds are asked of the folder
// itself, not by their paths, so an entry whose path passes the system's limit is still told
// a file or a folder.
std::vector<FolderEntry> list_folder(const std::filesystem::path& folder);

// Why nothing can be opened by this path when its length alone forbids it, being longer than
// the system takes ("its path of 4200 bytes is longer than the 4095 that the system takes");
// nothing otherwise.
std::optional<std::string> path_too_long(const std::filesystem::path& path);

// The files of `entries` (as list_folder gave them for `folder`) that list_folder_matching would
// choose for `suffix`, in its order, so that a folder searched for several suffixes is listed once.
std::vector<std::filesystem::path> files_matching(const std::filesystem::path& folder,
                                                  const std::vector<FolderEntry>& entries, const std::string& suffix);

// What makes a file the same file whatever the path that names it (links, spellings, hard links):
// the device (volume) and the file's number on it.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    auto operator<=>(const FileIdentity&) const = default;
};
// No value when the path names no file that can be looked at.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// What tells that a file was replaced or rewritten: its identity, its size and the time of its
// last modification (in the system's own units).
struct FileVersion {
    FileIdentity identity;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    auto operator<=>(const FileVersion&) const = default;
};
// No value when the path names no file that can be looked at.
std::optional<FileVersion> file_version(const std::filesystem::path& path);

// Gives `to` the access permissions of `from` (a source readable by its owner only gives an
// output readable by its owner only). Throws when they can't be read, or can't be set for
// another reason than that the file system of `to` takes no permission bits (FAT, exFAT, SMB
// and FUSE volumes answer "Function not implemented" or "Operation not permitted"): there `to`
// keeps what its volume gives, and the failure is noted for permissions_not_set_note().
void copy_permissions(const std::filesystem::path& from, const std::filesystem::path& to);

// Notes that the permission bits of `file` could not be set, for `reason`.
void note_permissions_not_set(const std::filesystem::path& file, const std::string& reason);

// The one line (without "Warning: ") that tells of every output whose permission bits could not
// be set so far: how many, the folder of the first and the system's reason; none when every
// output took them.
std::optional<std::string> permissions_not_set_note();

// True when the volume holding `folder` takes names that differ only in letter case for one file
// (FAT, exFAT, most Windows and macOS volumes). Probed with a hidden file of a fresh random name
// created in `folder`: the volume ignores case when its name in the other case names something.
// False when the folder can't be written.
bool folder_ignores_letter_case(const std::filesystem::path& folder);

// The same told without writing anything, from a name the folder already holds: the volume
// ignores case when that name in the other case names something and the folder lists no entry
// of that spelling. None when the folder holds no name with a letter in it (or can't be listed).
std::optional<bool> folder_ignores_letter_case_by_its_names(const std::filesystem::path& folder);

// "{prefix}{ten random letters and digits}{suffix}": a candidate for create_unique_file.
std::string random_file_name(const std::string& prefix, const std::string& suffix);

// Starts writing the file's data to the disk without waiting for it, so that a flush that comes
// later (replace_file, flush_file_and_folder) finds little left to write. Best effort: a file that
// can't be opened, or a system without the call, leaves everything to the flush.
void start_writing_to_disk(const std::filesystem::path& file) noexcept;

// Flushes `from` to the disk, then moves it onto `to`, replacing an existing file there in one step.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// ---- Replacing a file in place ----------------------------------------------------------------

// How many names (hard links) the file has; no value when it can't be looked at.
std::optional<std::uint64_t> file_link_count(const std::filesystem::path& path);

// Writes the file's data to the disk, then its folder's entries (POSIX; Windows flushes the file
// alone, its folder's entries being the volume's journal's). Throws with the system's reason.
void flush_file_and_folder(const std::filesystem::path& file);

// Puts `replacement` (a complete, flushed file beside `target`) in the place of `target` under
// its name, in one step: afterwards the name shows either the old file or the new one. The
// replacement keeps the target's owner and group where this process may set them (POSIX), or
// its attributes (hidden, system, archive, not indexed) and security (Windows, by ReplaceFileW);
// the folder is flushed afterwards. Throws
// with the system's reason; `target` is then as it was.
void replace_keeping_identity(const std::filesystem::path& replacement, const std::filesystem::path& target);

// A test hook for the steps of a replacement: when the environment variable
// KESTRUNE_TEST_POWER_CUT names `step`, the process ends at once, as in a power cut (SIGKILL on
// POSIX, _Exit on Windows): no clean-up, its temporaries left behind. Does nothing otherwise.
void simulated_power_cut(const char* step);

// A file open for writing, closed when it goes. Writes go straight to the system, unbuffered.
class WritableFile {
public:
    WritableFile() = default;
    WritableFile(const WritableFile&) = delete;
    WritableFile& operator=(const WritableFile&) = delete;
    WritableFile(WritableFile&& other) noexcept : handle_(std::exchange(other.handle_, no_handle)) {}
    WritableFile& operator=(WritableFile&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, no_handle);
        }
        return *this;
    }
    ~WritableFile() { close(); }
    // Writes every byte; throws std::runtime_error with the system's reason when it can't. A
    // write that fails part way may leave some of the bytes in the file.
    void write(std::string_view bytes);
    // Cuts the file to its first `size` bytes and goes on writing from there (to take back what
    // a failed write left); throws std::runtime_error with the system's reason when it can't.
    void truncate(std::uint64_t size);

private:
    friend WritableFile open_new_or_regular_for_writing(const std::filesystem::path& path, bool keep_content);
    static constexpr std::intptr_t no_handle = -1;
    explicit WritableFile(std::intptr_t handle) : handle_(handle) {}
    void close() noexcept;
    std::intptr_t handle_ = no_handle;  // a descriptor on POSIX, a HANDLE on Windows
};

// Opens `path` for writing from its start, emptied: a new file is created (with the user's
// default permissions); an existing one is taken only when it is a regular file with no other
// name. A final symbolic link (or, on Windows, any reparse point) is never followed, not even to
// a file still to be created; a named pipe, a device or a folder is refused without waiting for
// a reader; a file with more than one hard link is refused before anything of it is emptied, as
// writing it would change the file its other names show. Throws std::runtime_error whose message
// is the reason alone ("it is a symbolic link"). With `keep_content`, an existing file is not
// emptied and writing goes on at its end.
WritableFile open_new_or_regular_for_writing(const std::filesystem::path& path, bool keep_content = false);

// A regular file open for reading from its start, a piece at a time; closed when it goes.
class ReadableFile {
public:
    ReadableFile() = default;
    ReadableFile(const ReadableFile&) = delete;
    ReadableFile& operator=(const ReadableFile&) = delete;
    ReadableFile(ReadableFile&& other) noexcept : handle_(std::exchange(other.handle_, no_handle)) {}
    ReadableFile& operator=(ReadableFile&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, no_handle);
        }
        return *this;
    }
    ~ReadableFile() { close(); }
    // Reads up to `size` bytes into `data`: how many were read, 0 at the end of the file. Throws
    // std::runtime_error with the system's reason when it can't.
    std::size_t read(char* data, std::size_t size);

private:
    friend ReadableFile open_regular_for_reading(const std::filesystem::path& path);
    static constexpr std::intptr_t no_handle = -1;
    explicit ReadableFile(std::intptr_t handle) : handle_(handle) {}
    void close() noexcept;
    std::intptr_t handle_ = no_handle;  // a descriptor on POSIX, a HANDLE on Windows
};

// Opens `path` for reading when it is a regular file; a named pipe, a device or a folder is
// refused without waiting for a writer. Throws std::runtime_error whose message is the reason
// alone ("it is not a regular file").
ReadableFile open_regular_for_reading(const std::filesystem::path& path);

// ---- Interruption -----------------------------------------------------------------------------

// Installs handling of Ctrl+C, termination and a closed console (on POSIX also SIGQUIT, SIGUSR1,
// SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU and SIGXFSZ). Called before any other thread
// starts. When one arrives, the running external programs are ended and the jobs unwind: they
// report the interruption and remove their files; end_if_interrupted() then ends the program.
// A second signal, or jobs that take too long, end it at once, the registered files removed. A
// closed output pipe (SIGPIPE) no longer ends the program.
void install_interrupt_cleanup();

// True once an interruption has begun; long loops stop at their next step when it is set.
bool interruption_requested();

// Ends the program as its interruption asks (removing what is left of the registered files);
// returns at once when there was none.
void end_if_interrupted();

// Tells the interruption handling that the program waits for Enter with nothing under way (true)
// or goes on (false): an interruption while it waits ends the program at once.
void mark_waiting_for_enter(bool waiting);

// Files to remove if the program is interrupted. Registration returns a slot id.
int register_interrupt_cleanup(const std::filesystem::path& path);
void unregister_interrupt_cleanup(int slot);

// A file owned for the length of a scope: removed (silently) when the scope ends, and removed
// as well if the program is interrupted meanwhile.
class ScopedFile {
public:
    ScopedFile() = default;
    explicit ScopedFile(std::filesystem::path path);
    ScopedFile(const ScopedFile&) = delete;
    ScopedFile& operator=(const ScopedFile&) = delete;
    ScopedFile(ScopedFile&& other) noexcept;
    ScopedFile& operator=(ScopedFile&& other) noexcept;
    ~ScopedFile();

    const std::filesystem::path& path() const { return path_; }
    bool owns_file() const { return !path_.empty(); }
    // Deletes the file now; true when a file was there and is gone.
    bool remove();
    // Gives up ownership (the file stays), e.g. after it was renamed into place.
    void release();

private:
    std::filesystem::path path_;
    int slot_ = -1;
};

// A new temporary file with the given suffix in `folder`, readable by its owner only. The
// program's temporaries are made through the reservation that counts them (TemporarySpace).
ScopedFile create_temporary_file(const std::filesystem::path& folder, const std::string& suffix);

// A new file beside `target` (same folder), used to build an output before it replaces `target`.
// Its hidden name fits the file-name limit whenever the target's name does.
ScopedFile create_staging_file(const std::filesystem::path& target);

}  // namespace kestrune
