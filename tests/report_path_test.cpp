// The report never overwrites a user's audio: a report path that names a source or an output of
// the run (directly, through links or `..`) is a usage error, and the report is opened without
// following a final link and without writing into a file that has other names.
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
    std::optional<std::string> conflict(const fs::path& report) const {
        return report_path_conflict(report.string(), {(music / "other.wav").string(), source.string()},
                                    {(music / "out" / "other_TP.wav").string(), output.string()});
    }
};

TEST(ReportPathConflict, ReportsTheSourceOrOutputThatTheReportPathNames) {
    RunFolder run;
    fs::create_symlink(run.source, run.music / "link.jsonl");
    fs::create_symlink(run.music / "link.jsonl", run.music / "chain.jsonl");
    fs::create_hard_link(run.source, run.music / "hard.jsonl");
    fs::create_symlink(run.output, run.music / "ahead.jsonl");
    fs::create_symlink(run.music / "out", run.root / "outlink");
    write_file(run.root / "old.jsonl", "an earlier report\n");
    fs::create_symlink(run.music / "loop-b.jsonl", run.music / "loop-a.jsonl");
    fs::create_symlink(run.music / "loop-a.jsonl", run.music / "loop-b.jsonl");

    const struct {
        std::string name;
        fs::path report;
        std::optional<fs::path> names;  // the source or output the message names; none: no conflict
        std::string role;
    } cases[] = {
        {"the source's own path", run.source, run.source, "a source"},
        {"a symbolic link to the source", run.music / "link.jsonl", run.source, "a source"},
        {"a chain of links to the source", run.music / "chain.jsonl", run.source, "a source"},
        {"a hard link to the source", run.music / "hard.jsonl", run.source, "a source"},
        {"a path through .. to the source", run.music / "sub" / ".." / "song.wav", run.source, "a source"},
        {"a link to the output still to be written", run.music / "ahead.jsonl", run.output, "an output"},
        {"the output through a linked folder", run.root / "outlink" / "song_TP.wav", run.output, "an output"},
        {"a new path", run.music / "new.jsonl", std::nullopt, ""},
        {"an unrelated existing report", run.root / "old.jsonl", std::nullopt, ""},
        {"a name that differs only in letter case", run.music / "SONG.WAV", std::nullopt, ""},
        {"a loop of links", run.music / "loop-a.jsonl", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto message = run.conflict(c.report);
        if (!c.names) {
            EXPECT_FALSE(message) << c.name << ": " << *message;
            continue;
        }
        ASSERT_TRUE(message) << c.name;
        EXPECT_NE(message->find(c.report.string()), std::string::npos) << c.name << ": " << *message;
        EXPECT_NE(message->find(c.names->string() + ", " + c.role + " of this run"), std::string::npos)
            << c.name << ": " << *message;
    }
    // The check only looks: nothing was created or changed.
    EXPECT_FALSE(fs::exists(run.output));
    EXPECT_FALSE(fs::exists(run.music / "new.jsonl"));
    EXPECT_EQ(testing::read_bytes(run.source), run.source_bytes);
}

// A path that holds a control character is shown escaped in the message.
TEST(ReportPathConflict, MessageShowsPathsPrintably) {
    RunFolder run;
    const fs::path odd = run.music / "a\x1b[2Jb.jsonl";
    fs::create_symlink(run.source, odd);
    const auto message = run.conflict(odd);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->find('\x1b'), std::string::npos) << *message;
    EXPECT_NE(message->find(printable(odd.string())), std::string::npos) << *message;
}

PlannedFile planned(const std::string& name) { return {name + ".wav", name + "_TP.wav", {}}; }

FileOutcome refused_outcome() {
    FileOutcome outcome;
    outcome.status = FileStatus::refused;
    outcome.reason = "no";
    return outcome;
}

const std::string csv_header =
    "source,output,status,current_tp,gain_db,gain_linear,new_tp,integrated_lufs,loudness_range,limited_samples,"
    "peak_seconds,peak_channel,channel_peaks,new_lufs,bound,check,message,source_sha256,output_sha256,finished,"
    "target,loudness,policy,version,ffmpeg_version\r\n";

// An existing report is replaced; records go out, flushed, as soon as every earlier one is known.
TEST(ReportFileOpening, ReplacesAnEarlierReportAndFlushesRecordsInOrder) {
    testing::TempFolder folder;
    const fs::path path = folder / "run.csv";
    write_file(path, std::string(5000, 'x'));
    ReportRun run;
    run.clock = [] { return std::string("2026-12-18T01:23:45Z"); };
    ReportFile report(path.string(), 2, run);
    EXPECT_EQ(testing::read_bytes(path), csv_header);
    report.record(1, planned("b"), refused_outcome());
    EXPECT_EQ(testing::read_bytes(path), csv_header);  // waits for the first
    report.record(0, planned("a"), refused_outcome());
    const std::string run_fields = ",,,2026-12-18T01:23:45Z,-0.1,,file,,\r\n";
    EXPECT_EQ(testing::read_bytes(path),
              csv_header + "a.wav,,refused,,,,,,,,,,,,,,no" + run_fields + "b.wav,,refused,,,,,,,,,,,,,,no" + run_fields);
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

// Through the program: a report path that is a link to a source is a usage error before anything
// is measured, and the source keeps its bytes.
TEST(ReportPathConflict, IsAUsageErrorOfTheRunAndTheSourceIsKept) {
    testing::Workspace ws;
    const fs::path source = ws.work / "song.wav";
    testing::make_tone(source, 8000, 1, 0.3, "pcm_s16le", 0.3);
    const std::string before = testing::read_bytes(source);
    fs::create_symlink(source, ws.work / "report.csv");
    fs::create_hard_link(source, ws.work / "report.jsonl");
    for (const char* report : {"report.csv", "report.jsonl"}) {
        const auto result = ws.run({"--no-pause", "--report", (ws.work / report).string(), source.string()});
        EXPECT_EQ(result.exit_status, 2) << result.out;
        EXPECT_NE(result.out.find("Error: the report "), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("Processing: "), std::string::npos) << result.out;
        EXPECT_EQ(testing::read_bytes(source), before);
        EXPECT_FALSE(fs::exists(ws.work / "song_TP.wav"));
    }
}

}  // namespace
}  // namespace kestrune
