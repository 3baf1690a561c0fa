// What an output takes of its source once it is published: its modification time.
#pragma once

#include <string>

namespace kestrune {

// Gives `output` the modification time of `source`, as exactly as the volume keeps it. Throws
// with the system's reason.
void keep_modification_time(const std::string& source, const std::string& output);

}  // namespace kestrune
