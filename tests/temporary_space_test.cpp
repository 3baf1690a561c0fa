// Temporaries that a file's steps make beyond its decode, scaled WAV and spool: the rounded audio
// of a coarse encoding (the excerpt whose peak picks the gain, the copy held against an existing
// output) and the decodes that compare an earlier ALAC output with its source. Each is made in the
// room its file reserved: a file whose temporaries can't fit fails or waits instead of writing them.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "pipeline/pipeline.hpp"
#include "tests/support/file_steps.hpp"
#include "tests/support/test_support.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

constexpr double target_tp = -1.0;

// A second of mono u-law: 44100 bytes of audio, as a WAV or a coarse output's rounded copy holds it.
constexpr std::uint64_t ulaw_bytes = 44100;

// A u-law source and its output's name in a folder of their own, and a temporary folder.
struct UlawFile {
    TempFolder folder;
    TempFolder temp;
    fs::path source = folder / "tone.wav";
    fs::path output = folder / "tone_TP.wav";
    UlawFile() { testing::make_tone(source, 44100, 1, 0.5, "pcm_mulaw", 1.0); }
};

FileOutcome write_file(const fs::path& source, const fs::path& output, TemporarySpace& space,
                       bool measured_first = false,
                       const FileReport& report = report_to_lines([](const std::string&) {})) {
    return testing::measure_and_write(source, output, target_tp, space, report, measured_first);
}

// What the temporary folder of a test holds: nothing once every file is done.
std::vector<fs::path> left_in(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    return files;
}

void expect_room_refused(const std::string& reason, const fs::path& folder) {
    EXPECT_TRUE(reason.find("its temporary files need ") != std::string::npos) << reason;
    EXPECT_TRUE(reason.find(" and the temporary folder " + folder.string() + " has ") != std::string::npos) << reason;
}

// A reservation counts one file of each kind at a time: the excerpt of a coarse gain's choice and
// the copy held against an existing output are one after the other, never both at once.
TEST(CountedTemporaries, EachKindIsMadeOneAtATime) {
    const TempFolder temp;
    TemporarySpace space(temp.path(), 100);
    bool with_spool = false;
    TemporarySpace::Reservation room = space.reserve(TemporaryNeeds{{Temporary::rounded_audio}, 100, 0}, with_spool, {});
    std::optional<ScopedFile> excerpt = room.create(Temporary::rounded_audio, ".wav");
    EXPECT_THROW(room.create(Temporary::rounded_audio, ".wav"), std::logic_error);
    EXPECT_THROW(room.create(Temporary::compared_output, ".wav"), std::logic_error);
    excerpt.reset();
    const ScopedFile copy = room.create(Temporary::rounded_audio, ".wav");
    EXPECT_TRUE(fs::exists(copy.path()));
    EXPECT_EQ(left_in(temp.path()), std::vector<fs::path>{copy.path()});
}

// The gain of a coarse output is chosen against its rounded audio, which is written to a
// temporary excerpt: counted as the file's rounded audio, the size of its source's audio. A
// room smaller fails the file before anything is written; a room of that size is enough.
TEST(CountedTemporaries, ACoarseOutputsRoundedAudioIsCounted) {
    const UlawFile file;
    const fs::path& source = file.source;
    const fs::path& output = file.output;
    const TempFolder& temp = file.temp;
    struct Case {
        const char* name;
        std::uint64_t capacity;
        bool measured_first;
        FileStatus status;
    };
    for (const Case& c : {Case{"too small, written at once", 1000, false, FileStatus::failed},
                          Case{"too small, written after the measurements", 1000, true, FileStatus::failed},
                          Case{"its audio's size", ulaw_bytes, false, FileStatus::written},
                          Case{"its audio's size, written after the measurements", ulaw_bytes, true, FileStatus::written}}) {
        TemporarySpace space(temp.path(), c.capacity);
        const FileOutcome outcome = write_file(source, output, space, c.measured_first);
        EXPECT_EQ(outcome.status, c.status) << c.name << ": " << outcome.reason;
        EXPECT_EQ(fs::exists(output), c.status == FileStatus::written) << c.name;
        if (c.status == FileStatus::failed) expect_room_refused(outcome.reason, temp.path());
        EXPECT_TRUE(left_in(temp.path()).empty()) << c.name;
        fs::remove(output);
    }
}

// --skip-existing holds an existing coarse output against the source's rounded copy, a
// temporary of the source's size: without room for it, the output is not taken as up to date
// unread, and the write that follows fails with the sizes named.
TEST(CountedTemporaries, ACoarseOutputsCheckAgainstTheRoundedCopyIsCounted) {
    const UlawFile file;
    const fs::path& source = file.source;
    const fs::path& output = file.output;
    const TempFolder& temp = file.temp;
    TemporarySpace unlimited(temp.path(), std::nullopt);
    ASSERT_EQ(write_file(source, output, unlimited).status, FileStatus::written);

    for (const std::uint64_t capacity : {ulaw_bytes, std::uint64_t{1000}}) {
        const bool fits = capacity == ulaw_bytes;
        TemporarySpace space(temp.path(), capacity);
        const FileReport report = report_to_lines([](const std::string&) {});
        FileJob job(source.string(), output.string(), nullptr, &space);
        const std::optional<Measurement> measured = job.measure(report, false);
        ASSERT_TRUE(measured.has_value()) << job.outcome().reason;
        job.finish(report);
        const double gain_db = gain_to_target(target_tp, *measured->levels.true_peak);
        EXPECT_EQ(job.holds_coarse_output(*measured, gain_db, target_tp), fits) << capacity;
        if (!fits) {
            job.write(report, *measured, gain_db, target_tp);
            EXPECT_EQ(job.outcome().status, FileStatus::failed);
            expect_room_refused(job.outcome().reason, temp.path());
        }
        job.finish(report);
        EXPECT_TRUE(left_in(temp.path()).empty()) << capacity;
    }
    EXPECT_TRUE(fs::exists(output));
}

// `step` runs on a thread of its own while the test holds all but a little of the room: it has
// not got `past` its temporaries (they wait) until the room is given back, and then it finishes.
template <typename Step>
auto waits_for_held_room(TemporarySpace& space, std::uint64_t capacity, const std::atomic<bool>& past, Step step) {
    bool with_spool = false;
    std::optional<TemporarySpace::Reservation> held = space.reserve(capacity - 100, 0, with_spool);
    auto running = std::async(std::launch::async, step);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(past);
    held.reset();
    return running.get();
}

// The file reserves its rounded audio before it is measured, as a file with a spool does.
TEST(CountedTemporaries, ACoarseOutputsRoundedAudioWaitsForTheRoomOthersHold) {
    const UlawFile file;
    const fs::path& source = file.source;
    const fs::path& output = file.output;
    const TempFolder& temp = file.temp;
    TemporarySpace space(temp.path(), ulaw_bytes);
    std::atomic<bool> measuring{false};
    FileReport report = report_to_lines([](const std::string&) {});
    report.event = [&](const FileEvent& event) { measuring = measuring || event.kind == FileEvent::Kind::measuring; };
    const FileOutcome outcome =
        waits_for_held_room(space, ulaw_bytes, measuring, [&] { return write_file(source, output, space, false, report); });
    EXPECT_TRUE(measuring);
    EXPECT_EQ(outcome.status, FileStatus::written) << outcome.reason;
    EXPECT_TRUE(left_in(temp.path()).empty());
}

// An existing ALAC output is known as its source's own by decoding both to temporary WAVs: their
// room is reserved first. Without it the output is refused with the sizes named; while others
// hold it, the comparison waits.
TEST(CountedTemporaries, AnAlacOutputsComparisonWithItsSourceIsCounted) {
    const TempFolder folder;
    const TempFolder temp;
    const fs::path source = folder / "tone.m4a";
    testing::make_tone(source, 44100, 2, 0.5, "alac", 0.3, {"-sample_fmt", "s16p", "-f", "ipod"});
    const fs::path output = folder / "tone_TP.m4a";
    TemporarySpace unlimited(temp.path(), std::nullopt);
    ASSERT_EQ(write_file(source, output, unlimited).status, FileStatus::written);
    // Two decodes of 0.3 s of 16-bit stereo.
    const std::uint64_t decodes = 2 * 13230 * 2 * 2;

    const std::vector<WorkEntry> entries{{source.string(), folder.path().string(), "", false}};
    const LetterCaseProbe tells_case_apart = [](const fs::path&) { return false; };
    for (const std::uint64_t capacity : {decodes, std::uint64_t{1000}}) {
        TemporarySpace space(temp.path(), capacity);
        const std::vector<PlannedFile> plan = plan_outputs(entries, std::nullopt, "_TP", tells_case_apart, &space);
        ASSERT_EQ(plan.size(), 1u);
        if (capacity == decodes) {
            EXPECT_EQ(plan[0].refusal, "") << capacity;
            EXPECT_TRUE(plan[0].existing_output_gain.has_value());
        } else {
            EXPECT_TRUE(plan[0].refusal.starts_with("the output file " + output.string() +
                                                    " already exists and cannot be compared with its source: "))
                << plan[0].refusal;
            expect_room_refused(plan[0].refusal, temp.path());
        }
        EXPECT_TRUE(left_in(temp.path()).empty()) << capacity;
    }

    TemporarySpace space(temp.path(), decodes);
    std::atomic<bool> compared{false};
    const std::optional<double> gain = waits_for_held_room(space, decodes, compared, [&] {
        const std::optional<double> found = scaled_audio_gain(output.string(), source.string(), &space);
        compared = true;
        return found;
    });
    EXPECT_TRUE(gain.has_value());
    EXPECT_TRUE(left_in(temp.path()).empty());
}

}  // namespace
}  // namespace kestrune
