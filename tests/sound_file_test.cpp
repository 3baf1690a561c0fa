// The owner of a libsndfile handle: the handle moves with it and is closed exactly once, by
// whichever owner holds it last, and a file that can't be opened says why.
#include <gtest/gtest.h>

#include <fstream>
#include <sndfile.h>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/sound_file.hpp"
#include "support/test_support.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

SoundFile open_writer(const fs::path& path) {
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    return SoundFile(path, SFM_WRITE, info);
}

void write_frames(const SoundFile& file, sf_count_t frames) {
    const std::vector<double> samples(static_cast<std::size_t>(frames), 0.25);
    ASSERT_EQ(sf_writef_double(file.get(), samples.data(), frames), frames);
}

// The frames of a finished file, read by libsndfile directly.
sf_count_t frames_of(const fs::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    if (file == nullptr) return -1;
    sf_close(file);
    return info.frames;
}

TEST(SoundFile, HandleMovesWithItsOwnerAndIsClosedOnce) {
    testing::TempFolder folder;
    SoundFile first = open_writer(folder / "first.wav");
    write_frames(first, 100);
    SoundFile moved(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(first.get(), nullptr);
    first.close();  // owns nothing: nothing to do
    write_frames(moved, 50);

    // An owner given another's handle finishes its own file first.
    SoundFile second = open_writer(folder / "second.wav");
    write_frames(second, 30);
    second = std::move(moved);
    EXPECT_EQ(frames_of(folder / "second.wav"), 30);
    EXPECT_FALSE(moved);
    write_frames(second, 25);
    second.close();
    EXPECT_FALSE(second);
    EXPECT_EQ(frames_of(folder / "first.wav"), 175);
    second.close();

    // One that goes without close() finishes its file all the same.
    {
        const SoundFile quiet = open_writer(folder / "quiet.wav");
        write_frames(quiet, 10);
    }
    EXPECT_EQ(frames_of(folder / "quiet.wav"), 10);
}

TEST(SoundFile, FileThatCannotBeOpenedSaysWhy) {
    testing::TempFolder folder;
    struct Case {
        const char* name;
        fs::path path;
        std::string message;
    };
    const fs::path missing = folder / "missing.wav";
    const fs::path not_audio = folder / "notes.wav";
    std::ofstream(not_audio) << "not audio at all";
    const Case cases[] = {
        {"missing", missing, "cannot open " + missing.string() + ": "},
        {"not audio", not_audio, "cannot open " + not_audio.string() + ": "},
        {"folder", folder.path(), "cannot open " + folder.path().string() + ": it is a folder, not an audio file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SF_INFO info{};
        try {
            const SoundFile file(c.path, SFM_READ, info);
            ADD_FAILURE() << "opened";
        } catch (const std::runtime_error& error) {
            // The message, and libsndfile's reason after a colon.
            const std::string what = error.what();
            EXPECT_EQ(what.rfind(c.message, 0), 0u) << what;
            if (c.message.back() == ' ') {
                EXPECT_GT(what.size(), c.message.size()) << what;
            }
        }
        std::string reason;
        const SoundFile tried = SoundFile::try_open(c.path, SFM_READ, info, &reason);
        EXPECT_FALSE(tried);
        EXPECT_FALSE(reason.empty());
    }
}

}  // namespace
}  // namespace kestrune
