// The default console dialogue, pinned byte for byte: a small mixed batch, run with one job and
// with three, must print exactly the lines kept in tests/golden (captured from a reviewed run).
// Set KESTRUNE_WRITE_GOLDEN=1 to write the file from the current build instead of comparing.
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace kestrune {
namespace {

using testing::Workspace;
namespace fs = std::filesystem;

// Paths of this run's folders become fixed words, and temporary names lose their random part.
std::string without_run_paths(std::string text, const Workspace& ws) {
    const std::string marker = (ws.temp / "kestrune-").string();
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        text.replace(at + marker.size(), 10, "RANDOMPART");
    }
    for (const auto& [path, word] : {std::pair{ws.temp.string(), std::string("TEMP")}, {ws.work.string(), "WORK"}}) {
        for (auto at = text.find(path); at != std::string::npos; at = text.find(path, at + word.size())) {
            text.replace(at, path.size(), word);
        }
    }
    return text;
}

TEST(Dialogue, DefaultDialogueIsTheGoldenOneForOneJobAndForThree) {
    Workspace ws;
    testing::make_tone(ws.work / "1 long.wav", 44100, 2, 0.3, "pcm_s16le", 3.0, {"-metadata", "title=One"});
    testing::make_tone(ws.work / "2.flac", 44100, 2, 0.5, "flac", 0.5, {"-metadata", "title=Two"});
    testing::make_tone(ws.work / "3.m4a", 44100, 2, 0.4, "alac", 0.5, {"-f", "ipod"});
    std::ofstream(ws.work / "4 broken.wav") << "not audio";
    testing::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "0.2", "-c:a", "pcm_s16le",
                     (ws.work / "5 silent.wav").string()});
    testing::make_tone(ws.work / "6.wav", 8000, 1, 0.2, "pcm_s16le", 0.3);
    testing::make_tone(ws.work / "6_TP.wav", 8000, 1, 0.2, "pcm_s16le", 0.3);  // a source: 6.wav is refused
    std::ofstream(ws.work / "notes.txt") << "text";
    fs::create_directory(ws.work / "album");
    testing::make_tone(ws.work / "album" / "a.wav", 48000, 1, 0.7, "pcm_s24le", 0.4);
    testing::make_tone(ws.work / "album" / "b.flac", 48000, 2, 0.1, "flac", 0.4);
    std::vector<std::string> inputs;
    for (const char* name : {"1 long.wav", "2.flac", "3.m4a", "4 broken.wav", "5 silent.wav", "6.wav", "6_TP.wav",
                             "notes.txt", "missing.wav", "album"}) {
        inputs.push_back((ws.work / name).string());
    }

    const fs::path golden = fs::path(KESTRUNE_GOLDEN_DIR) / "default_dialogue.txt";
    for (const std::string jobs : {"1", "3"}) {
        std::vector<std::string> arguments{"--no-pause", "--jobs", jobs};
        arguments.insert(arguments.end(), inputs.begin(), inputs.end());
        const auto result = ws.run(arguments);
        EXPECT_EQ(result.exit_status, 1) << jobs;
        const std::string dialogue = without_run_paths(result.out, ws);
        if (std::getenv("KESTRUNE_WRITE_GOLDEN") != nullptr && jobs == "1") {
            std::ofstream(golden, std::ios::binary) << dialogue;
        }
        EXPECT_EQ(dialogue, testing::read_bytes(golden)) << "--jobs " << jobs;
        EXPECT_TRUE(fs::is_empty(ws.temp));
        for (const char* name : {"1 long_TP.wav", "2_TP.flac", "3_TP.m4a", "6_TP_TP.wav", "album/a_TP.wav",
                                 "album/b_TP.flac"}) {
            EXPECT_TRUE(fs::exists(ws.work / name)) << name;
            fs::remove(ws.work / name);
        }
    }
}

}  // namespace
}  // namespace kestrune
