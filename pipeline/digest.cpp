/*
 * Computes SHA-256 digests with libavutil, on the calling thread or on a background one. A file's
 * bytes pass through one reused buffer into update(), and hex() ends the sum as text. The
 * background form runs the same reading loop and shares a stop flag and a result string with its
 * thread; the string may be read only after the join.
 */
#include "pipeline/digest.hpp"

#include <array>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/sha.h>
}

#include "common/text.hpp"
#include "platform/platform.hpp"

namespace kestrune {

Sha256::Sha256() : context_(av_sha_alloc()) {
    // A constructor that throws gets no destructor call, so the context is freed here; av_free
    // accepts null.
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
        // High half first: 0x3A gives "3", then "a".
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

std::string file_sha256(const std::filesystem::path& path, const std::atomic<bool>* stop) {
    const auto cannot_read = [&](const std::exception& error) {
        return std::runtime_error("cannot read " + printable(path_to_utf8(path)) + ": " + error.what());
    };
    // Only a regular file: a named pipe put in its place would otherwise hold the reading until a
    // writer comes.
    ReadableFile reader;
    try {
        reader = open_regular_for_reading(path);
    } catch (const std::runtime_error& error) {
        throw cannot_read(error);
    }
    Sha256 sha;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        // Tested before each read of up to 1 MiB, and outside the try below, so "interrupted" gets
        // no "cannot read" prefix.
        if ((stop != nullptr && *stop) || interruption_requested()) throw std::runtime_error("interrupted");
        std::size_t got = 0;
        try {
            got = reader.read(buffer.data(), buffer.size());
        } catch (const std::runtime_error& error) {
            throw cannot_read(error);
        }
        if (got == 0) break;
        sha.update(buffer.data(), got);
    }
    return sha.hex();
}

// The thread starts during construction: thread_ is declared last, so stop_ and digest_ exist
// before it uses them.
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
    // A second call finds nothing to join and returns the same text.
    if (thread_.joinable()) thread_.join();
    return digest_;
}

}  // namespace kestrune
