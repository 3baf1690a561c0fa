// The true peak in full precision, by the computation of ffmpeg's ebur128 filter.
//
// The filter (with peak=true) hands its double-precision, interleaved input to a libswresample
// context at the default settings that converts it to 192 kHz, likewise as interleaved doubles,
// and keeps the greatest magnitude of what comes out, over all channels. It never flushes the
// resampler, so the few output samples still held back at the end of the stream don't count.
// The same is done here, on the samples libsndfile reads (its normalised doubles are the values
// ffmpeg's decoders and sample conversion give: integers divided by 2^15 or 2^31, floats as
// they are). The resampler's output doesn't depend on how the input is cut into blocks.
#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "platform/platform.hpp"
#include "platform/sound_file.hpp"
#include "tool/tool.hpp"

namespace kestrune {

namespace {

constexpr int meter_rate = 192000;
constexpr sf_count_t block_frames = 8192;

struct SoundFileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};

struct ResamplerFreer {
    void operator()(SwrContext* context) const { swr_free(&context); }
};

std::unique_ptr<SwrContext, ResamplerFreer> make_resampler(int channels, int sample_rate) {
    std::unique_ptr<SwrContext, ResamplerFreer> context(swr_alloc());
    if (!context) throw std::runtime_error("cannot allocate the resampler");
    AVChannelLayout layout;
    av_channel_layout_default(&layout, channels);
    SwrContext* swr = context.get();
    const bool set = av_opt_set_chlayout(swr, "in_chlayout", &layout, 0) >= 0 &&
                     av_opt_set_chlayout(swr, "out_chlayout", &layout, 0) >= 0 &&
                     av_opt_set_int(swr, "in_sample_rate", sample_rate, 0) >= 0 &&
                     av_opt_set_int(swr, "out_sample_rate", meter_rate, 0) >= 0 &&
                     av_opt_set_sample_fmt(swr, "in_sample_fmt", AV_SAMPLE_FMT_DBL, 0) >= 0 &&
                     av_opt_set_sample_fmt(swr, "out_sample_fmt", AV_SAMPLE_FMT_DBL, 0) >= 0;
    av_channel_layout_uninit(&layout);
    if (!set || swr_init(swr) < 0) {
        throw std::runtime_error("cannot set up the resampler for " + std::to_string(channels) + " channels at " +
                                 std::to_string(sample_rate) + " Hz");
    }
    return context;
}

}  // namespace

std::optional<double> resampled_true_peak(const std::filesystem::path& path, const std::atomic<bool>& stop) {
    SF_INFO info{};
    const std::unique_ptr<SNDFILE, SoundFileCloser> file(open_sound_file(path, SFM_READ, &info));
    if (!file) throw std::runtime_error(std::string("cannot read the audio: ") + sf_strerror(nullptr));
    if (info.channels <= 0 || info.samplerate <= 0) throw std::runtime_error("the audio has no channels or rate");
    // Full scale is 1.0 for floating-point files too, as for ffmpeg.
    sf_command(file.get(), SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
    const auto resampler = make_resampler(info.channels, info.samplerate);

    const auto channels = static_cast<std::size_t>(info.channels);
    std::vector<double> block(static_cast<std::size_t>(block_frames) * channels);
    std::vector<double> resampled;
    double peak = 0;
    for (;;) {
        if (stop || interruption_requested()) return std::nullopt;
        const sf_count_t frames = sf_readf_double(file.get(), block.data(), block_frames);
        if (frames <= 0) break;
        const int room = swr_get_out_samples(resampler.get(), static_cast<int>(frames));
        if (room < 0) throw std::runtime_error("the resampler failed");
        resampled.resize(static_cast<std::size_t>(room) * channels);
        auto* out = reinterpret_cast<std::uint8_t*>(resampled.data());
        const auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
        const int made = swr_convert(resampler.get(), &out, room, &in, static_cast<int>(frames));
        if (made < 0) throw std::runtime_error("the resampler failed");
        const auto end = resampled.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(made) * channels);
        for (auto sample = resampled.begin(); sample != end; ++sample) peak = std::max(peak, std::fabs(*sample));
    }
    if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
        throw std::runtime_error(std::string("cannot read the audio: ") + sf_strerror(file.get()));
    }
    return 20.0 * std::log10(peak);  // digital silence: minus infinity, as the filter prints it
}

}  // namespace kestrune
