#ifdef _WIN32
#define ENABLE_SNDFILE_WINDOWS_PROTOTYPES 1
#endif
#include "platform/sound_file.hpp"

#include <mutex>

namespace kestrune {

SNDFILE* open_sound_file(const std::filesystem::path& path, int mode, SF_INFO* info, std::string* error_text) {
    static std::mutex opening;
    const std::lock_guard lock(opening);
#ifdef _WIN32
    SNDFILE* file = sf_wchar_open(path.c_str(), mode, info);
#else
    SNDFILE* file = sf_open(path.c_str(), mode, info);
#endif
    if (file == nullptr && error_text != nullptr) *error_text = sf_strerror(nullptr);
    return file;
}

}  // namespace kestrune
