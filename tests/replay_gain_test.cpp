// ReplayGain values after a gain: the value table, then the fields through the FLAC and WAV
// carry-over, read back with metaflac and ffprobe.
#include <cmath>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <taglib/textidentificationframe.h>
#include <taglib/wavfile.h>

#include "cli/cli.hpp"
#include "tags/replay_gain.hpp"
#include "tags/tags.hpp"
#include "tests/support/test_support.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::TempFolder;

struct ValueCase {
    const char* name;
    const char* value;
    double gain_db;
    const char* expected;
};

const ValueCase value_cases[] = {
    {"REPLAYGAIN_TRACK_GAIN", "+6.00 dB", 11.9, "-5.90 dB"},  // would play 11.9 dB too loud unchanged
    {"REPLAYGAIN_ALBUM_GAIN", "-6.20 dB", 11.9, "-18.10 dB"},
    {"replaygain_track_gain", "-6.20 dB", -3.0, "-3.20 dB"},
    {"REPLAYGAIN_TRACK_GAIN", "+11.90 dB", 11.9, "+0.00 dB"},
    {"REPLAYGAIN_TRACK_GAIN", "3.91 dB", 3.91, "0.00 dB"},  // no "-0.00"
    // Gains keep at least two decimals, whatever the source wrote.
    {"REPLAYGAIN_TRACK_GAIN", "2.5 dB", 11.9, "-9.40 dB"},
    {"REPLAYGAIN_TRACK_GAIN", "-7 dB", 20.65, "-27.65 dB"},
    {"REPLAYGAIN_TRACK_GAIN", "+3 dB", -10.4, "+13.40 dB"},
    {"REPLAYGAIN_TRACK_GAIN", "-3.12345 dB", 1.0, "-4.12345 dB"},  // more decimals stay
    {"REPLAYGAIN_TRACK_GAIN", "-3.00dB", 11.9, "-14.90dB"},
    {"REPLAYGAIN_TRACK_GAIN", "-3.00", 1.0, "-4.00"},
    // Peaks keep six decimals and are rounded up, so a clipping check never reads too low.
    {"REPLAYGAIN_TRACK_PEAK", "0.500000", 11.9, "1.967751"},
    {"REPLAYGAIN_ALBUM_PEAK", "0.987654", 11.9, "3.886914"},
    {"replaygain_album_peak", "1.200000", -3.0, "0.849535"},
    {"REPLAYGAIN_TRACK_PEAK", "0.5", 11.9, "1.967751"},
    {"REPLAYGAIN_TRACK_PEAK", "1", 9.5, "2.985383"},
    {"REPLAYGAIN_TRACK_PEAK", "1", -20.0, "0.100000"},  // exact results are not pushed up
    {"REPLAYGAIN_TRACK_PEAK", "1", -200.0, "0.000001"},  // never 0: the audio is not silent
    {"REPLAYGAIN_TRACK_PEAK", "0.123456789", 0.0, "0.123456789"},
    // Opus-style R128 gains: Q7.8 fixed point (1/256 dB) as a plain integer.
    {"R128_TRACK_GAIN", "-1234", 11.9, "-4280"},
    {"r128_album_gain", "+256", -1.0, "+512"},
    {"R128_TRACK_GAIN", "0", 0.1, "-26"},
    {"R128_TRACK_GAIN", "-32000", 11.9, "-32768"},  // the format's range ends there
    {"R128_TRACK_GAIN", "-12.5", 11.9, "-12.5"},     // not Q7.8: stays
    {"REPLAYGAIN_TRACK_GAIN", "n/a", 11.9, "n/a"},  // unreadable values stay
    {"REPLAYGAIN_TRACK_GAIN", "6 dB extra", 11.9, "6 dB extra"},
    {"REPLAYGAIN_TRACK_GAIN", "", 11.9, ""},
    {"REPLAYGAIN_TRACK_GAIN", "1.2.3 dB", 11.9, "1.2.3 dB"},
    {"REPLAYGAIN_TRACK_PEAK", "0.5 dB", 11.9, "0.5 dB"},
    {"REPLAYGAIN_TRACK_GAIN", "inf dB", 11.9, "inf dB"},
    {"REPLAYGAIN_REFERENCE_LOUDNESS", "89.0 dB", 11.9, "89.0 dB"},  // not a gain of the track
    {"R128_REFERENCE", "-1234", 11.9, "-1234"},
};

TEST(ReplayGain, GainsShiftAndPeaksScaleInTheSourceFormat) {
    for (const ValueCase& c : value_cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        EXPECT_EQ(replay_gain_after_gain(c.name, c.value, c.gain_db), c.expected);
    }
    // Hundreds of decimals (written by some tool's noise) still give a number, not "-nan".
    for (const std::size_t decimals : {40u, 320u, 400u}) {
        SCOPED_TRACE(decimals);
        const std::string peak = "0.5" + std::string(decimals - 1, '0');
        const std::string moved = replay_gain_after_gain("REPLAYGAIN_TRACK_PEAK", peak, -6.0);
        EXPECT_EQ(moved.find("nan"), std::string::npos) << moved.substr(0, 40);
        EXPECT_NEAR(std::stod(moved), 0.5 * std::pow(10.0, -6.0 / 20.0), 1e-6) << moved.substr(0, 40);
    }
}

std::vector<std::string> metaflac(const std::vector<std::string>& arguments) {
    std::vector<std::string> full{"metaflac"};
    full.insert(full.end(), arguments.begin(), arguments.end());
    const auto result = kestrune::testing::run_command(full);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return kestrune::testing::lines_of(result.out);
}

// A short source and target made by ffmpeg with the given codec (no metadata of ffmpeg's own).
void make_pair_of(const fs::path& source, const fs::path& target, const std::string& codec) {
    for (const auto& path : {source, target}) {
        kestrune::testing::make_tone(path, 44100, 2, 0.5, codec, 0.2, {"-fflags", "+bitexact"});
    }
}

TEST(ReplayGain, FlacCommentsFollowTheGain) {
    TempFolder tmp;
    const auto source = tmp / "source.flac";
    const auto target = tmp / "target.flac";
    make_pair_of(source, target, "flac");
    // One gain for the whole file: the cases with 11.9 dB (TagLib keeps no field without a value).
    const auto upper = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    std::vector<std::string> arguments;
    std::vector<std::string> expected;
    for (const ValueCase& c : value_cases) {
        if (c.gain_db != 11.9 || std::string(c.value).empty()) continue;
        arguments.push_back(std::string("--set-tag=") + c.name + "=" + c.value);
        expected.push_back(upper(c.name) + "=" + c.expected);
    }
    arguments.push_back(source.string());
    metaflac(arguments);

    EXPECT_EQ(tag_lines(copy_flac_metadata(source.string(), target.string(), 11.9)),
              std::vector<std::string>{"FLAC metadata and cover art copied successfully"});
    std::vector<std::string> fields;
    for (const std::string& field : metaflac({"--export-tags-to=-", target.string()})) {
        const auto equals = field.find('=');
        fields.push_back(upper(field.substr(0, equals)) + field.substr(equals));
    }
    std::sort(fields.begin(), fields.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(fields, expected);
}

TEST(ReplayGain, WavUserTextFramesFollowTheGain) {
    TempFolder tmp;
    const auto source = tmp / "source.wav";
    const auto target = tmp / "target.wav";
    make_pair_of(source, target, "pcm_s16le");
    {
        TagLib::RIFF::WAV::File file(source.c_str(), false);
        const std::pair<const char*, const char*> frames[] = {
            {"REPLAYGAIN_TRACK_GAIN", "+6.00 dB"}, {"replaygain_album_peak", "0.500000"}, {"MOOD", "+6.00 dB"}};
        for (const auto& [name, value] : frames) {
            auto* frame = new TagLib::ID3v2::UserTextIdentificationFrame(TagLib::String::UTF8);
            frame->setDescription(name);
            frame->setText(value);
            file.ID3v2Tag()->addFrame(frame);
        }
        ASSERT_TRUE(file.save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4));
    }
    EXPECT_EQ(tag_lines(copy_wav_metadata(source.string(), target.string(), 11.9)),
              std::vector<std::string>{"ID3v2 tags copied successfully"});

    const auto result = kestrune::testing::run_command(
        {"ffprobe", "-v", "error", "-show_entries", "format_tags", "-of", "default=noprint_wrappers=1", "file:" + target.string()});
    EXPECT_EQ(kestrune::testing::lines_of(result.out),
              (std::vector<std::string>{"TAG:REPLAYGAIN_TRACK_GAIN=-5.90 dB", "TAG:replaygain_album_peak=1.967751",
                                        "TAG:MOOD=+6.00 dB"}));
}

}  // namespace
}  // namespace kestrune
