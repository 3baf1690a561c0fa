// Gathering the work list and naming outputs.
#include <algorithm>
#include <cctype>
#include <cstdint>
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
// subfolders; false when a folder or a supported file can't be read (one line names each). `folder_text` names the folder in lines and
// paths, `relative` is its place below the folder that was given.
bool gather_folder(FolderScan& scan, const std::string& folder_text, const std::filesystem::path& relative) {
    const std::filesystem::path folder = path_from_utf8(folder_text);
    if (const auto identity = file_identity(folder); identity && !scan.visited.insert(*identity).second) return true;
    std::vector<WorkEntry> found;
    std::vector<std::string> left_out, subfolders;
    bool every_file_read = true;
    try {
        // Listed once, then searched suffix by suffix.
        const std::vector<FolderEntry> entries = list_folder(folder);
        for (const auto& extension : supported_extensions) {
            for (const auto& entry : files_matching(folder, entries, extension)) {
                if (const auto reason = path_too_long(entry)) {
                    print_line("Error: cannot read " + printable(path_to_utf8(entry)) + ": " + *reason);
                    every_file_read = false;
                    continue;
                }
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
    bool every_folder_read = every_file_read;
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

// The simple case folding of one code point (one code point to one, as volumes that ignore
// letter case compare names) for the scripts of most file names: Latin with its Latin-1,
// Extended-A and Extended Additional letters and those of Extended-B that European languages
// write, Greek, Cyrillic and Armenian. Anything else is left as it is.
char32_t folded_code_point(char32_t c) {
    // `step` 0: each code point of the range maps to itself plus `offset`; `step` 2: the range
    // alternates capital and small letter, and each capital (same parity as `first`) maps to the
    // next code point.
    struct Rule {
        char32_t first, last;
        int step;
        std::int32_t offset;
    };
    static constexpr Rule rules[] = {
        {0x0041, 0x005A, 0, 32},      {0x00B5, 0x00B5, 0, 775},     {0x00C0, 0x00D6, 0, 32},
        {0x00D8, 0x00DE, 0, 32},      {0x0100, 0x012F, 2, 1},       {0x0132, 0x0137, 2, 1},
        {0x0139, 0x0148, 2, 1},       {0x014A, 0x0177, 2, 1},       {0x0178, 0x0178, 0, -121},
        {0x0179, 0x017E, 2, 1},       {0x017F, 0x017F, 0, -268},    {0x018F, 0x018F, 0, 202},
        {0x01A0, 0x01A5, 2, 1},       {0x01AF, 0x01B0, 2, 1},       {0x01C4, 0x01C4, 0, 2},
        {0x01C5, 0x01C5, 0, 1},       {0x01C7, 0x01C7, 0, 2},       {0x01C8, 0x01C8, 0, 1},
        {0x01CA, 0x01CA, 0, 2},       {0x01CB, 0x01CB, 0, 1},       {0x01CD, 0x01DC, 2, 1},
        {0x01DE, 0x01EF, 2, 1},       {0x01F1, 0x01F1, 0, 2},       {0x01F2, 0x01F2, 0, 1},
        {0x01F4, 0x01F4, 0, 1},       {0x01F8, 0x021F, 2, 1},       {0x0222, 0x0233, 2, 1},
        {0x0246, 0x024F, 2, 1},       {0x0345, 0x0345, 0, 116},     {0x0370, 0x0373, 2, 1},
        {0x0376, 0x0377, 2, 1},       {0x037F, 0x037F, 0, 116},     {0x0386, 0x0386, 0, 38},
        {0x0388, 0x038A, 0, 37},      {0x038C, 0x038C, 0, 64},      {0x038E, 0x038F, 0, 63},
        {0x0391, 0x03A1, 0, 32},      {0x03A3, 0x03AB, 0, 32},      {0x03C2, 0x03C2, 0, 1},
        {0x03CF, 0x03CF, 0, 8},       {0x03D0, 0x03D0, 0, -30},     {0x03D1, 0x03D1, 0, -25},
        {0x03D5, 0x03D5, 0, -15},     {0x03D6, 0x03D6, 0, -22},     {0x03D8, 0x03EF, 2, 1},
        {0x03F0, 0x03F0, 0, -54},     {0x03F1, 0x03F1, 0, -48},     {0x03F4, 0x03F4, 0, -60},
        {0x03F5, 0x03F5, 0, -64},     {0x03F7, 0x03F8, 2, 1},       {0x03F9, 0x03F9, 0, -7},
        {0x03FA, 0x03FB, 2, 1},       {0x03FD, 0x03FF, 0, -130},    {0x0400, 0x040F, 0, 80},
        {0x0410, 0x042F, 0, 32},      {0x0460, 0x0481, 2, 1},       {0x048A, 0x04BF, 2, 1},
        {0x04C0, 0x04C0, 0, 15},      {0x04C1, 0x04CE, 2, 1},       {0x04D0, 0x052F, 2, 1},
        {0x0531, 0x0556, 0, 48},      {0x1E00, 0x1E95, 2, 1},       {0x1E9B, 0x1E9B, 0, -58},
        {0x1E9E, 0x1E9E, 0, -7615},   {0x1EA0, 0x1EFF, 2, 1},
    };
    for (const Rule& rule : rules) {
        if (c < rule.first || c > rule.last) continue;
        if (rule.step == 2 && (c - rule.first) % 2 != 0) return c;
        return static_cast<char32_t>(static_cast<std::int32_t>(c) + rule.offset);
    }
    return c;
}

// `text` with each letter case-folded (folded_code_point); bytes that are no UTF-8 stay as they are.
std::string case_folded(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3 : 0;
        bool whole = length != 0 && i + length <= text.size();
        char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1Fu : lead & 0x0Fu;
        for (std::size_t k = 1; whole && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            whole = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3Fu);
        }
        // Only one- to three-byte letters fold; overlong three-byte forms and surrogates are no letters.
        if (!whole || (length == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)))) {
            result += text[i++];
            continue;
        }
        c = folded_code_point(c);
        if (c < 0x80) {
            result += static_cast<char>(c);
        } else if (c < 0x800) {
            result += static_cast<char>(0xC0 | (c >> 6));
            result += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            result += static_cast<char>(0xE0 | (c >> 12));
            result += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (c & 0x3F));
        }
        i += length;
    }
    return result;
}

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
    return known->second ? path_from_utf8(case_folded(path_to_utf8(key))) : key;
}

// True when the path names anything, a dangling link included.
bool something_named(const std::string& path_text) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path_from_utf8(path_text), error));
}

}  // namespace

std::vector<PlannedFile> plan_outputs(const std::vector<WorkEntry>& entries,
                                      const std::optional<std::string>& output_dir, const std::string& suffix,
                                      const LetterCaseProbe& ignores_case, TemporarySpace* space) {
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
            const std::filesystem::path key = output_key(entry.output_file, ignores_case, probed);
            const auto earlier = planned.find(key);
            if (earlier != planned.end() && !(earlier->second == source)) {
                entry.refusal = shown_output + " was already written from another source in this run (" +
                                printable(path_to_utf8(earlier->second.path)) + ")";
            } else if (something_named(entry.output_file)) {
                // Only this source's own earlier output is replaced: not another run's output
                // (another album written to the same folder), a file of the user's or the
                // output of a source edited since.
                try {
                    entry.existing_output_gain = scaled_audio_gain(entry.output_file, input_file, space);
                    if (!entry.existing_output_gain) {
                        entry.refusal = shown_output +
                                        " already exists and does not hold this source's audio; choose another "
                                        "suffix or output folder, or remove it";
                    }
                } catch (const NoTemporaryRoom& error) {
                    entry.refusal = shown_output + " already exists and cannot be compared with its source: " + error.what();
                }
            }
            if (entry.refusal.empty()) planned.emplace(key, source);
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
        // An output that took its source's time (--keep-mtime) is as recent as the source.
        entry.up_to_date = !error && output_time >= source_time;
    }
}

bool is_valid_target(const std::string& text) { return is_plain_decimal_within(text, -60.0, 6.0); }

bool is_plain_decimal_within(const std::string& text, double low, double high) {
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
    return value && *value >= low && *value <= high;
}

void MadeFolders::make(const std::filesystem::path& folder, std::error_code& error) {
    // The missing folders, from the deepest up, before they are made.
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path at = folder; !at.empty() && at.has_relative_path(); at = at.parent_path()) {
        std::error_code status_error;
        if (std::filesystem::exists(std::filesystem::symlink_status(at, status_error))) break;
        missing.push_back(at);
        if (at.parent_path() == at) break;
    }
    std::filesystem::create_directories(folder, error);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        std::error_code status_error;
        if (std::filesystem::is_directory(std::filesystem::symlink_status(*it, status_error))) made_.push_back(*it);
    }
}

void MadeFolders::remove_empty() noexcept {
    // Made parents first, so the deepest come last: removed in reverse.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
        std::error_code error;
        // A folder is removed only when empty (rmdir); one that holds anything stays.
        if (std::filesystem::is_directory(std::filesystem::symlink_status(*it, error))) std::filesystem::remove(*it, error);
    }
    made_.clear();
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
