// The batch as a whole, through the built binary: what sets the level, which outputs may be
// written, exit statuses, the target's range, names, closed pipes and inherited signal settings.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

#include "common/text.hpp"
#include "tests/support/test_support.hpp"

namespace kestrune {
namespace {

using testing::Workspace;
namespace fs = std::filesystem;

const std::string prompt = "Press Enter to exit...";

// Compares whole lines, so a message with anything added before or behind it doesn't count as
// found. Where the line stands and how often it occurs isn't checked.
bool has_line(const std::string& out, const std::string& line) {
    const auto lines = testing::lines_of(out);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The level is rounded to two decimals before the comparison, so a test's own measurement has to
// agree with the program's as printed text, not as an exact number.
std::string current_line(double level) { return "Current True Peak: " + format_fixed(level, 2) + " dBTP"; }

// ffmpeg prints the input's name and tags on the same stream as the level; neither may set it.
TEST(MeasuredLevel, ComesFromTheMeterNotFromTagsOrNames) {
    Workspace ws;
    const fs::path titled = ws.work / "titled.wav";
    testing::make_tone(titled, 44100, 2, 0.3, "pcm_s16le", 1.0, {"-metadata", "title=Mastered: Peak: 0.0 dBFS"});
    const fs::path commented = ws.work / "commented.flac";
    testing::make_tone(commented, 44100, 2, 0.3, "flac", 1.0, {"-metadata", "comment=Peak: 3 dBFS"});
    // ffmpeg names its input in the banner it prints, so this file name puts a text shaped like a
    // meter reading on the stream that is searched for the level.
    const fs::path named = ws.work / "Peak: 10 dBFS.wav";
    testing::make_tone(named, 44100, 1, 0.3, "pcm_s16le");

    const auto result = ws.run({titled.string(), commented.string(), named.string()});
    EXPECT_EQ(result.exit_status, 0) << result.out;
    for (const auto& source : {titled, commented, named}) {
        EXPECT_TRUE(has_line(result.out, current_line(testing::measure_true_peak(source)))) << source << result.out;
        const fs::path output = source.parent_path() / (source.stem().string() + "_TP" + source.extension().string());
        // No target is given, so the outputs are held to the default of -0.1 dBTP. This catches a
        // wrong reading that the printed line might not: had 10 dBFS been taken from the name, the
        // gain would be -0.1 - 10 = -10.1 dB and the output would miss the target.
        EXPECT_NEAR(testing::measure_true_peak(output), -0.1, 0.01) << output;
    }
}

// Every output is planned before the first file is written; none may replace a source of the run.
TEST(Plan, NoSourceOfTheRunIsEverReplaced) {
    struct Case {
        const char* name;
        std::vector<std::string> sources;    // created in `work`, relative names
        std::vector<std::string> arguments;  // relative to `work`
        std::vector<std::string> refused;    // the line printed for each refused entry
        std::vector<std::string> written;    // outputs expected afterwards
    };
    // The two refusals differ in whose file is at stake: the entry's own source, or the source of
    // another entry in the same run. The first case below needs both, since its two entries lead
    // to the one path B/song.wav.
    const std::string itself = " is the source file itself; choose another suffix or output folder";
    const std::string a_source = " is one of this run's sources; choose another suffix or output folder";
    // A refusal stops one entry, not the run: x.wav is refused because x_TP.wav is a source, yet
    // x_TP.wav itself is still processed and gives x_TP_TP.wav. In the link case the names differ,
    // and the clash shows only when y_TP.wav is followed to real.wav.
    const Case cases[] = {
        {"output folder holding another source under the same name",
         {"A/song.wav", "B/song.wav"},
         {"-o", "B", "-s", "", "A/song.wav", "B/song.wav"},
         {"Error processing A/song.wav: the output file B/song.wav" + a_source,
          "Error processing B/song.wav: the output file B/song.wav" + itself},
         {}},
        {"a user's file named like the output, given as a source",
         {"x.wav", "x_TP.wav"},
         {"x.wav", "x_TP.wav"},
         {"Error processing x.wav: the output file x_TP.wav" + a_source},
         {"x_TP_TP.wav"}},
        {"a folder holding a file of other audio under an output's name",
         {"dir/Song.wav", "dir/Song_TP.wav"},
         {"dir"},
         {"Error processing dir/Song.wav: the output file dir/Song_TP.wav" + a_source},
         {"dir/Song_TP_TP.wav"}},
        {"a link to another source in place of the output",
         {"y.wav", "real.wav"},
         {"y.wav", "real.wav"},
         {"Error processing y.wav: the output file y_TP.wav" + a_source},
         {"real_TP.wav"}},
    };
    for (const auto& c : cases) {
        Workspace ws;
        for (const auto& name : c.sources) {
            fs::create_directories((ws.work / name).parent_path());
            testing::make_tone(ws.work / name, 8000, 1, 0.3, "pcm_s16le", 0.3);
        }
        // The extra setup is chosen by the start of the case's name, so rewording a name silently
        // drops the link or the longer file it depends on. The link's target is relative and is
        // resolved from the link's own folder, `work`.
        if (std::string(c.name).starts_with("a link")) fs::create_symlink("real.wav", ws.work / "y_TP.wav");
        if (std::string(c.name).starts_with("a folder holding")) {  // longer: not an earlier output of Song.wav
            testing::make_tone(ws.work / "dir/Song_TP.wav", 8000, 1, 0.3, "pcm_s16le", 0.4);
        }
        // Taken after all the setup, because the step above may write dir/Song_TP.wav a second
        // time. An earlier snapshot would differ from the file even if the program left it alone.
        std::map<std::string, std::string> before;
        for (const auto& name : c.sources) before[name] = testing::read_bytes(ws.work / name);

        auto environment = ws.environment();
        // The folder option goes ahead of the variable settings. The program then runs inside
        // `work`, which is what lets the arguments and the expected messages use relative names.
        environment.insert(environment.begin(), {"-C", ws.work.string()});
        const auto result = testing::run_kestrune(c.arguments, environment);
        for (const auto& line : c.refused) EXPECT_TRUE(has_line(result.out, line)) << c.name << ": " << line << "\n" << result.out;
        for (const auto& [name, bytes] : before) EXPECT_EQ(testing::read_bytes(ws.work / name), bytes) << c.name << ": " << name;
        for (const auto& name : c.written) EXPECT_TRUE(fs::exists(ws.work / name)) << c.name << ": " << name;
        // Each case has at least one refused entry, and that alone makes the status 1, even where
        // the other entry's output was written.
        EXPECT_EQ(result.exit_status, 1) << c.name;
        EXPECT_TRUE(fs::is_empty(ws.temp)) << c.name;
    }
}

TEST(ExitStatus, TellsWhetherEveryFileWasWritten) {
    // The cases share one workspace and run in order, so good_TP.wav from the first is already
    // there when later ones process good.wav again. The silent case still expects 0, so an output
    // left by an earlier run must not count as a failure.
    Workspace ws;
    testing::make_tone(ws.work / "good.wav", 8000, 1, 0.3, "pcm_s16le", 0.3);
    testing::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "0.3", "-c:a", "pcm_s16le",
                     (ws.work / "silent.wav").string()});
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before any run looks at it.
    std::ofstream(ws.work / "notes.txt") << "x";
    const std::string good = (ws.work / "good.wav").string();
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
    };
    // Status 2 is kept for a command line that can't be accepted; 1 means that something asked for
    // wasn't done. Giving no inputs at all is 0, while giving one that yields no audio file is 1.
    const Case cases[] = {
        {"every file written", {good}, 0},
        {"no inputs: the banner", {}, 0},
        {"a file skipped as silent: no failure", {good, (ws.work / "silent.wav").string()}, 0},
        {"a missing input", {good, (ws.work / "gone.wav").string()}, 1},
        {"an unsupported input", {good, (ws.work / "notes.txt").string()}, 1},
        {"nothing found", {(ws.work / "notes.txt").string()}, 1},
        {"the run itself failed", {"-o", (ws.work / "no" / "such").string(), good}, 1},
        {"a usage error", {"--bogus", good}, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(ws.run(c.arguments).exit_status, c.status) << c.name;
}

TEST(Target, OnlyPlainDecimalsFromMinusSixtyToPlusSix) {
    Workspace ws;
    testing::make_tone(ws.work / "a.wav", 8000, 1, 0.3, "pcm_f32le", 0.3);  // float: +6 dBTP is reachable
    const std::string source = (ws.work / "a.wav").string();
    // Some of these fail by range and some by form. " 1" would be a valid 1 to a parser that skips
    // leading blanks, as strtod does, so the text itself has to be checked and not just the number
    // read from it.
    for (const std::string text : {"400", "-1000", "0x10", "1e1", "6.01", "-60.5", "--1", "1.2.3", ".", "+", "", " 1"}) {
        const auto result = ws.run({"-t", text, source});
        EXPECT_EQ(result.exit_status, 2) << text;
        EXPECT_NE(result.err.find("from -60 to +6 dBTP"), std::string::npos) << text << ": " << result.err;
        // Nothing on standard output means the target is refused before any file is announced or
        // processed.
        EXPECT_EQ(result.out, "") << text;
    }
    // Both ends of the range are accepted, as are a leading plus and a point with digits on one
    // side only. Keep "2." last: every run writes the same a_TP.wav, and the measurement after the
    // loop expects the level of the final one.
    for (const auto& [text, gain_line] : std::vector<std::pair<std::string, std::string>>{
             {"6", "Output saved"}, {"-60", "Output saved"}, {"+3", "Output saved"}, {"-1.0", "Output saved"},
             {"-.5", "Output saved"}, {"2.", "Output saved"}}) {
        const auto result = ws.run({"-t", text, source});
        EXPECT_EQ(result.exit_status, 0) << text << ": " << result.err;
        EXPECT_NE(result.out.find(gain_line), std::string::npos) << text;
    }
    EXPECT_NEAR(testing::measure_true_peak(ws.work / "a_TP.wav"), 2.0, 0.01) << "the last run's target, 2.";
}

TEST(Names, LongestNamesAndControlCharacters) {
    Workspace ws;
    // The output's name is 255 bytes, the limit of most file systems; the hidden name it is
    // built under must fit as well.
    const std::string stem(255 - 3 - 4, 's');
    // The stem has 255 - 3 - 4 = 248 bytes. With ".wav" the source's name is 252 bytes long, and
    // "_TP" brings the output's name to exactly 255.
    testing::make_tone(ws.work / (stem + ".wav"), 8000, 1, 0.3, "pcm_s16le", 0.3);
    // A name that would recolour the terminal if it were printed as it is.
    const std::string red = "red\x1b[31m\x07\tname.wav";
    testing::make_tone(ws.work / red, 8000, 1, 0.3, "pcm_s16le", 0.3);

    // Printed raw, this newline would split one message into two lines and neither would match
    // below.
    const std::string broken = "line\nbreak.wav";
    testing::make_tone(ws.work / broken, 8000, 1, 0.3, "pcm_s16le", 0.3);

    const auto result =
        ws.run({(ws.work / (stem + ".wav")).string(), (ws.work / red).string(), (ws.work / broken).string()});
    EXPECT_EQ(result.exit_status, 0) << result.out;
    EXPECT_TRUE(fs::exists(ws.work / (stem + "_TP.wav")));
    // On disk the output keeps the source's raw bytes; the escaping applies to printed text alone.
    EXPECT_TRUE(fs::exists(ws.work / "red\x1b[31m\x07\tname_TP.wav"));
    // A control byte is shown as a backslash, an x and two hex digits, so the tab, byte 9, becomes
    // \x09.
    EXPECT_TRUE(has_line(result.out, "Processing: red\\x1b[31m\\x07\\x09name.wav")) << result.out;
    EXPECT_TRUE(has_line(result.out, "Processing: line\\x0abreak.wav")) << result.out;
    EXPECT_TRUE(has_line(result.out, "Output saved: " + ws.work.string() + "/line\\x0abreak_TP.wav")) << result.out;
    EXPECT_TRUE(fs::exists(ws.work / "line\nbreak_TP.wav"));
    // Searches the whole output, so a raw escape or bell in a line not compared above is caught
    // too.
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(result.out.find('\x07'), std::string::npos);
    EXPECT_TRUE(fs::is_empty(ws.temp));
}

// The program's own outputs are readable as any new file of the user's; its temporary files
// (scaled audio of a user's recording) by the user alone.
TEST(Files, TemporaryFilesAreTheOwnersOnly) {
    Workspace ws;
    const fs::path bin = ws.root / "bin";
    fs::create_directory(bin);
    // The script below adds a line here for each call that mentions ebur128: the mode of the
    // second argument, with a leading "file:" cut off. It therefore relies on the program passing
    // its input as ffmpeg's second argument.
    const fs::path log = ws.root / "modes";
    // Looked up before the script's folder is put on the path, and written into the script as
    // found. If the script called plain ffmpeg, it would find and start itself again without end.
    const std::string real = testing::lines_of(testing::run_command({"sh", "-c", "command -v ffmpeg"}).out).at(0);
    // Notes the mode of every file it is asked to measure, then measures as usual.
    testing::write_script(bin / "ffmpeg", "case \"$*\" in *ebur128*) stat -c %a \"${2#file:}\" >> '" + log.string() +
                                              "';; esac\nexec " + real + " \"$@\"\n");
    testing::make_tone(ws.work / "a.flac", 8000, 1, 0.3, "flac", 0.3);
    fs::permissions(ws.work / "a.flac", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                            fs::perms::others_read);  // whatever the test's own umask
    auto environment = ws.environment();
    // The script's folder comes first, so it is found in place of the real ffmpeg, while the rest
    // of the path still supplies tools such as stat.
    environment.push_back("PATH=" + bin.string() + ":" + std::getenv("PATH"));
    // The umask is set in a shell that then becomes the program, which makes the expected mode
    // independent of the caller: 0666 without the bits of 022 is 0644.
    const auto result = testing::run_command(
        {"sh", "-c", "umask 022; exec \"$0\" \"$@\"", KESTRUNE_BINARY, (ws.work / "a.flac").string()}, environment);
    EXPECT_EQ(result.exit_status, 0) << result.out;
    EXPECT_EQ(testing::lines_of(testing::read_bytes(log)), (std::vector<std::string>{"644", "600"}))
        << "the source, then the temporary WAV";
    struct stat status {};
    ASSERT_EQ(::stat((ws.work / "a_TP.flac").c_str(), &status), 0);
    // The mask drops the file type bits. A mode of 0600 here would mean that the temporary file's
    // restriction had carried over to the finished output.
    EXPECT_EQ(status.st_mode & 0777, 0644u);
}

// A reader that goes away (`kestrune ... | head -n 1`) must not end the work half-way.
TEST(Signals, ClosedOutputPipeLetsTheWorkFinish) {
    Workspace ws;
    // Four seconds of noise keep the program busy on its first file, so that `head` can take its
    // one line and leave while there is still more to print.
    testing::ffmpeg({"-f", "lavfi", "-i", "anoisesrc=d=4:a=0.3:r=44100", "-ac", "2", "-c:a", "flac",
                     (ws.work / "a.flac").string()});
    testing::make_tone(ws.work / "b.wav", 8000, 1, 0.3, "pcm_s16le", 0.3);
    auto environment = ws.environment();
    // PIPESTATUS needs bash, and its entry 0 is the program's own status; the pipeline's would be
    // that of `head`. Death by SIGPIPE, signal 13, would show as 128 + 13 = 141.
    const auto result = testing::run_command(
        {"bash", "-c", "\"$0\" \"$@\" | head -n 1; echo \"status ${PIPESTATUS[0]}\"", KESTRUNE_BINARY,
         (ws.work / "a.flac").string(), (ws.work / "b.wav").string()},
        environment);
    EXPECT_EQ(testing::lines_of(result.out), (std::vector<std::string>{"Found 2 audio file(s)", "status 0"}));
    // The full listing is compared, so a missing output and a leftover partial file both fail the
    // test.
    EXPECT_EQ(testing::folder_names(ws.work), (std::vector<std::string>{"a.flac", "a_TP.flac", "b.wav", "b_TP.wav"}));
    EXPECT_TRUE(fs::is_empty(ws.temp));
}

// A parent that ignores SIGCHLD (some service managers and shells do) must not keep the program
// from waiting for ffmpeg.
TEST(Signals, InheritedIgnoredChildSignalStillLetsUsWait) {
    Workspace ws;
    testing::make_tone(ws.work / "a.wav", 8000, 1, 0.3, "pcm_s16le", 0.3);
    // An ignored signal stays ignored across exec, so the program starts with SIGCHLD ignored. The
    // system then discards the status of ended children, and waiting for one fails with ECHILD
    // unless the program restores the default first.
    const auto result = testing::run_command(
        {"perl", "-e", "$SIG{CHLD} = 'IGNORE'; exec @ARGV or die", KESTRUNE_BINARY, (ws.work / "a.wav").string()},
        ws.environment());
    EXPECT_EQ(result.exit_status, 0) << result.out;
    EXPECT_TRUE(has_line(result.out, current_line(testing::measure_true_peak(ws.work / "a.wav")))) << result.out;
    EXPECT_TRUE(fs::exists(ws.work / "a_TP.wav"));
}

TEST(Permissions, UnreadableFolderIsReportedAndTheRunGoesOn) {
    Workspace ws;
    // Root may read a folder whatever its mode, so as root the refusal expected below would not
    // occur.
    if (!testing::unprivileged_run_possible()) GTEST_SKIP() << "no unprivileged user can run the built binary here";
    const auto prefix = testing::unprivileged_prefix();
    // The program may run as another user, who has to enter these folders, read the source and
    // create the output and the temporary files.
    for (const auto& folder : {ws.root.path(), ws.work, ws.temp}) fs::permissions(folder, fs::perms::all);
    fs::create_directory(ws.work / "locked");
    testing::make_tone(ws.work / "locked" / "x.wav", 8000, 1, 0.3, "pcm_s16le", 0.3);
    testing::make_tone(ws.work / "open.wav", 8000, 1, 0.3, "pcm_s16le", 0.3);
    // Done after the tone is in place. Search permission without read permission lets the owner
    // enter the folder but not list it, so the error appears even when the test's own user runs
    // the program.
    fs::permissions(ws.work / "locked", fs::perms::owner_exec);

    auto full = prefix;
    full.insert(full.end(), {KESTRUNE_BINARY, (ws.work / "locked").string(), (ws.work / "open.wav").string()});
    const auto result = testing::run_command(full, ws.environment());
    const auto lines = testing::lines_of(result.out);
    // Stops the test here if lines are missing, since the two checks below index into the list.
    ASSERT_GE(lines.size(), 2u) << result.out;
    EXPECT_EQ(lines[0], "Error: cannot read folder " + (ws.work / "locked").string() + ": Permission denied");
    // Only open.wav is counted; x.wav in the locked folder was never seen.
    EXPECT_EQ(lines[1], "Found 1 audio file(s)");
    EXPECT_TRUE(fs::exists(ws.work / "open_TP.wav"));
    // The unreadable folder makes the status 1 although the one file found was written.
    EXPECT_EQ(result.exit_status, 1);
}

}  // namespace
}  // namespace kestrune
