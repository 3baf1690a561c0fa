// Libraries of nested folders through the built binary: recursive scans mirrored under the output
// folder, the notes on files left out, re-runs over earlier outputs and resumable runs.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <fstream>
#include <map>
#include <optional>
#include <unistd.h>

#include "platform/platform.hpp"
#include "tests/support/test_support.hpp"

namespace kestrune {
namespace {

using testing::Workspace;
namespace fs = std::filesystem;

// Every file (or, with `folders`, every folder) below `folder`, as sorted relative paths.
std::vector<std::string> tree_of(const fs::path& folder, bool folders = false) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (folders ? entry.is_directory() : entry.is_regular_file()) names.push_back(fs::relative(entry.path(), folder).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

using testing::lines_starting;
using testing::make_short_tone;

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

// The mirrored folders of entries that fail, are skipped as silent or are refused are not left
// behind empty; a folder that was there before the run stays, and so does the folder of a file
// that was written. Whatever the number of jobs.
TEST(Recursive, FoldersMadeForEntriesThatLeaveNoOutputAreRemoved) {
    Workspace ws;
    const fs::path lib = ws.work / "lib";
    const fs::path out = ws.work / "out";
    make_short_tone(lib / "Good" / "Disc 1" / "01.wav");
    make_short_tone(lib / "Good" / "02.wav");
    for (const char* name : {"Broken/Deeper/bad.wav", "Good/Broken/bad.wav", "Existing/bad.wav"}) {
        fs::create_directories((lib / name).parent_path());
        std::ofstream(lib / name) << "not audio";
    }
    fs::create_directories(lib / "Blank");
    testing::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "0.3", "-c:a", "pcm_s16le",
                     (lib / "Blank" / "side b.wav").string()});
    for (const std::string jobs : {"1", "4"}) {
        SCOPED_TRACE("jobs " + jobs);
        fs::remove_all(out);
        fs::create_directories(out / "Existing");
        const auto result = ws.run({"--no-pause", "--jobs", jobs, "-r", "-o", out.string(), lib.string()});
        EXPECT_EQ(result.exit_status, 1) << result.out;
        EXPECT_EQ(tree_of(out), (std::vector<std::string>{"Good/02_TP.wav", "Good/Disc 1/01_TP.wav"})) << result.out;
        EXPECT_EQ(tree_of(out, true), (std::vector<std::string>{"Existing", "Good", "Good/Disc 1"})) << result.out;
    }
}

// A second run over a folder that holds the first run's outputs beside the sources: those are
// recognised by their audio and set aside, and the sources' outputs are written again. A file of
// the user's that merely has an output's name stays a source and is never replaced.
TEST(Rerun, EarlierOutputsBesideTheSourcesAreSetAsideAndReplaced) {
    Workspace ws;
    const fs::path dir = ws.work / "dir";
    make_short_tone(dir / "Song.wav", 0.3);
    make_short_tone(dir / "Other.flac", 0.6);
    const auto first = ws.run({dir.string()});
    ASSERT_EQ(first.exit_status, 0) << first.out;
    const std::string song_output = testing::read_bytes(dir / "Song_TP.wav");
    fs::last_write_time(dir / "Song_TP.wav", fs::last_write_time(dir / "Song_TP.wav") - std::chrono::hours(1));

    const auto second = ws.run({dir.string()});
    EXPECT_EQ(second.exit_status, 0) << second.out;
    const auto lines = testing::lines_of(second.out);
    ASSERT_GE(lines.size(), 4u) << second.out;
    EXPECT_EQ(lines[0], "Found 2 audio file(s)");
    EXPECT_EQ(lines[2], "Skipping " + (dir / "Song_TP.wav").string() + ": an earlier output of " +
                            (dir / "Song.wav").string());
    EXPECT_EQ(lines[3], "Skipping " + (dir / "Other_TP.flac").string() + ": an earlier output of " +
                            (dir / "Other.flac").string());
    EXPECT_EQ(testing::folder_names(dir),
              (std::vector<std::string>{"Other.flac", "Other_TP.flac", "Song.wav", "Song_TP.wav"}));
    EXPECT_GT(fs::last_write_time(dir / "Song_TP.wav"), fs::last_write_time(dir / "Song.wav")) << "written again";
    EXPECT_EQ(testing::read_bytes(dir / "Song_TP.wav"), song_output);

    // Same name, other audio (same length and format, another tone): the user's own file.
    testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=1234:sample_rate=8000:duration=0.3", "-c:a", "pcm_s16le",
                     (dir / "Song_TP.wav").string()});
    const std::string users_file = testing::read_bytes(dir / "Song_TP.wav");
    const auto third = ws.run({dir.string()});
    EXPECT_EQ(third.exit_status, 1) << third.out;
    EXPECT_TRUE(lines_starting(third.out, "Skipping " + (dir / "Song_TP.wav").string()).empty()) << third.out;
    EXPECT_EQ(lines_starting(third.out, "Error processing " + (dir / "Song.wav").string()),
              (std::vector<std::string>{"Error processing " + (dir / "Song.wav").string() + ": the output file " +
                                        (dir / "Song_TP.wav").string() +
                                        " is one of this run's sources; choose another suffix or output folder"}));
    EXPECT_EQ(testing::read_bytes(dir / "Song_TP.wav"), users_file);
    EXPECT_TRUE(fs::exists(dir / "Song_TP_TP.wav"));
    EXPECT_TRUE(fs::is_empty(ws.temp));
}

// An interrupted library run resumes: outputs newer than their sources are kept as they are.
TEST(SkipExisting, UpToDateOutputsAreKeptAndTheRestIsWritten) {
    Workspace ws;
    const fs::path lib = ws.work / "lib";
    const fs::path out = ws.work / "out";
    make_short_tone(lib / "a.wav", 0.3);
    make_short_tone(lib / "b.flac", 0.4);
    ASSERT_EQ(ws.run({"-o", out.string(), lib.string()}).exit_status, 0);
    make_short_tone(lib / "c.wav", 0.5);  // added after the first run
    const auto now = fs::last_write_time(out / "a_TP.wav");
    fs::last_write_time(lib / "a.wav", now - std::chrono::hours(1));
    fs::last_write_time(lib / "b.flac", now + std::chrono::hours(1));  // changed since its output was written
    const std::string kept = testing::read_bytes(out / "a_TP.wav");
    const auto b_before = fs::last_write_time(out / "b_TP.flac");

    const auto result = ws.run({"--skip-existing", "-o", out.string(), lib.string()});
    EXPECT_EQ(result.exit_status, 0) << result.out;
    EXPECT_EQ(lines_starting(result.out, "Skipping "),
              (std::vector<std::string>{"Skipping " + (lib / "a.wav").string() + ": " + (out / "a_TP.wav").string() +
                                        " is up to date"}));
    EXPECT_EQ(lines_starting(result.out, "Processing: "),
              (std::vector<std::string>{"Processing: c.wav", "Processing: b.flac"}));
    EXPECT_TRUE(testing::lines_of(result.out).at(0) == "Found 3 audio file(s)") << result.out;
    EXPECT_EQ(testing::read_bytes(out / "a_TP.wav"), kept);
    EXPECT_EQ(fs::last_write_time(out / "a_TP.wav"), now);
    EXPECT_NE(fs::last_write_time(out / "b_TP.flac"), b_before);
    EXPECT_NEAR(testing::measure_true_peak(out / "c_TP.wav"), -0.1, 0.1 + 1e-9);
    EXPECT_TRUE(fs::is_empty(ws.temp));
}

// With --keep-mtime every output carries its source's modification time, to the nanosecond the
// volume keeps; a resumed run with --skip-existing keeps those outputs (their time is the
// source's, not newer), and writes again only the output of a source changed since.
TEST(KeepMtime, OutputsTakeTheSourcesTimeAndAResumedRunKeepsThem) {
    Workspace ws;
    const fs::path lib = ws.work / "lib";
    const fs::path out = ws.work / "out";
    const std::vector<std::string> names{"a.wav", "b.flac", "c.m4a"};
    make_short_tone(lib / "a.wav", 0.3);
    make_short_tone(lib / "b.flac", 0.4);
    testing::make_tone(lib / "c.m4a", 44100, 2, 0.2, "alac", 0.3);
    const auto old = fs::last_write_time(lib / "a.wav") - std::chrono::hours(24 * 400) + std::chrono::nanoseconds(123456789);
    for (const auto& name : names) fs::last_write_time(lib / name, old);
    const auto output_of = [&](const std::string& name) {
        return out / (fs::path(name).stem().string() + "_TP" + fs::path(name).extension().string());
    };

    const auto first = ws.run({"--keep-mtime", "-o", out.string(), lib.string()});
    ASSERT_EQ(first.exit_status, 0) << first.out;
    std::map<std::string, std::string> written;
    for (const auto& name : names) {
        EXPECT_EQ(fs::last_write_time(output_of(name)), old) << name;
        written[name] = testing::read_bytes(output_of(name));
    }

    const auto resumed = ws.run({"--keep-mtime", "--skip-existing", "-o", out.string(), lib.string()});
    EXPECT_EQ(resumed.exit_status, 0) << resumed.out;
    EXPECT_EQ(lines_starting(resumed.out, "Skipping ").size(), names.size()) << resumed.out;
    EXPECT_TRUE(lines_starting(resumed.out, "Processing: ").empty()) << resumed.out;
    for (const auto& name : names) EXPECT_EQ(testing::read_bytes(output_of(name)), written[name]) << name;

    // b.flac is changed after its output was written: written again, with its new time.
    const auto changed = old + std::chrono::hours(1);
    fs::last_write_time(lib / "b.flac", changed);
    const auto again = ws.run({"--keep-mtime", "--skip-existing", "-o", out.string(), lib.string()});
    EXPECT_EQ(again.exit_status, 0) << again.out;
    EXPECT_EQ(lines_starting(again.out, "Processing: "), (std::vector<std::string>{"Processing: b.flac"}));
    EXPECT_EQ(fs::last_write_time(output_of("b.flac")), changed);
    EXPECT_EQ(fs::last_write_time(output_of("a.wav")), old);
    EXPECT_TRUE(fs::is_empty(ws.temp));
}

// Two albums written one after the other into one output folder, both with a "01.wav": the
// second album's file is refused instead of replacing the first one's output, in a dry run as
// well. The first album's outputs are its own and are written again by a re-run of it, until
// its source is edited: then the output no longer holds the source's audio and is refused too.
TEST(SharedOutputFolder, ASecondAlbumDoesNotReplaceTheFirstAlbumsOutputs) {
    Workspace ws;
    const fs::path out = ws.work / "out";
    const auto tone = [](const fs::path& path, double frequency, double seconds = 0.3) {
        fs::create_directories(path.parent_path());
        testing::make_faded_tone(path, 8000, {{frequency, 0.0, 0.3}}, "pcm_s16le", seconds);
    };
    tone(ws.work / "A" / "01.wav", 440);
    tone(ws.work / "A" / "02.wav", 550);
    tone(ws.work / "B" / "01.wav", 660);
    const auto first = ws.run({"-o", out.string(), (ws.work / "A").string()});
    ASSERT_EQ(first.exit_status, 0) << first.out;
    const std::string first_output = testing::read_bytes(out / "01_TP.wav");
    const auto refusal = [&](const fs::path& source) {
        return "Error processing " + source.string() + ": the output file " + (out / "01_TP.wav").string() +
               " already exists and does not hold this source's audio; choose another suffix or output folder, "
               "or remove it";
    };

    for (const bool dry_run : {true, false}) {
        std::vector<std::string> arguments{"-o", out.string(), (ws.work / "B").string()};
        if (dry_run) arguments.insert(arguments.begin(), "--dry-run");
        const auto second = ws.run(arguments);
        EXPECT_EQ(second.exit_status, 1) << "dry run " << dry_run << "\n" << second.out;
        EXPECT_EQ(lines_starting(second.out, "Error processing "),
                  std::vector<std::string>{refusal(ws.work / "B" / "01.wav")}) << "dry run " << dry_run;
        EXPECT_EQ(testing::read_bytes(out / "01_TP.wav"), first_output) << "dry run " << dry_run;
    }
    EXPECT_EQ(testing::folder_names(out), (std::vector<std::string>{"01_TP.wav", "02_TP.wav"}));

    fs::last_write_time(out / "01_TP.wav", fs::last_write_time(out / "01_TP.wav") - std::chrono::hours(1));
    const auto before = fs::last_write_time(out / "01_TP.wav");
    const auto again = ws.run({"-o", out.string(), (ws.work / "A").string()});
    EXPECT_EQ(again.exit_status, 0) << again.out;
    EXPECT_GT(fs::last_write_time(out / "01_TP.wav"), before) << "written again";
    EXPECT_EQ(testing::read_bytes(out / "01_TP.wav"), first_output);

    tone(ws.work / "A" / "01.wav", 440, 0.25);  // edited: cut shorter
    const auto edited = ws.run({"-o", out.string(), (ws.work / "A").string()});
    EXPECT_EQ(edited.exit_status, 1) << edited.out;
    EXPECT_EQ(lines_starting(edited.out, "Error processing "),
              std::vector<std::string>{refusal(ws.work / "A" / "01.wav")});
    EXPECT_EQ(testing::read_bytes(out / "01_TP.wav"), first_output);
    EXPECT_TRUE(fs::is_empty(ws.temp));
}

// A small volume that ignores letter case, removed with the test: FAT mounted by the kernel
// through a loop device where the machine allows it, else exFAT through FUSE (exfat-fuse, which
// gives each spelling of a name a file number of its own). Skipped where neither can be mounted
// (not root, no loop devices or FUSE, no mkfs.vfat or mkfs.exfat).
class CaseInsensitiveVolume {
public:
    explicit CaseInsensitiveVolume(const fs::path& folder) : image_(folder / "volume.img"), mount_point_(folder / "volume") {
        fs::create_directory(mount_point_);
        if (::geteuid() != 0 || !make_image("mkfs.vfat")) return;
        if (testing::run_command({"mount", "-o", "loop", image_.string(), mount_point_.string()}).exit_status == 0) {
            mounted_ = true;
            return;
        }
        if (!make_image("mkfs.exfat")) return;
        const auto attached = testing::run_command({"losetup", "--find", "--show", image_.string()});
        if (attached.exit_status != 0) return;
        loop_device_ = attached.out.substr(0, attached.out.find('\n'));
        mounted_ = testing::run_command({"mount.exfat-fuse", loop_device_, mount_point_.string()}).exit_status == 0;
    }
    CaseInsensitiveVolume(const CaseInsensitiveVolume&) = delete;
    CaseInsensitiveVolume& operator=(const CaseInsensitiveVolume&) = delete;
    ~CaseInsensitiveVolume() {
        if (mounted_) testing::run_command({"umount", mount_point_.string()});
        if (!loop_device_.empty()) testing::run_command({"losetup", "--detach", loop_device_});
    }
    bool mounted() const { return mounted_; }
    const fs::path& path() const { return mount_point_; }

private:
    bool make_image(const std::string& mkfs) const {
        return testing::run_command({"sh", "-c", "PATH=$PATH:/usr/sbin:/sbin; rm -f '" + image_.string() +
                                                     "' && truncate -s 8M '" + image_.string() + "' && " + mkfs +
                                                     " '" + image_.string() + "' >/dev/null 2>&1"})
                   .exit_status == 0;
    }

    fs::path image_;
    fs::path mount_point_;
    std::string loop_device_;  // attached for a FUSE mount, detached with the test
    bool mounted_ = false;
};

// A FAT volume mounted through FUSE by Debian's fusefat, removed with the test; its files take no
// permission bits (chmod fails with "Function not implemented"). Not mounted where FUSE or the
// programs are missing.
class FuseFatVolume {
public:
    explicit FuseFatVolume(const fs::path& folder) : image_(folder / "fat.img"), mount_point_(folder / "fat") {
        fs::create_directory(mount_point_);
        const auto made = testing::run_command(
            {"sh", "-c", "PATH=$PATH:/usr/sbin:/sbin; mkfs.fat -C '" + image_.string() + "' 8192 >/dev/null 2>&1"});
        mounted_ = made.exit_status == 0 &&
                   testing::run_command({"fusefat", "-o", "rw+", image_.string(), mount_point_.string()}).exit_status == 0;
    }
    FuseFatVolume(const FuseFatVolume&) = delete;
    FuseFatVolume& operator=(const FuseFatVolume&) = delete;
    ~FuseFatVolume() {
        if (mounted_) testing::run_command({"fusermount", "-u", mount_point_.string()});
    }
    bool mounted() const { return mounted_; }
    const fs::path& path() const { return mount_point_; }

private:
    fs::path image_;
    fs::path mount_point_;
    bool mounted_ = false;
};

// Outputs on a volume that can't take the source's permission bits are published all the same,
// and one line of the run says that their bits could not be set.
TEST(Permissions, AVolumeWithoutPermissionBitsStillTakesTheOutputs) {
    Workspace ws;
    FuseFatVolume volume(ws.root.path());
    if (!volume.mounted()) GTEST_SKIP() << "no FAT volume can be mounted through FUSE here";
    std::ofstream(volume.path() / "probe") << "x";
    if (::chmod((volume.path() / "probe").c_str(), 0644) == 0) GTEST_SKIP() << "this FAT volume takes permission bits";
    const int chmod_error = errno;
    fs::remove(volume.path() / "probe");
    // Sources without chunks besides their audio (fusefat can't shorten a file, which a tag edit
    // that drops an INFO list needs) and of more than a few kB (it loses rewrites of a file's
    // first bytes in smaller ones).
    for (const char* name : {"one.wav", "two.wav"}) {
        testing::make_tone(ws.work / name, 44100, 1, 0.3, "pcm_s16le", 0.3, {"-fflags", "+bitexact"});
    }
    const auto result = ws.run({"--no-pause", "-o", volume.path().string(), (ws.work / "one.wav").string(),
                                (ws.work / "two.wav").string()});
    EXPECT_EQ(result.exit_status, 0) << result.out;
    EXPECT_EQ(testing::folder_names(volume.path()), (std::vector<std::string>{"one_TP.wav", "two_TP.wav"})) << result.out;
    for (const char* name : {"one_TP.wav", "two_TP.wav"}) {
        EXPECT_NEAR(testing::measure_true_peak(volume.path() / name), -0.1, 0.1 + 1e-9) << name;
    }
    EXPECT_EQ(lines_starting(result.out, "Warning: "),
              (std::vector<std::string>{"Warning: the permission bits of 2 output(s) in " + volume.path().string() +
                                        " could not be set (" + std::strerror(chmod_error) +
                                        "); they have those their volume gives"}))
        << result.out;
}

// Both letter-case probes on a volume that ignores case; the one that writes leaves nothing behind.
TEST(CaseInsensitiveVolume, ProbesTellThatTheVolumeIgnoresCase) {
    testing::TempFolder root;
    CaseInsensitiveVolume volume(root.path());
    if (!volume.mounted()) GTEST_SKIP() << "no volume that ignores letter case can be mounted here";
    EXPECT_EQ(folder_ignores_letter_case_by_its_names(volume.path()), std::nullopt) << "no names to tell it by";
    EXPECT_TRUE(folder_ignores_letter_case(volume.path()));
    EXPECT_TRUE(fs::is_empty(volume.path()));
    std::ofstream(volume.path() / "Song.wav") << "x";
    EXPECT_EQ(folder_ignores_letter_case_by_its_names(volume.path()), true);
}

TEST(CaseInsensitiveVolume, OutputsDifferingOnlyInCaseAreRefusedNotReplaced) {
    Workspace ws;
    CaseInsensitiveVolume volume(ws.root.path());
    if (!volume.mounted()) GTEST_SKIP() << "no volume that ignores letter case can be mounted here";
    make_short_tone(ws.work / "A" / "Song.wav", 0.3);
    make_short_tone(ws.work / "B" / "song.wav", 0.6);
    const auto result = ws.run({"-o", volume.path().string(), (ws.work / "A" / "Song.wav").string(),
                                (ws.work / "B" / "song.wav").string()});
    EXPECT_EQ(result.exit_status, 1) << result.out;
    EXPECT_EQ(lines_starting(result.out, "Error processing "),
              (std::vector<std::string>{"Error processing " + (ws.work / "B" / "song.wav").string() +
                                        ": the output file " + (volume.path() / "song_TP.wav").string() +
                                        " was already written from another source in this run (" +
                                        (ws.work / "A" / "Song.wav").string() + ")"}));
    EXPECT_EQ(testing::folder_names(volume.path()), std::vector<std::string>{"Song_TP.wav"});
    EXPECT_NEAR(testing::measure_true_peak(volume.path() / "Song_TP.wav"), -0.1, 0.1 + 1e-9);
    const std::string first_output = testing::read_bytes(volume.path() / "Song_TP.wav");

    // The other source alone, in a later run: the file that takes its output's name is another's.
    const auto later = ws.run({"-o", volume.path().string(), (ws.work / "B" / "song.wav").string()});
    EXPECT_EQ(later.exit_status, 1) << later.out;
    EXPECT_EQ(lines_starting(later.out, "Error processing "),
              (std::vector<std::string>{"Error processing " + (ws.work / "B" / "song.wav").string() +
                                        ": the output file " + (volume.path() / "song_TP.wav").string() +
                                        " already exists and does not hold this source's audio; choose another "
                                        "suffix or output folder, or remove it"}));
    EXPECT_EQ(testing::folder_names(volume.path()), std::vector<std::string>{"Song_TP.wav"});
    EXPECT_EQ(testing::read_bytes(volume.path() / "Song_TP.wav"), first_output);
    EXPECT_TRUE(fs::is_empty(ws.temp));
}

}  // namespace
}  // namespace kestrune
