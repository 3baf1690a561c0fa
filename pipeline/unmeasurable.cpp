#include "pipeline/unmeasurable.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

#include <sndfile.h>

#include "common/text.hpp"
#include "platform/sound_file.hpp"

namespace kestrune {

namespace {

// The channel counts for which FFmpeg has a layout of its own (mono to 7.1, the 16-channel
// hexadecagonal and 24-channel 22.2 layouts). Audio of any other count reaches its ebur128
// filter only with a layout that the file names (a WAV's channel mask); without one the filter
// graph can't be set up and the meter reports nothing.
bool ffmpeg_has_layout_for(int channels) { return (channels >= 1 && channels <= 8) || channels == 16 || channels == 24; }

// FFmpeg's meter resamples to 192 kHz and never flushes its resampler, which holds back the
// last 32 frames of its input (more above 192 kHz): a file of no more frames than this leaves it
// nothing to read. A file this short that it gave no level is too short for it.
constexpr long long short_file_frames = 100;

struct SampleScan {
    bool any_audio = false;             // a sample other than zero
    std::optional<double> non_finite;   // the first sample that is not a finite number
    long long frame = 0;                // its frame
    int channel = 0;                    // its channel, from 0
    long long frames = 0;               // frames read
};

SampleScan scan_samples(const std::filesystem::path& path) {
    SF_INFO info{};
    SoundFile file(path, SFM_READ, info);
    SampleScan scan;
    const int channels = std::max(info.channels, 1);
    const sf_count_t block_frames = std::max<sf_count_t>(1, 65536 / channels);
    std::vector<double> block(static_cast<std::size_t>(block_frames) * static_cast<std::size_t>(channels));
    for (;;) {
        const sf_count_t read = sf_readf_double(file.get(), block.data(), block_frames);
        if (read <= 0) break;
        for (std::size_t i = 0; i < static_cast<std::size_t>(read) * static_cast<std::size_t>(channels); ++i) {
            const double sample = block[i];
            if (sample != 0.0) scan.any_audio = true;
            if (!std::isfinite(sample)) {
                scan.non_finite = sample;
                scan.frame = scan.frames + static_cast<long long>(i) / channels;
                scan.channel = static_cast<int>(i % static_cast<std::size_t>(channels));
                return scan;
            }
        }
        scan.frames += read;
    }
    return scan;
}

}  // namespace

std::optional<std::string> unmeasurable_reason(const std::filesystem::path& path, const StreamProperties& properties) {
    SampleScan scan;
    try {
        scan = scan_samples(path);
    } catch (const std::exception&) {
        return std::nullopt;  // the file can't be read again: nothing more is known of it
    }
    if (scan.non_finite) {
        const double seconds = properties.sample_rate > 0 ? static_cast<double>(scan.frame) / properties.sample_rate : 0.0;
        // A non-number's sign bit means nothing: it is named "nan" either way.
        const std::string value = std::isnan(*scan.non_finite) ? std::string("nan") : format_fixed(*scan.non_finite, 0);
        return "the file holds a sample that is not a finite number (" + value +
               " in channel " + std::to_string(scan.channel + 1) + " at " + format_fixed(seconds, 3) + " s)";
    }
    if (!scan.any_audio) return std::nullopt;  // digital silence
    if (!ffmpeg_has_layout_for(properties.channels) && properties.channel_map.empty()) {
        const std::string count = std::to_string(properties.channels);
        return "FFmpeg's meter takes no audio of " + count +
               " channels that names no channel layout, as this file's does not";
    }
    if (scan.frames <= short_file_frames) {
        return "the file is too short to measure (" + std::to_string(scan.frames) +
               (scan.frames == 1 ? " frame)" : " frames)");
    }
    return "FFmpeg's meter gave no level for audio that is not silent";
}

}  // namespace kestrune
