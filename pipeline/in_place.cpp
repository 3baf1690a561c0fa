/*
 * Carries out the replacement of a source by its finished output, and gives the peak from which
 * the decide step tells whether a gain would limit samples. The steps that can fail without harm
 * come first: the link count, the times, the flush and the backup each throw while the source
 * still stands, and the rename comes last.
 */
#include "pipeline/in_place.hpp"

#include <cmath>
#include <stdexcept>
#include <system_error>

#include "common/text.hpp"
#include "pipeline/audio_stream.hpp"
#include "pipeline/publish.hpp"
#include "platform/platform.hpp"

namespace kestrune {

namespace fs = std::filesystem;

std::string other_names_reason(std::uint64_t names) {
    return "it has " + std::to_string(names) +
           " names (hard links): replaced in place, its other names would keep the old audio; nothing was written";
}

void make_backup(const std::string& source, const std::string& backup, const std::optional<FileVersion>& measured) {
    try {
        const fs::path path = path_from_utf8(backup);
        std::error_code error;
        // An existing file is never replaced: it may be the original of an earlier run.
        if (fs::exists(fs::symlink_status(path, error))) throw std::runtime_error("a file of that name exists");
        // A bare file name has no parent path, and there is no folder to make.
        if (!path.parent_path().empty()) {
            fs::create_directories(path.parent_path(), error);
            if (error) throw std::runtime_error(error.message());
        }
        ScopedFile staging = stage_unchanged_copy(source, backup, measured);
        // Permissions and time are set under the staging name, so the backup appears under its own
        // name complete; the time follows the copying, since writing would change it.
        copy_permissions(path_from_utf8(source), staging.path());
        keep_modification_time(source, path_to_utf8(staging.path()));
        replace_file(staging.path(), path);
        staging.release();
    } catch (const std::exception& error) {
        throw std::runtime_error("its backup " + printable(backup) + " could not be made (" + error.what() +
                                 "); the source was not replaced");
    }
}

void replace_source(const fs::path& staging, const SourceVersion& source, const InPlace& in_place) {
    const fs::path target = path_from_utf8(source.input_file);
    simulated_power_cut("tagged");
    const std::optional<std::uint64_t> names = file_link_count(target);
    if (names && *names > 1) throw std::runtime_error(other_names_reason(*names));
    // Set before the flush, so that the flush comes after the last change to the staging file.
    if (in_place.keep_mtime) keep_modification_time(source.input_file, path_to_utf8(staging));
    flush_file_and_folder(staging);
    simulated_power_cut("flushed");
    // The backup is the source as it was measured, or nothing is replaced.
    if (in_place.backup_file) make_backup(source.input_file, *in_place.backup_file, source.version);
    simulated_power_cut("before-rename");
    replace_keeping_identity(staging, target);
    simulated_power_cut("after-rename");
}

std::optional<double> limiting_peak_db(const Measurement& measured) {
    if (!holds_integer_samples(measured.properties) && !measured.route.lossy_source) return std::nullopt;
    // A greatest sample of 0.5 gives about -6.02 dBFS, so a gain of +7 dB would limit and +6 dB
    // would not. Zero is kept from the logarithm, which would give minus infinity.
    if (measured.block_peaks && measured.block_peaks->sample_max > 0) {
        return 20.0 * std::log10(measured.block_peaks->sample_max);
    }
    return measured.levels.true_peak;
}

}  // namespace kestrune
