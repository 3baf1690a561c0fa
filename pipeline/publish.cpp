/*
 * Each function reports a failed file-system call by throwing, and the copy is only staged here:
 * the output's own name stays untouched until the caller moves the returned file onto it.
 */
#include "pipeline/publish.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/text.hpp"

namespace kestrune {

namespace fs = std::filesystem;

void keep_modification_time(const std::string& source, const std::string& output) {
    std::error_code error;
    const fs::file_time_type time = fs::last_write_time(path_from_utf8(source), error);
    // Skipped when the read failed, so the single check below reports whichever call went wrong.
    if (!error) fs::last_write_time(path_from_utf8(output), time, error);
    if (error) {
        throw std::runtime_error("the output " + printable(output) + " could not take the modification time of " +
                                 printable(source) + " (" + error.message() + ")");
    }
}

ScopedFile stage_unchanged_copy(const std::string& source, const std::string& output,
                                const std::optional<FileVersion>& measured) {
    const fs::path from = path_from_utf8(source);
    std::error_code error;
    ScopedFile staging = create_staging_file(path_from_utf8(output));
    // The staging file already exists, empty, so without overwrite_existing the copy would be
    // refused.
    if (!fs::copy_file(from, staging.path(), fs::copy_options::overwrite_existing, error) || error) {
        throw std::runtime_error("cannot copy " + printable(source) + ": " + error.message());
    }
    // The copy must hold the bytes that were measured: a source rewritten meanwhile is not published.
    const std::optional<FileVersion> now = file_version(from);
    // An empty `measured` is refused first, so `now` holds a value once the two are equal and
    // `now->size` can be read. A 900-byte copy of a 1000-byte source fails the size test.
    if (!measured || now != measured || fs::file_size(staging.path(), error) != now->size || error) {
        throw std::runtime_error(printable(path_to_utf8(from.filename())) +
                                 " changed while it was processed; nothing was written");
    }
    return staging;
}

}  // namespace kestrune
