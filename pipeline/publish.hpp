// Publishing what is not rescaled: a byte-for-byte copy of the source as its output, and the
// source's modification time given to an output.
#pragma once

#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace kestrune {

// Gives `output` the modification time of `source`, as exactly as the volume keeps it. Throws
// with the system's reason.
void keep_modification_time(const std::string& source, const std::string& output);

// Publishes a byte-for-byte copy of `source` as `output`, as safely as a rescaled output: staged
// under a temporary name beside it, flushed to the disk and moved onto its name in one step,
// with the source's permissions; never over the source itself. Fails (nothing is published)
// when the source is no longer as it was when it was measured (`measured`), or the run is
// interrupted.
void publish_unchanged_copy(const std::string& source, const std::string& output,
                            const std::optional<FileVersion>& measured);

}  // namespace kestrune
