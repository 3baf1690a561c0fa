// How the run's modes and flags meet, through the built binary: album mode, dry runs and
// --skip-existing, each with some outputs up to date, on one job and on several.
#include <chrono>
#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace kestrune {
namespace {

using testing::Workspace;
namespace fs = std::filesystem;

using testing::lines_starting;
using testing::make_short_tone;

// The "Skipping {source}: {output} is up to date" lines.
std::vector<std::string> up_to_date_lines(const std::string& out) {
    std::vector<std::string> found;
    for (const auto& line : lines_starting(out, "Skipping ")) {
        if (line.ends_with(" is up to date")) found.push_back(line);
    }
    return found;
}

// The least-squares factor from the source's samples to the output's.
double factor_between(const fs::path& source, const fs::path& output) {
    return testing::factor_between(source, output).factor;
}

struct FlagCase {
    std::string name;
    std::vector<std::string> mode;  // the run's mode flags
    bool skip_existing;
    bool some_up_to_date;  // an earlier run wrote a.wav's and b.flac's outputs
};

// Every combination exits 0 (nothing fails), shows "up to date" for exactly the kept outputs,
// and leaves the kept outputs' bytes alone.
TEST(Flags, ModesTimesSkipExistingTimesUpToDateOutputsTimesJobs) {
    std::vector<FlagCase> cases;
    for (const auto& [mode_name, mode] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"plain", {}}, {"album", {"--album"}}, {"dry run", {"--dry-run"}}, {"album dry run", {"--album", "--dry-run"}}}) {
        for (const bool skip : {false, true}) {
            for (const bool some : {false, true}) {
                cases.push_back({mode_name + (skip ? " --skip-existing" : "") + (some ? ", some up to date" : ""), mode,
                                 skip, some});
            }
        }
    }
    for (const auto& c : cases) {
        for (const std::string jobs : {"1", "4"}) {
            SCOPED_TRACE(c.name + ", --jobs " + jobs);
            Workspace ws;
            const fs::path dir = ws.work / "album";
            make_short_tone(dir / "a.wav", 0.5);
            make_short_tone(dir / "b.flac", 0.3);
            make_short_tone(dir / "c.wav", 0.2);
            const bool album = c.mode.size() > 0 && c.mode[0] == "--album";
            const bool dry_run = c.mode.size() > 0 && c.mode.back() == "--dry-run";
            if (c.some_up_to_date) {
                // The earlier run wrote every output with the same gain policy; c.wav's was lost.
                std::vector<std::string> first{"--no-pause"};
                if (album) first.push_back("--album");
                first.push_back(dir.string());
                ASSERT_EQ(ws.run(first).exit_status, 0);
                fs::remove(dir / "c_TP.wav");
            }
            const std::string kept_a = c.some_up_to_date ? testing::read_bytes(dir / "a_TP.wav") : "";

            std::vector<std::string> arguments{"--no-pause", "--jobs", jobs};
            arguments.insert(arguments.end(), c.mode.begin(), c.mode.end());
            if (c.skip_existing) arguments.push_back("--skip-existing");
            arguments.push_back(dir.string());
            const auto result = ws.run(arguments);
            EXPECT_EQ(result.exit_status, 0) << result.out;

            const bool kept = c.skip_existing && c.some_up_to_date;
            std::vector<std::string> expected_skips;
            if (kept) {
                for (const char* name : {"a", "b"}) {
                    const std::string ext = std::string(name) == "a" ? ".wav" : ".flac";
                    expected_skips.push_back("Skipping " + (dir / (name + ext)).string() + ": " +
                                             (dir / (name + std::string("_TP") + ext)).string() + " is up to date");
                }
            }
            EXPECT_EQ(up_to_date_lines(result.out), expected_skips) << result.out;
            // c.wav is measured in every case; kept files say nothing of their measurement.
            EXPECT_EQ(lines_starting(result.out, "Processing: ").size(), kept ? 1u : 3u) << result.out;
            EXPECT_EQ(lines_starting(result.out, "Output saved: ").size(), dry_run ? 0u : kept ? 1u : 3u) << result.out;
            if (album) {
                EXPECT_EQ(lines_starting(result.out, "Album Gain: ").size(), 1u) << result.out;
            }
            if (kept) {
                EXPECT_EQ(testing::read_bytes(dir / "a_TP.wav"), kept_a);
            }
            EXPECT_EQ(fs::exists(dir / "c_TP.wav"), !dry_run);
            EXPECT_TRUE(fs::is_empty(ws.temp));
        }
    }
}

// A resumed album run: its up-to-date files still count towards the album's gain, so a track
// re-delivered into the album gets the album's gain and not its own, the loudest member being one
// whose output is kept.
TEST(Flags, AnAlbumsUpToDateMembersCountTowardsItsGain) {
    Workspace ws;
    const fs::path dir = ws.work / "album";
    make_short_tone(dir / "1 loud.wav", 0.6);
    make_short_tone(dir / "2 quiet.wav", 0.2);
    ASSERT_EQ(ws.run({"--no-pause", "--album", dir.string()}).exit_status, 0);
    const double album_factor = factor_between(dir / "1 loud.wav", dir / "1 loud_TP.wav");
    // Track 2 is re-delivered (a new master, quieter still) and its old output put away.
    fs::remove(dir / "2 quiet.wav");
    fs::remove(dir / "2 quiet_TP.wav");
    make_short_tone(dir / "2 quiet.wav", 0.1);

    for (const std::string jobs : {"1", "3"}) {
        const auto result = ws.run({"--no-pause", "--album", "--skip-existing", "--jobs", jobs, dir.string()});
        ASSERT_EQ(result.exit_status, 0) << result.out;
        EXPECT_EQ(up_to_date_lines(result.out),
                  std::vector<std::string>{"Skipping " + (dir / "1 loud.wav").string() + ": " +
                                           (dir / "1 loud_TP.wav").string() + " is up to date"});
        EXPECT_NEAR(factor_between(dir / "2 quiet.wav", dir / "2 quiet_TP.wav") / album_factor, 1.0, 1e-4);
        fs::remove(dir / "2 quiet_TP.wav");
    }
}

// An output made with another target, or with another gain policy, is not this run's output:
// --skip-existing writes it again.
TEST(Flags, SkipExistingKeepsOnlyOutputsMadeWithThisRunsTargetAndPolicy) {
    Workspace ws;
    const fs::path dir = ws.work / "album";
    make_short_tone(dir / "a.wav", 0.5);
    make_short_tone(dir / "b.wav", 0.2);
    ASSERT_EQ(ws.run({"--no-pause", "-t", "-1.0", dir.string()}).exit_status, 0);

    auto result = ws.run({"--no-pause", "--skip-existing", "-t", "-3.0", dir.string()});
    EXPECT_EQ(result.exit_status, 0) << result.out;
    EXPECT_EQ(up_to_date_lines(result.out), std::vector<std::string>{}) << result.out;
    EXPECT_NEAR(testing::oversampled_true_peak(dir / "a_TP.wav"), -3.0, 0.02);
    EXPECT_NEAR(testing::oversampled_true_peak(dir / "b_TP.wav"), -3.0, 0.02);

    // Per-file outputs are not an album's: b.wav's gain changes, a.wav (the loudest) keeps its.
    result = ws.run({"--no-pause", "--skip-existing", "--album", "-t", "-3.0", dir.string()});
    EXPECT_EQ(result.exit_status, 0) << result.out;
    EXPECT_EQ(up_to_date_lines(result.out),
              std::vector<std::string>{"Skipping " + (dir / "a.wav").string() + ": " + (dir / "a_TP.wav").string() +
                                       " is up to date"})
        << result.out;
    EXPECT_NEAR(factor_between(dir / "b.wav", dir / "b_TP.wav") / factor_between(dir / "a.wav", dir / "a_TP.wav"),
                1.0, 1e-4);
}

// A dry run writes nothing, not even a probe file into the source's or the output's folder.
TEST(Flags, ADryRunTouchesNoFolder) {
    Workspace ws;
    const fs::path dir = ws.work / "Album";
    make_short_tone(dir / "a.wav", 0.5);
    make_short_tone(dir / "b.flac", 0.2);
    const auto old = fs::last_write_time(dir) - std::chrono::hours(24);
    fs::last_write_time(dir, old);
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, {"-o", (ws.work / "out").string()}, {"--album"}}) {
        std::vector<std::string> arguments{"--no-pause", "--dry-run"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        arguments.push_back(dir.string());
        const auto result = ws.run(arguments);
        EXPECT_EQ(result.exit_status, 0) << result.out;
        EXPECT_EQ(fs::last_write_time(dir), old);
        EXPECT_EQ(testing::folder_names(dir), (std::vector<std::string>{"a.wav", "b.flac"}));
        EXPECT_FALSE(fs::exists(ws.work / "out"));
    }
}

// An album member whose output is refused keeps its album unwritten, as one that can't be measured
// does: decided without it, it would later get a gain that takes it past the target.
TEST(Flags, ARefusedAlbumMemberKeepsItsAlbumUnwritten) {
    Workspace ws;
    const fs::path dir = ws.work / "album";
    make_short_tone(dir / "01.wav", 0.2);
    make_short_tone(dir / "02.wav", 0.5);
    make_short_tone(dir / "01_TP.wav", 0.6, 0.4);  // another recording under 01.wav's output name
    for (const std::string jobs : {"1", "3"}) {
        const auto result = ws.run({"--no-pause", "--album", "--jobs", jobs, dir.string()});
        EXPECT_EQ(result.exit_status, 1) << result.out;
        EXPECT_NE(result.out.find("Error: album " + dir.string() + " is not written: 01.wav was refused\n"),
                  std::string::npos)
            << result.out;
        EXPECT_EQ(testing::folder_names(dir), (std::vector<std::string>{"01.wav", "01_TP.wav", "02.wav"}));
    }
}

// A mirrored folder that can't be made stops the files that go into it, not the run; and a run
// that stops before its batch leaves no earlier run's report behind.
TEST(Flags, AFolderThatCannotBeMadeAndAStaleReport) {
    Workspace ws;
    const fs::path lib = ws.work / "lib";
    const fs::path out = ws.work / "out";
    make_short_tone(lib / "top.wav", 0.3);
    make_short_tone(lib / "Sub" / "deep.wav", 0.3);
    fs::create_directories(out);
    std::ofstream(out / "Sub") << "a file where the folder goes";
    auto result = ws.run({"--no-pause", "-r", "-o", out.string(), lib.string()});
    EXPECT_EQ(result.exit_status, 1) << result.out;
    EXPECT_NE(result.out.find("Error processing " + (lib / "Sub" / "deep.wav").string() + ": its output folder " +
                              (out / "Sub").string() + " could not be made ("),
              std::string::npos)
        << result.out;
    EXPECT_TRUE(fs::exists(out / "top_TP.wav"));

    const fs::path report = ws.root / "run.jsonl";
    std::ofstream(report) << "{\"status\": \"written\"}\n";
    result = ws.run({"--no-pause", "--report", report.string(), (ws.work / "nothing here").string()});
    EXPECT_EQ(result.exit_status, 1) << result.out;
    EXPECT_EQ(testing::read_bytes(report), "");
}

// A report whose disk fills up: the files go on being written, the run says that the report
// stopped, and its exit status tells.
TEST(Flags, AReportThatFillsItsDiskFailsTheRunButNotTheFiles) {
    Workspace ws;
    const testing::SmallDisk disk(ws.root / "small", "4k");
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a small tmpfs here";
    const std::string long_name(150, 'n');
    for (int i = 0; i < 16; ++i) make_short_tone(ws.work / (long_name + std::to_string(100 + i) + ".wav"), 0.3, 0.05);
    const auto result = ws.run({"--no-pause", "--report", (disk.path / "run.csv").string(), ws.work.string()});
    EXPECT_EQ(result.exit_status, 1) << result.out;
    EXPECT_EQ(lines_starting(result.out, "Output saved: ").size(), 16u) << result.out;
    EXPECT_EQ(lines_starting(result.out, "Error: the report " + (disk.path / "run.csv").string() +
                                             " could not be written further: ")
                  .size(),
              1u)
        << result.out;
    EXPECT_TRUE(testing::read_bytes(disk.path / "run.csv").ends_with("\n"));
}

// A folder whose audio lies only in subfolders: the run says that -r searches them.
TEST(Flags, NothingFoundOneLevelDeepPointsToRecursion) {
    Workspace ws;
    make_short_tone(ws.work / "lib" / "Artist" / "a.wav", 0.3);
    auto result = ws.run({"--no-pause", (ws.work / "lib").string()});
    EXPECT_EQ(result.exit_status, 1) << result.out;
    EXPECT_NE(result.out.find("No supported audio files found\nThe subfolders of " + (ws.work / "lib").string() +
                              " hold audio files: -r (--recursive) searches them\n"),
              std::string::npos)
        << result.out;
    // Audio only in a hidden folder gives no such hint.
    fs::rename(ws.work / "lib" / "Artist", ws.work / "lib" / ".Artist");
    result = ws.run({"--no-pause", (ws.work / "lib").string()});
    EXPECT_EQ(result.out.find("The subfolders of"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace kestrune
