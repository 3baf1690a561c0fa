// Gathering the work list and naming outputs.
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "cli/cli.hpp"
#include "common/text.hpp"
#include "platform/platform.hpp"

namespace kestrune {

const std::vector<std::string> supported_extensions{".wav", ".flac", ".m4a", ".alac"};

namespace {

bool is_supported(const std::string& path) {
    const std::string suffix = lowercase_suffix(path);
    for (const auto& extension : supported_extensions) {
        if (suffix == extension) return true;
    }
    return false;
}

}  // namespace

namespace {

// Appends the folder's supported files, extension by extension; false when it can't be read.
bool gather_folder(const std::string& input, const std::filesystem::path& folder, std::vector<std::string>& files) {
    std::vector<std::string> found;
    try {
        for (const auto& extension : supported_extensions) {
            for (const auto& entry : list_folder_matching(folder, extension)) found.push_back(path_to_utf8(entry));
        }
    } catch (const FolderUnreadable& error) {
        print_line("Error: cannot read folder " + printable(input) + ": " + error.what());
        return false;
    }
    files.insert(files.end(), found.begin(), found.end());
    return true;
}

}  // namespace

WorkList gather_work_list(const std::vector<std::string>& inputs) {
    WorkList list;
    for (const auto& input : inputs) {
        const std::filesystem::path path = path_from_utf8(input);
        std::error_code error;
        if (std::filesystem::is_regular_file(path, error)) {
            if (is_supported(input)) {
                list.files_to_process.push_back(input);
            } else {
                print_line("Skipping unsupported file: " + printable(input));
                list.every_input_taken = false;
            }
        } else if (std::filesystem::is_directory(path, error)) {
            if (!gather_folder(input, path, list.files_to_process)) list.every_input_taken = false;
        } else {
            // Missing, or not a regular file (a FIFO or a device would block the run).
            print_line("Error: " + printable(input) + " is not a valid file or directory");
            list.every_input_taken = false;
        }
    }
    return list;
}

namespace {

// A path's identity for comparing outputs that may not exist yet: absolute and normalised,
// links resolved as far as the path exists.
std::filesystem::path identity_of(const std::string& path_text) {
    std::error_code error;
    const std::filesystem::path path = path_from_utf8(path_text);
    auto canonical = std::filesystem::weakly_canonical(path, error);
    if (error) return std::filesystem::absolute(path, error).lexically_normal();
    return canonical;
}

// Who a planned output belongs to: the source's file identity where it can be read, else its path.
struct SourceKey {
    std::optional<FileIdentity> identity;
    std::filesystem::path path;
    bool operator==(const SourceKey& other) const {
        return identity && other.identity ? *identity == *other.identity : path == other.path;
    }
};

}  // namespace

std::vector<PlannedFile> plan_outputs(const std::vector<std::string>& files_to_process,
                                      const std::optional<std::string>& output_dir, const std::string& suffix) {
    std::set<FileIdentity> sources;
    for (const auto& input_file : files_to_process) {
        if (const auto identity = file_identity(path_from_utf8(input_file))) sources.insert(*identity);
    }

    std::map<std::filesystem::path, SourceKey> planned;  // output identity -> its source
    std::vector<PlannedFile> plan;
    for (const auto& input_file : files_to_process) {
        PlannedFile entry{input_file, compose_output_path(input_file, output_dir, suffix), {}};
        const SourceKey source{file_identity(path_from_utf8(input_file)), identity_of(input_file)};
        const auto existing_output = file_identity(path_from_utf8(entry.output_file));
        const std::string shown_output = "the output file " + printable(entry.output_file);
        if (existing_output && source.identity && *existing_output == *source.identity) {
            entry.refusal = shown_output + " is the source file itself; choose another suffix or output folder";
        } else if (existing_output && sources.contains(*existing_output)) {
            entry.refusal = shown_output + " is one of this run's sources; choose another suffix or output folder";
        } else {
            const auto [earlier, inserted] = planned.emplace(identity_of(entry.output_file), source);
            if (!inserted && !(earlier->second == source)) {
                entry.refusal = shown_output + " was already written from another source in this run (" +
                                printable(path_to_utf8(earlier->second.path)) + ")";
            }
        }
        plan.push_back(std::move(entry));
    }
    return plan;
}

bool is_valid_target(const std::string& text) {
    // Digits with an optional sign and decimal point, nothing else.
    std::size_t i = text.empty() || (text[0] != '+' && text[0] != '-') ? 0 : 1;
    std::size_t digits = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
            ++digits;
        } else if (text[i] == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    if (digits == 0) return false;
    const auto value = parse_number(text);
    return value && *value >= -60.0 && *value <= 6.0;
}

std::string compose_output_path(const std::string& input_file, const std::optional<std::string>& output_dir,
                                const std::string& suffix) {
    const std::filesystem::path input = path_from_utf8(input_file);
    const std::filesystem::path name =
        path_from_utf8(path_to_utf8(input.stem()) + suffix + path_to_utf8(input.extension()));
    const std::filesystem::path folder = output_dir ? path_from_utf8(*output_dir) : input.parent_path();
    return path_to_utf8(folder / name);
}

}  // namespace kestrune
