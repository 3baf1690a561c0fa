// The plan and the words of a run in place (--in-place).
#include <filesystem>
#include <set>
#include <system_error>

#include "cli/cli.hpp"
#include "common/text.hpp"
#include "pipeline/in_place.hpp"
#include "platform/platform.hpp"

namespace kestrune {

namespace fs = std::filesystem;

// Plans a run in place and words its messages. Each entry yields one planned file whose output
// path is its own source path, in the order given; one that can't be replaced stays in the plan
// with a refusal saying why. The two sets remember the sources and backup paths claimed so far, so
// of two clashing entries the earlier one wins.
std::vector<PlannedFile> plan_in_place(const std::vector<WorkEntry>& entries, const std::optional<std::string>& backup_dir) {
    std::set<FileIdentity> sources;
    std::set<fs::path> backups;
    std::vector<PlannedFile> plan;
    for (const WorkEntry& work : entries) {
        PlannedFile entry{work.path, work.path, {}};
        const fs::path source = path_from_utf8(work.path);
        if (backup_dir) {
            entry.backup_file = path_to_utf8(path_from_utf8(*backup_dir) / path_from_utf8(work.relative_folder) /
                                             source.filename());
        }
        // With an error code these filesystem calls don't throw; a status that can't be read
        // counts as no symbolic link, and the later checks still apply.
        std::error_code error;
        const std::optional<FileIdentity> identity = file_identity(source);
        const std::optional<std::uint64_t> names = file_link_count(source);
        // Normalised as text, without needing the backup to exist: "b/./x.wav" and "b/x.wav" give
        // one key.
        const fs::path backup_key = fs::absolute(path_from_utf8(entry.backup_file), error).lexically_normal();
        if (fs::is_symlink(fs::symlink_status(source, error))) {
            entry.refusal = "it is a symbolic link: replaced in place, the file it points to would keep the old audio; "
                            "name that file instead";
        } else if (names && *names > 1) {
            entry.refusal = other_names_reason(*names);
        } else if (identity && !sources.insert(*identity).second) {
            // The insert is also the claim, so the order of the tests matters: an entry refused
            // above claims no source, and one refused here claims no backup path.
            entry.refusal = "it is replaced in place by an earlier entry of this run";
        } else if (backup_dir && !backups.insert(backup_key).second) {
            entry.refusal = "its backup " + printable(entry.backup_file) + " would be another file's of this run";
        }
        plan.push_back(std::move(entry));
    }
    return plan;
}

std::string left_unchanged_text(std::optional<double> threshold_db, bool dry_run) {
    const std::string how = dry_run ? "would be left unchanged" : "left unchanged";
    if (threshold_db) return "Within " + report_number(*threshold_db) + " dB of the target: " + how;
    return "Already at the target: " + how;
}

// Decibels add: a peak of -1.00 dBFS with a gain of 3.00 dB is reported as 2.00 dBFS.
std::string would_limit_reason(double gain_db, double peak_db) {
    return "its gain of " + format_fixed(gain_db, 2) + " dB would take its greatest sample to " +
           format_fixed(peak_db + gain_db, 2) +
           " dBFS and limit samples at full scale, which can't be undone in place; the file was left unchanged";
}

}  // namespace kestrune
