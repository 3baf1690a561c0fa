// The batch front end: command line, banner, work list, output names and the per-file loop.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrune {

// Suffixes taken, in the order a folder is searched.
extern const std::vector<std::string> supported_extensions;

// Turns the inputs (files and folders, in command-line order) into the ordered work list.
// Prints a line for each input that is skipped.
std::vector<std::string> gather_work_list(const std::vector<std::string>& inputs);

// The output path of one entry: its stem, the suffix text, its own extension as written, in
// `output_dir` when given and otherwise beside the entry.
std::string compose_output_path(const std::string& input_file, const std::optional<std::string>& output_dir,
                                const std::string& suffix);

// Prints the start-up banner shown when no inputs are given.
void print_banner();

// The whole program: parses `arguments` (argv as UTF-8, program name first), runs the dialogue
// and returns the exit status. Failures that escape the batch are reported as "Error: ...".
int run_main(const std::vector<std::string>& arguments);

}  // namespace kestrune
