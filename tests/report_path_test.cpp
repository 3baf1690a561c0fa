// The report never overwrites a user's audio: it is opened without following a final link and
// without writing into a file that has other names.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "cli/cli.hpp"
#include "common/text.hpp"
#include "support/test_support.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A folder with one source, `music/song.wav`, whose planned output `music/out/song_TP.wav` is
// not written yet (its folder exists, as the run creates output folders before it starts).
struct RunFolder {
    testing::TempFolder root;
    fs::path music = root / "music";
    fs::path source = music / "song.wav";
    fs::path output = music / "out" / "song_TP.wav";
    const std::string source_bytes = std::string("RIFF\x24\0\0\0WAVE", 12) + std::string(200, '\x5a');
    RunFolder() {
        fs::create_directories(output.parent_path());
        fs::create_directories(music / "sub");
        write_file(source, source_bytes);
    }
};

PlannedFile planned(const std::string& name) { return {name + ".wav", name + "_TP.wav", {}}; }

FileOutcome refused_outcome() {
    FileOutcome outcome;
    outcome.status = FileStatus::refused;
    outcome.reason = "no";
    return outcome;
}

const std::string csv_header =
    "source,output,status,current_tp,gain_db,gain_linear,new_tp,integrated_lufs,loudness_range,limited_samples,"
    "message\r\n";

// An existing report is replaced; records go out, flushed, as soon as every earlier one is known.
TEST(ReportFileOpening, ReplacesAnEarlierReportAndFlushesRecordsInOrder) {
    testing::TempFolder folder;
    const fs::path path = folder / "run.csv";
    write_file(path, std::string(5000, 'x'));
    ReportFile report(path.string(), 2);
    EXPECT_EQ(testing::read_bytes(path), csv_header);
    report.record(1, planned("b"), refused_outcome());
    EXPECT_EQ(testing::read_bytes(path), csv_header);  // waits for the first
    report.record(0, planned("a"), refused_outcome());
    EXPECT_EQ(testing::read_bytes(path), csv_header + "a.wav,,refused,,,,,,,,no\r\nb.wav,,refused,,,,,,,,no\r\n");
}

// What a refused opening must leave alone, whatever the path turned out to be.
void expect_refused(const fs::path& report, const std::string& reason_part) {
    try {
        ReportFile file(report.string(), 1);
        ADD_FAILURE() << report << " was opened";
    } catch (const std::runtime_error& error) {
        const std::string message = error.what();
        EXPECT_TRUE(message.starts_with("cannot write the report " + report.string() + ": ")) << message;
        EXPECT_NE(message.find(reason_part), std::string::npos) << message;
    }
}

TEST(ReportFileOpening, NeverWritesThroughALinkOrIntoAFileWithOtherNames) {
    RunFolder run;
    fs::create_symlink(run.source, run.music / "link.csv");
    expect_refused(run.music / "link.csv", "symbolic link");
    EXPECT_EQ(testing::read_bytes(run.source), run.source_bytes);

    // A link to a file still to come: the file is not created through it.
    fs::create_symlink(run.output, run.music / "ahead.csv");
    expect_refused(run.music / "ahead.csv", "symbolic link");
    EXPECT_FALSE(fs::exists(run.output));

    fs::create_hard_link(run.source, run.music / "hard.csv");
    expect_refused(run.music / "hard.csv", "other name");
    EXPECT_EQ(testing::read_bytes(run.source), run.source_bytes);
    EXPECT_EQ(testing::read_bytes(run.music / "hard.csv"), run.source_bytes);
}

// A named pipe with no reader is refused at once (opening it for writing would wait for one).
TEST(ReportFileOpening, RefusesANamedPipeWithoutWaiting) {
    testing::TempFolder folder;
    const fs::path pipe = folder / "pipe.jsonl";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    expect_refused(pipe, "not a regular file");
    // A folder is no report either.
    fs::create_directory(folder / "folder.jsonl");
    expect_refused(folder / "folder.jsonl", "folder");
}

}  // namespace
}  // namespace kestrune
