#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "cli/cli.hpp"

namespace kestrune {
namespace {

TEST(OrderedConsole, PrintsEachFilesBlockWholeInWorkListOrder) {
    std::vector<std::string> printed;
    OrderedConsole console(3, [&](const std::string& line) { printed.push_back(line); });
    console.add_line(1, "b1");         // held: file 0 is still running
    console.add_line(0, "a1");         // file 0 is live
    console.add_line(2, "c1");
    console.finish(2);                 // done early, still held
    EXPECT_EQ(printed, (std::vector<std::string>{"a1"}));
    console.add_line(0, "a2");
    console.finish(0);                 // file 1's lines so far follow, then it is live
    EXPECT_EQ(printed, (std::vector<std::string>{"a1", "a2", "b1"}));
    console.add_line(1, "b2");
    console.finish(1);                 // file 2 was finished: all of it follows
    EXPECT_EQ(printed, (std::vector<std::string>{"a1", "a2", "b1", "b2", "c1"}));
}

TEST(OrderedConsole, SameLinesWhateverTheThreadsDo) {
    constexpr std::size_t files = 40;
    std::vector<std::string> expected;
    for (std::size_t f = 0; f < files; ++f) {
        for (int k = 0; k < 5; ++k) expected.push_back(std::to_string(f) + ":" + std::to_string(k));
    }
    for (unsigned jobs : {1u, 3u, 8u}) {
        std::vector<std::string> printed;
        int rounds_shown = 0;
        OrderedConsole console(files, [&](const std::string& line) { printed.push_back(line); },
                               [&] { ++rounds_shown; });
        for_each_in_parallel(files, jobs, [&](std::size_t f) {
            for (int k = 0; k < 5; ++k) {
                // Later files tend to finish first.
                std::this_thread::sleep_for(std::chrono::microseconds((files - f) * 20));
                console.add_line(f, std::to_string(f) + ":" + std::to_string(k));
            }
            console.finish(f);
        });
        EXPECT_EQ(printed, expected) << jobs << " jobs";
        EXPECT_GT(rounds_shown, 0);
    }
}

TEST(ForEachInParallel, RunsEveryIndexOnceAndPassesAFailureOn) {
    std::vector<std::atomic<int>> calls(100);
    for_each_in_parallel(calls.size(), 4, [&](std::size_t i) { ++calls[i]; });
    for (const auto& count : calls) EXPECT_EQ(count.load(), 1);
    EXPECT_THROW(for_each_in_parallel(10, 3, [](std::size_t i) {
                     if (i == 4) throw std::runtime_error("boom");
                 }),
                 std::runtime_error);
}

TEST(StatusLine, ShowsTheRunningFilesAndMakesWayForLines) {
    std::string screen;
    StatusLine status(true, 12, [&](const std::string& text) { screen += text; });
    status.set(2, "Song.flac", "measuring 42%");
    EXPECT_EQ(screen, "\r[0/12] Song.flac: measuring 42%");
    screen.clear();
    status.set(3, "B.wav", "writing");
    EXPECT_EQ(screen, "\r[0/12] Song.flac: measuring 42%  B.wav: writing");
    screen.clear();
    status.hide();  // blanks over the whole line, back at its start for the printed lines
    EXPECT_EQ(screen, "\r" + std::string(47, ' ') + "\r");
    screen.clear();
    status.set(2, "Song.flac", "");  // while hidden: nothing drawn
    status.file_done();
    EXPECT_EQ(screen, "");
    status.show();
    EXPECT_EQ(screen, "\r[1/12] B.wav: writing");
    screen.clear();
    // The count of files done only grows, whatever step the running files are in.
    status.set(3, "B.wav", "verifying 10%");
    EXPECT_EQ(screen, "\r[1/12] B.wav: verifying 10%");

    std::string nothing;
    StatusLine off(false, 1, [&](const std::string& text) { nothing += text; });
    off.set(0, "a.wav", "measuring 1%");
    off.hide();
    off.show();
    EXPECT_EQ(nothing, "") << "no status line when the output is not a terminal";
}

}  // namespace
}  // namespace kestrune
