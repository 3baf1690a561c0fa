// Gathering the work list and naming outputs.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "cli/cli.hpp"
#include "common/text.hpp"
#include "pipeline/container.hpp"
#include "platform/platform.hpp"

namespace kestrune {

const std::vector<std::string> supported_extensions = container_suffixes();

namespace {

bool is_supported(const std::string& path) {
    const std::string suffix = lowercase_suffix(path);
    for (const auto& extension : supported_extensions) {
        if (suffix == extension) return true;
    }
    return false;
}

// Audio that people keep beside the formats taken, worth a note when a folder scan passes it over.
bool is_audio_left_out(const std::string& name) {
    static const std::set<std::string> suffixes{".mp3", ".ogg", ".opus", ".wma", ".aac", ".m4b",
                                                ".ape", ".wv",  ".dsf",  ".dff", ".mka"};
    return suffixes.contains(lowercase_suffix(name));
}

std::string folded(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Names in the order folders list their files: ignoring letter case, ties in byte order.
void sort_by_name(std::vector<std::string>& names) {
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return std::pair(folded(a), a) < std::pair(folded(b), b);
    });
}

struct FolderScan {
    const GatherOptions& options;
    std::optional<FileIdentity> output_folder;
    std::set<FileIdentity> visited;  // a folder reached twice (a bind mount) is searched once
    WorkList& list;
};

// Appends the folder's supported files, extension by extension, then (recursively) those of its
// subfolders; false when a folder can't be read. `folder_text` names the folder in lines and
// paths, `relative` is its place below the folder that was given.
bool gather_folder(FolderScan& scan, const std::string& folder_text, const std::filesystem::path& relative) {
    const std::filesystem::path folder = path_from_utf8(folder_text);
    if (const auto identity = file_identity(folder); identity && !scan.visited.insert(*identity).second) return true;
    std::vector<WorkEntry> found;
    std::vector<std::string> left_out, subfolders;
    try {
        // Listed once, then searched suffix by suffix.
        const std::vector<FolderEntry> entries = list_folder(folder);
        for (const auto& extension : supported_extensions) {
            for (const auto& entry : files_matching(folder, entries, extension)) {
                found.push_back({path_to_utf8(entry), folder_text, path_to_utf8(relative), true});
            }
        }
        for (const FolderEntry& entry : entries) {
            if (entry.name.empty() || entry.name.front() == '.') continue;
            if (entry.regular_file && is_audio_left_out(entry.name)) left_out.push_back(entry.name);
            if (entry.folder && scan.options.recursive) subfolders.push_back(entry.name);
        }
    } catch (const FolderUnreadable& error) {
        print_line("Error: cannot read folder " + printable(folder_text) + ": " + error.what());
        return false;
    }
    scan.list.entries.insert(scan.list.entries.end(), found.begin(), found.end());
    if (!left_out.empty()) {
        sort_by_name(left_out);
        scan.list.folder_notes.push_back("Left out " + std::to_string(left_out.size()) + " file(s) of " +
                                         printable(folder_text) + " that are not WAV, FLAC, ALAC or AIFF (e.g. " +
                                         printable(left_out.front()) + ")");
    }
    sort_by_name(subfolders);
    bool every_folder_read = true;
    for (const auto& name : subfolders) {
        const std::filesystem::path subfolder = folder / path_from_utf8(name);
        if (scan.output_folder && file_identity(subfolder) == scan.output_folder) continue;
        if (!gather_folder(scan, path_to_utf8(subfolder), relative / path_from_utf8(name))) every_folder_read = false;
    }
    return every_folder_read;
}

}  // namespace

WorkList gather_work_list(const std::vector<std::string>& inputs, const GatherOptions& options) {
    WorkList list;
    std::optional<FileIdentity> output_folder;
    if (options.output_dir) output_folder = file_identity(path_from_utf8(*options.output_dir));
    for (const auto& input : inputs) {
        const std::filesystem::path path = path_from_utf8(input);
        std::error_code error;
        if (std::filesystem::is_regular_file(path, error)) {
            if (is_supported(input)) {
                list.entries.push_back({input, path_to_utf8(path.parent_path()), {}, false});
            } else {
                print_line("Skipping unsupported file: " + printable(input));
                list.every_input_taken = false;
            }
        } else if (std::filesystem::is_directory(path, error)) {
            FolderScan scan{options, output_folder, {}, list};
            if (!gather_folder(scan, input, {})) list.every_input_taken = false;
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

// An output's key among the run's outputs: its identity, case-folded when the volume of its
// nearest existing folder ignores letter case (each volume is probed once).
std::filesystem::path output_key(const std::string& output, const LetterCaseProbe& ignores_case,
                                 std::map<std::filesystem::path, bool>& probed) {
    const std::filesystem::path key = identity_of(output);
    std::filesystem::path folder = key.parent_path();
    std::error_code error;
    while (folder.has_relative_path() && !std::filesystem::is_directory(folder, error)) folder = folder.parent_path();
    auto [known, inserted] = probed.emplace(folder, false);
    if (inserted) known->second = ignores_case(folder);
    return known->second ? path_from_utf8(folded(path_to_utf8(key))) : key;
}

}  // namespace

std::vector<PlannedFile> plan_outputs(const std::vector<WorkEntry>& entries,
                                      const std::optional<std::string>& output_dir, const std::string& suffix,
                                      const LetterCaseProbe& ignores_case) {
    std::map<std::filesystem::path, bool> probed;  // existing folder -> its volume ignores case
    std::set<FileIdentity> sources;
    for (const auto& work : entries) {
        if (const auto identity = file_identity(path_from_utf8(work.path))) sources.insert(*identity);
    }

    std::map<std::filesystem::path, SourceKey> planned;  // output identity -> its source
    std::vector<PlannedFile> plan;
    for (const auto& work : entries) {
        const std::string& input_file = work.path;
        PlannedFile entry{input_file, compose_output_path(input_file, output_dir, suffix, work.relative_folder), {}};
        const SourceKey source{file_identity(path_from_utf8(input_file)), identity_of(input_file)};
        const auto existing_output = file_identity(path_from_utf8(entry.output_file));
        const std::string shown_output = "the output file " + printable(entry.output_file);
        if (existing_output && source.identity && *existing_output == *source.identity) {
            entry.refusal = shown_output + " is the source file itself; choose another suffix or output folder";
        } else if (existing_output && sources.contains(*existing_output)) {
            entry.refusal = shown_output + " is one of this run's sources; choose another suffix or output folder";
        } else {
            const auto [earlier, inserted] = planned.emplace(output_key(entry.output_file, ignores_case, probed), source);
            if (!inserted && !(earlier->second == source)) {
                entry.refusal = shown_output + " was already written from another source in this run (" +
                                printable(path_to_utf8(earlier->second.path)) + ")";
            }
        }
        plan.push_back(std::move(entry));
    }
    return plan;
}

void mark_up_to_date_outputs(std::vector<PlannedFile>& plan) {
    for (auto& entry : plan) {
        if (!entry.refusal.empty()) continue;
        std::error_code error;
        const auto output_time = std::filesystem::last_write_time(path_from_utf8(entry.output_file), error);
        if (error || !std::filesystem::is_regular_file(path_from_utf8(entry.output_file), error) || error) continue;
        const auto source_time = std::filesystem::last_write_time(path_from_utf8(entry.input_file), error);
        entry.up_to_date = !error && output_time > source_time;
    }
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
                                const std::string& suffix, const std::string& relative_folder) {
    const std::filesystem::path input = path_from_utf8(input_file);
    const std::filesystem::path name =
        path_from_utf8(path_to_utf8(input.stem()) + suffix + path_to_utf8(input.extension()));
    const std::filesystem::path folder =
        output_dir ? path_from_utf8(*output_dir) / path_from_utf8(relative_folder) : input.parent_path();
    return path_to_utf8(folder / name);
}

}  // namespace kestrune
