// Libraries of nested folders through the built binary: recursive scans mirrored under the output
// folder, the notes on files left out, re-runs over earlier outputs and resumable runs.
#include <algorithm>
#include <gtest/gtest.h>
#include <fstream>

#include "tests/support/test_support.hpp"

namespace kestrune {
namespace {

using testing::Workspace;
namespace fs = std::filesystem;

// Every file below `folder`, as sorted relative paths.
std::vector<std::string> tree_of(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), folder).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

void make_short_tone(const fs::path& path, double peak = 0.3, double seconds = 0.3) {
    fs::create_directories(path.parent_path());
    testing::make_tone(path, 8000, 1, peak, path.extension() == ".flac" ? "flac" : "pcm_s16le", seconds);
}

std::vector<std::string> lines_starting(const std::string& out, const std::string& start) {
    std::vector<std::string> found;
    for (const auto& line : testing::lines_of(out)) {
        if (line.starts_with(start)) found.push_back(line);
    }
    return found;
}

// Three levels below the folder given, an output folder inside the tree, run twice: the outputs
// mirror the tree, and the second run replaces them instead of taking them as sources.
TEST(Recursive, TreeIsMirroredBelowTheOutputFolderAndNothingDoublesOnARerun) {
    Workspace ws;
    const fs::path lib = ws.work / "lib";
    for (const char* name : {"top.wav", "Artist/Album/01.flac", "Artist/Album/02.wav", "Artist/Album/Disc 2/03.flac",
                             ".sync/hidden.wav"}) {
        make_short_tone(lib / name);
    }
    std::ofstream(lib / "Artist" / "Album" / "cover.jpg") << "x";
    std::ofstream(lib / "Artist" / "Album" / "bonus.mp3") << "x";
    const std::vector<std::string> expected{"Artist/Album/01_TP.flac", "Artist/Album/02_TP.wav",
                                            "Artist/Album/Disc 2/03_TP.flac", "top_TP.wav"};
    for (int run = 1; run <= 2; ++run) {
        const auto result = ws.run({"-r", "-o", (lib / "out").string(), lib.string()});
        EXPECT_EQ(result.exit_status, 0) << "run " << run << "\n" << result.out;
        const auto lines = testing::lines_of(result.out);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0], "Found 4 audio file(s)") << "run " << run;
        EXPECT_EQ(lines[2], "Left out 1 file(s) of " + (lib / "Artist" / "Album").string() +
                                " that are not WAV, FLAC, ALAC or AIFF (e.g. bonus.mp3)");
        EXPECT_EQ(lines_starting(result.out, "Processing: "),
                  (std::vector<std::string>{"Processing: top.wav", "Processing: 02.wav", "Processing: 01.flac",
                                            "Processing: 03.flac"}));
        EXPECT_EQ(tree_of(lib / "out"), expected) << "run " << run;
    }
    for (const auto& name : expected) EXPECT_NEAR(testing::measure_true_peak(lib / "out" / name), -0.1, 0.1 + 1e-9) << name;
    EXPECT_TRUE(fs::is_empty(ws.temp));

    // Without an output folder every output stays beside its source.
    const auto beside = ws.run({"--recursive", (lib / "Artist").string()});
    EXPECT_EQ(beside.exit_status, 0) << beside.out;
    EXPECT_TRUE(fs::exists(lib / "Artist" / "Album" / "Disc 2" / "03_TP.flac"));
    EXPECT_TRUE(fs::exists(lib / "Artist" / "Album" / "02_TP.wav"));
}

}  // namespace
}  // namespace kestrune
