#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>

#include "cli/cli.hpp"
#include "tests/support/test_support.hpp"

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

TEST(BatchConsole, SameLinesWhateverTheThreadsDo) {
    constexpr std::size_t files = 40;
    std::vector<std::string> expected;
    for (std::size_t f = 0; f < files; ++f) {
        for (int k = 0; k < 5; ++k) expected.push_back(std::to_string(f) + ":" + std::to_string(k));
    }
    for (unsigned jobs : {1u, 3u, 8u}) {
        std::vector<std::string> printed;
        BatchConsole console(files, false, [&](const std::string& line) { printed.push_back(line); },
                             [](const std::string&) {});
        for_each_in_parallel(files, jobs, [&](std::size_t f) {
            for (int k = 0; k < 5; ++k) {
                // Later files tend to finish first.
                std::this_thread::sleep_for(std::chrono::microseconds((files - f) * 20));
                console.add_line(f, std::to_string(f) + ":" + std::to_string(k));
            }
            console.finish(f);
        });
        EXPECT_EQ(printed, expected) << jobs << " jobs";
    }
}

// Two jobs drive the console at once, each with its lines and its status: every write (lines and
// the status line alike) happens alone, and the terminal, once the status line's redraws are
// taken out, shows each file's lines whole and in order.
TEST(BatchConsole, TwoJobsNeverWriteAtTheSameTime) {
    std::string screen;  // what the terminal receives, in order
    std::atomic<int> writing{0};
    std::atomic<bool> overlapped{false};
    const auto enter = [&](const std::string& text) {
        if (writing.fetch_add(1) != 0) overlapped = true;
        // Written in pieces, with a pause between, as a console buffer passes text on.
        for (std::size_t at = 0; at < text.size(); at += 7) {
            screen.append(text, at, 7);
            if (at == 0) std::this_thread::yield();
        }
        writing.fetch_sub(1);
    };
    BatchConsole console(2, true, [&](const std::string& line) { enter(line + "\n"); }, enter, [] { return 200; });
    std::vector<std::thread> jobs;
    for (std::size_t file = 0; file < 2; ++file) {
        jobs.emplace_back([&, file] {
            for (int k = 0; k < 300; ++k) {
                console.set_activity(file, "f" + std::to_string(file), "step " + std::to_string(k));
                console.add_line(file, "file " + std::to_string(file) + " line " + std::to_string(k));
            }
            console.set_activity(file, "f" + std::to_string(file), "");
        });
    }
    for (auto& job : jobs) job.join();
    console.finish(0);
    console.finish(1);
    console.hide_status();
    EXPECT_FALSE(overlapped.load()) << "two writes reached the console at once";
    std::vector<std::string> lines;
    for (const auto& line : testing::lines_of(screen)) {
        const auto last = line.rfind('\r');
        const std::string kept = last == std::string::npos ? line : line.substr(last + 1);
        if (!kept.empty()) lines.push_back(kept);
    }
    std::vector<std::string> expected;
    for (std::size_t file = 0; file < 2; ++file) {
        for (int k = 0; k < 300; ++k) expected.push_back("file " + std::to_string(file) + " line " + std::to_string(k));
    }
    EXPECT_EQ(lines, expected);
}

// An exception that escapes one file's work is that file's error; the files after it still
// print all their lines, and the run is not a success.
TEST(ProcessFiles, AnExceptionInOneJobLeavesTheOthersWhole) {
    std::vector<PlannedFile> plan;
    for (const char* name : {"a.wav", "b.wav", "c.wav", "d.wav", "e.wav"}) plan.push_back({name, std::string("out/") + name, ""});
    plan[3].refusal = "refused";
    for (unsigned jobs : {1u, 2u, 4u}) {
        std::vector<std::string> printed;
        BatchConsole console(plan.size(), false, [&](const std::string& line) { printed.push_back(line); },
                             [](const std::string&) {});
        const bool all_written = process_files(plan, jobs, console, [](const PlannedFile& entry, const FileReport& report) {
            report.line("Processing: " + entry.input_file);
            if (entry.input_file == "b.wav") throw std::runtime_error("injected failure");
            report.line("Output saved: " + entry.output_file);
            return true;
        });
        EXPECT_FALSE(all_written) << jobs << " jobs";
        EXPECT_EQ(printed, (std::vector<std::string>{"Processing: a.wav", "Output saved: out/a.wav", "Processing: b.wav",
                                                     "Error processing b.wav: injected failure", "Processing: c.wav",
                                                     "Output saved: out/c.wav", "Error processing d.wav: refused",
                                                     "Processing: e.wav", "Output saved: out/e.wav"}))
            << jobs << " jobs";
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

// Wide letters take two columns: the status line is cut to the terminal's width in columns, as
// the C library's wcswidth counts them, so it never wraps.
TEST(StatusLine, FitsTheTerminalInDisplayColumns) {
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    const auto columns_by_libc = [](const std::string& text) {
        std::vector<wchar_t> wide(text.size() + 1);
        const std::size_t n = std::mbstowcs(wide.data(), text.c_str(), wide.size());
        EXPECT_NE(n, static_cast<std::size_t>(-1)) << text;
        return ::wcswidth(wide.data(), n);
    };
    const std::vector<std::string> names{"日本語の曲名とアルバム名.flac", "노래 제목이 아주 깁니다.wav",
                                         "🎵🎶🎸🥁 mix.m4a", "Café del Mar — e\xCC\x81te\xCC\x81.wav", "plain ascii name.flac"};
    for (const int width : {12, 25, 40, 80}) {
        for (const auto& name : names) {
            std::string screen;
            StatusLine status(true, 3, [&](const std::string& text) { screen = text; }, [width] { return width; });
            status.set(0, name, "measuring 42%");
            status.set(2, name, "writing");
            ASSERT_FALSE(screen.empty());
            const std::string drawn = screen.substr(screen.rfind('\r') + 1);
            EXPECT_LE(columns_by_libc(drawn), width - 1) << name << " at " << width;
            EXPECT_EQ(static_cast<int>(display_columns(drawn)), columns_by_libc(drawn)) << name;
        }
    }
    std::setlocale(LC_CTYPE, "C");
}

}  // namespace
}  // namespace kestrune

#include "pipeline/pipeline.hpp"

namespace kestrune {
namespace {

TEST(TemporaryRoom, ChoosesTheRouteFromTheFreeBytes) {
    struct Case {
        std::uint64_t free_bytes, wav_bytes, spool_bytes;
        bool others;
        TemporaryRoom expected;
    };
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    for (const Case& c : {
             Case{100, 50, 50, false, TemporaryRoom::with_spool},   // exactly fits
             Case{100, 50, 51, false, TemporaryRoom::without_spool},
             Case{100, 50, 51, true, TemporaryRoom::wait},           // room held by others comes back
             Case{100, 101, 0, false, TemporaryRoom::none},
             Case{100, 101, 0, true, TemporaryRoom::wait},
             Case{100, 0, 0, false, TemporaryRoom::with_spool},
             Case{100, 60, huge, false, TemporaryRoom::without_spool},  // no overflow in the sum
             Case{0, 1, 0, false, TemporaryRoom::none},
         }) {
        EXPECT_EQ(choose_temporary_room(c.free_bytes, c.wav_bytes, c.spool_bytes, c.others), c.expected)
            << c.free_bytes << " " << c.wav_bytes << " " << c.spool_bytes << " " << c.others;
    }
}

TEST(TemporarySpace, GrantsTheSpoolWhileItFitsAndOtherwiseTheWavAlone) {
    TemporarySpace space("/tmp", 100);
    bool with_spool = true;
    auto first = space.reserve(40, 40, with_spool);
    EXPECT_TRUE(with_spool);
    // A spool that can't fit even into the empty folder is not waited for.
    with_spool = true;
    auto second = space.reserve(20, 90, with_spool);
    EXPECT_FALSE(with_spool);
    first = {};
    second = {};
    with_spool = true;
    EXPECT_THROW(space.reserve(101, 0, with_spool), std::runtime_error);
    // A folder whose free space is unknown limits nothing.
    TemporarySpace unknown("/tmp", std::nullopt);
    with_spool = true;
    auto any = unknown.reserve(std::numeric_limits<std::uint64_t>::max(), 1, with_spool);
    EXPECT_TRUE(with_spool);
}

// A file whose temporaries don't fit beside those of a file under way waits until it is done.
TEST(TemporarySpace, AFileWaitsForTheRoomOthersHold) {
    TemporarySpace space("/tmp", 100);
    bool with_spool = true;
    auto held = std::make_unique<TemporarySpace::Reservation>(space.reserve(50, 40, with_spool));
    std::atomic<bool> released{false};
    bool released_when_granted = false;
    bool second_spool = true;
    std::thread second([&] {
        auto room = space.reserve(50, 40, second_spool);
        released_when_granted = released.load();
    });
    released = true;
    held.reset();
    second.join();
    EXPECT_TRUE(released_when_granted);
    EXPECT_TRUE(second_spool);
}

// A reservation makes only the temporaries it counted, each once, in its space's folder; the
// reservation that replaces it (a measurement's room widened for the write) keeps them counted as
// made; a spool it couldn't grant and the room alone make nothing.
TEST(TemporarySpace, MakesOnlyTheTemporariesItCounted) {
    const testing::TempFolder folder;
    TemporarySpace space(folder.path(), 100);
    bool with_spool = false;
    auto room = space.reserve(TemporaryNeeds{{Temporary::decoded_source}, 40, 0}, with_spool, {});
    const ScopedFile decoded = room.create(Temporary::decoded_source, ".wav");
    EXPECT_EQ(decoded.path().parent_path(), folder.path());
    EXPECT_TRUE(std::filesystem::is_regular_file(decoded.path()));
    EXPECT_THROW(room.create(Temporary::decoded_source, ".wav"), std::logic_error);
    EXPECT_THROW(room.create(Temporary::scaled_wav, ".wav"), std::logic_error);
    EXPECT_THROW(room.create(Temporary::spool, ".pcm"), std::logic_error);

    with_spool = true;
    room = space.reserve(TemporaryNeeds{{Temporary::decoded_source, Temporary::scaled_wav}, 40, 20}, with_spool,
                         std::move(room));
    EXPECT_TRUE(with_spool);  // the measurement's 40 bytes were given back first: 100 fit
    EXPECT_THROW(room.create(Temporary::decoded_source, ".wav"), std::logic_error);
    const ScopedFile scaled = room.create(Temporary::scaled_wav, ".wav");
    const ScopedFile spool = room.create(Temporary::spool, ".pcm");
    EXPECT_NE(scaled.path(), spool.path());

    room = {};
    with_spool = true;
    auto tight = space.reserve(TemporaryNeeds{{Temporary::scaled_wav}, 90, 20}, with_spool, {});
    EXPECT_FALSE(with_spool);
    EXPECT_THROW(tight.create(Temporary::spool, ".pcm"), std::logic_error);
    tight = {};
    auto bare = space.reserve(10, 0, with_spool);
    EXPECT_THROW(bare.create(Temporary::scaled_wav, ".wav"), std::logic_error);
}

}  // namespace
}  // namespace kestrune
