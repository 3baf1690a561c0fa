// What a saved output promises: every frame its source decodes to, a source that stayed the same
// while it was processed, the source's permissions. Runs of the built binary with the real
// ffmpeg, and with stand-ins for it that hand most of their work on to the real one.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::Workspace;

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void put_u32le(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Runs the binary with `script` standing in for ffmpeg, first on PATH.
testing::CommandResult run_with_tool(const Workspace& ws, const std::string& script,
                                     const std::vector<std::string>& arguments) {
    const fs::path bin = ws.root / "bin";
    fs::create_directories(bin);
    testing::write_script(bin / "ffmpeg", script);
    return ws.run(arguments, {"PATH=" + bin.string() + ":" + std::getenv("PATH")});
}

// The console line that starts with `prefix`, or an empty text.
std::string line_starting(const std::string& out, const std::string& prefix) {
    for (const auto& line : testing::lines_of(out)) {
        if (line.starts_with(prefix)) return line;
    }
    return {};
}

// libsndfile stops at a damaged FLAC frame where ffmpeg reads on: the file fails instead of
// being saved with only the audio before the damage.
TEST(ShortDecode, DamagedFlacFrameFailsTheFile) {
    Workspace ws;
    const fs::path source = ws.work / "damaged.flac";
    testing::make_tone(source, 44100, 2, 0.3, "flac", 10.0);
    std::string bytes = testing::read_bytes(source);
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() * 4 / 10), 64, '\0');
    write_bytes(source, bytes);

    const auto result = ws.run({source.string()});
    EXPECT_EQ(result.exit_status, 1);
    const std::string error = line_starting(result.out, "Error processing " + source.string() + ": only ");
    EXPECT_TRUE(error.ends_with(
        " s of 10.00 s could be decoded (libsndfile stops reading early; the file may be damaged); nothing was written"))
        << result.out;
    EXPECT_EQ(line_starting(result.out, "Output saved"), "");
    EXPECT_EQ(testing::folder_names(ws.work), std::vector<std::string>{"damaged.flac"});
    EXPECT_TRUE(fs::is_empty(ws.temp));
}

// Past 4 GiB ffmpeg's plain WAV muxer wraps its size fields around and still exits with status 0;
// libsndfile then reads only what the header admits. The stand-in writes such a WAV (2 s of audio,
// a header for 1 s) for the decode: always, or only when not asked for RF64 as the real one does.
TEST(ShortDecode, AlacDecodeNeverLosesTheAudioPastAWrappedWavHeader) {
    struct Case {
        const char* name;
        const char* mode;
        bool written;
    };
    for (const Case& c : {Case{"muxer that ignores the RF64 request", "ignores", false},
                          Case{"muxer that writes RF64 when asked", "honours", true}}) {
        Workspace ws;
        const fs::path source = ws.work / "long.m4a";
        testing::make_tone(source, 44100, 2, 0.3, "alac", 2.0);
        const fs::path whole = ws.root / "whole.wav";
        const fs::path broken = ws.root / "broken.wav";
        testing::ffmpeg({"-i", source.string(), whole.string()});
        std::string wav = testing::read_bytes(whole);
        const std::size_t data = wav.find("data");
        ASSERT_NE(data, std::string::npos);
        const std::uint32_t half = 44100 * 2 * 2;  // one second of 16-bit stereo
        put_u32le(wav, data + 4, half);
        put_u32le(wav, 4, static_cast<std::uint32_t>(data + 8 + half - 8));
        write_bytes(broken, wav);

        const std::string script =
            "for last; do :; done\n"
            "case \"$*\" in *ebur128*) exec " + testing::real_ffmpeg() + " \"$@\";; esac\n"
            "case \"$last\" in *.wav) ;; *) exec " + testing::real_ffmpeg() + " \"$@\";; esac\n"
            "wav='" + whole.string() + "'\n"
            "case \" $* \" in *' -rf64 auto '*) [ " + c.mode + " = ignores ] && wav='" + broken.string() +
            "';; *) wav='" + broken.string() + "';; esac\n"
            "cp \"$wav\" \"${last#file:}\"\n"
            "printf 'size=N/A time=00:00:02.00 bitrate=N/A speed=100x\\n' >&2\n";
        const auto result = run_with_tool(ws, script, {source.string()});
        const fs::path output = ws.work / "long_TP.m4a";
        if (c.written) {
            EXPECT_EQ(result.exit_status, 0) << c.name << "\n" << result.out;
            ASSERT_TRUE(fs::exists(output)) << c.name;
            EXPECT_NEAR(static_cast<double>(testing::decode_samples(output).size()) / 2, 88200, 1) << c.name;
        } else {
            EXPECT_EQ(result.exit_status, 1) << c.name;
            EXPECT_EQ(line_starting(result.out, "Error processing"),
                      "Error processing " + source.string() +
                          ": only 1.00 s of 2.00 s could be decoded (the decoded temporary WAV ends early); nothing "
                          "was written")
                << c.name << "\n" << result.out;
            EXPECT_EQ(testing::folder_names(ws.work), std::vector<std::string>{"long.m4a"}) << c.name;
        }
        EXPECT_TRUE(fs::is_empty(ws.temp)) << c.name;
    }
}

// Another program saves over the source after it was measured: its new audio would get the gain
// of the old. Replaced (a new file under the name) or rewritten in place (same file, same size).
TEST(ChangedSource, IsNotWrittenWithTheGainOfTheAudioMeasured) {
    struct Case {
        const char* file;
        const char* codec;
        const char* change;  // shell command; $src is the source, $other a louder take
    };
    for (const Case& c : {Case{"replaced.wav", "pcm_s16le", "cp \"$other\" \"$src.new\" && mv \"$src.new\" \"$src\""},
                          Case{"rewritten.wav", "pcm_s16le", "cat \"$other\" > \"$src\""},
                          Case{"replaced.flac", "flac", "cp \"$other\" \"$src.new\" && mv \"$src.new\" \"$src\""},
                          Case{"rewritten.m4a", "alac", "cat \"$other\" > \"$src\""}}) {
        Workspace ws;
        const fs::path source = ws.work / c.file;
        const fs::path other = ws.root / (std::string("other") + source.extension().string());
        testing::make_tone(source, 44100, 2, 0.2, c.codec, 1.0);
        testing::make_tone(other, 44100, 2, 0.9, c.codec, 1.0);
        const fs::path mark = ws.root / "changed";
        const std::string script = testing::real_ffmpeg() + " \"$@\"; status=$?\n"
                                   "case \"$*\" in *ebur128*) if [ ! -e '" + mark.string() + "' ]; then\n"
                                   "  : > '" + mark.string() + "'; src='" + source.string() + "'; other='" +
                                   other.string() + "'; " + c.change + "\n"
                                   "fi;; esac\n"
                                   "exit $status\n";
        const auto result = run_with_tool(ws, script, {source.string()});
        EXPECT_EQ(result.exit_status, 1) << c.file;
        EXPECT_EQ(line_starting(result.out, "Error processing"),
                  "Error processing " + source.string() + ": " + c.file +
                      " changed while it was processed; nothing was written")
            << c.file << "\n" << result.out;
        EXPECT_EQ(line_starting(result.out, "Output saved"), "") << c.file;
        EXPECT_EQ(testing::folder_names(ws.work), std::vector<std::string>{c.file}) << c.file;
        EXPECT_TRUE(fs::is_empty(ws.temp)) << c.file;
    }
}

// An output is readable by whom its source is readable by: a master kept private stays private.
TEST(Permissions, OutputTakesTheSourcesPermissionBits) {
    struct Case {
        const char* file;
        const char* codec;
        fs::perms mode;
    };
    using fs::perms;
    for (const Case& c : {Case{"private.wav", "pcm_s16le", perms::owner_read | perms::owner_write},
                          Case{"group.flac", "flac", perms::owner_read | perms::owner_write | perms::group_read},
                          Case{"private.m4a", "alac", perms::owner_read | perms::owner_write},
                          Case{"readonly.wav", "pcm_s16le", perms::owner_read | perms::group_read | perms::others_read}}) {
        Workspace ws;
        const fs::path source = ws.work / c.file;
        testing::make_tone(source, 44100, 2, 0.3, c.codec, 0.5);
        fs::permissions(source, c.mode);
        const auto result = ws.run({source.string()});
        EXPECT_EQ(result.exit_status, 0) << c.file << "\n" << result.out;
        const fs::path output = ws.work / (source.stem().string() + "_TP" + source.extension().string());
        ASSERT_TRUE(fs::exists(output)) << c.file;
        EXPECT_EQ(fs::status(output).permissions(), c.mode) << c.file;
    }
}

}  // namespace
}  // namespace kestrune
