// Opening sound files through libsndfile with native (on Windows: wide) file names.
#pragma once

#include <filesystem>
#include <string>
#include <sndfile.h>

namespace kestrune {

// sf_open with a path in native form; nullptr on failure, as sf_open. For reading, a path that
// names neither a regular file nor a folder (a FIFO, a device) is refused at once: throws
// "cannot open {path}: it is not a regular file". On failure `error_text`, when given, receives
// libsndfile's reason. libsndfile keeps that reason in one variable for the whole process, so
// opens are made one at a time and the reason is read before the next one.
SNDFILE* open_sound_file(const std::filesystem::path& path, int mode, SF_INFO* info, std::string* error_text = nullptr);

}  // namespace kestrune
