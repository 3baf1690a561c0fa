// --in-place through the built binary: each source is replaced under its own name by its output,
// whole, and only then; a re-run leaves files at the target byte for byte; what can't be undone
// (other names of the file, limited samples) is refused; originals are kept with --backup; and a
// power cut at any step of the replacement leaves the old file or the new one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>

#include "tests/support/test_support.hpp"

namespace kestrune {
namespace {

using testing::lines_starting;
using testing::Workspace;
namespace fs = std::filesystem;

// A 44.1 kHz stereo tone at `amplitude`, tagged with a title.
void make_source(const fs::path& path, double amplitude, const std::string& codec) {
    fs::create_directories(path.parent_path());
    testing::make_faded_tone(path, 44100, {{997, 0, amplitude}, {1499, 0.5, amplitude}}, codec, 0.5,
                             {"-metadata", "title=" + path.stem().string()});
}

// Every file below `folder` (hidden ones too), by its path below it, with its bytes.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = testing::read_bytes(entry.path());
    }
    return files;
}

// One source of each container: a WAV and an AIFF at the top, a FLAC and an ALAC below.
const std::vector<std::pair<std::string, std::string>> library_sources{
    {"a.wav", "pcm_s16le"}, {"b.aiff", "pcm_s16be"}, {"sub/c.flac", "flac"}, {"sub/deeper/d.m4a", "alac"}};

void make_library(const fs::path& folder, double amplitude = 0.5) {
    for (const auto& [name, codec] : library_sources) make_source(folder / name, amplitude, codec);
}

std::string title_of(const fs::path& path) {
    const auto result = testing::run_command({"ffprobe", "-v", "error", "-show_entries", "format_tags=title", "-of",
                                              "default=noprint_wrappers=1:nokey=1", path.string()});
    return testing::lines_of(result.out).empty() ? "" : testing::lines_of(result.out).front();
}

TEST(InPlace, ATreeOfEveryContainerIsReplacedAndASecondRunChangesNothing) {
    Workspace ws;
    const fs::path library = ws.work / "library";
    make_library(library);
    fs::permissions(library / "a.wav", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Owned by another user: the replacement keeps its owner (the tests run as root here, or keep their own).
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown((library / "b.aiff").c_str(), 65534, 65534), 0);
    }
    const auto before = tree_of(library);

    const auto first = ws.run({"--no-pause", "--in-place", "-r", library.string()});
    ASSERT_EQ(first.exit_status, 0) << first.out;
    const auto after = tree_of(library);
    std::vector<std::string> names, expected;
    for (const auto& [name, bytes] : after) names.push_back(name);
    for (const auto& [name, codec] : library_sources) expected.push_back(name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected) << "the sources' own names, nothing beside them";
    for (const auto& [name, codec] : library_sources) {
        const fs::path path = library / name;
        EXPECT_NE(after.at(name), before.at(name)) << name;
        EXPECT_EQ(lines_starting(first.out, "Output saved: " + path.string()).size(), 1u) << first.out;
        // Read by ffmpeg's own resampler, not the program's reading.
        EXPECT_NEAR(testing::measure_true_peak(path), -0.1, 0.05) << name;
        EXPECT_EQ(title_of(path), path.stem().string()) << name;
        EXPECT_EQ(testing::probe_audio(path).at("codec_name").substr(0, 3), codec.substr(0, 3)) << name;
    }
    struct stat status {};
    ASSERT_EQ(::stat((library / "a.wav").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    ASSERT_EQ(::stat((library / "b.aiff").c_str(), &status), 0);
    if (root) {
        EXPECT_EQ(status.st_uid, 65534u);
        EXPECT_EQ(status.st_gid, 65534u);
    }

    // At the target now: the second run touches nothing, not even a file's time.
    std::map<std::string, fs::file_time_type> times;
    for (const auto& [name, codec] : library_sources) times[name] = fs::last_write_time(library / name);
    const fs::path report = ws.root / "again.jsonl";
    const auto second =
        ws.run({"--no-pause", "--in-place", "-r", "--summary", "--report", report.string(), library.string()});
    ASSERT_EQ(second.exit_status, 0) << second.out;
    EXPECT_EQ(tree_of(library), after);
    for (const auto& [name, codec] : library_sources) EXPECT_EQ(fs::last_write_time(library / name), times[name]) << name;
    EXPECT_EQ(lines_starting(second.out, "Already at the target: left unchanged").size(), 4u) << second.out;
    EXPECT_TRUE(lines_starting(second.out, "Output saved").empty()) << second.out;
    EXPECT_EQ(lines_starting(second.out, "Total: "),
              std::vector<std::string>{"Total: 4 written (4 left unchanged), 0 skipped, 0 failed"});
    for (const std::string& row : lines_starting(second.out, library.string())) {
        EXPECT_TRUE(row.ends_with("  unchanged")) << row;
    }
    const auto records = testing::run_command(
        {"python3", "-c",
         "import json, sys\n"
         "for line in open(sys.argv[1]):\n"
         "    r = json.loads(line)\n"
         "    print(r['status'], r['source'] == r['output'], r['message'])\n",
         report.string()});
    ASSERT_EQ(records.exit_status, 0) << records.err;
    EXPECT_EQ(testing::lines_of(records.out),
              std::vector<std::string>(4, "written True Already at the target: left unchanged"));
    EXPECT_TRUE(fs::is_empty(ws.temp));
}

// With --threshold, in place a file within it is left as it is, not copied onto itself; with
// --keep-mtime the replacement of another takes its source's time.
TEST(InPlace, ThresholdLeavesAloneAndKeepMtimeKeepsTheTime) {
    Workspace ws;
    make_source(ws.work / "near.wav", 0.955, "pcm_s16le");
    make_source(ws.work / "far.flac", 0.5, "flac");
    const auto time = fs::file_time_type(std::chrono::seconds(1500000000));
    fs::last_write_time(ws.work / "far.flac", time);
    const std::string near_bytes = testing::read_bytes(ws.work / "near.wav");
    const auto result = ws.run({"--no-pause", "--in-place", "--threshold", "0.5", "--keep-mtime", "--summary",
                                (ws.work / "near.wav").string(), (ws.work / "far.flac").string()});
    ASSERT_EQ(result.exit_status, 0) << result.out;
    EXPECT_EQ(lines_starting(result.out, "Within "),
              std::vector<std::string>{"Within 0.5 dB of the target: left unchanged"});
    EXPECT_EQ(testing::read_bytes(ws.work / "near.wav"), near_bytes);
    EXPECT_NEAR(testing::measure_true_peak(ws.work / "far.flac"), -0.1, 0.05);
    EXPECT_EQ(fs::last_write_time(ws.work / "far.flac"), time);
    EXPECT_EQ(lines_starting(result.out, "Total: "),
              std::vector<std::string>{"Total: 2 written (1 left unchanged), 0 skipped, 0 failed"});
}

// What can't go beside --in-place is a usage error, and nothing is touched; a dry run and a
// check in place change nothing either.
TEST(InPlace, UsageErrorsAndRunsThatWriteNothing) {
    Workspace ws;
    make_source(ws.work / "a.wav", 0.5, "pcm_s16le");
    make_source(ws.work / "at.wav", 0.5, "pcm_s16le");
    ASSERT_EQ(ws.run({"--no-pause", "--in-place", (ws.work / "at.wav").string()}).exit_status, 0);
    const std::string a = (ws.work / "a.wav").string();
    const auto before = tree_of(ws.work);
    const struct {
        std::vector<std::string> arguments;
        std::string says;
    } usage_errors[] = {
        {{"--in-place", "-o", (ws.root / "out").string()}, "--in-place excludes --output"},
        {{"--in-place", "-o", ""}, "--in-place excludes --output"},
        {{"-s", "_x", "--in-place"}, "--in-place excludes --suffix"},
        {{"--in-place", "--skip-existing"}, "--in-place excludes --skip-existing"},
        {{"--backup", (ws.root / "b").string()}, "--backup requires --in-place"},
        {{"--backup", (ws.root / "b").string(), "-o", (ws.root / "out").string()}, "--backup requires --in-place"},
    };
    for (const auto& usage : usage_errors) {
        auto arguments = usage.arguments;
        arguments.insert(arguments.begin(), "--no-pause");
        arguments.push_back(a);
        const auto result = ws.run(arguments);
        EXPECT_EQ(result.exit_status, 2) << usage.says;
        EXPECT_NE((result.out + result.err).find(usage.says), std::string::npos) << result.out << result.err;
    }
    for (const std::string mode : {"--dry-run", "--check"}) {
        const auto result = ws.run({"--no-pause", "--in-place", "--backup", (ws.root / "b").string(), mode, a});
        EXPECT_EQ(result.exit_status, 0) << result.out;
        EXPECT_TRUE(lines_starting(result.out, "Output saved").empty()) << result.out;
    }
    const auto at_target = ws.run({"--no-pause", "--in-place", "--dry-run", (ws.work / "at.wav").string()});
    EXPECT_EQ(lines_starting(at_target.out, "Already at the target: would be left unchanged").size(), 1u)
        << at_target.out;
    EXPECT_EQ(tree_of(ws.work), before);
    EXPECT_FALSE(fs::exists(ws.root / "b"));
    EXPECT_FALSE(fs::exists(ws.root / "out"));
}

// A file whose other names would keep the old audio, and a link whose target would, are refused;
// the rest of the run goes on.
TEST(InPlace, FilesWithOtherNamesAreRefused) {
    Workspace ws;
    make_source(ws.work / "linked.wav", 0.5, "pcm_s16le");
    fs::create_hard_link(ws.work / "linked.wav", ws.root / "elsewhere.wav");
    make_source(ws.work / "target.wav", 0.5, "pcm_s16le");
    fs::create_symlink(ws.work / "target.wav", ws.root / "pointer.wav");
    make_source(ws.work / "plain.wav", 0.5, "pcm_s16le");
    const std::string linked = testing::read_bytes(ws.work / "linked.wav");
    const std::string target = testing::read_bytes(ws.work / "target.wav");

    const auto result = ws.run({"--no-pause", "--in-place", (ws.work / "linked.wav").string(),
                                (ws.root / "pointer.wav").string(), (ws.work / "plain.wav").string(),
                                (ws.work / "plain.wav").string()});
    EXPECT_EQ(result.exit_status, 1) << result.out;
    const auto errors = lines_starting(result.out, "Error processing ");
    ASSERT_EQ(errors.size(), 3u) << result.out;
    EXPECT_EQ(errors[0], "Error processing " + (ws.work / "linked.wav").string() +
                             ": it has 2 names (hard links): replaced in place, its other names would keep the old "
                             "audio; nothing was written");
    EXPECT_NE(errors[1].find("it is a symbolic link"), std::string::npos) << errors[1];
    EXPECT_NE(errors[2].find("replaced in place by an earlier entry"), std::string::npos) << errors[2];
    EXPECT_EQ(testing::read_bytes(ws.root / "elsewhere.wav"), linked);
    EXPECT_EQ(testing::read_bytes(ws.work / "target.wav"), target);
    EXPECT_TRUE(fs::is_symlink(ws.root / "pointer.wav"));
    EXPECT_NEAR(testing::measure_true_peak(ws.work / "plain.wav"), -0.1, 0.05);
}

// In place, a gain that would limit samples at full scale is refused before anything is
// written: the clipped audio would be the only copy. A float source keeps samples beyond full
// scale and is replaced.
TEST(InPlace, AGainThatWouldLimitSamplesIsRefused) {
    Workspace ws;
    make_source(ws.work / "loud.wav", 0.999, "pcm_s16le");
    make_source(ws.work / "float.wav", 0.999, "pcm_f32le");
    const std::string loud = testing::read_bytes(ws.work / "loud.wav");
    const auto result = ws.run({"--no-pause", "--in-place", "-t", "3", (ws.work / "loud.wav").string(),
                                (ws.work / "float.wav").string()});
    EXPECT_EQ(result.exit_status, 1) << result.out;
    const auto errors = lines_starting(result.out, "Error processing ");
    ASSERT_EQ(errors.size(), 1u) << result.out;
    EXPECT_TRUE(errors[0].starts_with("Error processing " + (ws.work / "loud.wav").string() + ": its gain of 3.0"))
        << errors[0];
    EXPECT_TRUE(errors[0].ends_with("and limit samples at full scale, which can't be undone in place; the file was "
                                    "left unchanged"))
        << errors[0];
    EXPECT_EQ(testing::read_bytes(ws.work / "loud.wav"), loud);
    EXPECT_NEAR(testing::measure_true_peak(ws.work / "float.wav"), 3.0, 0.05);
    EXPECT_EQ(testing::folder_names(ws.work), (std::vector<std::string>{"float.wav", "loud.wav"}));
}

// An AAC source's output is 24-bit ALAC: in place its own codec would be lost under its own name,
// so it is not replaced, while an ALAC file beside it is.
TEST(InPlace, AnAacSourceIsNotReplacedByAlac) {
    Workspace ws;
    make_source(ws.work / "lossy.m4a", 0.5, "aac");
    make_source(ws.work / "lossless.m4a", 0.5, "alac");
    const std::string lossy = testing::read_bytes(ws.work / "lossy.m4a");
    const auto result = ws.run({"--no-pause", "--in-place", "-t", "-1", (ws.work / "lossy.m4a").string(),
                                (ws.work / "lossless.m4a").string()});
    EXPECT_EQ(result.exit_status, 1) << result.out;
    const auto errors = lines_starting(result.out, "Error processing ");
    ASSERT_EQ(errors.size(), 1u) << result.out;
    EXPECT_TRUE(errors[0].starts_with("Error processing " + (ws.work / "lossy.m4a").string() + ": ")) << errors[0];
    EXPECT_NE(errors[0].find("not ALAC"), std::string::npos) << errors[0];
    EXPECT_EQ(testing::read_bytes(ws.work / "lossy.m4a"), lossy);
    EXPECT_NEAR(testing::measure_true_peak(ws.work / "lossless.m4a"), -1.0, 0.05);
    EXPECT_EQ(testing::folder_names(ws.work), (std::vector<std::string>{"lossless.m4a", "lossy.m4a"}));
}

// --backup keeps each original under its path below the folder given, the backup folder inside
// the tree is not searched, and a second run keeps the backups as they are.
TEST(InPlace, BackupMirrorsTheTree) {
    Workspace ws;
    const fs::path library = ws.work / "library";
    make_library(library);
    const auto originals = tree_of(library);
    std::map<std::string, fs::file_time_type> times;
    for (const auto& [name, codec] : library_sources) times[name] = fs::last_write_time(library / name);
    const fs::path backup = library / "originals";
    const auto first = ws.run({"--no-pause", "--in-place", "-r", "--backup", backup.string(), library.string()});
    ASSERT_EQ(first.exit_status, 0) << first.out;
    EXPECT_EQ(lines_starting(first.out, "Found 4 audio file(s)").size(), 1u) << first.out;
    EXPECT_EQ(tree_of(backup), originals);
    for (const auto& [name, codec] : library_sources) {
        EXPECT_NEAR(testing::measure_true_peak(library / name), -0.1, 0.05) << name;
        EXPECT_EQ(fs::last_write_time(backup / name), times[name]) << name;
    }
    const auto second = ws.run({"--no-pause", "--in-place", "-r", "--backup", backup.string(), library.string()});
    ASSERT_EQ(second.exit_status, 0) << second.out;
    EXPECT_EQ(tree_of(backup), originals);
}

// A backup that can't be made stops its file before anything is replaced: a file in the way of
// its folder, an earlier backup of that name (never replaced), a folder this user may not write.
TEST(InPlace, ABackupThatCannotBeMadeStopsTheFile) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& backup)> prepare;
        std::string reason;
        bool unprivileged = false;
    };
    const std::vector<Case> cases{
        {"a file in the way", [](const fs::path& backup) { std::ofstream(backup.parent_path()) << "x"; },
         "Not a directory"},
        {"an earlier backup", [](const fs::path& backup) {
             fs::create_directories(backup);
             std::ofstream(backup / "song.wav") << "earlier";
         },
         "a file of that name exists"},
        {"a read-only folder", [](const fs::path& backup) {
             fs::create_directories(backup);
             fs::permissions(backup, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
         },
         "Permission denied", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace ws;
        if (c.unprivileged && !testing::unprivileged_run_possible()) continue;
        make_source(ws.work / "song.wav", 0.5, "pcm_s16le");
        const std::string original = testing::read_bytes(ws.work / "song.wav");
        const fs::path backup = c.name == "a file in the way" ? ws.root / "in-the-way" / "originals" : ws.root / "originals";
        c.prepare(backup);
        std::vector<std::string> command;
        if (c.unprivileged) {
            command = testing::unprivileged_prefix();
            for (const auto& folder : {ws.root.path(), ws.work, ws.temp}) fs::permissions(folder, fs::perms::all);
            fs::permissions(ws.work / "song.wav", fs::perms::all);
        }
        command.insert(command.end(), {KESTRUNE_BINARY, "--no-pause", "--in-place", "--backup", backup.string(),
                                       (ws.work / "song.wav").string()});
        const auto result = testing::run_command(command, ws.environment());
        EXPECT_EQ(result.exit_status, 1) << result.out;
        const auto errors = lines_starting(result.out, "Error processing ");
        ASSERT_EQ(errors.size(), 1u) << result.out;
        EXPECT_NE(errors[0].find("its backup " + (backup / "song.wav").string() + " could not be made"), std::string::npos)
            << errors[0];
        EXPECT_NE(errors[0].find(c.reason), std::string::npos) << errors[0];
        EXPECT_TRUE(errors[0].ends_with("the source was not replaced")) << errors[0];
        EXPECT_EQ(testing::read_bytes(ws.work / "song.wav"), original);
        EXPECT_EQ(testing::folder_names(ws.work), std::vector<std::string>{"song.wav"}) << "no staging file left";
    }
}

// A power cut at each step of the replacement, simulated by ending the process at once (SIGKILL):
// by the program's own hook between its steps, or by a stand-in ffmpeg that ends it while the
// staged output is measured again or encoded. Afterwards the source's name holds either the
// original or the replacement, whole: byte for byte one of the two, and readable.
TEST(InPlace, APowerCutAtAnyStepLeavesTheOldFileOrTheNew) {
    Workspace ws;
    const std::string real = testing::real_ffmpeg();
    const fs::path bin = ws.root / "bin";
    fs::create_directories(bin);
    // KILL_AT=measuring: while the staged WAV is measured again; measured: once it has been;
    // encoded: once the staged ALAC is encoded, before it is tagged.
    testing::write_script(bin / "ffmpeg", "case \"$*\" in\n"
                                          "  *ebur128*.partial-*|*.partial-*ebur128*)\n"
                                          "    [ \"$KILL_AT\" = measuring ] && kill -KILL $PPID\n"
                                          "    " + real + " \"$@\"; status=$?\n"
                                          "    [ \"$KILL_AT\" = measured ] && kill -KILL $PPID\n"
                                          "    exit $status;;\n"
                                          "  *.partial-*.m4a)\n"
                                          "    " + real + " \"$@\"; status=$?\n"
                                          "    [ \"$KILL_AT\" = encoded ] && kill -KILL $PPID\n"
                                          "    exit $status;;\n"
                                          "esac\n"
                                          "exec " + real + " \"$@\"\n");
    const std::string path = "PATH=" + bin.string() + ":" + std::getenv("PATH");

    // The replacement each source gets when nothing cuts it short.
    const fs::path model = ws.root / "model";
    make_library(model);
    const auto originals = tree_of(model);
    ASSERT_EQ(ws.run({"--no-pause", "--in-place", "-r", model.string()}).exit_status, 0);
    const auto replacements = tree_of(model);

    const struct {
        std::string cut;  // "hook:STEP" or "ffmpeg:STEP"
        std::vector<std::string> containers;
        bool replaced;
    } steps[] = {
        {"ffmpeg:measuring", {"a.wav", "b.aiff"}, false},
        {"ffmpeg:measured", {"a.wav", "b.aiff"}, false},
        {"ffmpeg:encoded", {"sub/deeper/d.m4a"}, false},
        {"hook:tagged", {"a.wav", "b.aiff", "sub/c.flac", "sub/deeper/d.m4a"}, false},
        {"hook:flushed", {"a.wav", "b.aiff", "sub/c.flac", "sub/deeper/d.m4a"}, false},
        {"hook:before-rename", {"a.wav", "b.aiff", "sub/c.flac", "sub/deeper/d.m4a"}, false},
        {"hook:after-rename", {"a.wav", "b.aiff", "sub/c.flac", "sub/deeper/d.m4a"}, true},
    };
    for (const auto& step : steps) {
        for (const std::string& name : step.containers) {
            SCOPED_TRACE(step.cut + " " + name);
            const fs::path folder = ws.root / "cut";
            fs::remove_all(folder);
            fs::create_directories((folder / name).parent_path());
            {
                std::ofstream(folder / name, std::ios::binary) << originals.at(name);
            }
            const std::string kind = step.cut.substr(0, step.cut.find(':'));
            const std::string at = step.cut.substr(step.cut.find(':') + 1);
            const auto result = ws.run({"--no-pause", "--in-place", (folder / name).string()},
                                       {path, kind == "hook" ? "KESTRUNE_TEST_POWER_CUT=" + at : "KILL_AT=" + at});
            EXPECT_EQ(result.exit_status, 128 + SIGKILL) << result.out;
            const std::string now = testing::read_bytes(folder / name);
            EXPECT_EQ(now, step.replaced ? replacements.at(name) : originals.at(name));
            EXPECT_FALSE(testing::decode_samples(folder / name).empty());
            fs::remove_all(folder);
        }
    }
}

}  // namespace
}  // namespace kestrune
