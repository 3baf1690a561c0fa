// Portable part of the OS layer: console lines and prompts, file ownership, unique names.
#include "platform/platform.hpp"

#include <cctype>
#include <iostream>
#include <random>
#include <system_error>
#include <utility>

namespace kestrune {

std::string lowercase_suffix(const std::string& path_text) {
    std::string suffix = path_to_utf8(path_from_utf8(path_text).extension());
    for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return suffix;
}

void print_line(const std::string& line) { std::cout << line << '\n'; }

void print_prompt(const std::string& text) {
    std::cout << text;
    std::cout.flush();
}

bool read_console_line() {
    std::string line;
    return static_cast<bool>(std::getline(std::cin, line));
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

std::string random_file_name(const std::string& prefix, const std::string& suffix) {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937_64 generator(seed());
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
    std::string name = prefix;
    for (int k = 0; k < 10; ++k) name += alphabet[pick(generator)];
    return name + suffix;
}

ScopedFile create_temporary_file(const std::string& suffix) {
    return ScopedFile(create_unique_file(temporary_folder(), "kestrune-", suffix));
}

ScopedFile create_staging_file(const std::filesystem::path& target) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    // Keep the target's suffix so that programs choosing a format by name see the right one.
    const std::string prefix = "." + path_to_utf8(target.stem()) + ".partial-";
    return ScopedFile(create_unique_file(folder, prefix, path_to_utf8(target.extension())));
}

}  // namespace kestrune
