#include "pipeline/digest.hpp"

#include <array>
#include <fstream>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/sha.h>
}

#include "common/text.hpp"
#include "platform/platform.hpp"

namespace kestrune {

Sha256::Sha256() : context_(av_sha_alloc()) {
    if (context_ == nullptr || av_sha_init(context_, 256) != 0) {
        av_free(context_);
        throw std::bad_alloc();
    }
}

Sha256::~Sha256() { av_free(context_); }

void Sha256::update(const void* data, std::size_t size) {
    av_sha_update(context_, static_cast<const std::uint8_t*>(data), size);
}

std::string Sha256::hex() {
    std::array<std::uint8_t, 32> digest{};
    av_sha_final(context_, digest.data());
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : digest) {
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

namespace {

// The file's bytes, a piece at a time, from a file opened only when it is a regular one: a named
// pipe put in its place would otherwise hold the opening until a writer comes.
class ByteReader {
public:
    explicit ByteReader(const std::filesystem::path& path) : path_(path) {
#ifdef _WIN32
        std::error_code error;
        if (!std::filesystem::is_regular_file(path, error)) fail("it is not a regular file");
        in_.open(path, std::ios::binary);
        if (!in_) fail("it cannot be opened");
#else
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) fail(std::error_code(errno, std::generic_category()).message());
        struct stat status {};
        if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) fail("it is not a regular file");
        const int flags = ::fcntl(fd_, F_GETFL);
        if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
#endif
    }
    ByteReader(const ByteReader&) = delete;
    ByteReader& operator=(const ByteReader&) = delete;
    ~ByteReader() {
#ifndef _WIN32
        if (fd_ >= 0) ::close(fd_);
#endif
    }
    // The bytes read into `buffer`; 0 at the end of the file.
    std::size_t read(std::vector<char>& buffer) {
#ifdef _WIN32
        in_.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in_.bad()) fail("a read failed");
        return static_cast<std::size_t>(in_.gcount());
#else
        for (;;) {
            const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno != EINTR) fail(std::error_code(errno, std::generic_category()).message());
        }
#endif
    }

private:
    [[noreturn]] void fail(const std::string& reason) const {
        throw std::runtime_error("cannot read " + printable(path_to_utf8(path_)) + ": " + reason);
    }
    std::filesystem::path path_;
#ifdef _WIN32
    std::ifstream in_;
#else
    int fd_ = -1;
#endif
};

}  // namespace

std::string file_sha256(const std::filesystem::path& path, const std::atomic<bool>* stop) {
    ByteReader reader(path);
    Sha256 sha;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        if ((stop != nullptr && *stop) || interruption_requested()) throw std::runtime_error("interrupted");
        const std::size_t got = reader.read(buffer);
        if (got == 0) break;
        sha.update(buffer.data(), got);
    }
    return sha.hex();
}

BackgroundDigest::BackgroundDigest(std::filesystem::path path)
    : thread_([this, path = std::move(path)] {
          try {
              digest_ = file_sha256(path, &stop_);
          } catch (const std::exception&) {
              digest_.clear();  // no digest rather than one of part of the file
          }
      }) {}

BackgroundDigest::~BackgroundDigest() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

std::string BackgroundDigest::value() {
    if (thread_.joinable()) thread_.join();
    return digest_;
}

}  // namespace kestrune
