#ifdef _WIN32
#define ENABLE_SNDFILE_WINDOWS_PROTOTYPES 1
#endif
#include "platform/sound_file.hpp"

#include <stdexcept>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/platform.hpp"

namespace kestrune {

SNDFILE* open_sound_file(const std::filesystem::path& path, int mode, SF_INFO* info) {
#ifdef _WIN32
    return sf_wchar_open(path.c_str(), mode, info);
#else
    if (mode == SFM_READ) {
        // Opened without blocking and looked at before anything is read: a FIFO put in a
        // source's place would otherwise wait for a writer for ever.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            struct stat status {};
            if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
                const int flags = ::fcntl(fd, F_GETFL);
                if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
                SNDFILE* file = sf_open_fd(fd, mode, info, SF_TRUE);
                if (file == nullptr) ::close(fd);
                return file;
            }
            const bool folder = S_ISDIR(status.st_mode);
            ::close(fd);
            if (!folder) throw std::runtime_error("cannot open " + path_to_utf8(path) + ": it is not a regular file");
        }
        // A folder, or a file that can't be opened: libsndfile says why.
    }
    return sf_open(path.c_str(), mode, info);
#endif
}

}  // namespace kestrune
