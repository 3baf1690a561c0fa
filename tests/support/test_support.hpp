// Helpers for tests: scoped temporary folders, running programs, making fixtures with ffmpeg
// and reading outputs back with independent tools (ffprobe, ffmpeg).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::testing {

// A fresh folder for one test, removed with everything in it when the test ends.
class TempFolder {
public:
    TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder();
    const std::filesystem::path& path() const { return root_; }
    std::filesystem::path operator/(const std::string& name) const { return root_ / name; }
    std::string str(const std::string& name) const { return (root_ / name).string(); }

private:
    std::filesystem::path root_;
};

struct CommandResult;

// A test's folders for a run of the binary: sources and outputs in `work`, the program's
// temporary files (TMPDIR) in `temp`.
struct Workspace {
    TempFolder root;
    std::filesystem::path work = root / "work";
    std::filesystem::path temp = root / "temp";
    Workspace();
    std::vector<std::string> environment() const;
    // Runs the binary with TMPDIR set, plus any further "NAME=value" assignments.
    CommandResult run(const std::vector<std::string>& arguments, const std::vector<std::string>& extra = {}) const;
};

struct CommandResult {
    int exit_status = 0;
    std::string out;
    std::string err;
};

// Runs a program with extra environment assignments ("NAME=value"), standard input closed.
CommandResult run_command(const std::vector<std::string>& arguments,
                          const std::vector<std::string>& environment = {});

// Runs the built kestrune binary.
CommandResult run_kestrune(const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment = {});

// Runs ffmpeg quietly with the given arguments (after "-y"); throws when it fails.
void ffmpeg(const std::vector<std::string>& arguments);

// Makes a test tone: `seconds` of sine waves (one frequency per channel) at `peak` linear
// amplitude, encoded with the ffmpeg codec `codec` (pcm_s16le, pcm_s24le, pcm_f32le, flac ...).
void make_tone(const std::filesystem::path& path, int rate, int channels, double peak, const std::string& codec,
               double seconds = 1.0, const std::vector<std::string>& extra = {});

// Writes interleaved samples (full scale 1) with libsndfile in the given format.
void write_samples(const std::filesystem::path& path, int rate, int channels, int format,
                   const std::vector<double>& samples);

// BS.1770 as written down: the K-weighting filter with its published 48 kHz coefficients,
// mean squares of 400 ms blocks every 100 ms, channels weighted 1, an absolute gate at -70
// LUFS and a relative one 10 LU below the loudness of the blocks above it. None when no block
// passes. `files` are gated together, as one album.
std::optional<double> reference_loudness(const std::vector<std::filesystem::path>& files);

// Writes a short sine (4410 frames, stereo, 44.1 kHz) with libsndfile in the given format,
// as the program writes an output before its tags are copied.
void write_with_libsndfile(const std::filesystem::path& path, int format);

// The true peak in dBTP by ffmpeg's own algorithm (resampling to 192 kHz in double precision),
// to full precision: its astats filter's peak level after that resampling, read by a parser of
// this file from a run of its own. Unlike the ebur128 filter, the resampling filter gives out
// the resampler's last samples at the end of the stream: for audio that stops abruptly (not
// faded out) the two can differ by a few thousandths of a dB, more at low sample rates.
double measure_true_peak(const std::filesystem::path& path);

// The true peak in dBTP computed here, independently of ffmpeg's resampler: the samples as
// ffmpeg decodes them, reconstructed by a long windowed-sinc interpolation at 32 times the
// sample rate and refined to 1/1024 of a sample period around the greatest values.
double oversampled_true_peak(const std::filesystem::path& path);

// One sine per channel: frequency in Hz, phase in radians, amplitude (linear, full scale 1.0).
struct Sine {
    double frequency;
    double phase;
    double amplitude;
};
// Writes `seconds` of the sines (one per channel) with raised-cosine fades of 50 ms at both
// ends, so that the true peak is the tones' own, not an onset's; encoded by ffmpeg with `codec`
// (and `extra` output options).
void make_faded_tone(const std::filesystem::path& path, int rate, const std::vector<Sine>& channels,
                     const std::string& codec, double seconds = 0.5, const std::vector<std::string>& extra = {});

// Properties of the first audio stream, as ffprobe reports them (codec_name, sample_rate,
// channels, sample_fmt, bits_per_raw_sample, bits_per_sample, channel_layout ...).
std::map<std::string, std::string> probe_audio(const std::filesystem::path& path);

// The container's format name as ffprobe reports it.
std::string probe_format(const std::filesystem::path& path);

// Every sample of the file as doubles in full-scale units, decoded by ffmpeg.
std::vector<double> decode_samples(const std::filesystem::path& path);

// The whole content of a file.
std::string read_bytes(const std::filesystem::path& path);

// Lines of `text`, split at LF.
std::vector<std::string> lines_of(const std::string& text);

// The path of the real ffmpeg on PATH, for stand-ins that hand most of their work on to it.
std::string real_ffmpeg();

// Writes an executable shell script.
void write_script(const std::filesystem::path& path, const std::string& body);

// When the tests run as root: the command prefix that runs a program as an unprivileged user
// (for permission tests); empty otherwise.
std::vector<std::string> unprivileged_prefix();

// True when the built binary can be run through unprivileged_prefix() (the unprivileged user
// may lack access to the build folder).
bool unprivileged_run_possible();

// One chunk of a RIFF or FORM file: its identifier and data.
struct Chunk {
    std::string id;
    std::string data;
    bool operator==(const Chunk&) const = default;
};

struct ReadChunks {
    std::string container;  // "RIFF", "RF64", "FORM AIFF", "FORM AIFC"
    std::vector<Chunk> chunks;  // the audio data ("data", "SSND") with empty data
};

// The file's top-level chunks as an independent reader (tests/support/riff_chunks.py, struct
// only) finds them; fails the test if it finds damage (sizes that don't match the file).
ReadChunks read_chunks(const std::filesystem::path& path);

// A short mono 8 kHz tone at `peak` (linear), 16-bit WAV, or FLAC for a ".flac" name; its folder
// is made first.
void make_short_tone(const std::filesystem::path& path, double peak = 0.3, double seconds = 0.3);

// The lines of `out` that start with `start`.
std::vector<std::string> lines_starting(const std::string& out, const std::string& start);

// The factor that takes the source's samples to the output's (least squares, over the samples as
// ffmpeg decodes them), and how far the worst sample strays from it.
struct Factor {
    double factor = 0;
    double worst_error = 0;
};
Factor factor_between(const std::filesystem::path& source, const std::filesystem::path& output);

// The files in a folder, names only, sorted.
std::vector<std::string> folder_names(const std::filesystem::path& folder);

// A tmpfs of the given size ("64k") mounted on a new folder for the length of a test; not
// mounted (with the system's error) where the test may not mount one.
struct SmallDisk {
    std::filesystem::path path;
    bool mounted = false;
    int error = 0;
    SmallDisk(const std::filesystem::path& folder, const std::string& size);
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    ~SmallDisk();
};

}  // namespace kestrune::testing
