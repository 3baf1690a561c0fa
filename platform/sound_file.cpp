/*
 * Opens audio files through libsndfile and ties each handle to one owner that closes it once. Both
 * ways of making an open SoundFile pass through open_sound_file, which serializes opens and,
 * outside Windows, checks the kind of file before a read. try_open returns an empty owner when
 * libsndfile refuses the file, and the public constructor turns that into an exception. Ownership
 * then moves by nulling the old holder's handle.
 */
#ifdef _WIN32
// Must come before sndfile.h is included, or sf_wchar_open is not declared.
#define ENABLE_SNDFILE_WINDOWS_PROTOTYPES 1
#endif
#include "platform/sound_file.hpp"

#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/platform.hpp"

namespace kestrune {

SNDFILE* open_sound_file(const std::filesystem::path& path, int mode, SF_INFO* info, std::string* error_text) {
    static std::mutex opening;
    const std::lock_guard lock(opening);
#ifdef _WIN32
    SNDFILE* file = sf_wchar_open(path.c_str(), mode, info);
#else
    if (mode == SFM_READ) {
        // Opened without blocking and looked at before anything is read: a FIFO put in a
        // source's place would otherwise wait for a writer for ever.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            struct stat status {};
            if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
                // O_NONBLOCK was only needed for the open, so it is cleared before libsndfile
                // reads from the descriptor.
                const int flags = ::fcntl(fd, F_GETFL);
                if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
                SNDFILE* file = sf_open_fd(fd, mode, info, SF_TRUE);
                // libsndfile owns the descriptor from here on, and closes it itself on failure.
                if (file == nullptr && error_text != nullptr) *error_text = sf_strerror(nullptr);
                return file;
            }
            const bool folder = S_ISDIR(status.st_mode);
            ::close(fd);
            if (!folder) throw std::runtime_error("cannot open " + path_to_utf8(path) + ": it is not a regular file");
        }
        // A folder, or a file that can't be opened: libsndfile says why.
    }
    SNDFILE* file = sf_open(path.c_str(), mode, info);
#endif
    if (file == nullptr && error_text != nullptr) *error_text = sf_strerror(nullptr);
    return file;
}

SoundFile::SoundFile(const std::filesystem::path& path, int mode, SF_INFO& info) {
    std::string reason;
    *this = try_open(path, mode, info, &reason);
    if (handle_ != nullptr) return;
    std::error_code error;
    // The error_code overload does not throw: if the check itself fails, the message below with
    // libsndfile's reason is used.
    if (mode == SFM_READ && std::filesystem::is_directory(path, error)) {
        throw std::runtime_error("cannot open " + path_to_utf8(path) + ": it is a folder, not an audio file");
    }
    throw std::runtime_error("cannot open " + path_to_utf8(path) + ": " + reason);
}

SoundFile SoundFile::try_open(const std::filesystem::path& path, int mode, SF_INFO& info, std::string* reason) {
    return SoundFile(path, open_sound_file(path, mode, &info, reason));
}

SoundFile::SoundFile(SoundFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, nullptr)) {}

SoundFile& SoundFile::operator=(SoundFile&& other) noexcept {
    // Without this test, a self-move would close the handle and then keep it.
    if (this != &other) {
        if (handle_ != nullptr) sf_close(handle_);
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

SoundFile::~SoundFile() {
    // The result is dropped, since a destructor must not throw.
    if (handle_ != nullptr) sf_close(handle_);
}

std::string SoundFile::error_text() const { return path_to_utf8(path_) + ": " + sf_strerror(handle_); }

void SoundFile::close() {
    if (handle_ == nullptr) return;
    // The handle is cleared before the result is checked, so the destructor can't close it again
    // after a throw. The text comes from the returned code because the handle is already gone.
    const int error = sf_close(std::exchange(handle_, nullptr));
    if (error != 0) throw std::runtime_error("cannot finish " + path_to_utf8(path_) + ": " + sf_error_number(error));
}

}  // namespace kestrune
