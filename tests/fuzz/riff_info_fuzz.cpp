// libFuzzer target: the RIFF INFO reader and the chunk walker under it on arbitrary file contents.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <unistd.h>

#include "tags/riff_chunks.hpp"
#include "tags/tags.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The reader takes a path, so each input goes through a file of this process's own.
    static const std::string path = "/tmp/kestrune-riff-fuzz-" + std::to_string(::getpid()) + ".wav";
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const kestrune::metadata tags = kestrune::_read_riff_info_chunk(path);
    // Every value came out of the input, one byte becoming at most three in UTF-8, so none can
    // be longer than three times the input.
    for (const auto& [key, value] : tags) {
        if (value.size() > 3 * size) __builtin_trap();
    }
    // The chunk walker on its own, as the output check uses it.
    kestrune::RiffSource source;
    if (kestrune::open_riff_source(path, source)) {
        if (const auto layout = kestrune::read_riff_layout(source)) {
            if (kestrune::riff_layout_is_intact(*layout) && layout->declared_length != size) __builtin_trap();
        }
    }
    return 0;
}
