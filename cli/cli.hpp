// The batch front end: command line, banner, work list, output names and the per-file loop.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrune {

// Suffixes taken, in the order a folder is searched.
extern const std::vector<std::string> supported_extensions;

struct WorkList {
    std::vector<std::string> files_to_process;
    bool every_input_taken = true;  // false when an input was unsupported, not valid or unreadable
};

// Turns the inputs (files and folders, in command-line order) into the ordered work list.
// Prints a line for each input that is skipped.
WorkList gather_work_list(const std::vector<std::string>& inputs);

// One entry of the work list with its output, decided before any file is processed.
struct PlannedFile {
    std::string input_file;
    std::string output_file;
    std::string refusal;  // why nothing may be written for this entry; empty when it goes ahead
};

// Composes every entry's output and refuses those that would replace a source of this run
// (the entry's own or any other) or an output already planned from another source. The same
// source named twice is planned twice.
std::vector<PlannedFile> plan_outputs(const std::vector<std::string>& files_to_process,
                                      const std::optional<std::string>& output_dir, const std::string& suffix);

// The output path of one entry: its stem, the suffix text, its own extension as written, in
// `output_dir` when given and otherwise beside the entry.
std::string compose_output_path(const std::string& input_file, const std::optional<std::string>& output_dir,
                                const std::string& suffix);

// Prints the start-up banner shown when no inputs are given.
void print_banner();

// True when `text` is a target level the program takes: a plain decimal number (no exponent, no
// hexadecimal) from -60 to +6 dBTP.
bool is_valid_target(const std::string& text);

// The whole program: parses `arguments` (argv as UTF-8, program name first), runs the dialogue
// and returns the exit status: 0 when every file of the work list was written, 1 when a file
// failed or was skipped, an input was not taken, nothing was found or the run itself failed,
// 2 for usage errors. Failures that escape the batch are reported as "Error: ...".
int run_main(const std::vector<std::string>& arguments);

}  // namespace kestrune
