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
// of the old. Replaced (a new file under the name) or rewritten in place (same file, same size);
// nor is it copied as a source within the threshold of the target.
TEST(ChangedSource, IsNotWrittenWithTheGainOfTheAudioMeasured) {
    struct Case {
        const char* file;
        const char* codec;
        const char* change;  // shell command; $src is the source, $other another take
        double peak = 0.2;
        const char* threshold = nullptr;  // --threshold, for a source its output would copy
    };
    for (const Case& c : {Case{"replaced.wav", "pcm_s16le", "cp \"$other\" \"$src.new\" && mv \"$src.new\" \"$src\""},
                          Case{"rewritten.wav", "pcm_s16le", "cat \"$other\" > \"$src\""},
                          Case{"replaced.flac", "flac", "cp \"$other\" \"$src.new\" && mv \"$src.new\" \"$src\""},
                          Case{"rewritten.m4a", "alac", "cat \"$other\" > \"$src\""},
                          Case{"copied.wav", "pcm_s16le", "cat \"$other\" > \"$src\"", 0.95, "0.5"}}) {
        Workspace ws;
        const fs::path source = ws.work / c.file;
        const fs::path other = ws.root / (std::string("other") + source.extension().string());
        testing::make_tone(source, 44100, 2, c.peak, c.codec, 1.0);
        testing::make_tone(other, 44100, 2, 0.9, c.codec, 1.0);
        const fs::path mark = ws.root / "changed";
        const std::string script = testing::real_ffmpeg() + " \"$@\"; status=$?\n"
                                   "case \"$*\" in *ebur128*) if [ ! -e '" + mark.string() + "' ]; then\n"
                                   "  : > '" + mark.string() + "'; src='" + source.string() + "'; other='" +
                                   other.string() + "'; " + c.change + "\n"
                                   "fi;; esac\n"
                                   "exit $status\n";
        std::vector<std::string> arguments{source.string()};
        if (c.threshold) arguments.insert(arguments.begin(), {std::string("--threshold"), std::string(c.threshold)});
        const auto result = run_with_tool(ws, script, arguments);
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

// Block-coded and lossy WAV encodings can't be scaled and written back sample for sample: they are
// refused before anything is measured, with a line that names the encoding.
TEST(Encodings, BlockCodedWavsAreRefusedByName) {
    struct Case {
        const char* file;
        const char* codec;
        const char* encoding;
    };
    for (const Case& c : {Case{"ima.wav", "adpcm_ima_wav", "IMA ADPCM"}, Case{"ms.wav", "adpcm_ms", "Microsoft ADPCM"},
                          Case{"gsm.wav", "libgsm_ms", "GSM 6.10"}}) {
        Workspace ws;
        const fs::path source = ws.work / c.file;
        testing::make_tone(source, 8000, 1, 0.3, c.codec, 1.0);
        const auto result = ws.run({source.string()});
        EXPECT_EQ(result.exit_status, 1) << c.file;
        const auto lines = testing::lines_of(result.out);
        ASSERT_GE(lines.size(), 4u) << result.out;
        EXPECT_EQ(lines[2], std::string("Processing: ") + c.file);
        EXPECT_EQ(lines[3], "Error processing " + source.string() + ": " + c.encoding +
                                " audio is not supported; nothing was written")
            << result.out;
        EXPECT_EQ(testing::folder_names(ws.work), std::vector<std::string>{c.file}) << c.file;
        EXPECT_TRUE(fs::is_empty(ws.temp)) << c.file;
    }
}

// A stand-in that logs every run to `log` and lets the encode fail with `encode_failure` (empty:
// the real encode runs, after copying the console so far to `console_copy`).
std::string logging_tool(const fs::path& log, const std::string& encode_failure, const fs::path& console,
                         const fs::path& console_copy) {
    std::string script = "printf '%s\\n' \"$*\" >> '" + log.string() + "'\n"
                         "case \"$*\" in *'-acodec alac'*)\n";
    if (!encode_failure.empty()) {
        script += "  printf '" + encode_failure + "' >&2; exit 1;;\n";
    } else {
        script += "  cp '" + console.string() + "' '" + console_copy.string() + "';;\n";
    }
    return script + "esac\nexec " + testing::real_ffmpeg() + " \"$@\"\n";
}

testing::CommandResult run_logged(const Workspace& ws, const std::string& script, const fs::path& console,
                                  const std::vector<std::string>& arguments) {
    const fs::path bin = ws.root / "bin";
    fs::create_directories(bin);
    testing::write_script(bin / "ffmpeg", script);
    std::vector<std::string> command{"bash", "-c", "\"$0\" \"$@\" > '" + console.string() + "'", KESTRUNE_BINARY};
    command.insert(command.end(), arguments.begin(), arguments.end());
    auto result = testing::run_command(command, {"PATH=" + bin.string() + ":" + std::getenv("PATH"),
                                                 "TMPDIR=" + ws.temp.string()});
    result.out = testing::read_bytes(console);
    return result;
}

std::size_t runs_matching(const fs::path& log, const std::string& part) {
    const auto runs = testing::lines_of(testing::read_bytes(log));
    return static_cast<std::size_t>(
        std::count_if(runs.begin(), runs.end(), [&](const auto& run) { return run.find(part) != std::string::npos; }));
}

// A run whose decodes work never asks for "-version"; each encode starts on the audio written
// ahead, while its file is still measured and before the new level is told, and is told after it.
TEST(AlacEncode, EachEncodeStartsBesideTheMeasurementAndIsToldAfterTheLevel) {
    Workspace ws;
    std::vector<std::string> sources;
    for (const char* name : {"one.m4a", "two.m4a"}) {
        testing::make_tone(ws.work / name, 44100, 2, 0.3, "alac", 0.5);
        sources.push_back((ws.work / name).string());
    }
    const fs::path log = ws.root / "runs", console = ws.root / "console", copy = ws.root / "console-at-encode";
    sources.insert(sources.begin(), {"--jobs", "1"});
    const auto result = run_logged(ws, logging_tool(log, "", console, copy), console, sources);
    EXPECT_EQ(result.exit_status, 0) << result.out;
    EXPECT_EQ(runs_matching(log, "-version"), 0u);
    EXPECT_EQ(runs_matching(log, "-acodec alac"), 2u);
    // The console as the second (last) encode started: its file is being measured, its new
    // level not told yet.
    const std::string at_encode = testing::read_bytes(copy);
    const std::size_t second = at_encode.find("Processing: two.m4a");
    ASSERT_NE(second, std::string::npos) << at_encode;
    EXPECT_NE(at_encode.find("Measuring True Peak with FFmpeg ebur128...", second), std::string::npos) << at_encode;
    EXPECT_EQ(at_encode.find("New True Peak: ", second), std::string::npos) << at_encode;
    // Every "Converting to ALAC..." line follows its file's new level.
    const auto all = testing::lines_of(result.out);
    std::size_t told = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] != "Converting to ALAC...") continue;
        ++told;
        ASSERT_GT(i, 0u);
        EXPECT_TRUE(all[i - 1].starts_with("New True Peak: ")) << result.out;
    }
    EXPECT_EQ(told, 2u) << result.out;
}

// Only a cover that can't be decoded earns a second encode without pictures; any other failure
// of the encode fails the file with ffmpeg's own message.
TEST(AlacEncode, FailureOtherThanTheCoverFailsWithFfmpegsMessage) {
    Workspace ws;
    const fs::path source = ws.work / "covered.m4a";
    const fs::path cover = ws.root / "cover.png";
    testing::make_tone(ws.root / "plain.m4a", 44100, 2, 0.3, "alac", 0.5);
    testing::ffmpeg({"-f", "lavfi", "-i", "color=red:s=16x16", "-frames:v", "1", cover.string()});
    testing::ffmpeg({"-i", (ws.root / "plain.m4a").string(), "-i", cover.string(), "-map", "0:a", "-map", "1:v", "-c",
                     "copy", "-disposition:v", "attached_pic", "-f", "ipod", source.string()});
    const fs::path log = ws.root / "runs", console = ws.root / "console";
    const auto result = run_logged(ws, logging_tool(log, "av_interleaved_write_frame(): No space left on device", console, {}),
                                   console, {source.string()});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(line_starting(result.out, "Error processing"),
              "Error processing " + source.string() + ": FFmpeg conversion failed: av_interleaved_write_frame(): No space "
                                                      "left on device")
        << result.out;
    EXPECT_EQ(result.out.find("could not be copied"), std::string::npos) << result.out;
    EXPECT_EQ(runs_matching(log, "-acodec alac"), 1u) << "no second encode";
    EXPECT_EQ(testing::folder_names(ws.work), std::vector<std::string>{"covered.m4a"});
    EXPECT_TRUE(fs::is_empty(ws.temp));
}

}  // namespace
}  // namespace kestrune
