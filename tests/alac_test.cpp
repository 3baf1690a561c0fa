// The ALAC route end to end: decode through ffmpeg, adjust, encode back with tags and cover.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>

#include "tests/support/test_support.hpp"

namespace kestrune {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;

using testing::Workspace;

// An ALAC (or other codec) MP4 file with a tone, tags and optionally a cover picture.
void make_m4a(const fs::path& path, const std::string& codec, const std::string& sample_fmt, int channels,
              bool with_cover) {
    // The cover is a scratch picture beside the new file. It is removed at the end whether or not
    // it was made, since removing a path that doesn't exist is no error; a picture left behind
    // would break the tests that compare the work folder's names or run the program on the whole
    // folder.
    const fs::path cover = path.parent_path() / "cover.png";
    // The sine filter's tone peaks at 1/8 of full scale, so volume=2 brings it to 0.25, well below
    // the target: the program has to raise the level.
    std::vector<std::string> arguments{"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1,volume=2"};
    if (with_cover) {
        testing::ffmpeg({"-f", "lavfi", "-i", "color=red:s=16x16", "-frames:v", "1", cover.string()});
        // With two inputs the streams are mapped by hand, audio first, so that the audio is stream
        // 0 of the file. The PNG is copied as it is and marked as an attached picture, which makes
        // it cover art instead of a video track.
        arguments.insert(arguments.end(), {"-i", cover.string(), "-map", "0:a", "-map", "1:v", "-c:v", "copy",
                                           "-disposition:v", "attached_pic"});
    }
    // These are output options, and ffmpeg applies options to the next file named on its command
    // line, so they have to follow the inputs and stand before the output path.
    arguments.insert(arguments.end(), {"-ac", std::to_string(channels), "-c:a", codec});
    // An empty sample format leaves the choice to the encoder, as for the AAC fixture; "s16p" and
    // "s32p" pick the 16-bit and 24-bit forms of ALAC.
    if (!sample_fmt.empty()) arguments.insert(arguments.end(), {"-sample_fmt", sample_fmt});
    // The container is named with "-f ipod" so that it doesn't depend on the suffix of the path,
    // which may be ".alac" as well as ".m4a".
    arguments.insert(arguments.end(), {"-metadata", "title=Night Drive", "-metadata", "artist=The Testers", "-metadata",
                                       "album=Fixtures", "-f", "ipod", path.string()});
    testing::ffmpeg(arguments);
    fs::remove(cover);
}

using Stream = std::map<std::string, std::string>;

// A lookup that gives an empty string for a key the stream lacks. The predicates that search all
// streams use it, because at() would throw on a stream without, say, a codec type.
std::string field(const Stream& stream, const std::string& key) {
    const auto it = stream.find(key);
    return it == stream.end() ? std::string() : it->second;
}

// Lists the streams of a file in ffprobe's order, one map of keys and values for each. The section
// wrappers are kept in ffprobe's output because the "[STREAM]" line is what tells where the next
// stream begins. If ffprobe prints nothing, the list is empty, and a caller's at(0) throws.
std::vector<std::map<std::string, std::string>> probe_streams(const fs::path& path) {
    // The "file:" prefix makes ffprobe take the rest as a plain path, even where a colon in it
    // could be read as the end of a protocol's name.
    const auto result = testing::run_command(
        {"ffprobe", "-v", "error", "-show_streams", "-of", "default=noprint_wrappers=0", "file:" + path.string()});
    std::vector<std::map<std::string, std::string>> streams;
    for (const auto& line : testing::lines_of(result.out)) {
        if (line == "[STREAM]") streams.emplace_back();
        // The split is at the first equals sign, so a value may hold more of them. Lines before
        // the first "[STREAM]" are skipped, as there is no map yet to hold them, and the closing
        // wrapper has no equals sign.
        const auto equals = line.find('=');
        if (!streams.empty() && equals != std::string::npos) streams.back()[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return streams;
}

// Reads the container's own tags, not those of its streams. Keys keep the letter case in which
// ffprobe prints them, which the ReplayGain checks rely on.
std::map<std::string, std::string> probe_tags(const fs::path& path) {
    const auto result = testing::run_command({"ffprobe", "-v", "error", "-show_entries", "format_tags", "-of",
                                              "default=noprint_wrappers=1", "file:" + path.string()});
    std::map<std::string, std::string> tags;
    for (const auto& line : testing::lines_of(result.out)) {
        const auto equals = line.find('=');
        // In "TAG:title=Night Drive" the equals sign is at 9, so the key is the 5 characters from
        // 4 on, "title", and the value is what follows 9.
        if (line.starts_with("TAG:") && equals != std::string::npos) tags[line.substr(4, equals - 4)] = line.substr(equals + 1);
    }
    return tags;
}

// Gives the first line that reports a removed temporary file, or an empty string if there is none;
// one test compares with that empty string to show that no temporary file was reported.
std::string temporary_removed_line(const std::string& out) {
    for (const auto& line : testing::lines_of(out)) {
        if (line.starts_with("Temporary file removed: ")) return line;
    }
    return {};
}

// One source to make and the depth its output must have. The name becomes part of the test's name,
// where GoogleTest accepts only letters, digits and underscores.
struct DepthCase {
    const char* name;
    const char* sample_fmt;
    int channels;
    bool with_cover;
    // The expected bits_per_raw_sample, as text because it is compared with ffprobe's printed
    // value. A source in "s32p" expects "24": ALAC's encoder puts 24-bit audio in 32-bit samples.
    const char* bits;
};

class AlacRoute : public ::testing::TestWithParam<DepthCase> {};

// Follows one song through the whole route: the run's printed lines at their positions, then the
// output's streams, tags and level, and last the folders, which may hold nothing beyond the source
// and its output.
TEST_P(AlacRoute, OutputIsAlacAtTargetWithTagsCoverAndDepth) {
    const DepthCase& c = GetParam();
    Workspace ws;
    const fs::path source = ws.work / "song.m4a";
    make_m4a(source, "alac", c.sample_fmt, c.channels, c.with_cover);
    // Measured by the test support before the run, so that the level the program prints is checked
    // against a second source and not against itself.
    const double current_tp = testing::measure_true_peak(source);

    const auto result = ws.run({source.string()});
    const fs::path output = ws.work / "song_TP.m4a";
    ASSERT_TRUE(fs::exists(output)) << result.out;

    const auto lines = testing::lines_of(result.out);
    // The checks below index up to lines[15], so a shorter output has to stop the test here.
    ASSERT_GE(lines.size(), 16u) << result.out;
    EXPECT_EQ(lines[2], "Converting ALAC to temporary WAV...");
    EXPECT_EQ(lines[3], "Processing: song.m4a");
    EXPECT_EQ(lines[4], "Sample Rate: 44100 Hz");
    EXPECT_EQ(lines[5], "Channels: " + std::to_string(c.channels));
    char current[64];
    // Two decimals, as in the program's line, since the two are compared as text.
    std::snprintf(current, sizeof current, "Current True Peak: %.2f dBTP", current_tp);
    EXPECT_EQ(lines[7], current);
    EXPECT_EQ(lines[10], "Converting to ALAC...");
    EXPECT_EQ(lines[11], "ALAC metadata and cover art preserved successfully");
    EXPECT_EQ(lines[12], "Output saved: " + output.string());
    EXPECT_EQ(lines[13], std::string(50, '-'));
    // The temporary file's full name isn't known in advance, so the line is checked by its folder
    // and its suffix alone.
    EXPECT_TRUE(lines[14].starts_with("Temporary file removed: " + ws.temp.string() + "/")) << lines[14];
    EXPECT_TRUE(lines[14].ends_with(".wav"));
    EXPECT_EQ(lines[15], "All files processed.");

    const auto streams = probe_streams(output);
    const auto audio = std::count_if(streams.begin(), streams.end(), [](const Stream& s) { return field(s, "codec_type") == "audio"; });
    EXPECT_EQ(audio, 1);
    // Stream 0 has to be the audio even when there is a cover; the cover is then looked for among
    // all streams by its type and its attached_pic flag.
    EXPECT_EQ(streams.at(0).at("codec_name"), "alac");
    EXPECT_EQ(streams.at(0).at("bits_per_raw_sample"), c.bits);
    EXPECT_EQ(streams.at(0).at("channels"), std::to_string(c.channels));
    EXPECT_EQ(streams.at(0).at("sample_rate"), "44100");
    const bool has_cover = std::any_of(streams.begin(), streams.end(), [](const Stream& s) {
        return field(s, "codec_type") == "video" && field(s, "DISPOSITION:attached_pic") == "1";
    });
    EXPECT_EQ(has_cover, c.with_cover);

    const auto tags = probe_tags(output);
    EXPECT_EQ(tags.at("title"), "Night Drive");
    EXPECT_EQ(tags.at("artist"), "The Testers");
    EXPECT_EQ(tags.at("album"), "Fixtures");

    // The run was given no target, so this is the level it aims at by default, within 0.01 dB.
    EXPECT_NEAR(testing::measure_true_peak(output), -0.1, 0.01);
    EXPECT_TRUE(fs::is_empty(ws.temp));
    // The parentheses around the vector keep the preprocessor from splitting the braced list at
    // its comma into two macro arguments.
    EXPECT_EQ(testing::folder_names(ws.work), (std::vector<std::string>{"song.m4a", "song_TP.m4a"}));
}

// The two cases differ in everything at once: 16-bit stereo without a cover, and 24-bit mono with
// one.
INSTANTIATE_TEST_SUITE_P(Depths, AlacRoute,
                         ::testing::Values(DepthCase{"s16_stereo_no_cover", "s16p", 2, false, "16"},
                                           DepthCase{"s24_mono_cover", "s32p", 1, true, "24"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Writes freeform and sort items into the source with TagLib, then reads the output's tags with
// ffprobe. Plain items must arrive unchanged, the ReplayGain values must be shifted by the applied
// gain, and the data that describes the old level or the old encoder's padding must be gone.
TEST(AlacTags, FreeformAndSortAtomsReachTheOutput) {
    Workspace ws;
    const fs::path source = ws.work / "tagged.m4a";
    make_m4a(source, "alac", "s16p", 2, true);
    {
        // The block closes the file before the program opens it. The tag belongs to the file
        // object, so the pointer is valid only inside the block.
        TagLib::MP4::File file(source.c_str());
        TagLib::MP4::Tag* tag = file.tag();
        tag->setItem("----:com.apple.iTunes:MusicBrainz Track Id", TagLib::StringList("a1b2c3"));
        // The gain's name is in lower case and the peak's in upper case on purpose: each has to be
        // recognised and come out with its own spelling.
        tag->setItem("----:com.apple.iTunes:replaygain_track_gain", TagLib::StringList("-6.20 dB"));
        tag->setItem("----:com.apple.iTunes:REPLAYGAIN_TRACK_PEAK", TagLib::StringList("0.500000"));
        tag->setItem("----:com.apple.iTunes:iTunNORM", TagLib::StringList(" 00000A2C 00000B1F"));
        // An AAC encoder's gapless data (priming and padding samples): wrong for the ALAC output,
        // where a player would cut real audio.
        tag->setItem("----:com.apple.iTunes:iTunSMPB", TagLib::StringList(" 00000000 00000840 000001CA 00000000000AC440"));
        tag->setItem("soar", TagLib::StringList("Testers, The"));
        ASSERT_TRUE(file.save());
    }
    // The gain the run should apply: target less measured peak. A source at -12.1 dBTP gets 12.0
    // dB.
    const double gain_db = -0.1 - testing::measure_true_peak(source);
    const auto result = ws.run({source.string()});
    // A tag that couldn't be written might show up as a warning beside a finished output, so
    // warnings end the test as errors do.
    ASSERT_EQ(result.out.find("Warning"), std::string::npos) << result.out;
    ASSERT_EQ(result.out.find("Error"), std::string::npos) << result.out;

    const auto tags = probe_tags(ws.work / "tagged_TP.m4a");
    EXPECT_EQ(tags.at("MusicBrainz Track Id"), "a1b2c3");
    // ReplayGain follows the gain; the old level's iTunes volume data is gone.
    char track_gain[32];
    char track_peak[32];
    // Louder audio needs less playback gain, so the applied gain is subtracted: with 12.0 dB
    // applied, -6.20 dB becomes -18.20 dB.
    std::snprintf(track_gain, sizeof track_gain, "%.2f dB", -6.20 - gain_db);
    // The peak grows by the linear factor: 12.0 dB is 3.981072, so 0.5 becomes 1.990536. Rounding
    // up to the sixth decimal keeps the tag from stating less than the scaled peak.
    std::snprintf(track_peak, sizeof track_peak, "%.6f", std::ceil(0.5 * std::pow(10.0, gain_db / 20.0) * 1e6) / 1e6);  // rounded up
    EXPECT_EQ(tags.at("replaygain_track_gain"), track_gain);
    EXPECT_EQ(tags.at("REPLAYGAIN_TRACK_PEAK"), track_peak);
    EXPECT_FALSE(tags.contains("iTunNORM"));
    EXPECT_FALSE(tags.contains("iTunSMPB"));
    EXPECT_EQ(tags.at("sort_artist"), "Testers, The");
    EXPECT_EQ(tags.at("title"), "Night Drive");
    // The cover survives the second save of the tags.
    const auto streams = probe_streams(ws.work / "tagged_TP.m4a");
    EXPECT_TRUE(std::any_of(streams.begin(), streams.end(), [](const Stream& s) { return field(s, "codec_type") == "video"; }));
}

// Gives the program a folder instead of files, holding an AAC source, an ALAC one with the suffix
// ".alac" and one with two audio streams. Each output keeps its source's suffix and has a single
// ALAC stream at the target.
TEST(AlacRoute, OtherSourcesComeOutAsSingleStreamAlac) {
    Workspace ws;
    make_m4a(ws.work / "lossy.m4a", "aac", "", 2, false);
    make_m4a(ws.work / "named.alac", "alac", "s16p", 1, false);
    // Two audio streams: only the first is taken.
    testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=300:duration=1", "-f", "lavfi", "-i",
                     "sine=frequency=900:duration=1,volume=4", "-map", "0:a", "-map", "1:a", "-c:a", "alac", "-f", "ipod",
                     (ws.work / "two.m4a").string()});
    // Makes sure that the fixture really is AAC; with any other codec the lossy case below would
    // test nothing.
    ASSERT_EQ(probe_streams(ws.work / "lossy.m4a").at(0).at("codec_name"), "aac");
    const auto result = ws.run({ws.work.string()});
    EXPECT_EQ(result.out.find("Error"), std::string::npos) << result.out;
    // The lossy source alone is told apart: its lossless output is several times its size.
    std::vector<std::string> size_notes;
    for (const std::string& line : testing::lines_of(result.out)) {
        if (line.find("ALAC,") != std::string::npos) size_notes.push_back(line);
    }
    // Comparing the whole list also shows that the two ALAC sources get no such note. The comma in
    // the search text above leaves out lines such as "Converting to ALAC...".
    EXPECT_EQ(size_notes, std::vector<std::string>{"Warning: lossy.m4a holds AAC (lossy) audio; its output is 24-bit "
                                                   "ALAC, several times larger than the source."});
    for (const char* name : {"lossy_TP.m4a", "named_TP.alac", "two_TP.m4a"}) {
        const auto streams = probe_streams(ws.work / name);
        ASSERT_EQ(streams.size(), 1u) << name;
        EXPECT_EQ(streams[0].at("codec_name"), "alac") << name;
        EXPECT_NEAR(testing::measure_true_peak(ws.work / name), -0.1, 0.01) << name;
    }
    // One mono second at the sine filter's default rate of 44100 Hz; the two streams joined end to
    // end would give 88200 samples.
    EXPECT_EQ(testing::decode_samples(ws.work / "two_TP.m4a").size(), 44100u);
    EXPECT_TRUE(fs::is_empty(ws.temp));
}

// With no ffmpeg to be found, the run has to stop before it announces a decode. The exact count of
// five lines shows that neither a conversion line nor a removed temporary file was printed.
TEST(AlacRoute, MissingToolFailsBeforeAnyTemporaryFile) {
    Workspace ws;
    make_m4a(ws.work / "song.m4a", "alac", "s16p", 2, false);
    // This folder isn't created, so a search of the path finds no tool at all. The fixture was
    // made beforehand with the test's own path.
    const auto result = ws.run({(ws.work / "song.m4a").string()}, {"PATH=" + (ws.root / "empty-bin").string()});
    const auto lines = testing::lines_of(result.out);
    ASSERT_EQ(lines.size(), 5u) << result.out;
    EXPECT_EQ(lines[2], "Error processing " + (ws.work / "song.m4a").string() +
                            ": FFmpeg is not available. Please install FFmpeg.");
    EXPECT_EQ(lines[3], "All files processed.");
    EXPECT_TRUE(fs::is_empty(ws.temp));
}

// A tool on the path that fails every run, "-version" too: the decodes fail, and the check that
// their failure asks, once for the whole run, finds no working tool. Nothing is left behind.
TEST(AlacRoute, BrokenToolIsCheckedOncePerRunWhenItsDecodesFail) {
    Workspace ws;
    std::vector<std::string> arguments{"--jobs", "1"};
    for (const char* name : {"one.m4a", "two.m4a"}) {
        make_m4a(ws.work / name, "alac", "s16p", 2, false);
        arguments.push_back((ws.work / name).string());
    }
    const fs::path bin = ws.root / "bin";
    const fs::path log = ws.root / "runs";
    fs::create_directory(bin);
    // The script appends its arguments to the log as one line per run and then fails. Its folder
    // goes first on the path, with the rest kept behind it so that other commands can still be
    // found.
    testing::write_script(bin / "ffmpeg", "printf '%s\\n' \"$*\" >> '" + log.string() + "'\nexit 1\n");
    const auto result = ws.run(arguments, {"PATH=" + bin.string() + ":" + std::getenv("PATH")});
    EXPECT_EQ(result.exit_status, 1);
    for (const char* name : {"one.m4a", "two.m4a"}) {
        EXPECT_NE(result.out.find("Error processing " + (ws.work / name).string() +
                                  ": FFmpeg is not available. Please install FFmpeg.\n"),
                  std::string::npos)
            << result.out;
    }
    // The lines are those of a check made before the decode: no decode line, no temporary's.
    EXPECT_EQ(result.out.find("Converting ALAC"), std::string::npos) << result.out;
    EXPECT_EQ(temporary_removed_line(result.out), "") << result.out;
    const auto runs = testing::lines_of(testing::read_bytes(log));
    // Counts log lines that are exactly "-version", so the failed decodes, logged with longer
    // arguments, don't count. Two files failed, yet the check ran once.
    EXPECT_EQ(std::count(runs.begin(), runs.end(), "-version"), 1) << testing::read_bytes(log);
    EXPECT_TRUE(fs::is_empty(ws.temp));
    EXPECT_EQ(testing::folder_names(ws.work), (std::vector<std::string>{"one.m4a", "two.m4a"}));
}

// Here ffmpeg works and the source is at fault: the decode starts, its failure is reported with
// ffmpeg's own diagnostics, and the temporary file is removed and named.
TEST(AlacRoute, FailedDecodeReportsDiagnosticsAndRemovesTheTemporaryFile) {
    Workspace ws;
    const fs::path broken = ws.work / "broken.m4a";
    // The length is given because a string built from the bare literal would end at its first NUL
    // byte. The 32 bytes are 4 + 8 + 4 + 15 and the literal's closing NUL. The literal is split
    // after \x18 because the "f" of "ftyp" is a hex digit and would be read into the escape. The
    // first box claims 0x18 = 24 bytes, and no audio follows it.
    std::ofstream(broken, std::ios::binary) << std::string("\0\0\0\x18" "ftypM4A \0\0\0\0garbage-garbage", 32);
    const auto result = ws.run({broken.string()});
    const auto lines = testing::lines_of(result.out);
    ASSERT_GE(lines.size(), 5u) << result.out;
    EXPECT_EQ(lines[2], "Converting ALAC to temporary WAV...");
    EXPECT_TRUE(lines[3].starts_with("Error processing " + broken.string() + ": FFmpeg conversion failed: ")) << lines[3];
    const std::string removed = temporary_removed_line(result.out);
    EXPECT_TRUE(removed.starts_with("Temporary file removed: " + ws.temp.string())) << result.out;
    EXPECT_TRUE(fs::is_empty(ws.temp));
    EXPECT_EQ(testing::folder_names(ws.work), std::vector<std::string>{"broken.m4a"});
}

// Runs the program on an ALAC song with a stand-in ffmpeg first on the path that answers
// "-version" as the real one does and otherwise runs `failing` (shell lines that write to standard
// error) and exits 1.
testing::CommandResult run_with_failing_ffmpeg(const Workspace& ws, const std::string& failing) {
    make_m4a(ws.work / "song.m4a", "alac", "s16p", 2, false);
    const fs::path bin = ws.root / "bin";
    fs::create_directory(bin);
    // The script needs the real tool's full path: a bare "ffmpeg" inside it would find the script
    // itself, first on the path, and call it again without end.
    const std::string real = testing::lines_of(testing::run_command({"sh", "-c", "command -v ffmpeg"}).out).at(0);
    // Since "-version" succeeds, the program finds a working tool and reports a failed conversion,
    // not an unavailable FFmpeg. The text in `failing` has to end with a newline, because "exit 1"
    // is appended straight after it.
    testing::write_script(bin / "ffmpeg", "[ \"$1\" = -version ] && exec " + real + " \"$@\"\n" + failing + "exit 1\n");
    return ws.run({"--no-pause", (ws.work / "song.m4a").string()}, {"PATH=" + bin.string() + ":" + std::getenv("PATH")});
}

// A decode that fails after a flood of diagnostics on one line: the message is the last lines,
// not the flood, and the flood is never held whole.
TEST(AlacRoute, AFloodOfDiagnosticsEndsInItsLastLines) {
    Workspace ws;
    // Writes 100 million letters without a line break to standard error. The printf then starts
    // with a newline, which ends that line and puts the two real messages on lines of their own.
    const auto result = run_with_failing_ffmpeg(ws, "head -c 100000000 /dev/zero | tr '\\0' z >&2\n"
                                                    "printf '\\nError while decoding stream #0:0\\nConversion failed!\\n' >&2\n");
    EXPECT_EQ(result.exit_status, 1);
    const std::string expected = "Error processing " + (ws.work / "song.m4a").string() +
                                 ": FFmpeg conversion failed: Error while decoding stream #0:0\nConversion failed!\n";
    EXPECT_NE(result.out.find(expected), std::string::npos) << result.out.substr(0, 2000);
    // The expected text alone could be there with the flood around it; the bound on the size shows
    // that the flood wasn't printed.
    EXPECT_LT(result.out.size(), 10000u);
    EXPECT_TRUE(fs::is_empty(ws.temp));
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

using testing::Workspace;
namespace fs = std::filesystem;

// A loud lossy source: its decoder puts samples beyond full scale, which the output keeps
// (scaled down), instead of a flat top clipped before the gain.
TEST(LossySource, OversSurviveAndTheOutputIs24BitAlac) {
    Workspace ws;
    const fs::path source = ws.work / "loud.m4a";
    // A sine clipped hard, so the AAC encoding of its edges overshoots full scale.
    testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=220:sample_rate=44100:duration=1,volume=12", "-ac", "2",
                     "-c:a", "aac", "-b:a", "128k", "-f", "ipod", source.string()});
    const auto in = testing::decode_samples(source);
    // Full scale is 1.0 here, so the decoded source must hold samples above it. Without them the
    // test would pass even if the program clipped its input.
    ASSERT_GT(*std::max_element(in.begin(), in.end()), 1.02) << "the fixture has no overs";
    const double current_tp = testing::measure_true_peak(source);

    const auto result = ws.run({source.string()});
    const fs::path output = ws.work / "loud_TP.m4a";
    ASSERT_TRUE(fs::exists(output)) << result.out;
    EXPECT_EQ(result.out.find("limited to full scale"), std::string::npos) << result.out;
    const auto streams = probe_streams(output);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].at("codec_name"), "alac");
    EXPECT_EQ(streams[0].at("bits_per_raw_sample"), "24");

    const auto out = testing::decode_samples(output);
    // The loop below indexes both by the same i, so unequal lengths must end the test first.
    ASSERT_EQ(in.size(), out.size());
    // The linear gain from the measured peak to the target: a source at +0.9 dBTP gets -1.0 dB, a
    // factor of 0.891.
    const double factor = std::pow(10.0, (-0.1 - current_tp) / 20);
    double worst = 0;
    for (std::size_t i = 0; i < in.size(); ++i) worst = std::max(worst, std::abs(out[i] - in[i] * factor));
    // Two steps of 24-bit audio, whose full scale is 2^23 = 8388608 steps, or about 0.00000024. A
    // sample of 1.02 clipped to 1.0 before the gain would be off by about 0.02 times the factor,
    // far beyond this.
    EXPECT_LT(worst, 2.0 / 8388608) << "the output differs from the scaled decoded source";
}

// An ALAC source whose index promises more audio than its data holds.
TEST(AlacRoute, CutOffSourceWarnsOfTheShortfall) {
    Workspace ws;
    const fs::path full = ws.root / "full.m4a";
    // "+faststart" moves the index to the front of the file. By default it is written at the end,
    // and cutting the file in half would take it away, leaving nothing that promises the full 4 s
    // x 44100 = 176400 frames.
    testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=4,volume=3", "-c:a", "alac",
                     "-movflags", "+faststart", "-f", "ipod", full.string()});
    const std::string bytes = testing::read_bytes(full);
    std::ofstream(ws.work / "cut.m4a", std::ios::binary) << bytes.substr(0, bytes.size() / 2);

    const auto result = ws.run({(ws.work / "cut.m4a").string()});
    ASSERT_TRUE(fs::exists(ws.work / "cut_TP.m4a")) << result.out;
    // Its output is written, and the run says that a source was found damaged.
    EXPECT_EQ(result.exit_status, 1) << result.out;
    // The tone is mono, so samples and frames are the same number. How many survive the cut
    // depends on the encoding, so the count is taken from the output and then looked for in the
    // warning.
    const std::size_t frames = testing::decode_samples(ws.work / "cut_TP.m4a").size();
    EXPECT_GT(frames, 0u);
    EXPECT_LT(frames, 176400u);
    EXPECT_NE(result.out.find("Warning: only " + std::to_string(frames) +
                              " of 176400 frames could be read from cut.m4a; the output holds those.\n"),
              std::string::npos)
        << result.out;
}

// An encode that exits successfully but leaves a file that isn't the expected ALAC audio: the
// file fails, and the source's older output (written by an earlier run) is kept as it was.
TEST(AlacRoute, UnusableEncodeFails) {
    struct Case {
        const char* name;
        // Text that starts with "-" is taken as ffmpeg options for rewriting the encode; other
        // text is run as shell commands just as it stands.
        const char* damage;  // shell commands run on the finished encode "$out"
        const char* problem;
    };
    // Together with `finish` this wraps such options into a command that reads "$out" and writes a
    // new file, which then replaces it, as ffmpeg can't write to the file it is reading. The
    // ".tmp" name tells ffmpeg no container, hence "-f ipod".
    const std::string remux = "\"$real\" -v error -y -i \"$out\" ";
    const std::string finish = " -f ipod \"$out.tmp\" && mv \"$out.tmp\" \"$out\"";
    // The one-second source has 44100 frames at 44100 Hz, so half a second leaves 22050. The
    // problem texts are matched up to the line's end, so each damage must be reported for its own
    // reason.
    const Case cases[] = {
        {"empty file", ": > \"$out\"", "it cannot be read as an MP4 file"},
        {"half the length", "-map 0:a -t 0.5 -c:a alac", "it holds 22050 frames instead of 44100"},
        {"another rate", "-map 0:a -ar 22050 -c:a alac", "it has 22050 Hz and 2 channels instead of 44100 Hz and 2"},
        {"another codec", "-map 0:a -c:a aac", "its audio is not ALAC"},
        {"two audio streams", "-map 0:a -map 0:a -c copy", "it holds 2 audio streams instead of one"},
    };
    const std::string real = testing::lines_of(testing::run_command({"sh", "-c", "command -v ffmpeg"}).out).at(0);
    // One run with the working tool gives a source and an output that all cases copy, so that each
    // starts with an older output in place.
    Workspace earlier;
    make_m4a(earlier.work / "song.m4a", "alac", "s16p", 2, false);
    const auto earlier_run = earlier.run({(earlier.work / "song.m4a").string()});
    ASSERT_EQ(earlier_run.exit_status, 0) << earlier_run.out;
    const std::string older_output = testing::read_bytes(earlier.work / "song_TP.m4a");
    for (const Case& c : cases) {
        Workspace ws;
        const fs::path bin = ws.root / "bin";
        fs::create_directory(bin);
        const std::string damage = c.damage[0] == '-' ? remux + c.damage + finish : std::string(c.damage);
        // Only a run with "-acodec alac" is tampered with; the others go straight to the real
        // tool. The empty loop leaves the last argument in `last`, the output path, from which
        // "file:" is cut. A real failure is passed on, but after the damage the script exits 0, so
        // the program can learn of it only by looking at the file. The damage calls "$real", so it
        // doesn't enter the script again.
        testing::write_script(bin / "ffmpeg", "real=" + real + "\n"
                              "case \"$*\" in *\"-acodec alac\"*)\n"
                              "  \"$real\" \"$@\" || exit $?\n"
                              "  for last in \"$@\"; do :; done; out=${last#file:}\n"
                              "  " + damage + "\n"
                              "  exit 0;;\n"
                              "esac\n"
                              "exec \"$real\" \"$@\"\n");
        const fs::path source = ws.work / "song.m4a";
        for (const char* name : {"song.m4a", "song_TP.m4a"}) fs::copy_file(earlier.work / name, ws.work / name);
        const auto result = ws.run({source.string()}, {"PATH=" + bin.string() + ":" + std::getenv("PATH")});
        EXPECT_NE(result.out.find("Error processing " + source.string() + ": the ALAC encode gave an unusable file: " +
                                  c.problem + "\n"),
                  std::string::npos)
            << c.name << "\n" << result.out;
        EXPECT_EQ(result.out.find("Output saved"), std::string::npos) << c.name;
        // The older output must be the same byte for byte, which shows that the new file isn't put
        // in its place until it has been checked.
        EXPECT_EQ(testing::read_bytes(ws.work / "song_TP.m4a"), older_output) << c.name;
        EXPECT_EQ(testing::folder_names(ws.work), (std::vector<std::string>{"song.m4a", "song_TP.m4a"})) << c.name;
        EXPECT_TRUE(fs::is_empty(ws.temp)) << c.name;
    }
}

// The encode runs beside the second measurement; when that measurement fails, the encode is
// ended and what it wrote removed: no output and no staging file are left.
TEST(AlacRoute, FailedVerificationDiscardsTheEncodeUnderWay) {
    Workspace ws;
    make_m4a(ws.work / "song.m4a", "alac", "s16p", 2, true);
    const std::string real = testing::lines_of(testing::run_command({"sh", "-c", "command -v ffmpeg"}).out).at(0);
    const fs::path bin = ws.root / "bin";
    const fs::path log = ws.root / "runs";
    fs::create_directory(bin);
    // The second measurement (the one without the digest output) fails once the encode has begun.
    testing::write_script(bin / "ffmpeg", "printf '%s\\n' \"$*\" >> '" + log.string() + "'\n"
                          "case \"$*\" in *ebur128*) case \"$*\" in *murmur3*) ;; *)\n"
                          "  for _ in $(seq 100); do grep -q -- '-acodec alac' '" + log.string() + "' && break; sleep 0.05; done\n"
                          "  echo 'measurement failed' >&2; exit 1;; esac;; esac\n"
                          "exec " + real + " \"$@\"\n");
    const auto result = ws.run({(ws.work / "song.m4a").string()}, {"PATH=" + bin.string() + ":" + std::getenv("PATH")});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.out.find("Error processing " + (ws.work / "song.m4a").string() +
                              ": the output could not be measured again (ffmpeg ended with exit status 1); it was not "
                              "saved\n"),
              std::string::npos)
        << result.out;
    // The encode did run, as the log shows, but its line isn't printed for a file whose second
    // measurement failed.
    EXPECT_EQ(result.out.find("Converting to ALAC..."), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("Output saved"), std::string::npos) << result.out;
    const auto runs = testing::lines_of(testing::read_bytes(log));
    EXPECT_EQ(std::count_if(runs.begin(), runs.end(), [](const std::string& run) { return run.find("-acodec alac") != std::string::npos; }), 1)
        << "the encode ran beside the measurement";
    EXPECT_EQ(testing::folder_names(ws.work), std::vector<std::string>{"song.m4a"});
    EXPECT_TRUE(fs::is_empty(ws.temp));
}

// A decode that fails after ffmpeg's banner and its description of the input and output: the
// message holds ffmpeg's error lines only.
TEST(AlacRoute, AFailedDecodeTellsFfmpegsErrorsWithoutItsBanner) {
    Workspace ws;
    // The quoted 'EOF' keeps the shell from expanding anything in the text. The progress line ends
    // in a carriage return, not a newline, so "Conversion failed!" shares its line; it comes out
    // alone only if the text is split at carriage returns too.
    const auto result = run_with_failing_ffmpeg(ws, "cat >&2 <<'EOF'\n"
                                          "ffmpeg version 5.1.9 Copyright (c) 2000-2026 the FFmpeg developers\n"
                                          "  built with gcc 12 (Debian 12.2.0-14)\n"
                                          "  configuration: --prefix=/usr --enable-gpl --enable-shared\n"
                                          "  libavutil      57. 28.100 / 57. 28.100\n"
                                          "  libavcodec     59. 37.100 / 59. 37.100\n"
                                          "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'song.m4a':\n"
                                          "  Metadata:\n"
                                          "    major_brand     : M4A\n"
                                          "  Duration: 00:00:01.00, start: 0.000000, bitrate: 700 kb/s\n"
                                          "  Stream #0:0[0x1](und): Audio: alac, 44100 Hz, stereo, s16p (default)\n"
                                          "Stream mapping:\n"
                                          "  Stream #0:0 -> #0:0 (alac (native) -> pcm_s16le (native))\n"
                                          "Press [q] to stop, [?] for help\n"
                                          "Output #0, wav, to 'decoded.wav':\n"
                                          "  Stream #0:0(und): Audio: pcm_s16le, 44100 Hz, stereo, s16 (default)\n"
                                          "[alac @ 0x5581] invalid samples per frame: 0\n"
                                          "Error while decoding stream #0:0: Invalid data found when processing input\n"
                                          "size=       0kB time=00:00:00.00 bitrate=N/A speed=   0x\r"
                                          "Conversion failed!\n"
                                          "EOF\n");
    EXPECT_EQ(result.exit_status, 1);
    const std::string expected = "Error processing " + (ws.work / "song.m4a").string() +
                                 ": FFmpeg conversion failed: [alac @ 0x5581] invalid samples per frame: 0\n"
                                 "Error while decoding stream #0:0: Invalid data found when processing input\n"
                                 "Conversion failed!\n";
    EXPECT_NE(result.out.find(expected), std::string::npos) << result.out;
    // Pieces of the banner, the stream descriptions and the progress line; none of them occurs in
    // the expected message, so finding one means that a line of that kind got through.
    for (const char* banner : {"ffmpeg version", "built with", "configuration:", "libav", "Input #0", "Output #0",
                               "Stream mapping", "Press [q]", "size="}) {
        EXPECT_EQ(result.out.find(banner), std::string::npos) << banner << " in\n" << result.out;
    }
    EXPECT_TRUE(fs::is_empty(ws.temp));
}

}  // namespace
}  // namespace kestrune
