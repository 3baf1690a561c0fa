// Opening sound files through libsndfile with native (on Windows: wide) file names, and the one
// owner of what it opens.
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

// The owner of a libsndfile handle, opened by open_sound_file: it closes the handle quietly when
// it goes or is given another's, or when close() is called, which reports a failure. A writer
// is finished with close(), so that an error that only shows when the file is finished (its
// last data or its header not written) still fails the file. Movable, not copyable.
class SoundFile {
public:
    SoundFile() = default;
    // Throws "cannot open {path}: {libsndfile's reason}", or "...: it is a folder, not an audio
    // file" for a folder opened for reading.
    SoundFile(const std::filesystem::path& path, int mode, SF_INFO& info);
    // As the constructor, but a file libsndfile can't open gives an owner of nothing, and
    // `reason`, when given, libsndfile's reason.
    static SoundFile try_open(const std::filesystem::path& path, int mode, SF_INFO& info, std::string* reason = nullptr);
    SoundFile(SoundFile&& other) noexcept;
    SoundFile& operator=(SoundFile&& other) noexcept;
    SoundFile(const SoundFile&) = delete;
    SoundFile& operator=(const SoundFile&) = delete;
    ~SoundFile();

    SNDFILE* get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    // "{path}: {libsndfile's reason}" for the last failure on this file.
    std::string error_text() const;
    // Closes the file now (nothing to do without one); throws "cannot finish {path}: {reason}"
    // when libsndfile reports a failure.
    void close();

private:
    SoundFile(const std::filesystem::path& path, SNDFILE* handle) : path_(path), handle_(handle) {}
    std::filesystem::path path_;
    SNDFILE* handle_ = nullptr;
};

}  // namespace kestrune
