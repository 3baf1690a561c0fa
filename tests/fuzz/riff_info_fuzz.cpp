// libFuzzer target: the RIFF INFO reader, the chunk walker under it and the chunk carry-over of
// WAV and AIFF outputs, on arbitrary file contents.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <unistd.h>

#include "tags/iff_chunks.hpp"
#include "tags/riff_chunks.hpp"
#include "tags/tags.hpp"
#include "tags/wav_chunks.hpp"

// The output's header chunk comes first, and exactly one audio chunk of the fresh output's size
// follows somewhere.
static bool keeps_its_audio(const kestrune::RiffLayout& layout, const char* header, const char* audio,
                            std::uint64_t audio_size) {
    if (layout.chunks.empty() || layout.chunks.front().id != header) return false;
    int audio_chunks = 0;
    for (const auto& chunk : layout.chunks) {
        if (chunk.id != audio) continue;
        if (chunk.size != audio_size) return false;
        ++audio_chunks;
    }
    return audio_chunks == 1;
}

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
    // The input as the source of an output: whatever it holds, the output stays an intact WAV
    // file with its header first and its own audio, whole, in one audio chunk (the source's
    // chunks may stand on either side of it).
    static const std::string target = "/tmp/kestrune-riff-fuzz-" + std::to_string(::getpid()) + "-out.wav";
    static const std::string fresh_output("RIFF\x2c\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x44\xac\0\0\x88\x58\x01\0"
                                          "\x02\0\x10\0data\x08\0\0\0\0\0\0\0\0\0\0\0",
                                          52);
    {
        std::ofstream file(target, std::ios::binary | std::ios::trunc);
        file.write(fresh_output.data(), static_cast<std::streamsize>(fresh_output.size()));
    }
    kestrune::carry_wav_chunks(path, target, "T=fuzz");
    kestrune::RiffSource output;
    if (!kestrune::open_riff_source(target, output)) __builtin_trap();
    const auto output_layout = kestrune::read_riff_layout(output);
    if (!output_layout || !kestrune::riff_layout_is_intact(*output_layout) || !keeps_its_audio(*output_layout, "fmt ", "data", 8)) {
        __builtin_trap();
    }
    // The same for an AIFF output: the input's FORM chunks walked and carried behind its audio.
    if (kestrune::open_riff_source(path, source)) {
        if (const auto layout = kestrune::read_aiff_layout(source)) {
            if (kestrune::riff_layout_is_intact(*layout) && layout->declared_length != size) __builtin_trap();
        }
    }
    static const std::string aiff_target = "/tmp/kestrune-riff-fuzz-" + std::to_string(::getpid()) + "-out.aif";
    static const std::string fresh_aiff("FORM\0\0\0\x36" "AIFFCOMM\0\0\0\x12\0\x01\0\0\0\x04\0\x10\x40\x0e\xac\x44\0\0\0\0\0\0"
                                        "SSND\0\0\0\x10\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0",
                                        62);
    {
        std::ofstream file(aiff_target, std::ios::binary | std::ios::trunc);
        file.write(fresh_aiff.data(), static_cast<std::streamsize>(fresh_aiff.size()));
    }
    kestrune::carry_aiff_chunks(path, aiff_target);
    kestrune::RiffSource aiff_output;
    if (!kestrune::open_riff_source(aiff_target, aiff_output)) __builtin_trap();
    const auto aiff_layout = kestrune::read_aiff_layout(aiff_output);
    if (!aiff_layout || !kestrune::riff_layout_is_intact(*aiff_layout) || !keeps_its_audio(*aiff_layout, "COMM", "SSND", 16)) {
        __builtin_trap();
    }
    return 0;
}
