// SHA-256 digests of files, for the report's records: libavutil's SHA, fed a piece at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

struct AVSHA;

namespace kestrune {

// An SHA-256 digest of the bytes given to update(), in order.
class Sha256 {
public:
    Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    ~Sha256();
    void update(const void* data, std::size_t size);
    // The digest as 64 lowercase hexadecimal digits; the digest is finished by it.
    std::string hex();

private:
    AVSHA* context_ = nullptr;
};

// The SHA-256 of a file's bytes, read from its start to its end. Throws "cannot read {path}:
// {reason}", or "interrupted" once `stop` (when given) is set or the run is interrupted.
std::string file_sha256(const std::filesystem::path& path, const std::atomic<bool>* stop = nullptr);

// The digest of a file taken on a thread of its own while the caller reads the same file (its
// bytes then come from the system's cache, not a second time from the disk). Stopped, and waited
// for, when it goes.
class BackgroundDigest {
public:
    explicit BackgroundDigest(std::filesystem::path path);
    BackgroundDigest(const BackgroundDigest&) = delete;
    BackgroundDigest& operator=(const BackgroundDigest&) = delete;
    ~BackgroundDigest();
    // Waits for the digest; empty when the file could not be read to its end.
    std::string value();

private:
    std::atomic<bool> stop_{false};
    std::string digest_;
    std::thread thread_;
};

}  // namespace kestrune
