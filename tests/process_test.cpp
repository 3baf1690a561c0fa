#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "platform/sound_file.hpp"
#include "tests/support/test_support.hpp"

namespace kestrune {
namespace {

// Jobs register their temporary files from several threads at once: each file must get a slot
// of its own, or the interruption handler would remove only one of two files sharing a slot.
TEST(InterruptCleanup, ThreadsRegisteringAtOnceGetSlotsOfTheirOwn) {
    constexpr int threads = 8;
    constexpr int files_each = 24;  // 192 files, within the table's size
    for (int round = 0; round < 20; ++round) {
        std::vector<std::vector<int>> slots(threads);
        std::vector<std::thread> workers;
        std::atomic<bool> go{false};
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                while (!go.load()) {
                }
                for (int k = 0; k < files_each; ++k) {
                    slots[t].push_back(register_interrupt_cleanup("/nonexistent/kestrune-" + std::to_string(t) + "-" +
                                                                  std::to_string(k)));
                }
            });
        }
        go = true;
        for (auto& worker : workers) worker.join();
        std::set<int> distinct;
        for (const auto& own : slots) {
            for (int slot : own) {
                EXPECT_GE(slot, 0);
                distinct.insert(slot);
            }
        }
        EXPECT_EQ(distinct.size(), static_cast<std::size_t>(threads * files_each)) << "round " << round;
        for (const auto& own : slots) {
            for (int slot : own) unregister_interrupt_cleanup(slot);
        }
    }
}

TEST(RunProcess, CapturesBothStreamsSeparatelyWithoutStalling) {
    // Two megabytes on each stream, far more than a pipe holds: the run only ends if both are
    // drained while the child writes. Each stream's last 64 KiB are kept, apart.
    const auto result = run_process({"sh", "-c", "head -c 2000000 /dev/zero | tr '\\0' o; echo end; "
                                                  "head -c 2000000 /dev/zero | tr '\\0' e >&2; exit 3"});
    EXPECT_EQ(result.exit_status, 3);
    EXPECT_EQ(result.standard_output, std::string(64 * 1024 - 4, 'o') + "end\n");
    EXPECT_EQ(result.standard_error, std::string(64 * 1024, 'e'));
}

TEST(RunProcess, PassesArgumentsVerbatimWithNoShellAndNullInput) {
    const std::vector<std::string> tricky{"a b", "\"quoted\"", "trailing\\", "$HOME", "*", "; rm -rf /", ""};
    std::vector<std::string> arguments{"printf", "[%s]\\n"};
    arguments.insert(arguments.end(), tricky.begin(), tricky.end());
    const auto result = run_process(arguments);
    std::string expected;
    for (const auto& argument : tricky) expected += "[" + argument + "]\n";
    EXPECT_EQ(result.standard_output, expected);

    // Standard input is the null device: a reader sees its end at once.
    EXPECT_EQ(run_process({"cat"}).standard_output, "");
}

TEST(RunProcess, TellsAMissingProgramFromOtherFailures) {
    EXPECT_THROW(run_process({"kestrune-no-such-program"}), ProgramNotFound);

    testing::TempFolder tmp;
    const auto not_executable = tmp / "plain";
    std::ofstream(not_executable) << "data";
    try {
        run_process({not_executable.string()});
        FAIL() << "a file without execute permission started";
    } catch (const ProgramNotFound&) {
        FAIL() << "a file that exists was reported missing";
    } catch (const std::runtime_error&) {
    }
}

TEST(RunProcess, EndsAProgramThatStopsResponding) {
    using namespace std::chrono_literals;
    // Silent for longer than allowed: ended, and reported as hung.
    try {
        run_process({"sh", "-c", "echo started; exec sleep 30"}, {}, 300ms);
        FAIL() << "a silent program was waited for";
    } catch (const ProgramStalled& error) {
        EXPECT_STREQ(error.what(), "sh stopped responding");
    }
    // Output now and then keeps a long run alive, on either stream.
    const auto result = run_process({"sh", "-c", "for i in 1 2 3 4 5 6; do echo $i >&2; sleep 0.1; done"}, {}, 300ms);
    EXPECT_EQ(result.standard_error, "1\n2\n3\n4\n5\n6\n");
}

// Each line is handed to the system when it is printed, so a log file or a pipe has it even
// when the program is killed right after.
TEST(Console, EveryLineIsWrittenAtOnce) {
    testing::TempFolder tmp;
    const auto log = tmp / "log";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        print_line("first");
        print_line("second");
        ::_exit(0);  // no flushing on the way out, as after a kill
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(testing::read_bytes(log), "first\nsecond\n");
}

TEST(RunningProcess, RunsInTheBackgroundAndIsEndedWhenGivenUp) {
    // Two runs at once, each drained while the caller goes on; their output stays apart.
    RunningProcess first({"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' a >&2; echo one"});
    RunningProcess second({"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' b; exit 4"});
    const ProcessResult b = second.wait();
    const ProcessResult a = first.wait();
    EXPECT_EQ(a.standard_output, "one\n");
    EXPECT_EQ(a.standard_error, std::string(64 * 1024, 'a'));
    EXPECT_EQ(b.standard_output, std::string(64 * 1024, 'b'));
    EXPECT_EQ(b.exit_status, 4);

    // A run given up before its end is ended then, not left behind.
    testing::TempFolder tmp;
    const auto pid_file = tmp / "pid";
    {
        RunningProcess abandoned({"sh", "-c", "echo $$ > \"$0\"; exec sleep 30", pid_file.string()});
        for (int k = 0; k < 500 && testing::read_bytes(pid_file).empty(); ++k) ::usleep(10000);
    }
    const pid_t pid = std::stoi(testing::read_bytes(pid_file));
    EXPECT_NE(::kill(pid, 0), 0) << "the abandoned program still runs";
}

// Every wait has an end: a program that closes its streams and stays is ended, and a helper
// that inherited the streams of a program that has ended doesn't hold the run up.
TEST(RunProcess, WaitsEndWhateverHoldsTheStreams) {
    using namespace std::chrono_literals;
    try {
        run_process({"sh", "-c", "echo started; exec >&- 2>&-; exec sleep 60"}, {}, 1s);
        FAIL() << "a program that closed its streams was waited for until it chose to exit";
    } catch (const ProgramStalled& error) {
        EXPECT_STREQ(error.what(), "sh stopped responding");
    }

    testing::TempFolder tmp;
    const auto helper_pid = tmp / "helper";
    // The helper stays silent for longer than the limit, holding both streams open.
    const auto result = run_process(
        {"sh", "-c", "sleep 60 & echo $! > \"$0\"; echo done; echo report >&2; exit 5", helper_pid.string()}, {}, 2s);
    EXPECT_EQ(result.exit_status, 5);
    EXPECT_EQ(result.standard_output, "done\n");
    EXPECT_EQ(result.standard_error, "report\n");
    ::kill(std::stoi(testing::read_bytes(helper_pid)), SIGKILL);
}

// The watchdog counts time in which the program could run: a stop of the whole process group
// (Ctrl+Z), longer than the limit, doesn't make a working program count as hung.
TEST(RunProcess, AStopOfTheProgramIsNotSilence) {
    testing::TempFolder tmp;
    const auto started = tmp / "started";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setpgid(0, 0);
        try {
            const auto result = run_process(
                {"sh", "-c", "echo > \"$0\"; sleep 1; echo done", started.string()}, {}, std::chrono::seconds(5));
            ::_exit(result.standard_output == "done\n" ? 0 : 2);
        } catch (const ProgramStalled&) {
            ::_exit(3);
        } catch (...) {
            ::_exit(4);
        }
    }
    ::setpgid(pid, pid);
    for (int k = 0; k < 2000 && !std::filesystem::exists(started); ++k) ::usleep(10000);
    ::kill(-pid, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(10));  // twice the limit
    ::kill(-pid, SIGCONT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the stop counted as silence";
}

// A flood on either stream is not held whole: the last bytes, with the last lines, are kept.
TEST(RunProcess, KeepsOnlyTheEndOfAFlood) {
    const auto result = run_process({"sh", "-c",
                                     "head -c 100000000 /dev/zero; echo; echo last out; "
                                     "head -c 30000000 /dev/zero >&2; echo x >&2; echo last err >&2"});
    EXPECT_LE(result.standard_output.size(), 64u * 1024);
    EXPECT_LE(result.standard_error.size(), 64u * 1024);
    EXPECT_TRUE(result.standard_output.ends_with("\nlast out\n"));
    EXPECT_TRUE(result.standard_error.ends_with(std::string(1, '\0') + "x\nlast err\n"));
}

// A FIFO in a source's place is refused at once rather than waited on for a writer.
TEST(SoundFile, ASourceThatIsNoRegularFileIsRefusedWithoutBlocking) {
    testing::TempFolder tmp;
    const auto fifo = tmp / "song.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(20);  // a blocked open ends the child here, as a failure
        SF_INFO info{};
        try {
            open_sound_file(fifo, SFM_READ, &info);
            ::_exit(2);
        } catch (const std::runtime_error& error) {
            ::_exit(std::string(error.what()) == "cannot open " + fifo.string() + ": it is not a regular file" ? 0 : 3);
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // A regular file still opens.
    testing::write_with_libsndfile(tmp / "real.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    SF_INFO info{};
    SNDFILE* file = open_sound_file(tmp / "real.wav", SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(info.frames, 4410);
    sf_close(file);
}

TEST(RunProcess, ReportsDeathBySignal) {
    EXPECT_EQ(run_process({"sh", "-c", "kill -9 $$"}).exit_status, 128 + 9);
}

}  // namespace
}  // namespace kestrune
