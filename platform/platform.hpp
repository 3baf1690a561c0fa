// Operating-system layer: everything that differs between POSIX and Windows lives behind
// these functions. platform_posix.cpp and platform_windows.cpp implement the same interface.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <string>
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

// Writes one whole line to standard output.
void print_line(const std::string& line);

// Writes text without a line break and flushes it (used for prompts).
void print_prompt(const std::string& text);

// Flushes everything written so far; called before every external program run.
void flush_console();

// Reads one line from standard input; false at end of input.
bool read_console_line();

// ---- External programs ------------------------------------------------------------------------

struct ProcessResult {
    int exit_status = 0;             // exit code; 128 + signal number when killed by a signal
    std::string standard_output;     // captured in full, as bytes
    std::string standard_error;      // captured in full, as bytes
};

// The program could not be found on the executable search path.
class ProgramNotFound : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Receives a program's output piece by piece, as it arrives.
using OutputSink = std::function<void(std::string_view)>;

// Runs arguments[0], found by name on the search path, with the whole list as its argument
// vector and no shell. Standard input is the null device; both output streams are drained while
// the program runs. Standard error is captured in the result, or handed to `standard_error_sink`
// when one is given (for long reports that need not be held whole). Throws ProgramNotFound when
// the program can't be found, std::runtime_error when it can't be started for another reason.
ProcessResult run_process(const std::vector<std::string>& arguments, const OutputSink& standard_error_sink = {});

// ---- Files ------------------------------------------------------------------------------------

// The system's folder for temporary files.
std::filesystem::path temporary_folder();

// Creates a new, empty file with a unique name "{prefix}{random}{suffix}" in `folder` and
// returns its path. The name is reserved by exclusive creation.
std::filesystem::path create_unique_file(const std::filesystem::path& folder, const std::string& prefix,
                                         const std::string& suffix);

// The entries of `folder` (not of its subfolders) whose names match the wildcard pattern
// "*{suffix}", in the order the folder listing yields them, as paths joined to `folder`. Names
// compare as the platform's file names do (case-insensitively on Windows). As with shell
// wildcards on POSIX, names starting with a dot are not matched (on Windows too, so that the
// hidden staging files of an interrupted run are never taken as inputs).
std::vector<std::filesystem::path> list_folder_matching(const std::filesystem::path& folder, const std::string& suffix);

// "{prefix}{ten random letters and digits}{suffix}": a candidate for create_unique_file.
std::string random_file_name(const std::string& prefix, const std::string& suffix);

// Moves `from` onto `to`, replacing an existing file there in one step.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// ---- Interruption -----------------------------------------------------------------------------

// Installs handlers for Ctrl+C, termination and a closed console: files registered below are
// removed and the program ends.
void install_interrupt_cleanup();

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

// A new temporary file with the given suffix in the system's temporary folder.
ScopedFile create_temporary_file(const std::string& suffix);

// A new file beside `target` (same folder), used to build an output before it replaces `target`.
ScopedFile create_staging_file(const std::filesystem::path& target);

}  // namespace kestrune
