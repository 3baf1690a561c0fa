// Hostile and broken inputs, permissions, interruption and a full disk, through the binary.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/wavfile.h>

#include "tests/support/test_support.hpp"

extern char** environ;

namespace kestrune {
namespace {

using testing::Workspace;
namespace fs = std::filesystem;

std::string read_bytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The first `fraction` of a file's bytes, written to `target`.
void cut_copy(const fs::path& source, const fs::path& target, double fraction) {
    const std::string bytes = read_bytes(source);
    write_bytes(target, bytes.substr(0, static_cast<std::size_t>(bytes.size() * fraction)));
}

void put_u32le(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<char>((value >> (8 * k)) & 0xFF);
}

// Every file below `folder` with its content, to see that nothing else was touched.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        files[fs::relative(entry.path(), folder).string()] = entry.is_regular_file() ? read_bytes(entry.path()) : "<dir>";
    }
    return files;
}

std::string output_of(const fs::path& source) {
    return (source.parent_path() / (source.stem().string() + "_TP" + source.extension().string())).string();
}

bool contains_line_starting(const std::string& out, const std::string& prefix) {
    const auto lines = testing::lines_of(out);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); });
}

TEST(HostileInputs, EachIsReportedAndTheBatchGoesOn) {
    Workspace ws;
    const fs::path scratch = ws.root / "scratch";
    fs::create_directory(scratch);
    const auto at = [&](const std::string& name) { return ws.work / name; };

    write_bytes(at("zero.wav"), "");
    write_bytes(at("text.flac"), "These are my liner notes, not audio.\n");
    testing::make_tone(scratch / "full.wav", 44100, 2, 0.4, "pcm_s16le", 2.0);
    cut_copy(scratch / "full.wav", at("cut.wav"), 0.4);
    testing::make_tone(scratch / "full.flac", 44100, 2, 0.4, "flac", 2.0);
    cut_copy(scratch / "full.flac", at("cut.flac"), 0.3);
    testing::make_tone(scratch / "full.m4a", 44100, 2, 0.4, "alac", 2.0);  // index at the end
    cut_copy(scratch / "full.m4a", at("cut.m4a"), 0.5);

    // A WAV whose RIFF and data sizes claim about two gigabytes.
    std::string lying = read_bytes(scratch / "full.wav");
    put_u32le(lying, 4, 0xFFFFFFF0u);
    put_u32le(lying, lying.find("data") + 4, 0x7FFFFFF0u);
    write_bytes(at("lying.wav"), lying);

    // A FLAC whose picture block declares a MIME type longer than the block.
    testing::ffmpeg({"-f", "lavfi", "-i", "color=blue:s=8x8", "-frames:v", "1", (scratch / "cover.png").string()});
    fs::copy_file(scratch / "full.flac", at("badpicture.flac"));
    ASSERT_EQ(testing::run_command({"metaflac", "--import-picture-from=" + (scratch / "cover.png").string(),
                                    at("badpicture.flac").string()}).exit_status, 0);
    std::string flac = read_bytes(at("badpicture.flac"));
    for (std::size_t block = 4;;) {
        const int type = flac[block] & 0x7F;
        const std::size_t length = (static_cast<unsigned char>(flac[block + 1]) << 16) |
                                   (static_cast<unsigned char>(flac[block + 2]) << 8) | static_cast<unsigned char>(flac[block + 3]);
        if (type == 6) {
            flac[block + 4 + 7] = '\x7F';  // MIME length (bytes 4..7 of the block, big-endian): far too long
            break;
        }
        ASSERT_FALSE(flac[block] & 0x80) << "no picture block";
        block += 4 + length;
    }
    write_bytes(at("badpicture.flac"), flac);

    // An ALAC file whose cover picture stream holds garbage.
    testing::ffmpeg({"-i", (scratch / "full.m4a").string(), "-i", (scratch / "cover.png").string(), "-map", "0:a", "-map",
                     "1:v", "-c", "copy", "-disposition:v", "attached_pic", "-f", "ipod", at("badcover.m4a").string()});
    std::string m4a = read_bytes(at("badcover.m4a"));
    const auto png = m4a.find("\x89PNG");
    ASSERT_NE(png, std::string::npos);
    for (std::size_t i = png; i < png + 40 && i < m4a.size(); ++i) m4a[i] = 'Z';
    write_bytes(at("badcover.m4a"), m4a);

    fs::create_directory(at("dropped"));
    fs::create_directory(at("dropped") / "x.wav");
    testing::make_tone(at("dropped") / "good.wav", 44100, 1, 0.3, "pcm_s16le", 0.5);

    // libFLAC (under libsndfile) refuses a stream whose picture block is damaged.
    const std::vector<std::string> failing{"zero.wav", "text.flac", "cut.m4a", "badpicture.flac"};
    const std::vector<std::string> written{"cut.wav", "cut.flac", "lying.wav", "badcover.m4a", "dropped/good.wav"};
    const auto before = snapshot(ws.work);
    std::vector<std::string> arguments;
    for (const char* name : {"zero.wav", "text.flac", "cut.wav", "cut.flac", "cut.m4a", "lying.wav", "badpicture.flac",
                             "badcover.m4a"}) {
        arguments.push_back(at(name).string());
    }
    arguments.push_back(at("dropped").string());
    const auto result = ws.run(arguments);
    ASSERT_EQ(result.exit_status, 1) << result.err << "files failed";

    for (const auto& name : failing) {
        EXPECT_TRUE(contains_line_starting(result.out, "Error processing " + at(name).string() + ": ")) << name << "\n" << result.out;
        EXPECT_FALSE(fs::exists(output_of(at(name)))) << name;
    }
    for (const auto& name : written) {
        EXPECT_TRUE(contains_line_starting(result.out, "Output saved: " + output_of(at(name)))) << name << "\n" << result.out;
        EXPECT_FALSE(contains_line_starting(result.out, "Error processing " + at(name).string())) << name;
    }
    EXPECT_TRUE(contains_line_starting(result.out, "Warning: cut.wav is shorter than its header says"));
    EXPECT_TRUE(contains_line_starting(result.out, "Warning: lying.wav is shorter than its header says"));
    EXPECT_TRUE(contains_line_starting(result.out, "Warning: only ")) << "the cut FLAC's shortfall";
    // A folder named like an audio file is no file of the folder's: it is not taken.
    EXPECT_TRUE(contains_line_starting(result.out, "Found 9 audio file(s)"));
    EXPECT_EQ(result.out.find("dropped/x.wav"), std::string::npos);
    EXPECT_TRUE(contains_line_starting(result.out, "Warning: The cover art of badcover.m4a could not be copied"));
    // ... and the output indeed has none: no picture stream, no cover item.
    const auto streams = testing::run_command({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0",
                                               "file:" + output_of(at("badcover.m4a"))});
    EXPECT_EQ(testing::lines_of(streams.out), std::vector<std::string>{"audio"});
    EXPECT_TRUE(result.out.ends_with("All files processed.\nPress Enter to exit..."));

    // Sources untouched; nothing new but the outputs; no temporary file left.
    auto after = snapshot(ws.work);
    for (const auto& name : written) {
        const std::string output = fs::relative(output_of(at(name)), ws.work).string();
        EXPECT_EQ(after.erase(output), 1u) << output;
    }
    EXPECT_EQ(after, before);
    EXPECT_TRUE(fs::is_empty(ws.temp));
}

TEST(HostileInputs, FileInPlaceOfTheOutputFolder) {
    Workspace ws;
    testing::make_tone(ws.work / "a.wav", 8000, 1, 0.3, "pcm_s16le", 0.2);
    write_bytes(ws.work / "out", "a file, not a folder");
    const auto before = snapshot(ws.work);
    const auto result = ws.run({"-o", (ws.work / "out").string(), (ws.work / "a.wav").string()});
    const auto lines = testing::lines_of(result.out);
    ASSERT_EQ(lines.size(), 2u) << result.out;
    EXPECT_TRUE(lines[0].starts_with("Error: ")) << lines[0];
    EXPECT_EQ(lines[1], "Press Enter to exit...");
    EXPECT_EQ(snapshot(ws.work), before);
}

// Permissions don't bite for root, so these run the binary as an unprivileged user.
TEST(Permissions, UnreadableSourceAndUnwritableOutputFolder) {
    Workspace ws;
    if (!testing::unprivileged_run_possible()) GTEST_SKIP() << "no unprivileged user can run the built binary here";
    const auto prefix = testing::unprivileged_prefix();
    for (const auto& folder : {ws.root.path(), ws.work, ws.temp}) fs::permissions(folder, fs::perms::all);
    testing::make_tone(ws.work / "locked.wav", 8000, 1, 0.3, "pcm_s16le", 0.2);
    testing::make_tone(ws.work / "open.wav", 8000, 1, 0.3, "pcm_s16le", 0.2);
    fs::permissions(ws.work / "locked.wav", fs::perms::none);
    fs::permissions(ws.work / "open.wav", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const fs::path readonly = ws.work / "readonly";
    fs::create_directory(readonly);
    fs::permissions(readonly, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);

    auto run = [&](const std::vector<std::string>& arguments) {
        auto full = prefix;
        full.push_back(KESTRUNE_BINARY);
        full.insert(full.end(), arguments.begin(), arguments.end());
        return testing::run_command(full, ws.environment());
    };
    const std::string locked = (ws.work / "locked.wav").string();
    const std::string open = (ws.work / "open.wav").string();

    const auto unreadable = run({locked, open});
    EXPECT_TRUE(contains_line_starting(unreadable.out, "Error processing " + locked + ": ")) << unreadable.out;
    EXPECT_TRUE(contains_line_starting(unreadable.out, "Output saved: " + (ws.work / "open_TP.wav").string()));

    const auto unwritable = run({"-o", readonly.string(), open});
    EXPECT_TRUE(contains_line_starting(unwritable.out, "Error processing " + open + ": ")) << unwritable.out;
    EXPECT_TRUE(fs::is_empty(readonly));
    EXPECT_TRUE(fs::is_empty(ws.temp));
}

// Starts the binary in its own process group with extra environment assignments.
pid_t spawn_kestrune(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (!overrides.contains(text.substr(0, text.find('=')))) environment.push_back(text);
    }
    for (const auto& [name, value] : overrides) environment.push_back(name + "=" + value);
    std::vector<std::string> argv_text{KESTRUNE_BINARY};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv, envp;
    for (auto& text : argv_text) argv.push_back(text.data());
    for (auto& text : environment) envp.push_back(text.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, KESTRUNE_BINARY, &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw std::runtime_error("cannot start kestrune");
    return pid;
}

struct InterruptCase {
    const char* name;
    int signal_number;
    bool whole_group;  // as a terminal sends Ctrl+C
    const char* source;
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

class Interrupted : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(Interrupted, DuringTheSecondMeasurementLeavesNoTemporaryOrPartialFile) {
    const InterruptCase& c = GetParam();
    Workspace ws;
    const fs::path bin = ws.root / "bin";
    fs::create_directory(bin);
    const fs::path source = ws.work / c.source;
    testing::make_tone(source, 44100, 2, 0.4, source.extension() == ".m4a" ? "alac" : "flac", 1.0,
                       source.extension() == ".m4a" ? std::vector<std::string>{"-f", "ipod"} : std::vector<std::string>{});
    // ffmpeg as usual, but the second measurement (of the scaled audio) hangs, as a long one would.
    testing::write_script(bin / "ffmpeg",
                          "case \"$*\" in *ebur128*)\n"
                          "  n=$(cat \"$KESTRUNE_TEST_COUNT\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$KESTRUNE_TEST_COUNT\"\n"
                          "  if [ $n -ge 2 ]; then : > \"$KESTRUNE_TEST_MARK\"; exec sleep 60; fi;;\n"
                          "esac\n"
                          "exec " + testing::real_ffmpeg() + " \"$@\"\n");
    const fs::path mark = ws.root / "measuring";
    const pid_t pid = spawn_kestrune({source.string()}, {{"PATH", bin.string() + ":" + std::getenv("PATH")},
                                                         {"TMPDIR", ws.temp.string()},
                                                         {"KESTRUNE_TEST_COUNT", (ws.root / "count").string()},
                                                         {"KESTRUNE_TEST_MARK", mark.string()}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(mark) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool reached = fs::exists(mark);
    EXPECT_TRUE(reached) << "the second measurement never started";
    EXPECT_FALSE(fs::is_empty(ws.temp)) << "no temporary file to clean up";
    ::kill(c.whole_group ? -pid : pid, c.signal_number);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The hanging stand-in was ended with the program, also when the signal reached the program alone.
    EXPECT_NE(::kill(-pid, 0), 0) << "a child of the program is still running";
    ::kill(-pid, SIGKILL);

    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number) << "status " << status;
    EXPECT_TRUE(fs::is_empty(ws.temp)) << testing::folder_names(ws.temp).front();
    EXPECT_EQ(testing::folder_names(ws.work), std::vector<std::string>{c.source});
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted,
                         ::testing::Values(InterruptCase{"ctrl_c_flac", SIGINT, true, "song.flac"},
                                           InterruptCase{"ctrl_c_alac", SIGINT, true, "song.m4a"},
                                           InterruptCase{"term_flac", SIGTERM, false, "song.flac"},
                                           InterruptCase{"hangup_alac", SIGHUP, false, "song.m4a"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Ctrl+C reaches every process of the group, but the stand-in can die of it a moment before the
// program takes its own copy: the file is still interrupted, not failed by a program that "ended
// with exit status 130", and the program ends by the signal.
TEST(Signals, ProgramKilledByTheSameCtrlCJustBeforeUsIsAnInterruption) {
    Workspace ws;
    const fs::path bin = ws.root / "bin";
    fs::create_directory(bin);
    const fs::path source = ws.work / "song.flac";
    testing::make_tone(source, 44100, 2, 0.4, "flac", 1.0);
    testing::write_script(bin / "ffmpeg",
                          "case \"$*\" in *ebur128*)\n"
                          "  (sleep 0.3; kill -INT \"$PPID\") &\n"
                          "  kill -INT $$; exit 1;;\n"
                          "esac\n"
                          "exec " + testing::real_ffmpeg() + " \"$@\"\n");
    const pid_t pid = spawn_kestrune({"--no-pause", source.string()},
                                     {{"PATH", bin.string() + ":" + std::getenv("PATH")}, {"TMPDIR", ws.temp.string()}});
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::kill(-pid, SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
    EXPECT_TRUE(fs::is_empty(ws.temp));
    EXPECT_EQ(testing::folder_names(ws.work), std::vector<std::string>{"song.flac"});
}

// Levels no recording holds, or that the gain can't reach without limiting: never "on target".
TEST(ImplausibleLevels, ACorruptSampleOrAMisreadPeakIsNoSuccess) {
    Workspace ws;
    // One corrupt float sample of 1e30 in a quiet tone: a gain of -600 dB would bury the music.
    testing::make_tone(ws.work / "corrupt.wav", 8000, 1, 0.3, "pcm_f32le", 0.5);
    std::string bytes = testing::read_bytes(ws.work / "corrupt.wav");
    const std::size_t data = bytes.find("data");
    ASSERT_NE(data, std::string::npos);
    const float corrupt = 1e30f;
    std::memcpy(&bytes[data + 8 + 4 * 1000], &corrupt, sizeof corrupt);
    std::ofstream(ws.work / "corrupt.wav", std::ios::binary) << bytes;
    auto result = ws.run({"--no-pause", (ws.work / "corrupt.wav").string()});
    EXPECT_EQ(result.exit_status, 1) << result.out;
    EXPECT_TRUE(contains_line_starting(result.out, "Error processing " + (ws.work / "corrupt.wav").string() +
                                                       ": its true peak of "))
        << result.out;
    EXPECT_FALSE(fs::exists(ws.work / "corrupt_TP.wav"));

    // A meter whose summary reads the source 20 dB too low. The level is never below the greatest
    // sample, so the gain still takes the output to its -1 dBTP target, without limiting.
    const fs::path bin = ws.root / "bin";
    fs::create_directory(bin);
    testing::make_tone(ws.work / "tone.wav", 8000, 1, 0.3, "pcm_s16le", 0.5);
    testing::write_script(bin / "ffmpeg", "case \"$*\" in *ebur128*)\n"
                                          "  if [ ! -e '" + (ws.root / "measured").string() + "' ]; then\n"
                                          "    touch '" + (ws.root / "measured").string() + "'\n"
                                          "    '" + testing::real_ffmpeg() + "' \"$@\" 2> '" + (ws.root / "log").string() + "'\n"
                                          "    status=$?\n"
                                          "    sed 's/^\\( *Peak: *\\)-*[0-9.]* dBFS/\\1-30.0 dBFS/' '" + (ws.root / "log").string() + "' >&2\n"
                                          "    exit $status\n"
                                          "  fi;;\n"
                                          "esac\n"
                                          "exec '" + testing::real_ffmpeg() + "' \"$@\"\n");
    const std::vector<std::string> misreading_path{"PATH=" + bin.string() + ":" + std::getenv("PATH")};
    result = ws.run({"--no-pause", "-t", "-1.0", (ws.work / "tone.wav").string()}, misreading_path);
    EXPECT_EQ(result.exit_status, 0) << result.out;
    EXPECT_TRUE(contains_line_starting(result.out, "New True Peak: -1.00 dBTP")) << result.out;
    EXPECT_FALSE(contains_line_starting(result.out, "Warning: the new true peak ")) << result.out;
    EXPECT_NEAR(testing::oversampled_true_peak(ws.work / "tone_TP.wav"), -1.0, 0.05);

    // The same meter on a file whose rate (8 Hz, as its header claims) the reading can't measure:
    // the summary's figure is all there is, the gain limits thousands of samples and the output
    // lands far above its target. Limiting excuses no such miss.
    std::string claimed = testing::read_bytes(ws.work / "tone.wav");
    const std::size_t format = claimed.find("fmt ");
    ASSERT_NE(format, std::string::npos);
    const std::uint32_t rate = 8, byte_rate = 16;
    std::memcpy(&claimed[format + 12], &rate, sizeof rate);
    std::memcpy(&claimed[format + 16], &byte_rate, sizeof byte_rate);
    std::ofstream(ws.work / "slow.wav", std::ios::binary) << claimed;
    fs::remove(ws.root / "measured");
    result = ws.run({"--no-pause", "-t", "-1.0", (ws.work / "slow.wav").string()}, misreading_path);
    EXPECT_EQ(result.exit_status, 1) << result.out;
    EXPECT_TRUE(contains_line_starting(result.out, "Warning: the new true peak ")) << result.out;
    EXPECT_TRUE(contains_line_starting(result.out, "Warning: ")) << result.out;
    EXPECT_TRUE(fs::is_empty(ws.temp));
}

using testing::SmallDisk;

// A small tmpfs as output folder: the first, large output fills it, the second still fits.
// One file at a time: outputs written side by side would share the little room by chance.
TEST(DiskFull, FailedOutputIsRemovedAndTheNextFileIsProcessed) {
    Workspace ws;
    const fs::path out = ws.root / "small-disk";
    const SmallDisk disk(out, "256k");
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(disk.error) << ")";

    testing::make_tone(ws.work / "big.wav", 44100, 2, 0.4, "pcm_s16le", 3.0);
    testing::ffmpeg({"-f", "lavfi", "-i", "anoisesrc=d=3:a=0.5:r=44100", "-ac", "2", "-c:a", "flac", (ws.work / "big.flac").string()});
    testing::make_tone(ws.work / "small.wav", 8000, 1, 0.4, "pcm_s16le", 0.5);
    const auto result = ws.run({"--jobs", "1", "-o", out.string(), (ws.work / "big.wav").string(), (ws.work / "big.flac").string(),
                                (ws.work / "small.wav").string()});
    EXPECT_TRUE(contains_line_starting(result.out, "Error processing " + (ws.work / "big.wav").string() + ": ")) << result.out;
    EXPECT_TRUE(contains_line_starting(result.out, "Error processing " + (ws.work / "big.flac").string() + ": ")) << result.out;
    EXPECT_TRUE(contains_line_starting(result.out, "Output saved: " + (out / "small_TP.wav").string())) << result.out;
    EXPECT_EQ(testing::folder_names(out), std::vector<std::string>{"small_TP.wav"});
    EXPECT_TRUE(fs::is_empty(ws.temp));
}

// ALAC sources on a small temporary folder: each file's decoded WAV is written only into room it
// has reserved, so four files at once take their turns instead of filling the folder together.
TEST(DiskFull, AlacDecodesWaitForTheirRoomInTheTemporaryFolder) {
    Workspace ws;
    const SmallDisk disk(ws.temp, "48m");
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(disk.error) << ")";
    // 100 s of 16-bit stereo: about 17.6 MB decoded, twice that while its output is made.
    testing::make_tone(ws.work / "1.m4a", 44100, 2, 0.4, "alac", 100.0, {"-sample_fmt", "s16p"});
    for (const char* name : {"2.m4a", "3.m4a", "4.m4a"}) fs::copy_file(ws.work / "1.m4a", ws.work / name);
    for (const std::string jobs : {"1", "4"}) {
        const auto result = ws.run({"--no-pause", "--jobs", jobs, ws.work.string()});
        EXPECT_EQ(result.exit_status, 0) << "--jobs " << jobs << "\n" << result.out;
        for (const char* name : {"1_TP.m4a", "2_TP.m4a", "3_TP.m4a", "4_TP.m4a"}) {
            EXPECT_TRUE(fs::exists(ws.work / name)) << name << ", --jobs " << jobs;
            fs::remove(ws.work / name);
        }
        EXPECT_TRUE(fs::is_empty(ws.temp));
    }
}

// Sources whose tags are larger than the small disk below: a WAV with a large cover, an ALAC
// file with a large freeform atom (added after the encode).
struct LargeTagCase {
    const char* name;
    std::function<void(const fs::path&)> make;
};

void make_wav_with_large_cover(const fs::path& source) {
    testing::make_tone(source, 8000, 1, 0.4, "pcm_s16le", 0.5, {"-metadata", "title=Song"});
    TagLib::RIFF::WAV::File file(source.c_str(), false);
    auto* picture = new TagLib::ID3v2::AttachedPictureFrame();
    picture->setMimeType("image/png");
    picture->setPicture(TagLib::ByteVector(200 * 1024, 'P'));
    file.ID3v2Tag()->addFrame(picture);
    ASSERT_TRUE(file.save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4));
}

void make_alac_with_large_atom(const fs::path& source) {
    testing::make_tone(source, 8000, 1, 0.4, "alac", 0.5, {"-metadata", "title=Song"});
    TagLib::MP4::File file(source.c_str());
    file.tag()->setItem("----:com.apple.iTunes:NOTES", TagLib::StringList(TagLib::String(std::string(200 * 1024, 'n'))));
    ASSERT_TRUE(file.save());
}

// A tmpfs that holds the audio of the output but not the source's large tag: the disk fills
// up while the tags are written. The file fails and the older output stays as it was.
TEST(DiskFull, DuringTaggingTheFileFailsAndTheOlderOutputIsKept) {
    const LargeTagCase cases[] = {{"song.wav", make_wav_with_large_cover}, {"song.m4a", make_alac_with_large_atom}};
    for (const LargeTagCase& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace ws;
        const fs::path out = ws.root / "small-disk";
        const SmallDisk disk(out, "64k");
        if (!disk.mounted) GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(disk.error) << ")";

        const fs::path source = ws.work / c.name;
        c.make(source);
        const fs::path older = output_of(out / c.name);
        write_bytes(older, "the output of an earlier run");

        const auto result = ws.run({"-o", out.string(), source.string()});
        EXPECT_TRUE(contains_line_starting(result.out, "Error processing " + source.string() + ": ")) << result.out;
        EXPECT_FALSE(contains_line_starting(result.out, "Output saved: ")) << result.out;
        EXPECT_FALSE(contains_line_starting(result.out, "Cover art copied successfully")) << result.out;
        EXPECT_EQ(read_bytes(older), "the output of an earlier run");
        EXPECT_EQ(testing::folder_names(out), std::vector<std::string>{older.filename().string()});
        EXPECT_TRUE(fs::is_empty(ws.temp));
    }
}

}  // namespace
}  // namespace kestrune
