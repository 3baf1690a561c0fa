// Telling an earlier output of a source from a file that only has its name.
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <sndfile.h>

#include "cli/cli.hpp"
#include "tests/support/test_support.hpp"

namespace kestrune {
namespace {

using testing::TempFolder;

// Writes interleaved mono samples with libsndfile, limited at full scale as the program limits.
void write_samples(const std::filesystem::path& path, int format, const std::vector<double>& samples) {
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    sf_writef_double(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
}

// Five seconds of a tone with some noise, at most half of full scale, on the 16-bit grid (so that
// every encoding holds it exactly, as a source holds its own samples).
std::vector<double> source_samples(std::size_t frames = 40000) {
    std::vector<double> samples(frames);
    unsigned noise = 1;
    for (std::size_t i = 0; i < frames; ++i) {
        noise = noise * 1103515245u + 12345u;
        const double value = 0.4 * std::sin(0.05 * static_cast<double>(i)) + 0.1 * ((noise >> 16) / 65536.0 - 0.5);
        samples[i] = std::round(value * 32768.0) / 32768.0;
    }
    return samples;
}

TEST(EarlierOutput, OnlyTheSourcesAudioTimesOneGainMatches) {
    const int wav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    const std::vector<double> x = source_samples();
    auto scaled = [&](double gain, const std::function<void(std::size_t, double&)>& change = {}) {
        std::vector<double> y(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            y[i] = gain * x[i];
            if (change) change(i, y[i]);
        }
        return y;
    };
    const double step16 = 1.0 / 32768.0;
    struct Case {
        const char* name;
        int source_format;
        int candidate_format;
        std::vector<double> candidate;
        bool matches;
    };
    const Case cases[] = {
        {"lowered", wav16, wav16, scaled(0.5), true},
        {"the same samples", wav16, wav16, x, true},
        {"raised, limited at full scale", wav16, wav16, scaled(3.0), true},
        {"one step off at one sample", wav16, wav16, scaled(0.7, [&](std::size_t i, double& v) { if (i == 5) v += step16; }), true},
        {"four steps off at the start", wav16, wav16, scaled(0.7, [&](std::size_t i, double& v) { if (i == 5) v += 4 * step16; }), false},
        {"another middle", wav16, wav16, scaled(0.7, [](std::size_t i, double& v) { if (i > 19000 && i < 21000) v *= 0.9; }), false},
        {"another end", wav16, wav16, scaled(0.7, [&](std::size_t i, double& v) { if (i == x.size() - 3) v = 0.0; }), false},
        {"inverted", wav16, wav16, scaled(-0.7), false},
        {"shorter", wav16, wav16, std::vector<double>(x.begin(), x.end() - 1), false},
        {"another encoding", wav16, SF_FORMAT_WAV | SF_FORMAT_PCM_24, scaled(0.5), false},
        {"another tone", wav16, wav16, scaled(0.5, [](std::size_t i, double& v) { v = 0.3 * std::sin(0.07 * static_cast<double>(i)); }), false},
        {"silence", wav16, wav16, scaled(0.0), false},
        {"24-bit FLAC, raised", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, scaled(1.9), true},
        {"float, lowered", SF_FORMAT_WAV | SF_FORMAT_FLOAT, SF_FORMAT_WAV | SF_FORMAT_FLOAT, scaled(0.3), true},
        {"float, one sample off by a millionth", SF_FORMAT_WAV | SF_FORMAT_FLOAT, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
         scaled(0.3, [](std::size_t i, double& v) { if (i == 7) v *= 1.000001; }), false},
        {"u-law: its steps vary with the level", SF_FORMAT_WAV | SF_FORMAT_ULAW, SF_FORMAT_WAV | SF_FORMAT_ULAW, x, false},
    };
    for (const auto& c : cases) {
        TempFolder tmp;
        write_samples(tmp / "source", c.source_format, x);
        write_samples(tmp / "candidate", c.candidate_format, c.candidate);
        EXPECT_EQ(holds_scaled_audio_of(tmp.str("candidate"), tmp.str("source")), c.matches) << c.name;
    }
    TempFolder tmp;
    write_samples(tmp / "source", wav16, x);
    EXPECT_FALSE(holds_scaled_audio_of(tmp.str("missing"), tmp.str("source")));
}

}  // namespace
}  // namespace kestrune
