// The command line and the batch dialogue, run through the built binary; fake ffmpeg scripts
// first on PATH stand in for tool failures.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>

#include "cli/cli.hpp"
#include "common/text.hpp"
#include "tests/support/test_support.hpp"

namespace kestrune {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;

const std::string prompt = "Press Enter to exit...";

std::vector<std::string> banner() {
    const std::string rule(70, '=');
    return {rule,
            "Kestrune",
            rule,
            "",
            "Usage:",
            "  Drag and drop audio files or folders onto this EXE file",
            "",
            "Supported formats:",
            "  - WAV (.wav)",
            "  - FLAC (.flac)",
            "  - ALAC (.m4a)",
            "",
            "Features:",
            "  - Adjusts True Peak to -0.1 dBTP (default)",
            "  - Preserves all metadata and cover art",
            "  - Supports multiple files and folders",
            "  - Output files have '_TP' suffix",
            "",
            "Requirements:",
            "  - FFmpeg must be installed and in system PATH",
            "",
            rule,
            prompt};
}

TEST(CommandLine, NoArgumentsShowsBannerAndPrompt) {
    const auto result = testing::run_kestrune({});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(testing::lines_of(result.out), banner());
    EXPECT_TRUE(result.out.ends_with("\n" + prompt)) << "the prompt ends without a line break";
}

TEST(CommandLine, HelpExitsZero) {
    const auto result = testing::run_kestrune({"--help"});
    EXPECT_EQ(result.exit_status, 0);
    for (const char* text : {"Adjust audio files to target True Peak level", "Input audio file(s) or directory",
                             "-o,--output", "Output file or directory (optional)", "-t,--target",
                             "Target True Peak in dBTP (default: -0.1)", "-s,--suffix",
                             "Suffix for output files when processing directory (default: _TP)"}) {
        EXPECT_NE(result.out.find(text), std::string::npos) << text;
    }
}

TEST(CommandLine, VersionExitsZero) {
    const auto result = testing::run_kestrune({"--version"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(std::regex_match(result.out, std::regex("kestrune [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << result.out;
}

TEST(CommandLine, UsageErrorsExitTwoWithoutBannerOrPrompt) {
    TempFolder tmp;
    testing::make_tone(tmp / "a.wav", 8000, 1, 0.5, "pcm_s16le", 0.2);
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--bogus"}, {"-t"}, {"-t", "loud"}, {"-t", "nan"}, {"-t", "inf"}, {"-t", "1e400"},
          {"--target=-inf", tmp.str("a.wav")}, {"-s", "/../x", tmp.str("a.wav")}, {"--suffix=_a/b", tmp.str("a.wav")},
          {"-s", "\\x", tmp.str("a.wav")}}) {
        const auto result = testing::run_kestrune(arguments);
        EXPECT_EQ(result.exit_status, 2) << arguments[0];
        EXPECT_EQ(result.out, "") << arguments[0];
        EXPECT_NE(result.err.find("Usage:"), std::string::npos) << result.err;
        // The parser's message, the usage line and where the rest is; not the whole help.
        EXPECT_TRUE(result.err.ends_with("\nRun with --help for more information.\n")) << result.err;
        EXPECT_EQ(result.err.find("Output file or directory"), std::string::npos) << result.err;
    }
    EXPECT_EQ(testing::folder_names(tmp.path()), std::vector<std::string>{"a.wav"});
}

// A NUL can't come through a POSIX command line, but it can reach the parser (a Windows wide
// argument); it would cut the name short.
TEST(CommandLine, SuffixWithNulIsAUsageError) {
    TempFolder tmp;
    testing::make_tone(tmp / "a.wav", 8000, 1, 0.5, "pcm_s16le", 0.2);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = run_main({"kestrune", "--no-pause", "-s", std::string("_T\0P", 4), tmp.str("a.wav")});
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 2);
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("suffix"), std::string::npos) << err;
    EXPECT_EQ(testing::folder_names(tmp.path()), std::vector<std::string>{"a.wav"});
}

TEST(CommandLine, OnlyUnsupportedOrMissingInputsEndWithoutPrompt) {
    TempFolder tmp;
    std::ofstream(tmp / "notes.txt") << "x";
    const auto result = testing::run_kestrune({tmp.str("notes.txt"), tmp.str("gone.wav")});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "Skipping unsupported file: " + tmp.str("notes.txt") + "\nError: " + tmp.str("gone.wav") +
                              " is not a valid file or directory\nNo supported audio files found\n");
}

TEST(CommandLine, OutputFolderWithMissingParentIsReportedByTheOuterHandler) {
    TempFolder tmp;
    testing::make_tone(tmp / "a.wav", 8000, 1, 0.5, "pcm_s16le", 0.2);
    const auto result = testing::run_kestrune({"-o", tmp.str("missing/out"), tmp.str("a.wav")});
    EXPECT_EQ(result.exit_status, 1);
    const auto lines = testing::lines_of(result.out);
    ASSERT_EQ(lines.size(), 2u) << result.out;
    EXPECT_TRUE(lines[0].starts_with("Error: ")) << lines[0];
    EXPECT_EQ(lines[1], prompt);
    EXPECT_FALSE(fs::exists(tmp / "missing"));
}

// A folder with a fake ffmpeg first on PATH, plus a folder for the program's temporary files.
struct FakeTool {
    TempFolder root;
    fs::path bin = root / "bin";
    fs::path temp = root / "temp";
    fs::path work = root / "work";
    FakeTool() {
        fs::create_directory(bin);
        fs::create_directory(temp);
        fs::create_directory(work);
    }
    // `script` is the body of a shell script standing in for ffmpeg; none means no ffmpeg at all.
    testing::CommandResult run(const std::optional<std::string>& script, const std::vector<std::string>& arguments) {
        std::string path = bin.string();
        if (script) {
            testing::write_script(bin / "ffmpeg", *script);
            path += std::string(":") + std::getenv("PATH");
        }
        return testing::run_kestrune(arguments, {"PATH=" + path, "TMPDIR=" + temp.string()});
    }
};

std::vector<std::string> measured_prefix(const std::string& name) {
    return {"Found 1 audio file(s)", std::string(50, '='), "Processing: " + name, "Sample Rate: 8000 Hz",
            "Channels: 1", "Measuring True Peak with FFmpeg ebur128..."};
}

TEST(ToolFailures, UnusableMeasurementSkipsTheFile) {
    struct Case {
        const char* name;
        std::optional<std::string> script;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"tool missing", std::nullopt,
         {"Warning: Could not calculate True Peak with FFmpeg: ffmpeg: program not found on PATH",
          "Warning: Could not measure True Peak accurately. Skipping file."}},
        {"report without a peak line", "echo 'Summary: nothing here' >&2\nexit 0\n",
         {"Warning: Could not measure True Peak accurately. Skipping file."}},
        {"header but no number", "printf 'Summary:\\n  True peak:\\n    Peak:  n/a dBFS\\n' >&2\nexit 1\n",
         {"Warning: Could not measure True Peak accurately. Skipping file."}},
    };
    for (const auto& c : cases) {
        FakeTool fake;
        testing::make_tone(fake.work / "a.wav", 8000, 1, 0.5, "pcm_s16le", 0.2);
        const auto result = fake.run(c.script, {(fake.work / "a.wav").string()});
        auto expected = measured_prefix("a.wav");
        expected.insert(expected.end(), c.warnings.begin(), c.warnings.end());
        expected.insert(expected.end(), {"All files processed.", prompt});
        EXPECT_EQ(testing::lines_of(result.out), expected) << c.name;
        EXPECT_EQ(testing::folder_names(fake.work), std::vector<std::string>{"a.wav"}) << c.name;
        EXPECT_TRUE(fs::is_empty(fake.temp)) << c.name;
    }
}

// A tone that fades in and out: its true peak is its amplitude's, wherever the resampling of a
// meter stops at the end of the stream.
void faded_tone(const fs::path& path) { testing::make_faded_tone(path, 8000, {{440, 0, 0.5}}, "pcm_s16le", 0.2); }

// A stand-in that passes the real ffmpeg's report on with CR LF line ends and some noise, then
// fails.
const std::string real_report_then_failure =
    "real=$(PATH=${PATH#*:} command -v ffmpeg)\n"
    "{ printf 'noise\\r\\n'; \"$real\" \"$@\" 2>&1 >/dev/null | sed 's/$/\\r/'; } >&2\n"
    "exit 1\n";

// The first measurement counts with a usable summary whatever the tool's status; the second,
// of the written audio, must succeed: exit status 0 and a summary. (A second level that misses
// the target is shown by the test below.)
TEST(ToolFailures, SecondMeasurementMustSucceed) {
    const std::string real_report = "real=$(PATH=${PATH#*:} command -v ffmpeg)\n\"$real\" \"$@\"\nexit $?\n";
    struct Case {
        const char* name;
        std::string second_run;  // shell commands of the stand-in's second run
        std::vector<std::string> lines;  // after "Required Gain"
        int exit_status;
        bool written;
    };
    const std::string saved = "Output saved: {out}";
    const std::string error = "Error processing {in}: the output could not be measured again (";
    const Case cases[] = {
        {"first run failed with a usable summary, second on target", real_report, {"New True Peak: -0.10 dBTP", saved, std::string(50, '-')}, 0, true},
        {"error status", real_report_then_failure, {error + "ffmpeg ended with exit status 1); it was not saved"}, 1,
         false},
        {"no summary", "echo 'Summary: nothing here' >&2\nexit 0\n", {error + "its report holds no true peak); it was not saved"},
         1, false},
    };
    for (const auto& c : cases) {
        FakeTool fake;
        const std::string in = (fake.work / "a.wav").string();
        const std::string out = (fake.work / "a_TP.wav").string();
        faded_tone(in);
        const double current_tp = testing::measure_true_peak(in);
        const double gain_db = -0.1 - current_tp;
        const std::string count = (fake.root / "count").string();
        const std::string script = "n=$(cat '" + count + "' 2>/dev/null || echo 0); echo $((n+1)) > '" + count + "'\n"
                                   "if [ \"$n\" = 0 ]; then\n" + real_report_then_failure + "fi\n" + c.second_run;
        const auto result = fake.run(script, {in});
        auto expected = measured_prefix("a.wav");
        expected.insert(expected.end(), {"Current True Peak: " + format_fixed(current_tp, 2) + " dBTP",
                                         "Required Gain: " + format_fixed(gain_db, 2) + " dB (Linear: " +
                                             format_fixed(std::pow(10.0, gain_db / 20), 6) + ")"});
        for (std::string line : c.lines) {
            for (const auto& [field, value] : {std::pair{std::string("{out}"), out}, std::pair{std::string("{in}"), in}}) {
                if (const auto at = line.find(field); at != std::string::npos) line.replace(at, field.size(), value);
            }
            expected.push_back(line);
        }
        expected.insert(expected.end(), {"All files processed.", prompt});
        EXPECT_EQ(testing::lines_of(result.out), expected) << c.name;
        EXPECT_EQ(result.exit_status, c.exit_status) << c.name;
        EXPECT_EQ(fs::exists(out), c.written) << c.name;
        EXPECT_TRUE(fs::is_empty(fake.temp)) << c.name;
    }
}

// A summary that doesn't match the audio (here: the same figure for every file): the figure read
// in full is not used, each measurement says so, and the output, which then misses the target,
// is kept with a warning and fails the run. The level is never below the greatest sample: the
// output's, above the summary's figure, is its new level.
TEST(ToolFailures, SummaryThatDisagreesWithTheAudioIsUsedWithWarnings) {
    FakeTool fake;
    faded_tone(fake.work / "a.wav");
    const double source_tp = testing::measure_true_peak(fake.work / "a.wav");
    const auto result =
        fake.run("printf 'Summary:\\n  True peak:\\n    Peak:  -3.4 dBFS\\n' >&2\n", {(fake.work / "a.wav").string()});
    ASSERT_TRUE(fs::exists(fake.work / "a_TP.wav")) << result.out;
    const double output_tp = testing::measure_true_peak(fake.work / "a_TP.wav");
    double output_sample_peak = 0;
    for (const double sample : testing::decode_samples(fake.work / "a_TP.wav")) {
        output_sample_peak = std::max(output_sample_peak, std::fabs(sample));
    }
    const std::string new_level = format_fixed(20 * std::log10(output_sample_peak), 2);
    ASSERT_GT(20 * std::log10(output_sample_peak), -3.4);
    const auto disagreement = [](double precise) {
        return "Warning: the true peak read in full, " + format_fixed(precise, 2) +
               " dBTP, does not match FFmpeg's summary, -3.4 dBTP; the summary's figure is used";
    };
    auto expected = measured_prefix("a.wav");
    expected.insert(expected.end(),
                    {disagreement(source_tp), "Current True Peak: -3.40 dBTP", "Required Gain: 3.30 dB (Linear: 1.462177)",
                     disagreement(output_tp), "New True Peak: " + new_level + " dBTP",
                     "Warning: the new true peak " + new_level + " dBTP misses the target -0.10 dBTP by " +
                         format_fixed(std::abs(std::stod(new_level) + 0.1), 2) + " dB",
                     "Output saved: " + (fake.work / "a_TP.wav").string(), std::string(50, '-'), "All files processed.",
                     prompt});
    EXPECT_EQ(testing::lines_of(result.out), expected);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NEAR(output_tp, source_tp + 3.3, 0.001);
    EXPECT_TRUE(fs::is_empty(fake.temp));
}

// The scaled audio is written while the source's first measurement still runs, for the gain
// its level read in full gives; a summary that then decides another level has it written again
// with the decided gain, for an output written in this thread (WAV) and for one encoded beside
// it from the spooled source (FLAC).
TEST(ToolFailures, AudioWrittenAheadIsWrittenAgainForTheSummarysGain) {
    for (const char* suffix : {".wav", ".flac"}) {
        FakeTool fake;
        const fs::path in = fake.work / (std::string("a") + suffix);
        const fs::path out = fake.work / (std::string("a_TP") + suffix);
        testing::make_faded_tone(in, 8000, {{440, 0, 0.5}}, std::string(suffix) == ".wav" ? "pcm_s16le" : "flac", 0.2);
        const double source_tp = testing::measure_true_peak(in);
        const auto result = fake.run("printf 'Summary:\\n  True peak:\\n    Peak:  -3.4 dBFS\\n' >&2\n", {in.string()});
        ASSERT_TRUE(fs::exists(out)) << suffix << result.out;
        EXPECT_NE(result.out.find("Required Gain: 3.30 dB"), std::string::npos) << suffix << result.out;
        EXPECT_NEAR(testing::measure_true_peak(out), source_tp + 3.3, 0.001) << suffix;
        EXPECT_TRUE(fs::is_empty(fake.temp)) << suffix;
    }
}

// What is written ahead includes the output's tags (a WAV's coding history names its gain, a
// FLAC's track gain follows it) and, for an ALAC output, the encode started on it: a summary that
// decides another gain has all of them done again for that gain, and nothing of the first left.
TEST(ToolFailures, TagsAndEncodesWrittenAheadFollowTheSummarysGain) {
    const std::string summary = "printf 'Summary:\\n  True peak:\\n    Peak:  -3.4 dBFS\\n' >&2";
    struct Case {
        const char* name;
        std::vector<std::string> tags;  // ffmpeg output options giving the source its tags
    };
    const Case cases[] = {
        {"a.wav", {"-write_bext", "1", "-metadata", "coding_history=A=PCM,F=8000"}},
        {"a.flac", {"-metadata", "REPLAYGAIN_TRACK_GAIN=-7.10 dB"}},
        {"a.m4a", {}},
    };
    for (const Case& c : cases) {
        FakeTool fake;
        const fs::path in = fake.work / c.name;
        const std::string suffix = in.extension().string();
        const fs::path out = fake.work / ("a_TP" + suffix);
        const std::string codec = suffix == ".wav" ? "pcm_s16le" : suffix == ".flac" ? "flac" : "alac";
        testing::make_faded_tone(in, 8000, {{440, 0, 0.3}}, codec, 0.3, c.tags);
        const double source_tp = testing::measure_true_peak(in);
        // The measurements' summaries say -3.4 dBTP; every other run (decodes, encodes) is ffmpeg's.
        // The source's measurement of an ALAC file ends once the encode written ahead has begun.
        const std::string real = testing::lines_of(testing::run_command({"sh", "-c", "command -v ffmpeg"}).out).at(0);
        const fs::path log = fake.root / "runs";
        const std::string wait_for_encode =
            suffix != ".m4a" ? "" : "case \"$*\" in *murmur3*) for _ in $(seq 100); do grep -q -- '-acodec alac' '" +
                                        log.string() + "' && break; sleep 0.05; done;; esac; ";
        const auto result = fake.run("printf '%s\\n' \"$*\" >> '" + log.string() + "'\n"
                                     "case \"$*\" in *ebur128*) " + wait_for_encode + summary + "; exit 0;; esac\n"
                                     "exec " + real + " \"$@\"\n",
                                     {in.string()});
        ASSERT_TRUE(fs::exists(out)) << c.name << result.out;
        EXPECT_NE(result.out.find("Required Gain: 3.30 dB"), std::string::npos) << c.name << result.out;
        EXPECT_NEAR(testing::measure_true_peak(out), source_tp + 3.3, 0.001) << c.name;
        if (suffix == ".wav") {
            const std::string bytes = testing::read_bytes(out);
            EXPECT_NE(bytes.find("A=PCM,F=8000\r\nT=true-peak gain 3.30 dB to -0.10 dBTP\r\n"), std::string::npos);
            EXPECT_EQ(bytes.find("T=true-peak gain", bytes.find("T=true-peak gain") + 1), std::string::npos)
                << "one gain line";
        } else if (suffix == ".flac") {
            const auto tags = testing::run_command({"metaflac", "--export-tags-to=-", out.string()});
            EXPECT_NE(tags.out.find("REPLAYGAIN_TRACK_GAIN=-10.40 dB"), std::string::npos) << tags.out;
        } else {
            // The encode started on the audio written ahead was ended; the output is a second one's.
            const auto runs = testing::lines_of(testing::read_bytes(log));
            EXPECT_EQ(std::count_if(runs.begin(), runs.end(),
                                    [](const std::string& run) { return run.find("-acodec alac") != std::string::npos; }),
                      2)
                << result.out;
        }
        EXPECT_EQ(testing::folder_names(fake.work), (std::vector<std::string>{c.name, out.filename().string()})) << c.name;
        EXPECT_TRUE(fs::is_empty(fake.temp)) << c.name;
    }
}

TEST(Batch, CorruptFileBetweenGoodOnesIsReportedAndTheBatchGoesOn) {
    FakeTool fake;
    testing::make_tone(fake.work / "1.wav", 8000, 1, 0.5, "pcm_s16le", 0.2);
    const std::string damaged("RIFF\x1c\0\0\0WAVEfmt \x10\0\0\0junkjunk", 28);
    std::ofstream(fake.work / "2.wav", std::ios::binary) << damaged;
    testing::make_tone(fake.work / "3.wav", 8000, 1, 0.5, "pcm_s16le", 0.2);
    const auto result = fake.run("printf 'Summary:\\n  True peak:\\n    Peak:  -1.0 dBFS\\n' >&2\n",
                                 {(fake.work / "1.wav").string(), (fake.work / "2.wav").string(),
                                  (fake.work / "3.wav").string()});
    const auto lines = testing::lines_of(result.out);
    const std::string error_prefix = "Error processing " + (fake.work / "2.wav").string() + ": ";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(error_prefix); }), 1)
        << result.out;
    EXPECT_EQ(testing::folder_names(fake.work), (std::vector<std::string>{"1.wav", "1_TP.wav", "2.wav", "3.wav", "3_TP.wav"}));
    EXPECT_EQ(lines.back(), prompt);
    EXPECT_TRUE(fs::is_empty(fake.temp));
}

// For scripts and schedulers: with standard input open and silent (as under a scheduler), the
// program still ends, without the prompt.
TEST(CommandLine, NoPauseNeverWaitsForEnter) {
    TempFolder tmp;
    testing::make_tone(tmp / "a.wav", 8000, 1, 0.5, "pcm_s16le", 0.2);
    const std::string script =
        "exec 3< <(exec sleep 30 2>/dev/null); feeder=$!\n"
        "timeout 20 \"$0\" \"$@\" <&3; status=$?\n"
        "kill $feeder; exit $status\n";
    for (const auto& arguments : {std::vector<std::string>{"--no-pause", tmp.str("a.wav")},
                                  std::vector<std::string>{"--no-pause"}}) {
        std::vector<std::string> full{"bash", "-c", script, KESTRUNE_BINARY};
        full.insert(full.end(), arguments.begin(), arguments.end());
        const auto result = testing::run_command(full, {"TMPDIR=" + tmp.path().string()});
        EXPECT_EQ(result.exit_status, 0) << arguments.size();
        EXPECT_TRUE(result.out.ends_with(arguments.size() == 2 ? "All files processed.\n" : std::string(70, '=') + "\n"))
            << result.out;
        EXPECT_EQ(result.out.find(prompt), std::string::npos);
    }
}

}  // namespace
}  // namespace kestrune
