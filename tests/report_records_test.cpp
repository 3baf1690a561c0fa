// The report's records as an archive keeps them, through the built binary, read back with
// python's json and csv modules: each file's SHA-256 digests (checked against sha256sum), the
// time, the run's parameters and versions, records of outputs kept as up to date, and
// --report-append over a resumed run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>

#include "pipeline/digest.hpp"
#include "tests/support/test_support.hpp"

namespace kestrune {
namespace {

using testing::Workspace;
namespace fs = std::filesystem;

// Prints each record of the report as one line of tab-separated fields (in the order given on
// the command line after the path; None for an absent value), after checking that the record
// parses and that its time is ISO 8601 UTC. CSV values are text; JSON numbers are printed as
// Python prints floats.
const char* record_reader = R"(
import csv, datetime, json, sys
path, fields = sys.argv[1], sys.argv[2:]
if path.endswith('.jsonl'):
    with open(path, encoding='utf-8') as f:
        records = [json.loads(line) for line in f]
else:
    with open(path, encoding='utf-8', newline='') as f:
        rows = list(csv.reader(f))
    assert sum(1 for row in rows if row[:1] == ['source']) == 1, 'one header row'
    records = [{k: (v if v != '' else None) for k, v in zip(rows[0], row)} for row in rows[1:]]
    assert all(len(row) == len(rows[0]) for row in rows), 'every row whole'
for record in records:
    datetime.datetime.strptime(record['finished'], '%Y-%m-%dT%H:%M:%SZ')
    print('\t'.join(str(float(record[k])) if k in ('target', 'loudness') and record[k] is not None
                    else str(record[k]) for k in fields))
)";

struct Reader {
    fs::path script;
    explicit Reader(const Workspace& ws) : script(ws.root / "records.py") { testing::write_script(script, record_reader); }
    // Each record's `fields`, tab-separated.
    std::vector<std::string> records(const fs::path& report, const std::vector<std::string>& fields) const {
        std::vector<std::string> arguments{"python3", script.string(), report.string()};
        arguments.insert(arguments.end(), fields.begin(), fields.end());
        const auto result = testing::run_command(arguments);
        EXPECT_EQ(result.exit_status, 0) << result.err << testing::read_bytes(report);
        return testing::lines_of(result.out);
    }
};

// The digest sha256sum gives of a file: an independent reader of its bytes.
std::string sha256sum(const fs::path& file) {
    const auto result = testing::run_command({"sha256sum", file.string()});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return result.out.substr(0, 64);
}

std::string joined(const std::vector<std::string>& fields) {
    std::string line;
    for (const auto& field : fields) line += (line.empty() ? "" : "\t") + field;
    return line;
}

// A 44.1 kHz stereo tone whose true peak lies near 20 log10(amplitude) dBTP, with a tag.
void make_tagged_tone(const fs::path& path, double amplitude, const std::string& codec) {
    testing::make_faded_tone(path, 44100, {{997, 0, amplitude}, {1499, 0.5, amplitude}}, codec, 0.5,
                             {"-metadata", "title=Take " + path.stem().string()});
}

// The digest of known bytes, of nothing and of more than one read's worth; a named pipe put in a
// file's place is refused at once instead of waiting for a writer.
TEST(FileDigest, KnownDigestsAndNoWaitOnAPipe) {
    testing::TempFolder folder;
    const struct {
        std::string content;
        std::string digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(3 << 20, 'a') + "b", ""},  // checked against sha256sum
    };
    for (const auto& c : cases) {
        const fs::path file = folder / "bytes";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
        EXPECT_EQ(file_sha256(file), c.digest.empty() ? sha256sum(file) : c.digest) << c.content.size();
    }
    const fs::path pipe = folder / "pipe.wav";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    auto digest = std::async(std::launch::async, [&] {
        try {
            return file_sha256(pipe);
        } catch (const std::runtime_error& error) {
            return std::string(error.what());
        }
    });
    if (digest.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the digest waits for a writer of the pipe";
        ::close(::open(pipe.c_str(), O_WRONLY));  // lets it go
    }
    EXPECT_EQ(digest.get(), "cannot read " + pipe.string() + ": it is not a regular file");
}

// Every route, and a copy left unchanged by --threshold: each record's digests are those
// sha256sum gives of the source and of the output as it lies on the disk after the run, in
// JSON Lines and in CSV.
TEST(ReportRecords, DigestsAreTheFilesBytesOnEveryRoute) {
    Workspace ws;
    Reader reader(ws);
    const struct {
        std::string name;
        std::string codec;
        double amplitude;
        std::string output;
    } routes[] = {
        {"wav.wav", "pcm_s24le", 0.5, "wav_TP.wav"},
        {"flac.flac", "flac", 0.5, "flac_TP.flac"},
        {"aiff.aiff", "pcm_s16be", 0.5, "aiff_TP.aiff"},
        {"alac.m4a", "alac", 0.5, "alac_TP.m4a"},
        {"near.wav", "pcm_s16le", 0.98, "near_TP.wav"},  // within the threshold: copied unchanged
    };
    std::vector<std::string> sources;
    for (const auto& route : routes) {
        make_tagged_tone(ws.work / route.name, route.amplitude, route.codec);
        sources.push_back((ws.work / route.name).string());
    }
    for (const std::string kind : {"jsonl", "csv"}) {
        SCOPED_TRACE(kind);
        const fs::path report = ws.root / ("run." + kind);
        std::vector<std::string> arguments{"--no-pause", "--threshold", "0.3", "--report", report.string()};
        arguments.insert(arguments.end(), sources.begin(), sources.end());
        const auto result = ws.run(arguments);
        ASSERT_EQ(result.exit_status, 0) << result.out;
        ASSERT_NE(result.out.find("copied unchanged"), std::string::npos) << result.out;
        const auto records = reader.records(report, {"source", "status", "output", "source_sha256", "output_sha256"});
        ASSERT_EQ(records.size(), std::size(routes)) << testing::read_bytes(report);
        for (std::size_t i = 0; i < std::size(routes); ++i) {
            const fs::path output = ws.work / routes[i].output;
            EXPECT_EQ(records[i], joined({sources[i], "written", output.string(), sha256sum(sources[i]), sha256sum(output)}))
                << routes[i].name;
        }
        EXPECT_EQ(sha256sum(ws.work / "near_TP.wav"), sha256sum(ws.work / "near.wav"));
        for (const auto& route : routes) fs::remove(ws.work / route.output);
    }
}

// The run's fields: the time, the target, the loudness target when one is given, the policy, the
// program's version as --version tells it and ffmpeg's first line; a stand-in ffmpeg that tells
// no version gives none.
TEST(ReportRecords, TellTheRunsParametersAndVersions) {
    Workspace ws;
    Reader reader(ws);
    fs::create_directories(ws.work / "album");
    make_tagged_tone(ws.work / "album" / "one.flac", 0.5, "flac");
    make_tagged_tone(ws.work / "album" / "two.wav", 0.3, "pcm_s16le");
    const auto version = ws.run({"--version"});
    ASSERT_EQ(version.exit_status, 0);
    const std::string program_version = testing::lines_of(version.out).at(0).substr(std::string("kestrune ").size());
    const std::string ffmpeg_line = testing::lines_of(testing::run_command({"ffmpeg", "-version"}).out).at(0);
    const fs::path quiet = ws.root / "quiet";
    fs::create_directories(quiet);
    testing::write_script(quiet / "ffmpeg", "if [ \"$1\" = -version ]; then exit 0; fi\nexec '" + testing::real_ffmpeg() +
                                                "' \"$@\"\n");
    const std::vector<std::string> fields{"policy", "target", "loudness", "version", "ffmpeg_version"};
    const struct {
        std::string name;
        std::vector<std::string> options;
        std::vector<std::string> environment;
        std::string expected;
    } cases[] = {
        {"per file", {"-t", "-1.5"}, {}, joined({"file", "-1.5", "None", program_version, ffmpeg_line})},
        {"album with a loudness target", {"-a", "-l", "-20", "-n"}, {}, joined({"album", "-0.1", "-20.0", program_version, ffmpeg_line})},
        {"a preset's ceiling", {"--preset", "podcast", "-n"}, {}, joined({"file", "-1.0", "-16.0", program_version, ffmpeg_line})},
        {"ffmpeg tells no version", {}, {"PATH=" + quiet.string() + ":" + std::getenv("PATH")},
         joined({"file", "-0.1", "None", program_version, "None"})},
    };
    for (const auto& c : cases) {
        for (const std::string kind : {"jsonl", "csv"}) {
            SCOPED_TRACE(c.name + ", " + kind);
            const fs::path report = ws.root / ("run." + kind);
            std::vector<std::string> arguments{"--no-pause", "--report", report.string()};
            arguments.insert(arguments.end(), c.options.begin(), c.options.end());
            arguments.push_back((ws.work / "album").string());
            const auto result = ws.run(arguments, c.environment);
            ASSERT_EQ(result.exit_status, 0) << result.out;
            EXPECT_EQ(reader.records(report, fields), (std::vector<std::string>{c.expected, c.expected}));
            for (const char* output : {"one_TP.flac", "two_TP.wav"}) fs::remove(ws.work / "album" / output);
        }
    }
}

// A library processed in three runs, the later ones resumed with --skip-existing and
// --report-append: the report holds every run's records, whole, in order; outputs kept as up to
// date have records with their output and its digest; a CSV report has one header. The first
// run's report lacks its last line break, as an editor may leave it: the next record still
// starts on a line of its own.
TEST(ReportRecords, AppendedRunsKeepEveryRecordWholeWithTheUpToDateOnes) {
    Workspace ws;
    Reader reader(ws);
    const fs::path library = ws.work / "library";
    fs::create_directories(library);
    make_tagged_tone(library / "a.wav", 0.5, "pcm_s16le");
    make_tagged_tone(library / "b.flac", 0.4, "flac");
    for (const std::string kind : {"jsonl", "csv"}) {
        SCOPED_TRACE(kind);
        const fs::path out = ws.root / ("out-" + kind);
        const fs::path report = ws.root / ("run." + kind);
        const std::vector<std::string> options{"--no-pause", "-o", out.string(), "--skip-existing", "--report",
                                               report.string(), "--report-append"};
        const auto run = [&] {
            std::vector<std::string> arguments = options;
            arguments.push_back(library.string());
            const auto result = ws.run(arguments);
            EXPECT_EQ(result.exit_status, 0) << result.out;
        };
        run();  // no report yet: made
        std::string first = testing::read_bytes(report);
        ASSERT_TRUE(first.ends_with("\n"));
        first.erase(first.find_last_not_of("\r\n") + 1);
        std::ofstream(report, std::ios::binary | std::ios::trunc) << first;
        make_tagged_tone(library / "c.aiff", 0.5, "pcm_s16be");
        run();
        run();

        const auto line = [&](const std::string& name, const std::string& status) {
            const fs::path output = out / (fs::path(name).stem().string() + "_TP" + fs::path(name).extension().string());
            return joined({(library / name).string(), status, output.string(), sha256sum(library / name), sha256sum(output)});
        };
        EXPECT_EQ(reader.records(report, {"source", "status", "output", "source_sha256", "output_sha256"}),
                  (std::vector<std::string>{line("a.wav", "written"), line("b.flac", "written"),
                                            line("a.wav", "up to date"), line("b.flac", "up to date"),
                                            line("c.aiff", "written"), line("a.wav", "up to date"),
                                            line("b.flac", "up to date"), line("c.aiff", "up to date")}))
            << testing::read_bytes(report);
        fs::remove(library / "c.aiff");
    }
}

// --report-append refuses a file that is not a report of the same kind and fields, before
// anything is measured or written, and leaves it as it was; without --report it is a usage error.
TEST(ReportRecords, AppendRefusesAnotherKindOrOtherFields) {
    Workspace ws;
    make_tagged_tone(ws.work / "song.wav", 0.5, "pcm_s16le");
    const struct {
        std::string name;
        std::string file;
        std::string content;
        std::string reason;
    } cases[] = {
        {"JSON Lines in a .csv file", "run.csv", "{\"source\": \"x.wav\", \"status\": \"written\"}\n",
         "it holds JSON Lines records, not CSV"},
        {"CSV rows in a .jsonl file", "run.jsonl", "source,output,status\r\nx.wav,,failed\r\n",
         "it holds CSV rows, not JSON Lines records"},
        {"an earlier version's columns", "old.csv", "source,output,status,message\r\nx.wav,,failed,no\r\n",
         "its columns differ from this run's (source,output,status,message)"},
        {"an earlier version's fields", "old.jsonl", "{\"source\": \"x.wav\", \"output\": null, \"status\": \"failed\"}\n",
         "its records have other fields than this run's (source, output, status)"},
        {"no report at all", "notes.jsonl", "shopping list\n", "it does not begin with a JSON Lines record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path report = ws.root / c.file;
        std::ofstream(report, std::ios::binary) << c.content;
        const auto result =
            ws.run({"--no-pause", "--report", report.string(), "--report-append", (ws.work / "song.wav").string()});
        EXPECT_EQ(result.exit_status, 1) << result.out;
        EXPECT_EQ(testing::lines_starting(result.out, "Error: "),
                  (std::vector<std::string>{"Error: cannot add to the report " + report.string() + ": " + c.reason}));
        EXPECT_EQ(testing::read_bytes(report), c.content);
        EXPECT_FALSE(fs::exists(ws.work / "song_TP.wav"));
    }
    const auto usage = ws.run({"--no-pause", "--report-append", (ws.work / "song.wav").string()});
    EXPECT_EQ(usage.exit_status, 2) << usage.out << usage.err;
    EXPECT_FALSE(fs::exists(ws.work / "song_TP.wav"));
}

}  // namespace
}  // namespace kestrune
