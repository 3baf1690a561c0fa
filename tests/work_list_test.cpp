#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/cli.hpp"
#include "pipeline/container.hpp"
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
    WorkList whole;
};

// Runs gather_work_list and returns the list and what it printed.
Gathered gather(const std::vector<std::string>& inputs, const GatherOptions& options = {}) {
    ::testing::internal::CaptureStdout();
    auto list = gather_work_list(inputs, options);
    flush_console();
    std::vector<std::string> paths;
    for (const auto& entry : list.entries) paths.push_back(entry.path);
    return {paths, ::testing::internal::GetCapturedStdout(), list.every_input_taken, list};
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

// A source found below the folder that was given keeps its place below the output folder.
TEST(OutputPath, MirrorsTheSourcesFolderBelowTheOutputFolder) {
    EXPECT_EQ(compose_output_path("lib/Artist/Album/01.flac", "out", "_TP", "Artist/Album"), "out/Artist/Album/01_TP.flac");
    EXPECT_EQ(compose_output_path("lib/Artist/Album/01.flac", std::nullopt, "_TP", "Artist/Album"),
              "lib/Artist/Album/01_TP.flac");
    EXPECT_EQ(compose_output_path("lib/01.flac", "out", "_TP", ""), "out/01_TP.flac");
}

// Recursive scan: at each level the files (extension, then name), then the subfolders in name
// order; hidden folders, links to folders and the output folder are passed over.
TEST(WorkList, RecursiveScanTakesFilesThenSubfoldersAndPassesOverHiddenLinkedAndOutputFolders) {
    TempFolder tmp;
    const std::filesystem::path lib = tmp / "lib";
    for (const char* name : {"top.flac", "top.wav", "b/02.wav", "b/01.wav", "A/x.flac", "A/deep/y.wav", "a2/z.m4a",
                             ".hidden/secret.wav", "out/old_TP.wav", "A/.git/h.wav"}) {
        std::filesystem::create_directories((lib / name).parent_path());
        touch(lib / name);
    }
    std::filesystem::create_directories(tmp / "elsewhere");
    touch(tmp / "elsewhere" / "linked.wav");
    std::filesystem::create_directory_symlink(tmp / "elsewhere", lib / "c-link");
    std::filesystem::create_directory_symlink(lib, lib / "A" / "loop");  // would never end if followed

    const std::string root = lib.string();
    const auto [list, printed, every_input_taken, whole] =
        gather({root}, GatherOptions{true, (lib / "out").string()});
    const std::vector<std::string> expected{root + "/top.wav",     root + "/top.flac",      root + "/A/x.flac",
                                            root + "/A/deep/y.wav", root + "/a2/z.m4a",      root + "/b/01.wav",
                                            root + "/b/02.wav"};
    EXPECT_EQ(list, expected);
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(every_input_taken);
    std::vector<std::string> relative, album;
    for (const auto& entry : whole.entries) {
        relative.push_back(entry.relative_folder);
        album.push_back(entry.album_folder);
    }
    EXPECT_EQ(relative, (std::vector<std::string>{"", "", "A", "A/deep", "a2", "b", "b"}));
    EXPECT_EQ(album, (std::vector<std::string>{root, root, root + "/A", root + "/A/deep", root + "/a2", root + "/b",
                                               root + "/b"}));

    // Without the option a folder is searched one level deep, and its subfolders are no error.
    EXPECT_EQ(gather({root}).list, (std::vector<std::string>{root + "/top.wav", root + "/top.flac"}));
}

// Removes the entry `name` of the folder open as `folder`, and all below it, by file descriptors:
// a tree deeper than the system's path limit can't be removed by path.
void remove_below(int folder, const char* name) {
    const int fd = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ::unlinkat(folder, name, 0);
        return;
    }
    DIR* listing = ::fdopendir(fd);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string entry_name = entry->d_name;
        if (entry_name != "." && entry_name != "..") names.push_back(entry_name);
    }
    for (const std::string& entry_name : names) remove_below(::dirfd(listing), entry_name.c_str());
    ::closedir(listing);
    ::unlinkat(folder, name, AT_REMOVEDIR);
}

// A chain of folders that goes past the system's path limit, made and removed by file
// descriptors (it can't be reached by path).
class DeepTree {
public:
    explicit DeepTree(std::filesystem::path top) : top_(std::move(top)) { std::filesystem::create_directory(top_); }
    ~DeepTree() { remove_below(AT_FDCWD, top_.c_str()); }
    // Makes the folder `name` below the folder at `path` (which lies below the top) and returns its path.
    std::filesystem::path folder(const std::filesystem::path& path, const std::string& name) {
        const int fd = open_below(path);
        EXPECT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << std::strerror(errno);
        ::close(fd);
        return path / name;
    }
    void file(const std::filesystem::path& path, const std::string& name) {
        const int fd = open_below(path);
        const int file = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        EXPECT_GE(file, 0) << std::strerror(errno);
        EXPECT_EQ(::write(file, "x", 1), 1);
        ::close(file);
        ::close(fd);
    }

private:
    int open_below(const std::filesystem::path& path) {
        int fd = ::open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (const auto& part : path.lexically_relative(top_)) {
            if (part == ".") continue;
            const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            fd = next;
        }
        EXPECT_GE(fd, 0);
        return fd;
    }
    std::filesystem::path top_;
};

// Folders and files whose paths pass the system's limit can't be opened by path: each is named
// in a line (never passed over without one) and the scan goes on with the rest.
TEST(WorkList, EntriesPastThePathLimitAreNamed) {
    TempFolder tmp;
    const std::filesystem::path lib = tmp / "lib";
    DeepTree tree(lib);
    // Down to a folder whose path lies a little below the limit.
    std::filesystem::path near = lib;
    while (near.native().size() < PATH_MAX - 250) near = tree.folder(near, std::string(200, 'd'));
    ASSERT_LT(near.native().size(), PATH_MAX - 50u);
    tree.file(near, "near.wav");
    const std::string long_name = std::string(250, 'n') + ".wav";
    tree.file(near, long_name);
    const std::filesystem::path deep = tree.folder(near, std::string(255, 'e'));
    tree.file(deep, "deep.wav");
    const std::filesystem::path deeper = tree.folder(near, std::string(250, 'f'));

    const auto too_long = [](const std::filesystem::path& path) {
        return "its path of " + std::to_string(path.native().size()) + " bytes is longer than the " +
               std::to_string(PATH_MAX - 1) + " that the system takes";
    };
    const auto [list, printed, every_input_taken, whole] = gather({lib.string()}, GatherOptions{true, {}});
    EXPECT_EQ(list, std::vector<std::string>{(near / "near.wav").string()});
    EXPECT_EQ(printed, "Error: cannot read " + (near / long_name).string() + ": " + too_long(near / long_name) + "\n" +
                           "Error: cannot read folder " + deep.string() + ": " + too_long(deep) + "\n" +
                           "Error: cannot read folder " + deeper.string() + ": " + too_long(deeper) + "\n");
    EXPECT_FALSE(every_input_taken);
}

// A named file's album is its own folder; it has no place below a folder that was given.
TEST(WorkList, NamedFileIsItsOwnFoldersEntry) {
    TempFolder tmp;
    touch(tmp / "a.wav");
    const auto gathered = gather({tmp.str("a.wav")}, GatherOptions{true, std::nullopt});
    ASSERT_EQ(gathered.whole.entries.size(), 1u);
    EXPECT_EQ(gathered.whole.entries[0].album_folder, tmp.path().string());
    EXPECT_EQ(gathered.whole.entries[0].relative_folder, "");
    EXPECT_FALSE(gathered.whole.entries[0].from_folder_scan);
}

// Each scanned folder that holds common audio files it doesn't take gets one note, the first
// such name as the example; other files (text, pictures, cue sheets) are not audio.
TEST(WorkList, FolderScanNotesTheAudioFilesItLeavesOut) {
    TempFolder tmp;
    const std::filesystem::path lib = tmp / "lib";
    for (const char* name : {"a.wav", "Zed.MP3", "b.ogg", "c.opus", "notes.txt", "cover.jpg", "album.cue", ".x.mp3",
                             "sub/d.wma", "sub/e.flac", "sub/f.aac", "sub/g.m4b", "sub/h.ape", "sub/i.wv", "sub/j.dsf",
                             "sub/k.dff", "sub/l.mka", "sub/m.aiff", "clean/n.wav", "clean/readme.txt"}) {
        std::filesystem::create_directories((lib / name).parent_path());
        touch(lib / name);
    }
    std::filesystem::create_directory(lib / "folder.mp3");  // a folder is no file left out
    const std::string root = lib.string();
    const auto gathered = gather({root}, GatherOptions{true, std::nullopt});
    EXPECT_EQ(gathered.printed, "");
    const std::string tail = " that are not WAV, FLAC, ALAC or AIFF (e.g. ";
    EXPECT_EQ(gathered.whole.folder_notes,
              (std::vector<std::string>{"Left out 3 file(s) of " + root + tail + "b.ogg)",
                                        "Left out 8 file(s) of " + root + "/sub" + tail + "d.wma)"}));
}

TEST(WorkList, FolderEntriesInExtensionOrderThenNameOrderInAnyLetterCase) {
    TempFolder tmp;
    for (const char* name : {"c.flac", "b.wav", "ZOOM0002.WAV", "a.m4a", "d.Wav", "e.alac", "notes.txt", "A.flac",
                             "zoom0001.wav", "B.wav", ".b.partial-x.wav", "song.wave", "f.aifc", "g.AIFF", "h.aif",
                             "a.AIF", "i.aiff.txt"}) {
        touch(tmp / name);
    }
    std::filesystem::create_directory(tmp / "sub");
    touch(tmp / "sub" / "deep.wav");
    std::filesystem::create_directory(tmp / "folder.wav");
    ASSERT_EQ(::mkfifo(tmp.str("stuck.wav").c_str(), 0600), 0);   // would block the run if it were read
    std::filesystem::create_symlink(tmp / "b.wav", tmp / "link.wav");  // a link to a file counts

    const auto [list, printed, every_input_taken, whole] = gather({tmp.path().string()});
    std::vector<std::string> expected;
    for (const char* name : {"B.wav", "b.wav", "d.Wav", "link.wav", "zoom0001.wav", "ZOOM0002.WAV", "A.flac", "c.flac",
                             "a.m4a", "e.alac", "a.AIF", "h.aif", "g.AIFF", "f.aifc"}) {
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
    const auto [list, printed, every_input_taken, whole] =
        gather({tmp.str("X.FLAC"), tmp.str("song.mp3"), missing, tmp.str("a.wav"), tmp.str("pipe.wav"), tmp.str("X.FLAC")});
    EXPECT_EQ(list, (std::vector<std::string>{tmp.str("X.FLAC"), tmp.str("a.wav"), tmp.str("X.FLAC")}));
    EXPECT_EQ(printed, "Skipping unsupported file: " + tmp.str("song.mp3") + "\nError: " + missing +
                           " is not a valid file or directory\nError: " + tmp.str("pipe.wav") +
                           " is not a valid file or directory\n");
    EXPECT_FALSE(every_input_taken);
}

// "Song_TP.wav" and "song_TP.wav" are one file on a volume that ignores letter case: the second
// source is refused rather than replacing the first one's output. Elsewhere they are two files.
TEST(Plan, NamesDifferingOnlyInCaseAreOneOutputWhereTheVolumeIgnoresCase) {
    TempFolder tmp;
    for (const char* name : {"A/Song.wav", "B/song.wav", "C/Other.wav"}) {
        std::filesystem::create_directories((tmp / name).parent_path());
        touch(tmp / name);
    }
    std::filesystem::create_directory(tmp / "out");
    const std::vector<WorkEntry> entries{{tmp.str("A/Song.wav"), tmp.str("A"), "", false},
                                         {tmp.str("B/song.wav"), tmp.str("B"), "", false},
                                         {tmp.str("C/Other.wav"), tmp.str("C"), "", false}};
    std::vector<std::filesystem::path> probed;
    for (const bool ignores_case : {true, false}) {
        const auto plan = plan_outputs(entries, tmp.str("out"), "_TP", [&](const std::filesystem::path& folder) {
            probed.push_back(folder);
            return ignores_case;
        });
        ASSERT_EQ(plan.size(), 3u);
        EXPECT_EQ(plan[0].refusal, "");
        EXPECT_EQ(plan[1].refusal, ignores_case ? "the output file " + tmp.str("out") + "/song_TP.wav" +
                                                      " was already written from another source in this run (" +
                                                      tmp.str("A/Song.wav") + ")"
                                                : "");
        EXPECT_EQ(plan[2].refusal, "");
    }
    EXPECT_EQ(probed, (std::vector<std::filesystem::path>{tmp / "out", tmp / "out"})) << "each volume once per plan";
}

// Non-ASCII names that differ only in letter case are one output too, where the volume ignores
// case: folded one letter to one as such volumes compare names. Letters that only look alike,
// or that fold to two letters ("ß" and "ss"), stay two outputs; elsewhere every pair is two.
TEST(Plan, NonAsciiNamesDifferingOnlyInCaseAreOneOutputWhereTheVolumeIgnoresCase) {
    struct Case {
        const char* first;
        const char* second;
        bool one_output;
    };
    const Case cases[] = {
        {"Ärger", "ärger", true},           {"Éclair", "éclair", true},       {"ΩΜΕΓΑ", "ωμεγα", true},
        {"Жук", "жук", true},               {"ΣΟΦΟΣ", "σοφος", true},         {"Łódź", "łÓdŹ", true},
        {"ŸSER", "ÿser", true},             {"Ǆ", "ǆ", true},                 {"Ђак", "ђак", true},
        {"ĲSSEL", "ĳssel", true},           {"ẞ", "ß", true},                 {"Ơn", "ơn", true},
        {"Ärger", "Arger", false},          {"Straße", "Strasse", false},     {"Жук", "Жyк", false},
    };
    TempFolder tmp;
    std::filesystem::create_directories(tmp / "out");
    for (const auto& c : cases) {
        std::vector<WorkEntry> entries;
        for (const char* folder : {"A", "B"}) {
            const std::string name = std::string(folder) + "/" + (folder[0] == 'A' ? c.first : c.second) + ".wav";
            std::filesystem::create_directories((tmp / name).parent_path());
            touch(tmp / name);
            entries.push_back({tmp.str(name), tmp.str(folder), "", false});
        }
        for (const bool ignores_case : {true, false}) {
            const auto plan = plan_outputs(entries, tmp.str("out"), "_TP",
                                           [&](const std::filesystem::path&) { return ignores_case; });
            ASSERT_EQ(plan.size(), 2u);
            EXPECT_EQ(plan[0].refusal, "") << c.first;
            EXPECT_EQ(plan[1].refusal, ignores_case && c.one_output
                                           ? "the output file " + tmp.str("out") + "/" + c.second + "_TP.wav" +
                                                 " was already written from another source in this run (" +
                                                 entries[0].path + ")"
                                           : "")
                << c.first << " / " << c.second << (ignores_case ? " ignoring case" : "");
        }
        std::filesystem::remove_all(tmp / "A");
        std::filesystem::remove_all(tmp / "B");
    }
}

// A file that already has an output's name is replaced only when it is this source's own
// earlier output (its audio times one gain); anything else there (another source's output, a
// file of the user's, an output of the source before it was edited) refuses the entry, and the
// plan keeps the gain an earlier output holds.
TEST(Plan, AnExistingFileUnderAnOutputsNameIsReplacedOnlyWhenItIsThisSourcesOwnOutput) {
    TempFolder tmp;
    const auto tone = [](const std::filesystem::path& path, double frequency, double amplitude) {
        testing::make_faded_tone(path, 8000, {{frequency, 0.0, amplitude}}, "pcm_s16le", 0.3);
    };
    for (const char* folder : {"src", "edited"}) std::filesystem::create_directories(tmp / folder);
    tone(tmp / "src" / "01.wav", 440, 0.25);
    // The source as it is now, after the end was cut off; its output was made before the cut.
    testing::ffmpeg({"-i", tmp.str("src/01.wav"), "-t", "0.25", "-c:a", "pcm_s16le", tmp.str("edited/01.wav")});
    tone(tmp / "own.wav", 440, 0.5);    // the source's audio, twice as loud
    tone(tmp / "other.wav", 660, 0.5);  // another source's output
    std::ofstream(tmp / "notes.txt") << "the user's own notes";
    const auto copy_of = [&](const char* name) {
        return [&tmp, name](const std::filesystem::path& at) { std::filesystem::copy_file(tmp / name, at); };
    };
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> put;  // what is at the output's name, if anything
        const char* source;
        std::optional<double> gain;  // the gain it holds; none: refused when there is a file
    };
    const Case cases[] = {
        {"nothing there", nullptr, "src", std::nullopt},
        {"its own earlier output", copy_of("own.wav"), "src", 2.0},
        {"another source's output", copy_of("other.wav"), "src", std::nullopt},
        {"a file that is no audio", copy_of("notes.txt"), "src", std::nullopt},
        {"a dangling link", [&](const auto& at) { std::filesystem::create_symlink(tmp / "missing.wav", at); }, "src",
         std::nullopt},
        {"a folder", [](const auto& at) { std::filesystem::create_directory(at); }, "src", std::nullopt},
        {"the output of the source before an edit", copy_of("own.wav"), "edited", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::filesystem::path out = tmp / "out";
        std::filesystem::remove_all(out);
        std::filesystem::create_directory(out);
        if (c.put) c.put(out / "01_TP.wav");
        const std::string source = tmp.str(std::string(c.source) + "/01.wav");
        const std::vector<WorkEntry> entries{{source, tmp.str(c.source), "", false}};
        const auto plan = plan_outputs(entries, out.string(), "_TP", [](const std::filesystem::path&) { return false; });
        ASSERT_EQ(plan.size(), 1u);
        const bool refused = c.put && !c.gain;
        EXPECT_EQ(plan[0].refusal, refused ? "the output file " + (out / "01_TP.wav").string() +
                                                 " already exists and does not hold this source's audio; choose "
                                                 "another suffix or output folder, or remove it"
                                           : "")
            << c.name;
        ASSERT_EQ(plan[0].existing_output_gain.has_value(), c.gain.has_value()) << c.name;
        if (c.gain) {
            EXPECT_NEAR(*plan[0].existing_output_gain, *c.gain, 1e-3) << c.name;
        }
    }
}

// The probe itself, on this machine's temporary folder (case-sensitive on Linux); it leaves nothing behind.
TEST(Plan, LetterCaseProbeLeavesNothingBehind) {
    TempFolder tmp;
    EXPECT_FALSE(folder_ignores_letter_case(tmp.path()));
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    EXPECT_FALSE(folder_ignores_letter_case(tmp / "missing"));
}

// The probe that writes nothing, on this machine's case-sensitive temporary folder: told by a
// name with a letter, even where the folder also holds that name in the other case (which
// exists, but as an entry of its own).
TEST(Plan, LetterCaseToldFromTheFoldersNames) {
    const std::pair<std::vector<const char*>, std::optional<bool>> cases[] = {
        {{}, std::nullopt},
        {{"0123.45"}, std::nullopt},
        {{"0123.45", "Song.wav"}, false},
        {{"Song.wav", "sONG.WAV"}, false},
    };
    for (const auto& [names, expected] : cases) {
        TempFolder tmp;
        for (const char* name : names) touch(tmp / name);
        EXPECT_EQ(folder_ignores_letter_case_by_its_names(tmp.path()), expected) << names.size() << " names";
    }
    TempFolder tmp;
    EXPECT_EQ(folder_ignores_letter_case_by_its_names(tmp / "missing"), std::nullopt);
}

// A file's container comes from its suffix in any letter case; the work list takes exactly the
// containers' suffixes, in the order a folder is searched.
TEST(Containers, ChosenOnceFromTheSuffix) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.wav", "WAV"},   {"b.WAV", "WAV"},     {"c.flac", "FLAC"}, {"d.FlAc", "FLAC"},  {"e.m4a", "ALAC"},
        {"f.M4A", "ALAC"},  {"g.alac", "ALAC"},   {"h.mp3", nullptr}, {"wav", nullptr},    {"i.wav.txt", nullptr},
        {"dir.flac/j", nullptr}, {"k.aif", "AIFF"},   {"l.AIFF", "AIFF"}, {"m.aifc", "AIFF"},  {"n.aif.wav", "WAV"},
    };
    for (const auto& [path, name] : cases) {
        const Container* container = container_of(path);
        if (name == nullptr) {
            EXPECT_EQ(container, nullptr) << path;
        } else {
            ASSERT_NE(container, nullptr) << path;
            EXPECT_EQ(container->name, name) << path;
        }
    }
    EXPECT_EQ(supported_extensions,
              (std::vector<std::string>{".wav", ".flac", ".m4a", ".alac", ".aif", ".aiff", ".aifc"}));
}

}  // namespace
}  // namespace kestrune
