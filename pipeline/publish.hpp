// What is published without being rescaled: a byte-for-byte copy of the source as its output,
// and the source's modification time given to an output.
#pragma once

#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace kestrune {

// Gives `output` the modification time of `source`, as exactly as the volume keeps it. Throws
// with the system's reason.
void keep_modification_time(const std::string& source, const std::string& output);

// A byte-for-byte copy of `source`, staged under a temporary name beside `output`, for the
// caller to publish as it publishes a rescaled output. Fails (nothing is left) when the source
// is no longer as it was when it was measured (`measured`).
ScopedFile stage_unchanged_copy(const std::string& source, const std::string& output,
                                const std::optional<FileVersion>& measured);

}  // namespace kestrune
