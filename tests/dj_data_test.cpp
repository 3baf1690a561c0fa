// The data that DJ software keeps inside audio files (Serato's cue, grid and overview data,
// Traktor's, Mixed In Key's key and energy) through the built binary, every container and route:
// written into the sources with random binary payloads by mutagen, and read back from the outputs
// by mutagen (tests/support/dj_data.py), an independent reader, payload byte for byte.
#include <gtest/gtest.h>

#include <map>

#include "tests/support/test_support.hpp"

namespace kestrune {
namespace {

using testing::Workspace;
namespace fs = std::filesystem;

// Debian's python3-mutagen is installed for Debian's own python.
const char* const python = "/usr/bin/python3";
const std::string dj_data_script = KESTRUNE_TEST_SOURCE_DIR "/support/dj_data.py";

void write_dj_data(const fs::path& file, const std::string& id3_version) {
    const auto result = testing::run_command({python, dj_data_script, "write", file.string(), id3_version});
    ASSERT_EQ(result.exit_status, 0) << result.err;
}

// One line per DJ item: its key and its payload in hex.
std::vector<std::string> dj_items(const fs::path& file) {
    const auto result = testing::run_command({python, dj_data_script, "read", file.string()});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return testing::lines_of(result.out);
}

struct Route {
    const char* source;         // its name tells the container
    const char* codec;          // ffmpeg's encoder for the source's audio
    const char* id3_version;    // for WAV and AIFF: the ID3v2 version of the source's tag
    std::size_t items;          // DJ items the source holds
};

const Route routes[] = {
    {"set.wav", "pcm_s16le", "4", 7},  {"set v23.wav", "pcm_s24le", "3", 7},
    {"set.aiff", "pcm_s16be", "4", 7}, {"set v23.aiff", "pcm_s24be", "3", 7},
    {"set float.wav", "pcm_f32le", "4", 7}, {"set float.aif", "pcm_f32be", "4", 7},
    {"set.flac", "flac", "4", 5},      {"set alac.m4a", "alac", "4", 5},
    {"set aac.m4a", "aac", "4", 5},
};

// Each source is raised by a real gain, so every route writes its output anew; the DJ items of
// the output are those of the source, byte for byte, none lost, changed or doubled.
TEST(DjData, EveryContainerKeepsTheItemsByteForByte) {
    Workspace ws;
    std::vector<std::string> arguments{"--no-pause"};
    for (const Route& route : routes) {
        const fs::path source = ws.work / route.source;
        testing::make_tone(source, 44100, 2, 0.3, route.codec, 0.5);
        write_dj_data(source, route.id3_version);
        ASSERT_EQ(dj_items(source).size(), route.items) << route.source;
        arguments.push_back(source.string());
    }
    const auto result = ws.run(arguments);
    EXPECT_EQ(result.exit_status, 0) << result.out;
    EXPECT_TRUE(testing::lines_starting(result.out, "Warning: Could not copy").empty()) << result.out;
    for (const Route& route : routes) {
        const fs::path source = ws.work / route.source;
        const fs::path output = ws.work / (source.stem().string() + "_TP" + source.extension().string());
        ASSERT_TRUE(fs::exists(output)) << route.source << "\n" << result.out;
        EXPECT_NEAR(testing::measure_true_peak(output), -0.1, 0.1) << route.source;
        EXPECT_EQ(dj_items(output), dj_items(source)) << route.source;
    }
}

// In place, each source's DJ items survive its replacement, and a second run leaves every file
// as the first left it, byte for byte. An AAC source keeps its codec: it is not replaced.
TEST(DjData, InPlaceKeepsTheItemsAndASecondRunChangesNothing) {
    Workspace ws;
    std::vector<std::string> arguments{"--no-pause", "--in-place"};
    std::vector<std::vector<std::string>> items_before;
    for (const Route& route : routes) {
        if (std::string(route.codec) == "aac") continue;
        const fs::path source = ws.work / route.source;
        testing::make_tone(source, 44100, 2, 0.3, route.codec, 0.5);
        write_dj_data(source, route.id3_version);
        items_before.push_back(dj_items(source));
        ASSERT_EQ(items_before.back().size(), route.items) << route.source;
    }
    arguments.push_back(ws.work.string());
    const auto first = ws.run(arguments);
    EXPECT_EQ(first.exit_status, 0) << first.out;
    EXPECT_TRUE(testing::lines_starting(first.out, "Warning: Could not copy").empty()) << first.out;
    std::map<std::string, std::string> after_first;
    std::size_t index = 0;
    for (const Route& route : routes) {
        if (std::string(route.codec) == "aac") continue;
        const fs::path file = ws.work / route.source;
        EXPECT_NEAR(testing::measure_true_peak(file), -0.1, 0.1) << route.source;
        EXPECT_EQ(dj_items(file), items_before[index++]) << route.source;
        after_first[route.source] = testing::read_bytes(file);
    }
    EXPECT_EQ(testing::folder_names(ws.work).size(), after_first.size()) << first.out;

    const auto second = ws.run(arguments);
    EXPECT_EQ(second.exit_status, 0) << second.out;
    EXPECT_EQ(testing::lines_starting(second.out, "Already at the target: left unchanged").size(), after_first.size())
        << second.out;
    for (const auto& [name, bytes] : after_first) EXPECT_EQ(testing::read_bytes(ws.work / name), bytes) << name;
}

}  // namespace
}  // namespace kestrune
