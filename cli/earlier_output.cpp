// Recognising the outputs of an earlier run among the files a folder scan found.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <sndfile.h>

#include "cli/cli.hpp"
#include "common/text.hpp"
#include "platform/sound_file.hpp"

namespace kestrune {

namespace {

struct SoundFileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};

struct OpenSound {
    std::unique_ptr<SNDFILE, SoundFileCloser> file;
    SF_INFO info{};
};

OpenSound open_for_reading(const std::string& path) {
    OpenSound sound;
    sound.file.reset(open_sound_file(path_from_utf8(path), SFM_READ, &sound.info));
    return sound;
}

// The container family: a WAV may come back as RF64 or extensible WAV when its size or layout asks for it.
int container_family(int format) {
    const int major = format & SF_FORMAT_TYPEMASK;
    return major == SF_FORMAT_RF64 || major == SF_FORMAT_WAVEX ? SF_FORMAT_WAV : major;
}

// One step of a linear integer encoding in full-scale units; 0 for floating point; none for the
// rest (companded or compressed encodings, whose steps vary with the level).
std::optional<double> encoding_step(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8: return 1.0 / 128.0;
        case SF_FORMAT_PCM_16: return 1.0 / 32768.0;
        case SF_FORMAT_PCM_24: return 1.0 / 8388608.0;
        case SF_FORMAT_PCM_32: return 1.0 / 2147483648.0;
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE: return 0.0;
        default: return std::nullopt;
    }
}

constexpr sf_count_t block_frames = 4096;

// The samples of a few blocks spread over the file (start, middle, end), or all of a short file.
std::optional<std::vector<double>> sample_blocks(OpenSound& sound) {
    const sf_count_t frames = sound.info.frames;
    std::vector<sf_count_t> starts{0};
    if (frames > 3 * block_frames) starts = {0, (frames - block_frames) / 2, frames - block_frames};
    const sf_count_t length = std::min(frames, frames > 3 * block_frames ? block_frames : frames);
    std::vector<double> samples;
    std::vector<double> block(static_cast<std::size_t>(length * sound.info.channels));
    for (const sf_count_t start : starts) {
        if (sf_seek(sound.file.get(), start, SEEK_SET) != start) return std::nullopt;
        if (sf_readf_double(sound.file.get(), block.data(), length) != length) return std::nullopt;
        samples.insert(samples.end(), block.begin(), block.end());
    }
    return samples;
}

}  // namespace

std::optional<double> scaled_audio_gain(const std::string& candidate, const std::string& source) {
    OpenSound scaled = open_for_reading(candidate);
    OpenSound original = open_for_reading(source);
    if (!scaled.file || !original.file) return std::nullopt;
    const SF_INFO& a = original.info;
    const SF_INFO& b = scaled.info;
    if (container_family(a.format) != container_family(b.format) ||
        (a.format & SF_FORMAT_SUBMASK) != (b.format & SF_FORMAT_SUBMASK) || a.channels != b.channels ||
        a.samplerate != b.samplerate || a.frames != b.frames || a.frames <= 0) {
        return std::nullopt;
    }
    const auto step = encoding_step(a.format);
    if (!step) return std::nullopt;
    const auto x = sample_blocks(original);
    const auto y = sample_blocks(scaled);
    if (!x || !y || x->size() != y->size()) return std::nullopt;

    // Samples at full scale may have been limited there; the gain is fitted to the others.
    const double full_scale = 1.0 - 2.0 * *step;
    double xy = 0.0;
    double xx = 0.0;
    for (std::size_t i = 0; i < x->size(); ++i) {
        if (std::abs((*y)[i]) >= full_scale && *step > 0.0) continue;
        xy += (*x)[i] * (*y)[i];
        xx += (*x)[i] * (*x)[i];
    }
    if (xx == 0.0 || xy <= 0.0) return std::nullopt;
    const double gain = xy / xx;
    for (std::size_t i = 0; i < x->size(); ++i) {
        const double expected = gain * (*x)[i];
        const double found = (*y)[i];
        // Two steps of the encoding: for floating point, two units in the last place of a float.
        const double tolerance =
            *step > 0.0 ? 2.0 * *step
                        : 2.0 * std::numeric_limits<float>::epsilon() * std::max(std::abs(expected), std::abs(found)) +
                              std::numeric_limits<float>::min();
        if (std::abs(found - expected) <= tolerance) continue;
        const bool limited = *step > 0.0 && std::abs(found) >= full_scale && std::abs(expected) >= std::abs(found) &&
                             (found > 0) == (expected > 0);
        if (!limited) return std::nullopt;
    }
    return gain;
}

bool holds_scaled_audio_of(const std::string& candidate, const std::string& source) {
    return scaled_audio_gain(candidate, source).has_value();
}

std::vector<std::string> set_aside_earlier_outputs(WorkList& list, const std::optional<std::string>& output_dir,
                                                   const std::string& suffix) {
    // Which entry each existing file would be written from.
    std::map<FileIdentity, std::size_t> writers;
    for (std::size_t i = 0; i < list.entries.size(); ++i) {
        const WorkEntry& entry = list.entries[i];
        const auto output = compose_output_path(entry.path, output_dir, suffix, entry.relative_folder);
        if (const auto identity = file_identity(path_from_utf8(output))) writers.emplace(*identity, i);
    }
    std::vector<std::string> lines;
    std::vector<WorkEntry> kept;
    for (const WorkEntry& entry : list.entries) {
        const auto identity = file_identity(path_from_utf8(entry.path));
        const auto writer = identity ? writers.find(*identity) : writers.end();
        if (entry.from_folder_scan && writer != writers.end()) {
            const WorkEntry& source = list.entries[writer->second];
            if (file_identity(path_from_utf8(source.path)) != identity && holds_scaled_audio_of(entry.path, source.path)) {
                lines.push_back("Skipping " + printable(entry.path) + ": an earlier output of " + printable(source.path));
                continue;
            }
        }
        kept.push_back(entry);
    }
    list.entries = std::move(kept);
    return lines;
}

}  // namespace kestrune
