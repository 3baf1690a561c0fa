/*
 * Gives the tests their temporary folders, runs programs for them, and makes and measures audio.
 * Commands go through run_whole, which keeps their whole output, and the helpers then parse the
 * text or samples from it. Test audio comes either from ffmpeg's generators or from samples
 * written with libsndfile. The meters here do their own arithmetic or use ffmpeg's. Helpers report
 * trouble in two ways: some throw std::runtime_error, others record a gtest failure and may return
 * early, so a caller can go on after one.
 */
#include "tests/support/test_support.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cmath>
#include <numeric>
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
        // create_directory returns false when the name already exists, so a folder left by another
        // run is never taken over; the next random name is tried instead.
        if (std::filesystem::create_directory(candidate)) {
            root_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a test folder");
}

TempFolder::~TempFolder() {
    // A destructor must not throw, so errors land in this code and cleaning up is done as far as
    // it goes.
    std::error_code error;
    // Make everything removable again, in case a test took permissions away.
    for (auto it = std::filesystem::recursive_directory_iterator(root_, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        // The iterator enters a folder on its next increment, so the permissions have to be back
        // before that or the folder's contents could not be listed.
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, error);
    }
    std::filesystem::remove_all(root_, error);
}

CommandResult run_command(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
    // env takes NAME=value words up to the first word without an equals sign, which is the program
    // to run. The assignments therefore come first, and with none env just runs the program.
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

// The two paths must be set before this body runs, and their parent must exist, since
// create_directory makes a single level.
Workspace::Workspace() {
    std::filesystem::create_directory(work);
    std::filesystem::create_directory(temp);
}

std::vector<std::string> Workspace::environment() const { return {"TMPDIR=" + temp.string()}; }

CommandResult Workspace::run(const std::vector<std::string>& arguments, const std::vector<std::string>& extra) const {
    auto assignments = environment();
    // env applies assignments in order, so a TMPDIR in `extra` replaces the workspace's own.
    assignments.insert(assignments.end(), extra.begin(), extra.end());
    return run_kestrune(arguments, assignments);
}

void ffmpeg(const std::vector<std::string>& arguments) {
    // With -nostdin ffmpeg doesn't wait for keys, and -y lets it overwrite an existing output
    // without asking.
    std::vector<std::string> full{"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
    full.insert(full.end(), arguments.begin(), arguments.end());
    const ProcessResult result = run_whole(full);
    if (result.exit_status != 0) throw std::runtime_error("ffmpeg failed: " + result.standard_error);
}

// The shell prints the path it finds on PATH; with no ffmpeg there is no line, and at(0) throws
// std::out_of_range.
std::string real_ffmpeg() { return lines_of(run_command({"sh", "-c", "command -v ffmpeg"}).out).at(0); }

// Samples are interleaved, and a last incomplete frame is dropped: 7 samples in 2 channels write 3
// frames. The ASSERT leaves just this function, so the caller carries on after a file that
// couldn't be created.
void write_samples(const std::filesystem::path& path, int rate, int channels, int format,
                   const std::vector<double>& samples) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = open_sound_file(path, SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    const auto frames = static_cast<sf_count_t>(samples.size() / static_cast<std::size_t>(channels));
    EXPECT_EQ(sf_writef_double(file, samples.data(), frames), frames);
    sf_close(file);
}

// Integrated loudness after ITU-R BS.1770, computed apart from the program's own meter. Blocks of
// the given files go into one pool before gating, so several files get the loudness of an album,
// not the mean of their loudnesses. Channels are summed with equal weight. Returns nullopt when no
// block passes the gate.
std::optional<double> reference_loudness(const std::vector<std::filesystem::path>& files) {
    std::vector<double> block_powers;
    for (const std::filesystem::path& path : files) {
        SF_INFO info{};
        SNDFILE* file = open_sound_file(path, SFM_READ, &info);
        EXPECT_NE(file, nullptr);
        EXPECT_EQ(info.samplerate, 48000);
        std::vector<double> samples(static_cast<std::size_t>(info.frames * info.channels));
        sf_readf_double(file, samples.data(), info.frames);
        sf_close(file);
        const std::size_t channels = static_cast<std::size_t>(info.channels);
        const std::size_t frames = static_cast<std::size_t>(info.frames);
        std::vector<double> squares(frames, 0.0);  // summed over channels
        for (std::size_t c = 0; c < channels; ++c) {
            double x1 = 0, x2 = 0, y1 = 0, y2 = 0, z1 = 0, z2 = 0;
            for (std::size_t n = 0; n < frames; ++n) {
                const double x = samples[n * channels + c];
                // The K-weighting as two filters in a row: a high shelf gives y, a high-pass gives
                // z. The coefficients hold for 48 kHz alone, hence the check of the rate above.
                const double y = 1.53512485958697 * x - 2.69169618940638 * x1 + 1.19839281085285 * x2 +
                                 1.69065929318241 * y1 - 0.73248077421585 * y2;
                const double z = y - 2 * y1 + y2 + 1.99004745483398 * z1 - 0.99007225036621 * z2;
                // The older value of each pair must be set first, or both would end up holding the
                // newest sample.
                x2 = x1, x1 = x, y2 = y1, y1 = y, z2 = z1, z1 = z;
                squares[n] += z * z;
            }
        }
        // Blocks of 400 ms start 100 ms apart, and a block that would run past the end is left
        // out: 24000 frames give two, starting at 0 and 4800. A file under 19200 frames adds none.
        for (std::size_t start = 0; start + 19200 <= frames; start += 4800) {
            block_powers.push_back(std::accumulate(squares.begin() + static_cast<long>(start),
                                                   squares.begin() + static_cast<long>(start + 19200), 0.0) /
                                   19200.0);
        }
    }
    // Digital silence has a power of 0 and so a loudness of minus infinity, which no gate lets
    // through.
    const auto loudness = [](double power) { return -0.691 + 10 * std::log10(power); };
    const auto gated_mean = [&](double gate) -> std::optional<double> {
        double sum = 0;
        int count = 0;
        for (const double power : block_powers) {
            // The mean is taken over powers, not decibels; the decibel value just decides whether
            // a block counts.
            if (loudness(power) > gate) sum += power, ++count;
        }
        if (count == 0) return std::nullopt;
        return sum / count;
    };
    const std::optional<double> ungated = gated_mean(-70.0);
    if (!ungated) return std::nullopt;
    // The second gate lies 10 below the loudness of what passed the first: with -23 there, blocks
    // must be above -33.
    const std::optional<double> gated = gated_mean(loudness(*ungated) - 10.0);
    return gated ? std::optional<double>(loudness(*gated)) : std::nullopt;
}

void write_with_libsndfile(const std::filesystem::path& path, int format) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = format;
    SNDFILE* file = open_sound_file(path, SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<double> samples(2 * 4410);
    // The index runs over interleaved samples, so the right channel is one step of 0.03 ahead of
    // the left and the two differ. 4410 frames at 44100 Hz last 0.1 s.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.25 * std::sin(0.03 * static_cast<double>(i));
    EXPECT_EQ(sf_writef_double(file, samples.data(), 4410), 4410);
    sf_close(file);
}

void make_tone(const std::filesystem::path& path, int rate, int channels, double peak, const std::string& codec,
               double seconds, const std::vector<std::string>& extra) {
    // One sine per channel at different frequencies, with a little noise so the signal is
    // not trivially periodic, then merged into the wanted channel count.
    std::vector<std::string> arguments;
    // For two channels the graph becomes "[0:a][1:a]amerge=inputs=2,volume=...", for one
    // "[0:a]volume=...". A wanted peak of 0.5 gives a volume of 4.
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
    // A sine from lavfi peaks at 1/8 of full scale; scale it to the wanted peak. The last 5 ms
    // fade out: a tone cut off at full swing would put its true peak into the resampler's last
    // samples, which ffmpeg's meter leaves out and a resampling filter gives out.
    graph += "volume=" + std::to_string(peak * 8.0) + ",afade=t=out:st=" + std::to_string(seconds - 0.005) +
             ":d=0.005[out]";
    arguments.insert(arguments.end(), {"-filter_complex", graph, "-map", "[out]", "-c:a", codec});
    // ffmpeg applies options to the file named after them, so `extra` must stand before the output
    // path.
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(path.string());
    ffmpeg(arguments);
}

double measure_true_peak(const std::filesystem::path& path) {
    // The peak is read from ffmpeg's log on standard error, so this call can't lower the log level
    // as the others do. Resampling to 192 kHz brings out peaks between samples, and double samples
    // keep those above full scale. The "file:" prefix stops a colon in the name from being read as
    // a protocol.
    const ProcessResult result = run_whole(
        {"ffmpeg", "-hide_banner", "-nostdin", "-i", "file:" + path.string(), "-af",
         "aformat=sample_fmts=dbl,aresample=192000,aformat=sample_fmts=dbl,astats=measure_perchannel=none:measure_overall=Peak_level",
         "-f", "null", "-"});
    const std::string& report = result.standard_error;
    const std::string label = "Peak level dB:";
    const auto at = report.rfind(label);
    if (at == std::string::npos) throw std::runtime_error("no peak level for " + path.string() + ": " + report);
    return std::stod(report.substr(at + label.size()));
}

// True peak in dB relative to full scale, by interpolating the decoded samples with a windowed
// sinc. It evaluates 32 points per sample and channel with 192 taps each and keeps them all in
// memory, so it suits short files.
double oversampled_true_peak(const std::filesystem::path& path) {
    const int channels = std::stoi(probe_audio(path).at("channels"));
    const std::vector<double> samples = decode_samples(path);
    const auto frames = static_cast<long long>(samples.size()) / channels;
    // Weights of sinc(x) under a Kaiser window, for the samples around a point `fraction` of a
    // period past a sample: taps from 1 - half_width to half_width.
    constexpr int half_width = 96;
    // Power series of the modified Bessel function I0; each term is the previous one times (x/2k)
    // squared.
    const auto bessel_i0 = [](double x) {
        double sum = 1, term = 1;
        for (int k = 1; k < 60; ++k) {
            term *= (x / (2 * k)) * (x / (2 * k));
            sum += term;
        }
        return sum;
    };
    const auto weights_for = [&](double fraction) {
        const double beta = 12.0;
        std::vector<double> weights;
        for (int tap = 1 - half_width; tap <= half_width; ++tap) {
            const double x = fraction - tap;
            const double r = x / half_width;
            const double sinc = x == 0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
            // At fraction 0 the last tap lies exactly on the window's edge, where the weight is
            // set to 0; the test also keeps the square root from going negative.
            weights.push_back(std::fabs(r) >= 1 ? 0.0 : sinc * bessel_i0(beta * std::sqrt(1 - r * r)) / bessel_i0(beta));
        }
        return weights;
    };
    const auto value_at = [&](int channel, long long base, const std::vector<double>& weights) {
        double sum = 0;
        for (int tap = 1 - half_width; tap <= half_width; ++tap) {
            const long long n = base + tap;
            // Samples before the start and after the end count as silence. Taps run from -95 to
            // 96, so the weight index runs from 0 to 191.
            if (n >= 0 && n < frames) sum += samples[static_cast<std::size_t>(n * channels + channel)] * weights[tap + half_width - 1];
        }
        return std::fabs(sum);
    };
    // A coarse pass at 32 points per period finds the neighbourhoods of the greatest values;
    // the best of them are measured again at 1024 points per period.
    constexpr int coarse_steps = 32;
    std::vector<std::vector<double>> coarse;
    for (int k = 0; k < coarse_steps; ++k) coarse.push_back(weights_for(static_cast<double>(k) / coarse_steps));
    struct Spot {
        double value;
        int channel;
        long long base;
        int step;
    };
    std::vector<Spot> spots;
    for (int c = 0; c < channels; ++c) {
        // Starting before the first sample and ending past the last catches a peak that the
        // interpolated curve reaches just outside the file.
        for (long long n = -2; n < frames + 2; ++n) {
            for (int k = 0; k < coarse_steps; ++k) spots.push_back({value_at(c, n, coarse[static_cast<std::size_t>(k)]), c, n, k});
        }
    }
    const std::size_t best = std::min<std::size_t>(spots.size(), 48);
    std::partial_sort(spots.begin(), spots.begin() + static_cast<std::ptrdiff_t>(best), spots.end(),
                      [](const Spot& a, const Spot& b) { return a.value > b.value; });
    double peak = best > 0 ? spots[0].value : 0.0;
    for (std::size_t i = 0; i < best; ++i) {
        for (int fine = -32; fine <= 32; ++fine) {
            // 32 fine steps equal one coarse step, so the search reaches the coarse points on both
            // sides. The position may leave the period: step 0 with fine -16 gives -0.015625,
            // which becomes the previous sample with fraction 0.984375.
            const double position = spots[i].step / static_cast<double>(coarse_steps) + fine / 1024.0;
            const double whole = std::floor(position);
            peak = std::max(peak, value_at(spots[i].channel, spots[i].base + static_cast<long long>(whole),
                                           weights_for(position - whole)));
        }
    }
    return 20 * std::log10(peak);
}

void make_faded_tone(const std::filesystem::path& path, int rate, const std::vector<Sine>& channels,
                     const std::string& codec, double seconds, const std::vector<std::string>& extra) {
    // A raised cosine over the first and last 50 ms: the factor is 0 at t = 0, 0.5 at 25 ms and 1
    // from 50 ms on, mirrored at the end. Without a jump at the edges, the sines' own peaks decide
    // the true peak.
    const std::string fade = "(0.5-0.5*cos(PI*min(1,min(t,(" + std::to_string(seconds) + "-t))/0.05)))";
    std::string expression;
    char term[160];
    for (const Sine& sine : channels) {
        // 17 significant digits carry a double through text unchanged. A number takes at most 24
        // characters, so the term fits in the buffer.
        std::snprintf(term, sizeof term, "%.17g*sin(2*PI*%.17g*t+%.17g)*", sine.amplitude, sine.frequency, sine.phase);
        if (!expression.empty()) expression += "|";
        expression += term + fade;
    }
    // A bar separates the channels' expressions. The quotes keep the commas inside min() from
    // ending the filter in ffmpeg's graph syntax.
    std::vector<std::string> arguments{"-f", "lavfi", "-i",
                                       "aevalsrc='" + expression + "':s=" + std::to_string(rate) +
                                           ":d=" + std::to_string(seconds),
                                       "-c:a", codec};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(path.string());
    ffmpeg(arguments);
}

namespace {

std::map<std::string, std::string> parse_key_values(const std::string& text) {
    std::map<std::string, std::string> values;
    for (const auto& line : lines_of(text)) {
        const auto equals = line.find('=');
        // Splits at the first equals sign, so a value may contain more of them. If a key comes
        // twice, the first value stays.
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
    // The bytes are interleaved little-endian doubles, copied as they are, so the host must be
    // little-endian too. memcpy avoids reading doubles through a char buffer.
    std::vector<double> samples(result.standard_output.size() / sizeof(double));
    std::memcpy(samples.data(), result.standard_output.data(), samples.size() * sizeof(double));
    return samples;
}

// A file that can't be opened gives an empty string, not an error.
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
    // Mode 755, so that a command run as another user can execute the script too. The stream is
    // closed by then; Linux refuses to execute a file that is still open for writing.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
}

// Words to put before a command so that it runs without root's rights, which would bypass the
// permission checks a test relies on. Empty when the tests aren't run by root.
std::vector<std::string> unprivileged_prefix() {
    if (::geteuid() != 0) return {};
    return {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
}

bool unprivileged_run_possible() {
    auto probe = unprivileged_prefix();
    if (probe.empty()) return true;
    // Tries the prefix for real: this fails if setpriv is absent or can't switch users, and also
    // if the other user can't reach the program's binary.
    probe.insert(probe.end(), {"test", "-x", KESTRUNE_BINARY});
    return run_command(probe).exit_status == 0;
}

std::vector<std::string> folder_names(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Directory iteration has no set order, so sorting lets tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

std::string unhex(const std::string& hex) {
    std::string bytes;
    // Two digits make one byte, so "4a6f" gives "Jo"; an odd last digit is ignored.
    for (std::size_t k = 0; k + 1 < hex.size(); k += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16)));
    return bytes;
}

}  // namespace

// The script prints the container on its first line, then a line per chunk with the id in hex, the
// size and the data in hex. A "-" in the data column means an empty chunk.
ReadChunks read_chunks(const std::filesystem::path& path) {
    const auto result = run_command({"python3", KESTRUNE_TEST_SOURCE_DIR "/support/riff_chunks.py", path.string()});
    EXPECT_EQ(result.exit_status, 0) << path << ": " << result.err;
    const auto lines = lines_of(result.out);
    ReadChunks read;
    if (lines.empty()) return read;
    read.container = lines.front();
    for (std::size_t k = 1; k < lines.size(); ++k) {
        std::istringstream line(lines[k]);
        std::string id, size, data;
        line >> id >> size >> data;
        read.chunks.push_back({unhex(id), data == "-" ? std::string() : unhex(data)});
    }
    return read;
}

SmallDisk::SmallDisk(const std::filesystem::path& folder, const std::string& size) : path(folder) {
    std::filesystem::create_directory(path);
    // Mounting needs privileges the test run may lack. A refusal doesn't throw: `mounted` stays
    // false and `error` keeps errno, and the path is then an ordinary folder without the size
    // limit.
    mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    error = mounted ? 0 : errno;
}

// A mount point can't be removed, so a disk inside a TempFolder must be destroyed before that
// folder, which declaring it later ensures.
SmallDisk::~SmallDisk() {
    if (mounted) ::umount(path.c_str());
}

void make_short_tone(const std::filesystem::path& path, double peak, double seconds) {
    std::filesystem::create_directories(path.parent_path());
    make_tone(path, 8000, 1, peak, path.extension() == ".flac" ? "flac" : "pcm_s16le", seconds);
}

std::vector<std::string> lines_starting(const std::string& out, const std::string& start) {
    std::vector<std::string> found;
    for (const auto& line : lines_of(out)) {
        if (line.starts_with(start)) found.push_back(line);
    }
    return found;
}

Factor factor_between(const std::filesystem::path& source, const std::filesystem::path& output) {
    const auto in = decode_samples(source);
    const auto out = decode_samples(output);
    EXPECT_EQ(in.size(), out.size()) << output;
    double cross = 0, square = 0;
    for (std::size_t i = 0; i < in.size() && i < out.size(); ++i) {
        cross += in[i] * out[i];
        square += in[i] * in[i];
    }
    Factor result{cross / square, 0};
    for (std::size_t i = 0; i < in.size() && i < out.size(); ++i) {
        result.worst_error = std::max(result.worst_error, std::abs(out[i] - in[i] * result.factor));
    }
    return result;
}

}  // namespace kestrune::testing
