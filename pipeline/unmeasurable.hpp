// Why a file's level came out as no finite figure: digital silence, or what keeps it from being
// measured.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "pipeline/audio_stream.hpp"

namespace kestrune {

// Reads the file's samples once, after the meter has given it an infinite true peak. Nothing
// when the file is digital silence (every sample zero) or can't be read again; otherwise the
// reason, for the line that skips it: a sample that is not a finite number (which, where, when),
// a channel count FFmpeg's meter takes only with a channel layout the file doesn't name, a file
// too short for the meter, or audio that the meter gave no level.
std::optional<std::string> unmeasurable_reason(const std::filesystem::path& path, const StreamProperties& properties);

}  // namespace kestrune
