// Files that the meter gives no finite level: digital silence is skipped as such, and every other
// file says what keeps it from being measured and counts as not done. Sources are written here
// with libsndfile, sample by sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <sndfile.h>

#include "platform/sound_file.hpp"
#include "tests/support/test_support.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::Workspace;

// Writes `frames` frames of `channels` channels at 44.1 kHz in `format`; sample(frame, channel)
// gives each sample, full scale 1.
void write_samples(const fs::path& path, int format, int channels, long long frames,
                   const std::function<double(long long, int)>& sample) {
    // The product is formed in long long before the cast, and the buffer is sized once. The
    // largest case in the table, 300 channels of 4410 frames, needs 1,323,000 samples.
    std::vector<double> samples(static_cast<std::size_t>(frames * channels));
    for (long long frame = 0; frame < frames; ++frame) {
        // Samples are interleaved, with the channel running fastest: in a stereo file, frame 22050
        // of channel 1 lands at index 44101.
        for (int channel = 0; channel < channels; ++channel) samples[frame * channels + channel] = sample(frame, channel);
    }
    // The qualifier picks the support helper of the same name, which takes the finished buffer
    // instead of a function.
    testing::write_samples(path, 44100, channels, format, samples);
}

// The channel is ignored, so a file made from this alone carries the same signal in all its
// channels. The peak of 0.3 stays well inside full scale, so a planted sample is what stands out.
double tone(long long frame, int) { return 0.3 * std::sin(2 * M_PI * 997 * static_cast<double>(frame) / 44100); }

// The table at the end fills this aggregate by position, so a change in the order of the fields
// has to be made there too.
struct UnmeasurableCase {
    const char* file;
    int format;
    int channels;
    long long frames;
    std::function<double(long long, int)> sample;
    const char* line;  // after "Warning: True Peak measured as "
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Failures then name the file instead of dumping the object's bytes.
void PrintTo(const UnmeasurableCase& c, std::ostream* os) { *os << c.file; }

class Unmeasurable : public ::testing::TestWithParam<UnmeasurableCase> {};

TEST_P(Unmeasurable, SaysWhatKeepsTheFileFromBeingMeasured) {
    const UnmeasurableCase& c = GetParam();
    Workspace ws;
    const fs::path source = ws.work / c.file;
    write_samples(source, c.format, c.channels, c.frames, c.sample);
    // The report goes beside the work folder's content, not into it, so that the folder listing
    // below can expect the source alone.
    const fs::path report = ws.root / "report.jsonl";
    const auto result = ws.run({"--report", report.string(), source.string()});
    const auto lines = testing::lines_of(result.out);
    // Whole lines are compared and counted: a different reason, extra text on the line or a
    // warning given twice fails the test.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("Warning: True Peak measured as ") + c.line), 1)
        << result.out;
    // A file that is not silent was not brought to its level: no success.
    EXPECT_EQ(result.exit_status, 1) << result.out;
    // With the source as the one name left, the run has written no output beside it.
    EXPECT_EQ(testing::folder_names(ws.work), std::vector<std::string>{c.file});
    const std::string record = testing::read_bytes(report);
    // The record is searched as raw text, so these two checks depend on the single space after the
    // colon.
    EXPECT_NE(record.find("\"status\": \"skipped\""), std::string::npos) << record;
    // JSON has no literal for infinity, so the level that the console shows as inf or -inf is
    // expected as null here.
    EXPECT_NE(record.find("\"current_tp\": null"), std::string::npos) << record;
    // A skipped file must not leave a temporary file behind either.
    EXPECT_TRUE(fs::is_empty(ws.temp));
}

// At namespace scope this has static storage, so the lambdas in the table can use it without a
// capture.
const double infinity = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Files, Unmeasurable,
    ::testing::Values(
        UnmeasurableCase{"one frame.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 1, [](long long, int) { return 0.5; },
                         "-inf dBTP: the file is too short to measure (1 frame). Skipping file."},
        UnmeasurableCase{"fifteen frames.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 15, tone,
                         "-inf dBTP: the file is too short to measure (15 frames). Skipping file."},
        UnmeasurableCase{"thirty frames.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 1, 30, tone,
                         "-inf dBTP: the file is too short to measure (30 frames). Skipping file."},
        UnmeasurableCase{"infinite.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100,
                         [](long long frame, int channel) { return frame == 22050 && channel == 1 ? infinity : tone(frame, channel); },
                         "inf dBTP: the file holds a sample that is not a finite number (inf in channel 2 at 0.500 s). "
                         "Skipping file."},
        UnmeasurableCase{"minus infinite.aiff", SF_FORMAT_AIFF | SF_FORMAT_DOUBLE, 1, 4410,
                         [](long long frame, int channel) { return frame == 441 ? -infinity : tone(frame, channel); },
                         "inf dBTP: the file holds a sample that is not a finite number (-inf in channel 1 at 0.010 s). "
                         "Skipping file."},
        // ffmpeg's meter passes over a non-number; the reading in full sees it.
        UnmeasurableCase{"not a number.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100,
                         [](long long frame, int channel) { return frame == 11025 && channel == 0 ? std::nan("") : tone(frame, channel); },
                         "inf dBTP: the file holds a sample that is not a finite number (nan in channel 1 at 0.250 s). "
                         "Skipping file."},
        UnmeasurableCase{"not a number.aiff", SF_FORMAT_AIFF | SF_FORMAT_DOUBLE, 1, 44100,
                         [](long long frame, int channel) { return frame == 44099 ? -std::nan("") : tone(frame, channel); },
                         "inf dBTP: the file holds a sample that is not a finite number (nan in channel 1 at 1.000 s). "
                         "Skipping file."},
        UnmeasurableCase{"nine channels.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 9, 4410, tone,
                         "-inf dBTP: FFmpeg's meter takes no audio of 9 channels that names no channel layout, as this "
                         "file's does not. Skipping file."},
        UnmeasurableCase{"300 channels.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 300, 4410, tone,
                         "-inf dBTP: FFmpeg's meter takes no audio of 300 channels that names no channel layout, as this "
                         "file's does not. Skipping file."}));

}  // namespace
}  // namespace kestrune
