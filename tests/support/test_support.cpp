#include "tests/support/test_support.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cmath>
#include <sndfile.h>

#include "platform/platform.hpp"
#include "platform/sound_file.hpp"

namespace kestrune::testing {

namespace {

// The tests read programs' whole output (a decoded file, a long console dialogue).
ProcessResult run_whole(const std::vector<std::string>& arguments) {
    return run_process(arguments, {}, default_silence_limit, keep_all_output);
}

}  // namespace

TempFolder::TempFolder() {
    std::random_device seed;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("kestrune-test-" + std::to_string(seed()));
        if (std::filesystem::create_directory(candidate)) {
            root_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a test folder");
}

TempFolder::~TempFolder() {
    std::error_code error;
    // Make everything removable again, in case a test took permissions away.
    for (auto it = std::filesystem::recursive_directory_iterator(root_, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, error);
    }
    std::filesystem::remove_all(root_, error);
}

CommandResult run_command(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
    std::vector<std::string> full{"env"};
    full.insert(full.end(), environment.begin(), environment.end());
    full.insert(full.end(), arguments.begin(), arguments.end());
    const ProcessResult result = run_whole(full);
    return {result.exit_status, result.standard_output, result.standard_error};
}

CommandResult run_kestrune(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
    std::vector<std::string> full{KESTRUNE_BINARY};
    full.insert(full.end(), arguments.begin(), arguments.end());
    return run_command(full, environment);
}

Workspace::Workspace() {
    std::filesystem::create_directory(work);
    std::filesystem::create_directory(temp);
}

std::vector<std::string> Workspace::environment() const { return {"TMPDIR=" + temp.string()}; }

CommandResult Workspace::run(const std::vector<std::string>& arguments, const std::vector<std::string>& extra) const {
    auto assignments = environment();
    assignments.insert(assignments.end(), extra.begin(), extra.end());
    return run_kestrune(arguments, assignments);
}

void ffmpeg(const std::vector<std::string>& arguments) {
    std::vector<std::string> full{"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
    full.insert(full.end(), arguments.begin(), arguments.end());
    const ProcessResult result = run_whole(full);
    if (result.exit_status != 0) throw std::runtime_error("ffmpeg failed: " + result.standard_error);
}

void write_with_libsndfile(const std::filesystem::path& path, int format) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = format;
    SNDFILE* file = open_sound_file(path, SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<double> samples(2 * 4410);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.25 * std::sin(0.03 * static_cast<double>(i));
    EXPECT_EQ(sf_writef_double(file, samples.data(), 4410), 4410);
    sf_close(file);
}

void make_tone(const std::filesystem::path& path, int rate, int channels, double peak, const std::string& codec,
               double seconds, const std::vector<std::string>& extra) {
    // One sine per channel at different frequencies, with a little noise so the signal is
    // not trivially periodic, then merged into the wanted channel count.
    std::vector<std::string> arguments;
    std::string graph;
    for (int c = 0; c < channels; ++c) {
        arguments.insert(arguments.end(),
                         {"-f", "lavfi", "-i",
                          "sine=frequency=" + std::to_string(440 + 110 * c) + ":sample_rate=" + std::to_string(rate) +
                              ":duration=" + std::to_string(seconds)});
        graph += "[" + std::to_string(c) + ":a]";
    }
    if (channels > 1) {
        graph += "amerge=inputs=" + std::to_string(channels) + ",";
    }
    // A sine from lavfi peaks at 1/8 of full scale; scale it to the wanted peak.
    graph += "volume=" + std::to_string(peak * 8.0) + "[out]";
    arguments.insert(arguments.end(), {"-filter_complex", graph, "-map", "[out]", "-c:a", codec});
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(path.string());
    ffmpeg(arguments);
}

double measure_true_peak(const std::filesystem::path& path) {
    const ProcessResult result = run_whole(
        {"ffmpeg", "-hide_banner", "-nostdin", "-i", "file:" + path.string(), "-af", "ebur128=peak=true", "-f", "null", "-"});
    const std::string& report = result.standard_error;
    const auto section = report.rfind("True peak:");
    if (section == std::string::npos) throw std::runtime_error("no true-peak summary for " + path.string());
    const auto label = report.find("Peak:", section + 10);
    if (label == std::string::npos) throw std::runtime_error("no peak value for " + path.string());
    return std::stod(report.substr(label + 5));
}

namespace {

std::map<std::string, std::string> parse_key_values(const std::string& text) {
    std::map<std::string, std::string> values;
    for (const auto& line : lines_of(text)) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) values.emplace(line.substr(0, equals), line.substr(equals + 1));
    }
    return values;
}

}  // namespace

std::map<std::string, std::string> probe_audio(const std::filesystem::path& path) {
    const ProcessResult result = run_whole({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_streams",
                                              "-of", "default=noprint_wrappers=1", "file:" + path.string()});
    if (result.exit_status != 0) throw std::runtime_error("ffprobe failed: " + result.standard_error);
    return parse_key_values(result.standard_output);
}

std::string probe_format(const std::filesystem::path& path) {
    const ProcessResult result = run_whole({"ffprobe", "-v", "error", "-show_entries", "format=format_name", "-of",
                                              "default=noprint_wrappers=1:nokey=1", "file:" + path.string()});
    if (result.exit_status != 0) throw std::runtime_error("ffprobe failed: " + result.standard_error);
    auto lines = lines_of(result.standard_output);
    return lines.empty() ? std::string() : lines.front();
}

std::vector<double> decode_samples(const std::filesystem::path& path) {
    const ProcessResult result = run_whole({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i",
                                              "file:" + path.string(), "-map", "0:a:0", "-f", "f64le", "-c:a",
                                              "pcm_f64le", "-"});
    if (result.exit_status != 0) throw std::runtime_error("ffmpeg decode failed: " + result.standard_error);
    std::vector<double> samples(result.standard_output.size() / sizeof(double));
    std::memcpy(samples.data(), result.standard_output.data(), samples.size() * sizeof(double));
    return samples;
}

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) lines.push_back(line);
    return lines;
}

void write_script(const std::filesystem::path& path, const std::string& body) {
    {
        std::ofstream file(path);
        file << "#!/bin/sh\n" << body;
    }
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
}

std::vector<std::string> unprivileged_prefix() {
    if (::geteuid() != 0) return {};
    return {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
}

bool unprivileged_run_possible() {
    auto probe = unprivileged_prefix();
    if (probe.empty()) return true;
    probe.insert(probe.end(), {"test", "-x", KESTRUNE_BINARY});
    return run_command(probe).exit_status == 0;
}

std::vector<std::string> folder_names(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace kestrune::testing
