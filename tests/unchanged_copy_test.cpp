// --threshold through the built binary: a file whose gain would be smaller is not rescaled, its
// output is a copy of the source byte for byte, published as safely as any output, and the
// console, the summary and the report say so.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/platform.hpp"
#include "tests/support/test_support.hpp"

namespace kestrune {
namespace {

using testing::lines_starting;
using testing::Workspace;
namespace fs = std::filesystem;

// A 44.1 kHz stereo tone whose true peak lies near 20 log10(amplitude) dBTP.
void make_tone_at(const fs::path& path, double amplitude, const std::string& codec,
                  const std::vector<std::string>& extra = {}) {
    testing::make_faded_tone(path, 44100, {{997, 0, amplitude}, {1499, 0.5, amplitude}}, codec, 0.5, extra);
}

// The lines of one file's block, from its "Processing:" line to its rule.
std::vector<std::string> block_of(const std::string& out, const std::string& name) {
    std::vector<std::string> block;
    bool in = false;
    for (const auto& line : testing::lines_of(out)) {
        if (line == "Processing: " + name) in = true;
        if (!in) continue;
        block.push_back(line);
        if (line == std::string(50, '-')) break;
    }
    return block;
}

// Two files 0.3 dB below the target (a tagged WAV readable by its owner only, an ALAC) and one 6 dB
// below: with --threshold 0.5 the first two are copies of their sources, the third is rescaled.
TEST(Threshold, FilesWithinItAreCopiedByteForByteAndSaidSoEverywhere) {
    Workspace ws;
    const fs::path near_wav = ws.work / "near.wav";
    const fs::path near_alac = ws.work / "near.m4a";
    const fs::path far = ws.work / "far.flac";
    make_tone_at(near_wav, 0.955, "pcm_s16le", {"-metadata", "title=Near", "-metadata", "artist=Someone"});
    make_tone_at(near_alac, 0.955, "alac");
    make_tone_at(far, 0.5, "flac");
    fs::permissions(near_wav, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path report = ws.work / "run.jsonl";

    const auto result = ws.run({"--no-pause", "--threshold", "0.5", "--summary", "--report", report.string(),
                                near_wav.string(), near_alac.string(), far.string()});
    ASSERT_EQ(result.exit_status, 0) << result.out;
    const std::string within = "Within 0.5 dB of the target: copied unchanged";
    EXPECT_EQ(lines_starting(result.out, "Within "), (std::vector<std::string>{within, within})) << result.out;
    const auto near_block = block_of(result.out, "near.wav");
    ASSERT_GE(near_block.size(), 4u) << result.out;
    EXPECT_TRUE(near_block[near_block.size() - 4].starts_with("Current True Peak: -0.")) << result.out;
    EXPECT_EQ(near_block[near_block.size() - 3], within);
    EXPECT_EQ(near_block[near_block.size() - 2], "Output saved: " + (ws.work / "near_TP.wav").string());
    EXPECT_EQ(testing::read_bytes(ws.work / "near_TP.wav"), testing::read_bytes(near_wav));
    EXPECT_EQ(testing::read_bytes(ws.work / "near_TP.m4a"), testing::read_bytes(near_alac));
    EXPECT_EQ(fs::status(ws.work / "near_TP.wav").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_NEAR(testing::measure_true_peak(ws.work / "far_TP.flac"), -0.1, 0.1);

    const auto rows = lines_starting(result.out, ws.work.string());
    ASSERT_EQ(rows.size(), 3u) << result.out;
    EXPECT_TRUE(rows[0].ends_with("  copied") && rows[1].ends_with("  copied")) << result.out;
    EXPECT_TRUE(rows[2].ends_with("  written")) << result.out;
    EXPECT_EQ(lines_starting(result.out, "Total: "),
              (std::vector<std::string>{"Total: 3 written (2 copied unchanged), 0 skipped, 0 failed"}));

    // Read back by Python's own JSON parser: status, message and the gain that was given.
    const auto records = testing::run_command(
        {"python3", "-c",
         "import json, sys\n"
         "for line in open(sys.argv[1]):\n"
         "    r = json.loads(line)\n"
         "    print(r['status'], r['gain_db'], r['new_tp'] == r['current_tp'], r['message'])\n",
         report.string()});
    ASSERT_EQ(records.exit_status, 0) << records.err;
    const auto lines = testing::lines_of(records.out);
    ASSERT_EQ(lines.size(), 3u) << records.out;
    EXPECT_EQ(lines[0], "written 0 True " + within);
    EXPECT_EQ(lines[1], "written 0 True " + within);
    EXPECT_TRUE(lines[2].starts_with("written 5.") && lines[2].ends_with(" False None")) << lines[2];
    EXPECT_TRUE(fs::is_empty(ws.temp));
}

// A dry run tells which files the threshold would copy: the line follows the gain in a file's
// block, or the album's gain in its block; the others show their gain alone, and nothing is written.
TEST(Threshold, ADryRunSaysWhichFilesWouldBeCopied) {
    Workspace ws;
    const fs::path near_file = ws.work / "near.wav";
    const fs::path far = ws.work / "far.flac";
    make_tone_at(near_file, 0.955, "pcm_s16le");
    make_tone_at(far, 0.5, "flac");
    const std::string would = "Within 0.5 dB of the target: would be copied unchanged";

    const auto result =
        ws.run({"--no-pause", "--dry-run", "--threshold", "0.5", near_file.string(), far.string()});
    ASSERT_EQ(result.exit_status, 0) << result.out;
    EXPECT_EQ(lines_starting(result.out, "Within "), std::vector<std::string>{would}) << result.out;
    const auto near_block = block_of(result.out, "near.wav");
    ASSERT_GE(near_block.size(), 3u) << result.out;
    EXPECT_TRUE(near_block[near_block.size() - 3].starts_with("Required Gain: 0.")) << result.out;
    EXPECT_EQ(near_block[near_block.size() - 2], would) << result.out;
    const auto far_block = block_of(result.out, "far.flac");
    ASSERT_GE(far_block.size(), 2u) << result.out;
    EXPECT_TRUE(far_block[far_block.size() - 2].starts_with("Required Gain: 5.")) << result.out;

    const fs::path album = ws.work / "album";
    fs::create_directories(album);
    fs::rename(near_file, album / "01.wav");
    const auto album_run = ws.run({"--no-pause", "--dry-run", "--album", "--threshold", "0.5", album.string()});
    ASSERT_EQ(album_run.exit_status, 0) << album_run.out;
    const auto lines = testing::lines_of(album_run.out);
    const auto gain = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("Album Gain: 0.");
    });
    ASSERT_NE(gain, lines.end()) << album_run.out;
    ASSERT_NE(gain + 1, lines.end());
    EXPECT_EQ(*(gain + 1), would) << album_run.out;
    EXPECT_EQ(lines_starting(album_run.out, "Within ").size(), 1u) << album_run.out;
    EXPECT_EQ(testing::folder_names(ws.work), (std::vector<std::string>{"album", "far.flac"}));
    EXPECT_EQ(testing::folder_names(album), std::vector<std::string>{"01.wav"});
    EXPECT_TRUE(fs::is_empty(ws.temp));
}

// The copy takes the place of an earlier output only as a rescaled output would: an earlier
// output of the source beside it is set aside as a source and replaced, with no staging file
// left behind; a resumed run keeps the copy as up to date; an album within the threshold is
// copied whole after its block.
TEST(Threshold, CopiesReplaceEarlierOutputsAndAreKeptWhenUpToDate) {
    Workspace ws;
    const fs::path album = ws.work / "album";
    fs::create_directories(album);
    make_tone_at(album / "01.wav", 0.955, "pcm_s24le");
    make_tone_at(album / "02.wav", 0.5, "pcm_s24le");
    ASSERT_EQ(ws.run({"--no-pause", album.string()}).exit_status, 0);  // rescaled outputs of both
    EXPECT_NE(testing::read_bytes(album / "01_TP.wav"), testing::read_bytes(album / "01.wav"));

    const auto copied = ws.run({"--no-pause", "--album", "--threshold", "0.5", album.string()});
    ASSERT_EQ(copied.exit_status, 0) << copied.out;
    EXPECT_EQ(lines_starting(copied.out, "Skipping ").size(), 2u) << copied.out;  // the earlier outputs
    EXPECT_EQ(lines_starting(copied.out, "Within 0.5 dB of the target: copied unchanged").size(), 2u) << copied.out;
    EXPECT_TRUE(lines_starting(copied.out, "Required Gain").empty()) << copied.out;
    for (const char* name : {"01", "02"}) {
        EXPECT_EQ(testing::read_bytes(album / (std::string(name) + "_TP.wav")),
                  testing::read_bytes(album / (std::string(name) + ".wav")))
            << name;
    }
    EXPECT_EQ(testing::folder_names(album), (std::vector<std::string>{"01.wav", "01_TP.wav", "02.wav", "02_TP.wav"}));

    const auto resumed = ws.run({"--no-pause", "--album", "--threshold", "0.5", "--skip-existing", album.string()});
    ASSERT_EQ(resumed.exit_status, 0) << resumed.out;
    EXPECT_EQ(lines_starting(resumed.out, "Skipping " + (album / "01.wav").string()),
              (std::vector<std::string>{"Skipping " + (album / "01.wav").string() + ": " +
                                        (album / "01_TP.wav").string() + " is up to date"}))
        << resumed.out;
    EXPECT_TRUE(lines_starting(resumed.out, "Within ").empty()) << resumed.out;
    EXPECT_TRUE(fs::is_empty(ws.temp));
}

// An AAC source within the threshold is copied as it is, not turned into ALAC: its record tells
// of the copy alone, and a second run over the folder knows the copy as the source's earlier
// output (the same bytes), sets it aside and copies again, instead of refusing it or taking it
// for a source.
TEST(Threshold, AnAacCopyIsItsSourcesOutputOnARerun) {
    Workspace ws;
    const fs::path folder = ws.work / "set";
    fs::create_directories(folder);
    const fs::path source = folder / "take.m4a";
    make_tone_at(source, 0.8, "aac");
    const fs::path report = ws.work / "run.csv";
    const auto first = ws.run({"--no-pause", "--threshold", "3", "--report", report.string(), folder.string()});
    ASSERT_EQ(first.exit_status, 0) << first.out;
    EXPECT_EQ(testing::read_bytes(folder / "take_TP.m4a"), testing::read_bytes(source));
    EXPECT_NE(testing::read_bytes(report).find(",Within 3 dB of the target: copied unchanged,"), std::string::npos)
        << testing::read_bytes(report);
    EXPECT_TRUE(testing::read_bytes(report).ends_with("\r\n")) << testing::read_bytes(report);

    const auto second = ws.run({"--no-pause", "--threshold", "3", folder.string()});
    ASSERT_EQ(second.exit_status, 0) << second.out;
    EXPECT_EQ(lines_starting(second.out, "Skipping "),
              (std::vector<std::string>{"Skipping " + (folder / "take_TP.m4a").string() + ": an earlier output of " +
                                        source.string()}));
    EXPECT_EQ(testing::folder_names(folder), (std::vector<std::string>{"take.m4a", "take_TP.m4a"}));
    EXPECT_TRUE(fs::is_empty(ws.temp));
}

TEST(Threshold, OnlyPlainDecimalsFromZeroToSixAreTaken) {
    Workspace ws;
    for (const char* bad : {"-0.1", "6.5", "1e-2", "nan", "abc"}) {
        const auto result = ws.run({"--no-pause", "--threshold", bad, (ws.work / "x.wav").string()});
        EXPECT_EQ(result.exit_status, 2) << bad;
        EXPECT_NE((result.out + result.err).find("the threshold must be a plain decimal number from 0 to 6 dB"),
                  std::string::npos)
            << bad << "\n" << result.out << result.err;
    }
}

}  // namespace
}  // namespace kestrune
