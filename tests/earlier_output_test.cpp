// Telling an earlier output of a source from a file that only has its name.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include <sndfile.h>

#include "cli/cli.hpp"
#include "pipeline/coarse_gain.hpp"
#include "tests/support/test_support.hpp"

namespace kestrune {
namespace {

using testing::TempFolder;
using testing::Workspace;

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
    using Change = std::function<void(std::size_t, double&)>;
    auto scaled_from = [](const std::vector<double>& from, double gain, const Change& change) {
        std::vector<double> y(from.size());
        for (std::size_t i = 0; i < from.size(); ++i) {
            y[i] = gain * from[i];
            if (change) change(i, y[i]);
        }
        return y;
    };
    auto scaled = [&](double gain, const Change& change = {}) { return scaled_from(x, gain, change); };
    const double step16 = 1.0 / 32768.0;
    const int ulaw = SF_FORMAT_WAV | SF_FORMAT_ULAW;
    const int alaw = SF_FORMAT_WAV | SF_FORMAT_ALAW;
    // A source in u-law or A-law holds its samples on the law's values, and its output is those
    // times the gain.
    const auto on_grid = [&](int format) {
        TempFolder tmp;
        write_samples(tmp / "grid", format, x);
        return testing::decode_samples(tmp / "grid");
    };
    const std::vector<double> ux = on_grid(ulaw);
    const std::vector<double> ax = on_grid(alaw);
    auto law_scaled = [&](int format, double gain, const Change& change = {}) {
        return scaled_from(format == ulaw ? ux : ax, gain, change);
    };
    // A sample near silence and the loudest one.
    const auto by_magnitude = [](double a, double b) { return std::abs(a) < std::abs(b); };
    const auto loud = static_cast<std::size_t>(std::max_element(x.begin(), x.end(), by_magnitude) - x.begin());
    const auto quiet = static_cast<std::size_t>(
        std::find_if(x.begin() + 100, x.end(), [](double v) { return std::abs(v) > 0.01 && std::abs(v) < 0.03; }) -
        x.begin());
    struct Case {
        const char* name;
        int source_format;
        int candidate_format;
        std::vector<double> candidate;
        std::optional<double> gain;  // none: no match
    };
    const Case cases[] = {
        {"lowered", wav16, wav16, scaled(0.5), 0.5},
        {"the same samples", wav16, wav16, x, 1.0},
        {"raised, limited at full scale", wav16, wav16, scaled(3.0), 3.0},
        {"one step off at one sample", wav16, wav16, scaled(0.7, [&](std::size_t i, double& v) { if (i == 5) v += step16; }), 0.7},
        {"four steps off at the start", wav16, wav16, scaled(0.7, [&](std::size_t i, double& v) { if (i == 5) v += 4 * step16; }), std::nullopt},
        {"another middle", wav16, wav16, scaled(0.7, [](std::size_t i, double& v) { if (i > 19000 && i < 21000) v *= 0.9; }), std::nullopt},
        {"another end", wav16, wav16, scaled(0.7, [&](std::size_t i, double& v) { if (i == x.size() - 3) v = 0.0; }), std::nullopt},
        {"inverted", wav16, wav16, scaled(-0.7), std::nullopt},
        {"shorter", wav16, wav16, std::vector<double>(x.begin(), x.end() - 1), std::nullopt},
        {"another encoding", wav16, SF_FORMAT_WAV | SF_FORMAT_PCM_24, scaled(0.5), std::nullopt},
        {"another tone", wav16, wav16, scaled(0.5, [](std::size_t i, double& v) { v = 0.3 * std::sin(0.07 * static_cast<double>(i)); }), std::nullopt},
        {"silence", wav16, wav16, scaled(0.0), std::nullopt},
        {"24-bit FLAC, raised", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, scaled(1.9), 1.9},
        {"float, lowered", SF_FORMAT_WAV | SF_FORMAT_FLOAT, SF_FORMAT_WAV | SF_FORMAT_FLOAT, scaled(0.3), 0.3},
        {"float, one sample off by a millionth", SF_FORMAT_WAV | SF_FORMAT_FLOAT, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
         scaled(0.3, [](std::size_t i, double& v) { if (i == 7) v *= 1.000001; }), std::nullopt},
        // u-law's and A-law's steps grow with the level: each sample is held to the step at its own.
        {"u-law, the same samples", ulaw, ulaw, ux, 1.0},
        {"u-law, lowered", ulaw, ulaw, law_scaled(ulaw, 0.5), 0.5},
        {"A-law, raised", alaw, alaw, law_scaled(alaw, 1.9), 1.9},
        {"u-law, a quiet sample five of its steps off", ulaw, ulaw,
         law_scaled(ulaw, 0.5, [&](std::size_t i, double& v) { if (i == quiet) v += 5 * coarse_step(SF_FORMAT_ULAW, std::abs(v)); }),
         std::nullopt},
        {"A-law, a loud sample five of its steps off", alaw, alaw,
         law_scaled(alaw, 1.9, [&](std::size_t i, double& v) { if (i == loud) v -= 5 * coarse_step(SF_FORMAT_ALAW, std::abs(v)); }),
         std::nullopt},
        {"A-law, another middle", alaw, alaw, law_scaled(alaw, 1.9, [](std::size_t i, double& v) { if (i > 19000 && i < 21000) v *= 0.9; }), std::nullopt},
        {"u-law, another tone", ulaw, ulaw, law_scaled(ulaw, 0.5, [](std::size_t i, double& v) { v = 0.3 * std::sin(0.07 * static_cast<double>(i)); }), std::nullopt},
        {"A-law of u-law audio: another encoding", ulaw, alaw, law_scaled(ulaw, 0.5), std::nullopt},
        {"24-bit AIFF, lowered", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, SF_FORMAT_AIFF | SF_FORMAT_PCM_24, scaled(0.6), 0.6},
        {"AIFF-C sowt, raised", SF_FORMAT_AIFF | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE,
         SF_FORMAT_AIFF | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE, scaled(1.4), 1.4},
        {"an AIFF of a WAV's audio: another container", wav16, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, scaled(0.5), std::nullopt},
    };
    for (const auto& c : cases) {
        TempFolder tmp;
        write_samples(tmp / "source", c.source_format, x);
        write_samples(tmp / "candidate", c.candidate_format, c.candidate);
        const auto gain = scaled_audio_gain(tmp.str("candidate"), tmp.str("source"));
        ASSERT_EQ(gain.has_value(), c.gain.has_value()) << c.name;
        if (gain) {
            // A law's steps, a sixteenth to a thirty-second of the level, leave the fitted gain
            // known to about a percent; a linear encoding's, to a millionth.
            const bool companded = (c.candidate_format & SF_FORMAT_SUBMASK) == SF_FORMAT_ULAW ||
                                   (c.candidate_format & SF_FORMAT_SUBMASK) == SF_FORMAT_ALAW;
            EXPECT_NEAR(*gain / *c.gain, 1.0, companded ? 0.015 : 1e-6) << c.name;
        }
        EXPECT_EQ(holds_scaled_audio_of(tmp.str("candidate"), tmp.str("source")), c.gain.has_value()) << c.name;
    }
    TempFolder tmp;
    write_samples(tmp / "source", wav16, x);
    EXPECT_FALSE(holds_scaled_audio_of(tmp.str("missing"), tmp.str("source")));
}

// Ten seconds, so that a changed passage can lie away from the start, the middle and the end: the
// whole of the candidate must be the source times the gain, not a few places of it.
TEST(EarlierOutput, APassageThatIsNotTheSourceTimesTheGainAnywhereIsNoMatch) {
    const int wav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    const std::vector<double> x = source_samples(80000);
    const double gain = 1.6;
    auto scaled = [&](const std::function<void(std::size_t, double&)>& change) {
        std::vector<double> y(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            y[i] = gain * x[i];
            if (i >= 16000 && i < 24000) change(i, y[i]);  // from 2 s to 3 s
        }
        return y;
    };
    struct Case {
        const char* name;
        std::vector<double> candidate;
    };
    const Case cases[] = {
        {"a second limited below full scale", scaled([](std::size_t, double& v) { v = std::clamp(v, -0.6, 0.6); })},
        {"a second lowered by a limiter", scaled([](std::size_t, double& v) { v *= 0.9; })},
        {"a second edited: other audio", scaled([](std::size_t i, double& v) { v = 0.3 * std::sin(0.07 * static_cast<double>(i)); })},
        {"a repaired click: 32 samples drawn straight", scaled([&](std::size_t i, double& v) {
             constexpr std::size_t a = 20000;
             constexpr std::size_t b = 20032;
             if (i > a && i < b) v = gain * (x[a] + (x[b] - x[a]) * static_cast<double>(i - a) / static_cast<double>(b - a));
         })},
        {"one sample five steps off", scaled([](std::size_t i, double& v) { if (i == 20000) v += 5.0 / 32768.0; })},
        {"one sample at full scale where the scaled source stays below it",
         scaled([&](std::size_t i, double& v) { if (i == 20000) v = x[i] > 0 ? 1.0 : -1.0; })},
    };
    for (const auto& c : cases) {
        TempFolder tmp;
        write_samples(tmp / "source", wav16, x);
        write_samples(tmp / "candidate", wav16, c.candidate);
        EXPECT_FALSE(holds_scaled_audio_of(tmp.str("candidate"), tmp.str("source"))) << c.name;
    }
    // The same copy without the change is the source's audio times the gain.
    TempFolder tmp;
    write_samples(tmp / "source", wav16, x);
    write_samples(tmp / "candidate", wav16, scaled([](std::size_t, double&) {}));
    const auto found = scaled_audio_gain(tmp.str("candidate"), tmp.str("source"));
    ASSERT_TRUE(found.has_value());
    EXPECT_NEAR(*found / gain, 1.0, 1e-6);
}

// The gain the program reports for its one file in a JSON Lines report.
double reported_gain(const std::filesystem::path& report) {
    std::smatch match;
    const std::string text = testing::read_bytes(report);
    if (!std::regex_search(text, match, std::regex(R"("gain_linear":\s*([-+0-9.eE]+))"))) {
        ADD_FAILURE() << text;
        return 0.0;
    }
    return std::stod(match[1]);
}

// ALAC outputs the program itself wrote from ALAC and AAC sources are recognised through their
// decodes, with the gain it used; ALAC files of other audio under the output's name are not.
TEST(EarlierOutput, AlacOutputsOfTheProgramAreKnownByTheirDecodedAudio) {
    struct Case {
        const char* name;
        std::string codec;
        std::vector<std::string> extra;
    };
    const Case cases[] = {
        {"16-bit ALAC", "alac", {}},
        {"24-bit ALAC", "alac", {"-sample_fmt", "s32p"}},
        {"AAC: its output is 24-bit ALAC", "aac", {"-b:a", "128k"}},
    };
    for (const auto& c : cases) {
        Workspace ws;
        const auto source = ws.work / "Song.m4a";
        const auto output = ws.work / "Song_TP.m4a";
        testing::make_tone(source, 44100, 2, 0.3, c.codec, 2.0, c.extra);
        const auto run = ws.run({"--report", (ws.root / "report.jsonl").string(), source.string()});
        ASSERT_EQ(run.exit_status, 0) << c.name << "\n" << run.out;
        const double used = reported_gain(ws.root / "report.jsonl");

        const auto gain = scaled_audio_gain(output.string(), source.string());
        ASSERT_TRUE(gain.has_value()) << c.name;
        EXPECT_NEAR(*gain / used, 1.0, 1e-6) << c.name;

        // The output with a half second turned down, encoded as ALAC again.
        const auto edited = ws.work / "edited.m4a";
        testing::ffmpeg({"-i", output.string(), "-af", "volume=0.9:enable='between(t,1,1.5)'", "-c:a", "alac",
                         "-sample_fmt", testing::probe_audio(output).at("sample_fmt"), edited.string()});
        EXPECT_FALSE(holds_scaled_audio_of(edited.string(), source.string())) << c.name;
        // Other audio of the same format and length: the output through a high-pass filter.
        const auto other = ws.work / "other.m4a";
        testing::ffmpeg({"-i", output.string(), "-af", "highpass=f=1000", "-c:a", "alac", "-sample_fmt",
                         testing::probe_audio(output).at("sample_fmt"), other.string()});
        EXPECT_FALSE(holds_scaled_audio_of(other.string(), source.string())) << c.name;
        EXPECT_TRUE(std::filesystem::is_empty(ws.temp)) << c.name;
    }
}

// A second run over a folder that holds ALAC outputs beside their sources sets them aside and
// writes them again, instead of taking them for sources (of "_TP_TP" files).
TEST(EarlierOutput, ASecondRunOverAFolderWritesTheAlacOutputsAgain) {
    Workspace ws;
    const auto dir = ws.work / "dir";
    std::filesystem::create_directories(dir);
    testing::make_tone(dir / "Song.m4a", 44100, 2, 0.3, "alac", 2.0);
    testing::make_tone(dir / "Other.m4a", 44100, 2, 0.4, "aac", 2.0);
    const auto first = ws.run({dir.string()});
    ASSERT_EQ(first.exit_status, 0) << first.out;
    const auto earlier = std::filesystem::last_write_time(dir / "Song_TP.m4a") - std::chrono::hours(1);
    for (const char* name : {"Song_TP.m4a", "Other_TP.m4a"}) std::filesystem::last_write_time(dir / name, earlier);

    const auto second = ws.run({dir.string()});
    EXPECT_EQ(second.exit_status, 0) << second.out;
    for (const char* name : {"Song", "Other"}) {
        const std::string line = "Skipping " + (dir / (std::string(name) + "_TP.m4a")).string() +
                                 ": an earlier output of " + (dir / (std::string(name) + ".m4a")).string();
        EXPECT_NE(second.out.find(line + "\n"), std::string::npos) << second.out;
        EXPECT_GT(std::filesystem::last_write_time(dir / (std::string(name) + "_TP.m4a")), earlier) << name;
    }
    EXPECT_EQ(testing::folder_names(dir),
              (std::vector<std::string>{"Other.m4a", "Other_TP.m4a", "Song.m4a", "Song_TP.m4a"}));
    EXPECT_TRUE(std::filesystem::is_empty(ws.temp));
}

}  // namespace
}  // namespace kestrune
