// Portable part of the OS layer: console lines and prompts, file ownership, unique names.
#include "platform/platform.hpp"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include "common/text.hpp"

namespace kestrune {

std::string lowercase_suffix(const std::string& path_text) {
    std::string suffix = path_to_utf8(path_from_utf8(path_text).extension());
    for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return suffix;
}

void print_line(const std::string& line) {
    // A stream that failed once (a closed pipe) stays failed and writes nothing; that is not a
    // file's failure, so the work goes on.
    std::cout << printable(line, true) << '\n';
    std::cout.flush();
}

namespace {

char ascii_lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool ends_with_ignoring_case(const std::string& name, const std::string& suffix) {
    if (name.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), name.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
}

std::string folded(std::string text) {
    for (char& c : text) c = ascii_lower(c);
    return text;
}

}  // namespace

std::vector<std::filesystem::path> list_folder_matching(const std::filesystem::path& folder, const std::string& suffix) {
    return files_matching(folder, list_folder(folder), suffix);
}

std::vector<std::filesystem::path> files_matching(const std::filesystem::path& folder,
                                                  const std::vector<FolderEntry>& entries, const std::string& suffix) {
    // The folder is listed whole and the names compared here: a pattern handed to the system
    // would match case as the file system does, and on Windows through 8.3 short names too
    // ("*.wav" finding "a.wave").
    struct Found {
        std::string folded_name;  // sorted by this first, then by the name's bytes
        std::string name;
        std::filesystem::path path;
    };
    std::vector<Found> found;
    for (const FolderEntry& entry : entries) {
        // Only regular files, or links to them: reading a FIFO or a device would block the run.
        if (!entry.regular_file || entry.name.empty() || entry.name.front() == '.' ||
            !ends_with_ignoring_case(entry.name, suffix)) {
            continue;
        }
        found.push_back({folded(entry.name), entry.name, folder / path_from_utf8(entry.name)});
    }
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return std::tie(a.folded_name, a.name) < std::tie(b.folded_name, b.name);
    });
    std::vector<std::filesystem::path> paths;
    paths.reserve(found.size());
    for (auto& entry : found) paths.push_back(std::move(entry.path));
    return paths;
}

void append_last_bytes(std::string& kept, std::string_view piece, std::size_t limit) {
    if (piece.size() >= limit) {
        kept.assign(piece.substr(piece.size() - limit));
        return;
    }
    if (kept.size() + piece.size() > limit) kept.erase(0, kept.size() + piece.size() - limit);
    kept.append(piece);
}

void print_prompt(const std::string& text) {
    std::cout << text;
    std::cout.flush();
}

bool read_console_line() {
    std::string line;
    mark_waiting_for_enter(true);
    const bool read = static_cast<bool>(std::getline(std::cin, line));
    mark_waiting_for_enter(false);
    return read;
}

ScopedFile::ScopedFile(std::filesystem::path path) : path_(std::move(path)) {
    slot_ = register_interrupt_cleanup(path_);
}

ScopedFile::ScopedFile(ScopedFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), slot_(std::exchange(other.slot_, -1)) {}

ScopedFile& ScopedFile::operator=(ScopedFile&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
        slot_ = std::exchange(other.slot_, -1);
    }
    return *this;
}

ScopedFile::~ScopedFile() { remove(); }

bool ScopedFile::remove() {
    if (path_.empty()) return false;
    std::error_code error;
    const bool removed = std::filesystem::remove(path_, error);
    release();
    return removed && !error;
}

void ScopedFile::release() {
    unregister_interrupt_cleanup(slot_);
    slot_ = -1;
    path_.clear();
}

namespace {

struct PermissionsNotSet {
    std::mutex mutex;
    std::size_t files = 0;
    std::filesystem::path first_folder;
    std::string reason;
};

PermissionsNotSet& permissions_not_set() {
    static PermissionsNotSet record;
    return record;
}

}  // namespace

void note_permissions_not_set(const std::filesystem::path& file, const std::string& reason) {
    PermissionsNotSet& record = permissions_not_set();
    const std::lock_guard<std::mutex> lock(record.mutex);
    if (record.files++ == 0) {
        record.first_folder = file.parent_path();
        record.reason = reason;
    }
}

std::optional<std::string> permissions_not_set_note() {
    PermissionsNotSet& record = permissions_not_set();
    const std::lock_guard<std::mutex> lock(record.mutex);
    if (record.files == 0) return std::nullopt;
    return "the permission bits of " + std::to_string(record.files) + " output(s) in " +
           printable(path_to_utf8(record.first_folder)) + " could not be set (" + record.reason +
           "); they have those their volume gives";
}

std::string random_file_name(const std::string& prefix, const std::string& suffix) {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937_64 generator(seed());
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
    std::string name = prefix;
    for (int k = 0; k < 10; ++k) name += alphabet[pick(generator)];
    return name + suffix;
}

namespace {

// The name with each ASCII letter in the other case.
std::string swapped_case(std::string name) {
    for (char& c : name) {
        const auto u = static_cast<unsigned char>(c);
        c = static_cast<char>(std::isupper(u) ? std::tolower(u) : std::toupper(u));
    }
    return name;
}

bool names_something(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

}  // namespace

// Both ask whether a name in the other case finds a file, rather than comparing file identities:
// some volumes (exFAT and FAT through FUSE) give each spelling a file number of its own.
bool folder_ignores_letter_case(const std::filesystem::path& folder) {
    try {
        // A fresh name that nothing else has: no file holds its other spelling on a volume that
        // tells letter case apart.
        ScopedFile probe(create_unique_file(folder, ".kestrune-case-", "", FileAccess::owner_only));
        return names_something(folder / path_from_utf8(swapped_case(path_to_utf8(probe.path().filename()))));
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<bool> folder_ignores_letter_case_by_its_names(const std::filesystem::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        names.insert(path_to_utf8(it->path().filename()));
    }
    if (error) return std::nullopt;
    for (const std::string& name : names) {
        const std::string swapped = swapped_case(name);
        if (swapped == name) continue;  // no letter to swap
        // Two names that differ only in case, each its own entry: the volume tells them apart.
        if (names.contains(swapped)) return false;
        return names_something(folder / path_from_utf8(swapped));
    }
    return std::nullopt;
}

ScopedFile create_temporary_file(const std::filesystem::path& folder, const std::string& suffix) {
    return ScopedFile(create_unique_file(folder, "kestrune-", suffix, FileAccess::owner_only));
}

namespace {

constexpr std::size_t max_name_bytes = 255;  // the usual limit of one name (NTFS counts UTF-16 units, never more)

// The longest start of `text` that fits `limit` bytes without cutting a UTF-8 sequence.
std::string utf8_prefix(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

ScopedFile create_staging_file(const std::filesystem::path& target) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    // Keep the target's suffix so that programs choosing a format by name see the right one,
    // and shorten the part taken from the stem so that the hidden name is never longer than
    // the limit that the target's own name fits.
    const std::string extension = path_to_utf8(target.extension());
    const std::string marker = ".partial-";
    const std::size_t random_part = random_file_name("", "").size();
    const std::size_t fixed = 1 + marker.size() + random_part + extension.size();
    const std::size_t room = max_name_bytes > fixed ? max_name_bytes - fixed : 0;
    const std::string prefix = "." + utf8_prefix(path_to_utf8(target.stem()), room) + marker;
    return ScopedFile(create_unique_file(folder, prefix, extension, FileAccess::user_default));
}

void simulated_power_cut(const char* step) {
    // Read once: the variable is the test's, set before the program starts.
    static const std::string wanted = [] {
        const char* value = std::getenv("KESTRUNE_TEST_POWER_CUT");
        return value != nullptr ? std::string(value) : std::string();
    }();
    if (wanted.empty() || wanted != step) return;
#ifdef _WIN32
    std::_Exit(137);
#else
    std::raise(SIGKILL);
#endif
}

}  // namespace kestrune
