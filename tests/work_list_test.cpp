#include <fstream>
#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "platform/platform.hpp"
#include "tests/support/test_support.hpp"

namespace kestrune {
namespace {

using testing::TempFolder;

void touch(const std::filesystem::path& path) { std::ofstream(path) << "x"; }

// Runs gather_work_list and returns the list and what it printed.
std::pair<std::vector<std::string>, std::string> gather(const std::vector<std::string>& inputs) {
    ::testing::internal::CaptureStdout();
    auto list = gather_work_list(inputs);
    flush_console();
    return {list, ::testing::internal::GetCapturedStdout()};
}

TEST(OutputPath, ComposedFromStemSuffixAndOwnExtension) {
    struct Case {
        std::string input;
        std::optional<std::string> output_dir;
        std::string suffix;
        std::string expected;
    };
    const Case cases[] = {
        {"Music/Song.WAV", std::nullopt, "_TP", "Music/Song_TP.WAV"},
        {"Music/Song.WAV", "out", "_norm", "out/Song_norm.WAV"},
        {"Song.live.flac", std::nullopt, "_TP", "Song.live_TP.flac"},
        {"X.FLAC", std::nullopt, "_TP", "X_TP.FLAC"},
        {"/abs/dir/a.m4a", "/o", "", "/o/a.m4a"},
    };
    for (const auto& c : cases) EXPECT_EQ(compose_output_path(c.input, c.output_dir, c.suffix), c.expected) << c.input;
}

TEST(WorkList, FolderEntriesInExtensionOrderThenListingOrder) {
    TempFolder tmp;
    for (const char* name : {"a.flac", "b.wav", "c.m4a", "d.wav", "e.alac", "notes.txt", "f.flac"}) touch(tmp / name);
    std::filesystem::create_directory(tmp / "sub");
    touch(tmp / "sub" / "deep.wav");

    // Within one extension the folder listing's own order holds.
    std::vector<std::string> expected;
    for (const std::string extension : {".wav", ".flac", ".m4a", ".alac"}) {
        for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
            if (entry.path().extension() == extension) expected.push_back(entry.path().string());
        }
    }
    const auto [list, printed] = gather({tmp.path().string()});
    EXPECT_EQ(list, expected);
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(std::filesystem::path(list[0]).extension(), ".wav");
    EXPECT_EQ(std::filesystem::path(list[5]).filename(), "e.alac");
    EXPECT_EQ(printed, "");
}

TEST(WorkList, FilesInCommandLineOrderWithSkips) {
    TempFolder tmp;
    touch(tmp / "X.FLAC");
    touch(tmp / "song.mp3");
    touch(tmp / "a.wav");
    const std::string missing = tmp.str("missing.wav");
    const auto [list, printed] = gather({tmp.str("X.FLAC"), tmp.str("song.mp3"), missing, tmp.str("a.wav"), tmp.str("X.FLAC")});
    EXPECT_EQ(list, (std::vector<std::string>{tmp.str("X.FLAC"), tmp.str("a.wav"), tmp.str("X.FLAC")}));
    EXPECT_EQ(printed, "Skipping unsupported file: " + tmp.str("song.mp3") + "\nError: " + missing +
                           " is not a valid file or directory\n");
}

}  // namespace
}  // namespace kestrune
