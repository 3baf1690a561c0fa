// libFuzzer target: the RIFF INFO reader on arbitrary file contents.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <unistd.h>

#include "tags/tags.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The reader takes a path, so each input goes through a file of this process's own.
    static const std::string path = "/tmp/kestrune-riff-fuzz-" + std::to_string(::getpid()) + ".wav";
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const kestrune::metadata tags = kestrune::_read_riff_info_chunk(path);
    // Every value came out of the input, so none can be longer than it.
    for (const auto& [key, value] : tags) {
        if (value.size() > size) __builtin_trap();
    }
    return 0;
}
