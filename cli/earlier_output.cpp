// Recognising the outputs of an earlier run among the files a folder scan found.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>
#include <sndfile.h>

#include "cli/cli.hpp"
#include "common/text.hpp"
#include "pipeline/coarse_gain.hpp"
#include "platform/sound_file.hpp"
#include "tags/tags.hpp"
#include "tool/tool.hpp"

namespace kestrune {

namespace {

struct OpenSound {
    SoundFile file;
    SF_INFO info{};
};

OpenSound open_for_reading(const std::string& path) {
    OpenSound sound;
    sound.file = SoundFile::try_open(path_from_utf8(path), SFM_READ, sound.info);
    return sound;
}

// The container family: a WAV may come back as RF64 or extensible WAV when its size or layout asks for it.
int container_family(int format) {
    const int major = format & SF_FORMAT_TYPEMASK;
    return major == SF_FORMAT_RF64 || major == SF_FORMAT_WAVEX ? SF_FORMAT_WAV : major;
}

// The values an encoding holds: one step of a linear integer encoding in full-scale units (0 for
// floating point), or a companding law (u-law, A-law), whose steps grow with the level.
struct SampleGrid {
    double step = 0.0;
    int companded = 0;  // the law's libsndfile subtype; 0 for a linear encoding
};

// None for the encodings whose decoded samples are no fixed grid (compressed ones).
std::optional<SampleGrid> sample_grid(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8: return SampleGrid{1.0 / 128.0};
        case SF_FORMAT_PCM_16: return SampleGrid{1.0 / 32768.0};
        case SF_FORMAT_PCM_24: return SampleGrid{1.0 / 8388608.0};
        case SF_FORMAT_PCM_32: return SampleGrid{1.0 / 2147483648.0};
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE: return SampleGrid{0.0};
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW: return SampleGrid{coarse_step(format & SF_FORMAT_SUBMASK, 1.0), format & SF_FORMAT_SUBMASK};
        default: return std::nullopt;
    }
}

// The gains for which every sample of a candidate is the source's sample times that gain, narrowed
// sample by sample. Each sample allows the gains of an interval: those whose product with the source
// sample lies within two steps of the candidate's (two float units in the last place for floating
// point; for u-law and A-law two of the steps at the candidate's level, as a neighbouring
// segment's step is at most twice it), or, for a candidate sample limited at full scale, any
// product at or beyond it. The gains
// every sample allows are the intersection of these intervals, so one pass decides exactly, in
// constant memory, whether one gain explains the whole file.
class GainFit {
public:
    // A companding law's largest value lies less than one of its top steps below full scale, its
    // next one more than that.
    explicit GainFit(SampleGrid grid)
        : grid_(grid), full_scale_(grid.companded != 0 ? 1.0 - grid.step : 1.0 - 2.0 * grid.step) {}

    // Takes one source sample and the candidate's; false once no gain explains every sample so far.
    bool add(double source, double candidate) {
        const double tolerance = grid_.companded != 0 ? 2.0 * coarse_step(grid_.companded, std::abs(candidate))
                                 : grid_.step > 0.0   ? 2.0 * grid_.step
                                                      : 2.0 * std::numeric_limits<float>::epsilon() * std::abs(candidate) +
                                                          std::numeric_limits<float>::min();
        const bool at_full_scale = grid_.step > 0.0 && std::abs(candidate) >= full_scale_;
        if (std::abs(candidate) > tolerance) heard_ = true;
        // The products (gain times source sample) this sample allows.
        double low = candidate - tolerance;
        double high = candidate + tolerance;
        if (at_full_scale) {
            if (candidate > 0.0) {
                high = infinity;
            } else {
                low = -infinity;
            }
        } else {
            // Limited samples say only that the product went past them; the gain is fitted to the others.
            source_candidate_ += source * candidate;
            source_source_ += source * source;
        }
        if (source == 0.0) return low <= 0.0 && high >= 0.0 && low_ <= high_;
        if (source < 0.0) std::swap(low, high);
        low_ = std::max(low_, low / source);
        high_ = std::min(high_, high / source);
        return low_ <= high_;
    }

    // The gain: the least-squares fit over the samples that were not limited, within the gains
    // every sample allows. None when no positive gain explains every sample, or when the
    // candidate is silent (within rounding of zero) and so tells no gain.
    std::optional<double> gain() const {
        if (!heard_ || source_source_ <= 0.0 || low_ > high_ || high_ <= 0.0) return std::nullopt;
        const double gain = std::clamp(source_candidate_ / source_source_, low_, high_);
        if (!(gain > 0.0)) return std::nullopt;
        return gain;
    }

private:
    static constexpr double infinity = std::numeric_limits<double>::infinity();
    SampleGrid grid_;
    double full_scale_;
    double low_ = 0.0;  // an inverted copy is not an output
    double high_ = infinity;
    double source_candidate_ = 0.0;
    double source_source_ = 0.0;
    bool heard_ = false;
};

// Reads up to `frames` frames, as many as the file still holds; fewer only at its end.
sf_count_t read_frames(OpenSound& sound, std::vector<double>& block, sf_count_t frames) {
    sf_count_t read = 0;
    while (read < frames) {
        const sf_count_t got = sf_readf_double(sound.file.get(), block.data() + read * sound.info.channels, frames - read);
        if (got <= 0) break;
        read += got;
    }
    return read;
}

// Reads both files through once, side by side, a block at a time, and fits the gain of the
// candidate's samples to the source's, on the candidate encoding's grid.
std::optional<double> fit_gain(OpenSound& candidate, OpenSound& source, SampleGrid grid) {
    const int channels = source.info.channels;
    const sf_count_t frames = std::max<sf_count_t>(1, 65536 / channels);
    std::vector<double> source_block(static_cast<std::size_t>(frames * channels));
    std::vector<double> candidate_block(source_block.size());
    GainFit fit(grid);
    sf_count_t total = 0;
    for (;;) {
        if (interruption_requested()) return std::nullopt;
        const sf_count_t got = read_frames(source, source_block, frames);
        if (read_frames(candidate, candidate_block, frames) != got) return std::nullopt;
        if (got == 0) break;
        const auto samples = static_cast<std::size_t>(got * channels);
        for (std::size_t i = 0; i < samples; ++i) {
            if (!fit.add(source_block[i], candidate_block[i])) return std::nullopt;
        }
        total += got;
    }
    if (total != source.info.frames) return std::nullopt;
    return fit.gain();
}

// Same rate, channels and a length.
bool same_layout(const SF_INFO& a, const SF_INFO& b) {
    return a.channels == b.channels && a.samplerate == b.samplerate && a.frames == b.frames && a.frames > 0;
}

// Two files libsndfile reads: the same container family, encoding and layout, compared sample for sample.
std::optional<double> scaled_sound_file_gain(OpenSound& candidate, OpenSound& source) {
    const SF_INFO& a = source.info;
    const SF_INFO& b = candidate.info;
    if (container_family(a.format) != container_family(b.format) ||
        (a.format & SF_FORMAT_SUBMASK) != (b.format & SF_FORMAT_SUBMASK) || !same_layout(a, b)) {
        return std::nullopt;
    }
    const auto grid = sample_grid(a.format);
    if (!grid) return std::nullopt;
    return fit_gain(candidate, source, *grid);
}

// True when the two files hold the same bytes, read side by side a block at a time.
bool same_bytes(const std::string& a, const std::string& b) {
    std::ifstream first(path_from_utf8(a), std::ios::binary);
    std::ifstream second(path_from_utf8(b), std::ios::binary);
    if (!first || !second) return false;
    std::vector<char> block_a(1 << 16);
    std::vector<char> block_b(block_a.size());
    while (first && second) {
        first.read(block_a.data(), static_cast<std::streamsize>(block_a.size()));
        second.read(block_b.data(), static_cast<std::streamsize>(block_b.size()));
        if (first.gcount() != second.gcount() ||
            !std::equal(block_a.begin(), block_a.begin() + first.gcount(), block_b.begin())) {
            return false;
        }
    }
    return first.eof() && second.eof();
}

// Two MP4 files: a copy of the source (its output within --threshold, an AAC one included), an
// ALAC output of an ALAC source, or the 24-bit ALAC output of a lossy (AAC) source. Their headers are compared first; only files that can match are decoded by ffmpeg, each
// into a temporary WAV as the program decodes its sources (a lossy one as floating point), and
// those are compared.
std::optional<double> scaled_mp4_gain(const std::string& candidate, const std::string& source,
                                      TemporarySpace* space) {
    const std::optional<Mp4Audio> output = read_mp4_audio(candidate);
    const std::optional<Mp4Audio> input = read_mp4_audio(source);
    if (!output || !input || !output->is_alac || output->audio_tracks != 1 || input->audio_tracks < 1 ||
        output->sample_rate != input->sample_rate || output->channels != input->channels) {
        if (output && input && same_bytes(candidate, source)) return 1.0;
        return std::nullopt;
    }
    // A lossy codec's index counts its decoder's priming samples: only the decoded lengths compare.
    const bool lossy = !input->is_alac;
    if (!lossy && (output->frames != input->frames || output->frames <= 0)) return std::nullopt;
    if (lossy && output->bits_per_sample != 24) return std::nullopt;

    // Both decodes are counted before either is written, each at the larger one's size. A lossy
    // source's index may not tell its length: its decode holds about as many frames as the output.
    Mp4Audio decoded_input = *input;
    if (lossy && decoded_input.frames <= 0) decoded_input.frames = output->frames;
    const std::optional<std::uint64_t> output_bytes = decoded_wav_bytes(*output, false);
    const std::optional<std::uint64_t> input_bytes = decoded_wav_bytes(decoded_input, lossy);
    if (!output_bytes || !input_bytes) return std::nullopt;
    std::optional<TemporarySpace> own_space;
    TemporarySpace& temporaries = space != nullptr ? *space : own_space.emplace(temporary_folder());
    bool no_spool = false;
    TemporarySpace::Reservation room = temporaries.reserve(
        TemporaryNeeds{{Temporary::compared_output, Temporary::compared_source}, std::max(*output_bytes, *input_bytes), 0},
        no_spool, {});
    const ScopedFile output_wav = room.create(Temporary::compared_output, ".wav");
    const ScopedFile input_wav = room.create(Temporary::compared_source, ".wav");
    convert_alac_to_wav(candidate, path_to_utf8(output_wav.path()), output->bits_per_sample);
    convert_alac_to_wav(source, path_to_utf8(input_wav.path()), input->bits_per_sample, lossy);
    OpenSound scaled = open_for_reading(path_to_utf8(output_wav.path()));
    OpenSound original = open_for_reading(path_to_utf8(input_wav.path()));
    if (!scaled.file || !original.file) return std::nullopt;
    if (!lossy) return scaled_sound_file_gain(scaled, original);
    if ((scaled.info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_24 ||
        (original.info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_FLOAT || !same_layout(scaled.info, original.info)) {
        return std::nullopt;
    }
    return fit_gain(scaled, original, *sample_grid(SF_FORMAT_PCM_24));
}

}  // namespace

std::optional<double> scaled_audio_gain(const std::string& candidate, const std::string& source,
                                        TemporarySpace* space) {
    {
        OpenSound scaled = open_for_reading(candidate);
        OpenSound original = open_for_reading(source);
        if (scaled.file && original.file) return scaled_sound_file_gain(scaled, original);
        // One file libsndfile reads and one it doesn't are of other containers.
        if (scaled.file || original.file) return std::nullopt;
    }
    try {
        return scaled_mp4_gain(candidate, source, space);
    } catch (const NoTemporaryRoom&) {
        throw;  // not known either way: the caller says why
    } catch (const std::runtime_error&) {
        // No ffmpeg, a decode that failed or was interrupted: the file is not known to be an
        // output, so it stays a source and is never replaced.
        return std::nullopt;
    }
}

bool holds_scaled_audio_of(const std::string& candidate, const std::string& source, TemporarySpace* space) {
    try {
        return scaled_audio_gain(candidate, source, space).has_value();
    } catch (const NoTemporaryRoom&) {
        return false;
    }
}

std::vector<std::string> set_aside_earlier_outputs(WorkList& list, const std::optional<std::string>& output_dir,
                                                   const std::string& suffix, TemporarySpace* space) {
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
            if (file_identity(path_from_utf8(source.path)) != identity && holds_scaled_audio_of(entry.path, source.path, space)) {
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
