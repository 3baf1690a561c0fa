// Opening sound files through libsndfile with native (on Windows: wide) file names.
#pragma once

#include <filesystem>
#include <sndfile.h>

namespace kestrune {

// sf_open with a path in native form; nullptr on failure, as sf_open.
SNDFILE* open_sound_file(const std::filesystem::path& path, int mode, SF_INFO* info);

}  // namespace kestrune
