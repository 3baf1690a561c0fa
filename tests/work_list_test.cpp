#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/cli.hpp"
#include "platform/platform.hpp"
#include "tests/support/test_support.hpp"

namespace kestrune {
namespace {

using testing::TempFolder;

void touch(const std::filesystem::path& path) { std::ofstream(path) << "x"; }

struct Gathered {
    std::vector<std::string> list;
    std::string printed;
    bool every_input_taken;
};

// Runs gather_work_list and returns the list and what it printed.
Gathered gather(const std::vector<std::string>& inputs) {
    ::testing::internal::CaptureStdout();
    auto list = gather_work_list(inputs);
    flush_console();
    return {list.files_to_process, ::testing::internal::GetCapturedStdout(), list.every_input_taken};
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

TEST(WorkList, FolderEntriesInExtensionOrderThenNameOrderInAnyLetterCase) {
    TempFolder tmp;
    for (const char* name : {"c.flac", "b.wav", "ZOOM0002.WAV", "a.m4a", "d.Wav", "e.alac", "notes.txt", "A.flac",
                             "zoom0001.wav", "B.wav", ".b.partial-x.wav", "song.wave"}) {
        touch(tmp / name);
    }
    std::filesystem::create_directory(tmp / "sub");
    touch(tmp / "sub" / "deep.wav");
    std::filesystem::create_directory(tmp / "folder.wav");
    ASSERT_EQ(::mkfifo(tmp.str("stuck.wav").c_str(), 0600), 0);   // would block the run if it were read
    std::filesystem::create_symlink(tmp / "b.wav", tmp / "link.wav");  // a link to a file counts

    const auto [list, printed, every_input_taken] = gather({tmp.path().string()});
    std::vector<std::string> expected;
    for (const char* name : {"B.wav", "b.wav", "d.Wav", "link.wav", "zoom0001.wav", "ZOOM0002.WAV", "A.flac", "c.flac",
                             "a.m4a", "e.alac"}) {
        expected.push_back((tmp.path() / name).string());
    }
    EXPECT_EQ(list, expected);
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(every_input_taken);
}

TEST(WorkList, FilesInCommandLineOrderWithSkips) {
    TempFolder tmp;
    touch(tmp / "X.FLAC");
    touch(tmp / "song.mp3");
    touch(tmp / "a.wav");
    const std::string missing = tmp.str("missing.wav");
    ASSERT_EQ(::mkfifo(tmp.str("pipe.wav").c_str(), 0600), 0);
    const auto [list, printed, every_input_taken] =
        gather({tmp.str("X.FLAC"), tmp.str("song.mp3"), missing, tmp.str("a.wav"), tmp.str("pipe.wav"), tmp.str("X.FLAC")});
    EXPECT_EQ(list, (std::vector<std::string>{tmp.str("X.FLAC"), tmp.str("a.wav"), tmp.str("X.FLAC")}));
    EXPECT_EQ(printed, "Skipping unsupported file: " + tmp.str("song.mp3") + "\nError: " + missing +
                           " is not a valid file or directory\nError: " + tmp.str("pipe.wav") +
                           " is not a valid file or directory\n");
    EXPECT_FALSE(every_input_taken);
}

}  // namespace
}  // namespace kestrune
