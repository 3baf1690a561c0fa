// Replacing a source with its output under the source's own name (--in-place): the last steps
// of the write (a backup of the original, the flush, the one-step replacement), and what the
// decide step needs to know of a gain that would limit samples.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "pipeline/pipeline.hpp"

namespace kestrune {

// How a run replaces its sources.
struct InPlace {
    std::optional<std::string> backup_file;  // where the original is kept before it is replaced
    bool keep_mtime = false;                 // the replacement takes the original's modification time
};

// Why a file with `names` names (hard links) is not replaced in place.
std::string other_names_reason(std::uint64_t names);

// Puts the finished `staging` file (whole, measured again, tagged, read back, with the source's
// permissions) in the place of the source: refuses a source that has gained other names, gives
// the staging file the source's modification time when asked, flushes it and its folder, keeps
// the backup, and renames it over the source in one step. A crash at any moment leaves either
// the original or the replacement under the source's name. Throws with the reason; the source
// is then untouched.
void replace_source(const std::filesystem::path& staging, const SourceVersion& source, const InPlace& in_place);

// Keeps a byte-for-byte copy of `source` at `backup` (its missing folders made), with its
// permissions and modification time, flushed to the disk; never over an existing file. Fails
// when the source is no longer as it was measured (`measured`). Throws with the reason.
void make_backup(const std::string& source, const std::string& backup, const std::optional<FileVersion>& measured);

// The level in dBFS of the greatest sample of `measured`, for an output whose encoding limits
// samples at full scale (integers; a lossy source's ALAC): a gain past the negative of it limits
// samples. The true peak stands for it when the source was not read in full. None for an output
// that keeps samples beyond full scale (floating point).
std::optional<double> limiting_peak_db(const Measurement& measured);

}  // namespace kestrune
