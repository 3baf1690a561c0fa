// Several files at once, through the built binary: the console reads the same whatever the
// number of jobs, an interruption leaves nothing behind, and a terminal gets a status line.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/support/test_support.hpp"

namespace kestrune {
namespace {

using testing::Workspace;
namespace fs = std::filesystem;

TEST(Jobs, ConsoleIsTheSameWhateverTheNumberOfJobs) {
    Workspace ws;
    testing::make_tone(ws.work / "1 long.wav", 44100, 2, 0.3, "pcm_s16le", 4.0);  // later files finish first
    testing::make_tone(ws.work / "2.flac", 44100, 2, 0.5, "flac", 0.5, {"-metadata", "title=Two"});
    testing::make_tone(ws.work / "3.m4a", 44100, 2, 0.4, "alac", 0.5, {"-f", "ipod"});
    std::ofstream(ws.work / "4 broken.wav") << "not audio";
    testing::make_tone(ws.work / "5.wav", 8000, 1, 0.2, "pcm_s16le", 0.3, {"-metadata", "artist=Five"});
    testing::make_tone(ws.work / "5_TP.wav", 8000, 1, 0.2, "pcm_s16le", 0.3);  // a source: 5.wav is refused
    std::vector<std::string> arguments;
    for (const char* name : {"1 long.wav", "2.flac", "3.m4a", "4 broken.wav", "5.wav", "5_TP.wav"}) {
        arguments.push_back((ws.work / name).string());
    }

    auto run_with = [&](const std::string& jobs) {
        std::vector<std::string> full{"--jobs", jobs};
        full.insert(full.end(), arguments.begin(), arguments.end());
        return ws.run(full);
    };
    // The temporary file's name is random; the rest must match byte for byte.
    auto without_temporary_names = [&](std::string text) {
        const std::string marker = (ws.temp / "kestrune-").string();
        for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
            text.replace(at + marker.size(), 10, "RANDOMPART");
        }
        return text;
    };
    const auto sequential = run_with("1");
    const auto parallel = run_with("3");
    EXPECT_EQ(without_temporary_names(parallel.out), without_temporary_names(sequential.out));
    EXPECT_EQ(parallel.exit_status, 1);
    EXPECT_NE(sequential.out.find("Error processing " + (ws.work / "4 broken.wav").string()), std::string::npos);
    EXPECT_NE(sequential.out.find("is one of this run's sources"), std::string::npos);
    for (const char* name : {"1 long_TP.wav", "2_TP.flac", "3_TP.m4a", "5_TP_TP.wav"}) {
        EXPECT_NEAR(testing::measure_true_peak(ws.work / name), -0.1, 0.01) << name;
    }
    EXPECT_TRUE(fs::is_empty(ws.temp));

    for (const std::string bad : {"0", "-1", "1.5", "x", "65"}) {
        const auto result = run_with(bad);
        EXPECT_EQ(result.exit_status, 2) << bad;
        EXPECT_EQ(result.out, "") << bad;
    }
}

// The FLAC output is encoded while the scaled audio's WAV is measured, on a thread of its own
// that reads the decoded source from a spool: it must hold exactly the samples that were
// measured, the same every run.
TEST(Overlap, FlacOutputHoldsExactlyTheMeasuredSamples) {
    Workspace ws;
    testing::ffmpeg({"-f", "lavfi", "-i", "anoisesrc=d=3:a=0.3:r=48000", "-ac", "2", "-c:a", "flac", "-sample_fmt", "s32",
                     "-bits_per_raw_sample", "24", (ws.work / "x.flac").string()});
    testing::ffmpeg({"-i", (ws.work / "x.flac").string(), "-c:a", "pcm_s24le", (ws.work / "x.wav").string()});
    const auto result = ws.run({"--jobs", "1", (ws.work / "x.flac").string(), (ws.work / "x.wav").string()});
    ASSERT_EQ(result.exit_status, 0) << result.out;
    const auto flac = testing::decode_samples(ws.work / "x_TP.flac");
    const auto wav = testing::decode_samples(ws.work / "x_TP.wav");
    ASSERT_EQ(flac.size(), wav.size());
    double worst = 0;
    for (std::size_t i = 0; i < flac.size(); ++i) worst = std::max(worst, std::abs(flac[i] - wav[i]));
    // libsndfile's FLAC and WAV writers round a double to 24 bits each their own way.
    EXPECT_LE(worst, 1.0 / (1 << 23) + 1e-12) << "the FLAC output differs from the measured scaling";

    const std::string first = testing::read_bytes(ws.work / "x_TP.flac");
    ASSERT_EQ(ws.run({"--jobs", "3", (ws.work / "x.flac").string()}).exit_status, 0);
    EXPECT_TRUE(testing::read_bytes(ws.work / "x_TP.flac") == first);
}

// A run of the binary in a process group of its own, its console in a file, with a stand-in
// ffmpeg that hangs (and leaves a mark) when the file it is given matches `hanging_files` (a
// shell pattern over its second argument), and runs the real one otherwise.
struct StoppableRun {
    Workspace ws;
    fs::path bin = ws.root / "bin";
    fs::path marks = ws.root / "marks";
    fs::path console = ws.root / "console.txt";
    pid_t pid = -1;

    explicit StoppableRun(const std::string& hanging_files = "*hang*") {
        fs::create_directory(bin);
        fs::create_directory(marks);
        testing::write_script(bin / "ffmpeg", "case \"$2\" in " + hanging_files +
                                                  ") : > \"$KESTRUNE_TEST_MARKS/$$\"; exec sleep 60;; esac\n"
                                                  "exec " + testing::real_ffmpeg() + " \"$@\"\n");
    }
    void start(const std::vector<std::string>& arguments) {
        pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setpgid(0, 0);
            const std::string path = bin.string() + ":" + std::getenv("PATH");
            ::setenv("PATH", path.c_str(), 1);
            ::setenv("TMPDIR", ws.temp.c_str(), 1);
            ::setenv("KESTRUNE_TEST_MARKS", marks.c_str(), 1);
            const int null = ::open("/dev/null", O_RDWR);
            const int out = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(null, 0);
            ::dup2(out, 1);
            std::vector<char*> argv{const_cast<char*>(KESTRUNE_BINARY)};
            for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            ::execv(KESTRUNE_BINARY, argv.data());
            ::_exit(127);
        }
        ::setpgid(pid, pid);
    }
    // Waits until `ready` holds (at most a minute).
    template <typename Condition>
    bool wait_for(Condition ready) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!ready() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return ready();
    }
    std::size_t hanging() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(marks), fs::directory_iterator())); }
    // Sends the signal and waits for the end; the wait status.
    int stop_with(int signal_number) {
        ::kill(pid, signal_number);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    }
    bool group_left() const { return ::kill(-pid, 0) == 0; }
    ~StoppableRun() {
        if (pid > 0) ::kill(-pid, SIGKILL);
    }
};

// SIGTERM to the program alone while three files are being measured at once.
TEST(Jobs, InterruptionEndsEveryRunAndRemovesEveryFile) {
    // Measurements of the scaled audio (in the temporary folder, or the staged WAV) hang.
    StoppableRun run("\"file:$TMPDIR\"/*|*/.*.partial-*");
    for (const char* name : {"a.flac", "b.flac", "c.wav"}) testing::make_tone(run.ws.work / name, 44100, 2, 0.4, name[2] == 'f' ? "flac" : "pcm_s16le", 1.0);
    run.start({"--jobs", "3", (run.ws.work / "a.flac").string(), (run.ws.work / "b.flac").string(),
               (run.ws.work / "c.wav").string()});
    EXPECT_TRUE(run.wait_for([&] { return run.hanging() == 3; })) << "the three measurements never ran at once";
    const int status = run.stop_with(SIGTERM);
    EXPECT_FALSE(run.group_left()) << "a child of the program is still running";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_TRUE(fs::is_empty(run.ws.temp));
    EXPECT_EQ(testing::folder_names(run.ws.work), (std::vector<std::string>{"a.flac", "b.flac", "c.wav"}));
}

// Every signal that ends a run is handled like SIGTERM: the programs it runs are ended, its
// temporary and staging files removed, and it ends the way the signal would have (or with
// 128 + the signal's number where the default would dump core).
TEST(Interruption, EverySignalThatStopsARunCleansUp) {
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                                    SIGXCPU, SIGXFSZ}) {
        StoppableRun run;
        testing::make_tone(run.ws.work / "hang.flac", 44100, 2, 0.4, "flac", 1.0);
        run.start({"--jobs", "1", (run.ws.work / "hang.flac").string()});
        ASSERT_TRUE(run.wait_for([&] { return run.hanging() == 1; })) << strsignal(signal_number);
        const int status = run.stop_with(signal_number);
        EXPECT_FALSE(run.group_left()) << strsignal(signal_number) << ": a child of the program is still running";
        const bool core_default = signal_number == SIGQUIT || signal_number == SIGXCPU || signal_number == SIGXFSZ;
        if (core_default) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + signal_number) << strsignal(signal_number);
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << strsignal(signal_number);
        }
        EXPECT_TRUE(fs::is_empty(run.ws.temp)) << strsignal(signal_number);
        EXPECT_EQ(testing::folder_names(run.ws.work), (std::vector<std::string>{"hang.flac"})) << strsignal(signal_number);
        const auto lines = testing::lines_of(testing::read_bytes(run.console));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Error processing " + (run.ws.work / "hang.flac").string() + ": interrupted")
            << strsignal(signal_number);
    }
}

// Ctrl+C during a batch with several jobs: the files that had finished while an earlier one was
// still at work get all their lines printed, the interrupted one says so, and nothing claims
// that the run went through.
TEST(Interruption, FinishedFilesAreReportedAndNothingClaimsSuccess) {
    StoppableRun run;
    testing::make_tone(run.ws.work / "1 hang.wav", 44100, 2, 0.3, "pcm_s16le", 1.0);
    testing::make_tone(run.ws.work / "2.wav", 44100, 2, 0.5, "pcm_s16le", 0.5, {"-metadata", "title=Two"});
    testing::make_tone(run.ws.work / "3.flac", 44100, 2, 0.5, "flac", 0.5);
    const std::string hang = (run.ws.work / "1 hang.wav").string();
    run.start({"--jobs", "3", hang, (run.ws.work / "2.wav").string(), (run.ws.work / "3.flac").string()});
    ASSERT_TRUE(run.wait_for([&] {
        return run.hanging() == 1 && fs::exists(run.ws.work / "2_TP.wav") && fs::exists(run.ws.work / "3_TP.flac");
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the files' last lines follow their outputs
    const int status = run.stop_with(SIGINT);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    EXPECT_FALSE(run.group_left());
    const std::string out = testing::read_bytes(run.console);
    const auto lines = testing::lines_of(out);
    // The interrupted file's block comes first, then the finished files' blocks, whole.
    const auto error = std::find(lines.begin(), lines.end(), "Error processing " + hang + ": interrupted");
    ASSERT_NE(error, lines.end()) << out;
    for (const char* name : {"2_TP.wav", "3_TP.flac"}) {
        EXPECT_NE(std::find(error, lines.end(), "Output saved: " + (run.ws.work / name).string()), lines.end())
            << name << "\n" << out;
    }
    EXPECT_EQ(out.find("All files processed."), std::string::npos) << out;
    EXPECT_EQ(out.find("Press Enter"), std::string::npos) << out;
    EXPECT_TRUE(fs::is_empty(run.ws.temp));
}

// On a terminal a status line shows the work; in a pipe there is none, and the dialogue is the same.
TEST(StatusLine, OnATerminalOnly) {
    Workspace ws;
    testing::make_tone(ws.work / "a.wav", 44100, 2, 0.3, "pcm_s16le", 3.0);
    const std::string source = (ws.work / "a.wav").string();
    const auto piped = ws.run({"--no-pause", source});
    EXPECT_EQ(piped.out.find('\r'), std::string::npos);

    // script(1) runs the program on a pseudo-terminal and passes on what it shows.
    const auto shown = testing::run_command(
        {"script", "-qefc", std::string(KESTRUNE_BINARY) + " --no-pause '" + source + "'", "/dev/null"},
        ws.environment());
    EXPECT_EQ(shown.exit_status, 0) << shown.out;
    EXPECT_NE(shown.out.find("\r[0/1] a.wav: measuring"), std::string::npos) << shown.out;
    // With the status line's traces taken out, the terminal shows the same lines.
    std::string text;
    for (const auto& line : testing::lines_of(shown.out)) {
        std::string kept = line;
        if (!kept.empty() && kept.back() == '\r') kept.pop_back();  // the terminal's CR LF
        const auto last = kept.rfind('\r');
        if (last != std::string::npos) kept = kept.substr(last + 1);
        text += kept + "\n";
    }
    EXPECT_EQ(text, piped.out);
}

}  // namespace
}  // namespace kestrune
