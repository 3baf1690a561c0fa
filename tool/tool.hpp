// Runs of the external ffmpeg program: true-peak measurement and its report, the availability
// check, and moving ALAC audio to and from WAV.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "tool/loudness.hpp"

namespace kestrune {

// The argument that names a file for ffmpeg. The "file:" protocol prefix keeps a name that
// starts with "-" from being read as an option, and a name such as "concat:a|b" or "pipe:1"
// from selecting another protocol.
std::string ffmpeg_file_argument(const std::string& path);

// What is kept of an ebur128 report (ffmpeg's standard error) while it arrives: the current line,
// capped in length, and what the filter's summary has yielded so far. Memory stays flat however
// long the report is, even when it never breaks a line.
constexpr std::size_t max_report_line_bytes = 4096;
struct TruePeakReport {
    std::string line;                    // bytes since the last line break, at most the cap
    bool line_too_long = false;          // the current line went past the cap
    bool in_summary = false;             // below the filter's "Summary:" line
    bool in_true_peak_section = false;   // below its "True peak:" header
    std::optional<double> max_peak;      // greatest "Peak: ... dBFS" line of the summary
    std::optional<double> section_peak;  // first parsable "Peak:" line below the header
    std::optional<double> integrated;    // the summary's "I: ... LUFS"
    std::optional<double> range;         // the summary's "LRA: ... LU"
    double seconds_done = 0;             // how far the run has got ("time=" of its progress lines)
    std::optional<double> decoded_seconds;  // the length decoded, from the run's own progress lines
};
void add_report_piece(TruePeakReport& report, std::string_view piece);
// Ends the report (its last line may lack a line break) and returns the whole-file true peak:
// no value when the summary holds no usable peak line.
std::optional<double> finish_report(TruePeakReport& report);

// The same for a whole report at once.
std::optional<double> parse_true_peak_report(std::string_view report);

// What one ebur128 run tells of a file: its true peak in dBTP, and from the same summary its
// integrated loudness (LUFS) and loudness range (LU); each absent when the summary lacks it.
struct LevelReading {
    std::optional<double> true_peak;
    std::optional<double> integrated_lufs;
    std::optional<double> loudness_range;
    // From the reading in full, when it was read so: where the true peak lies, and the loudness
    // meter with every gating block of the file (for an album's loudness).
    std::optional<PeakPlace> place;
    std::shared_ptr<const LoudnessMeter> loudness;
};
// Ends the report as finish_report does and gives all three figures.
LevelReading finish_level_report(TruePeakReport& report);

// What the in-process reading finds of a file's level, in dB of full scale: the true peak as
// ffmpeg's filter computes it (the resampled output without the samples the resampler still holds
// back at the end), the peak of those last samples, which the filter never measures (the
// reconstruction of the file's last 16 or so frames, followed by silence), and the greatest
// sample magnitude. The whole file's true peak is the greatest of the three: no true peak lies
// below a sample, however the resampling (which at 44.1 kHz damps the top of the band, and at
// rates above 192 kHz removes what lies beyond 96 kHz) reads it.
struct FullLevel {
    double filter_db = -std::numeric_limits<double>::infinity();
    double tail_db = -std::numeric_limits<double>::infinity();
    double sample_db = -std::numeric_limits<double>::infinity();
};

// The hash (of libavutil's, as ffmpeg's "hash" output computes it) of the samples a file decodes
// to, little-endian, interleaved, in one of ffmpeg's PCM encodings: what both readers of a file
// must agree on.
constexpr const char* audio_digest_algorithm = "murmur3";

// The encoding both readers' samples are digested in: the narrowest that holds every sample of
// the file's own encoding (libsndfile's subtype, SF_INFO's format) exactly, as libsndfile's
// normalised doubles and as ffmpeg's decoders give them. Integers of up to 16 bits (8-bit,
// 16-bit, u-law, A-law) are 16-bit integers (the double times 2^15), 24- and 32-bit ones 32-bit
// integers (times 2^31), floats floats; anything else stays in doubles. The narrower the
// encoding, the less ffmpeg's one pipeline thread spends converting and hashing.
enum class DigestEncoding { s16, s32, f32, f64 };
DigestEncoding digest_encoding(int sndfile_format);
// The same for the file at `path`, as libsndfile opens it: doubles when it can't.
DigestEncoding digest_encoding_of(const std::filesystem::path& path);
// ffmpeg's arguments for a second output that puts out that digest of the first audio stream's
// decoded samples on standard output ("murmur3=..." and a line break).
std::vector<std::string> ffmpeg_digest_output(DigestEncoding encoding);

// The true peak of a sound file in full precision, computed in this process the way ffmpeg's
// ebur128 filter computes the figure that its summary prints rounded to a tenth: the samples
// resampled to 192 kHz in double precision by libswresample, the greatest magnitude. It is kept
// block by block: for every block of block_frames frames (a tenth of a second), the greatest
// magnitude of the resampler's output samples that lie in it (at or after one of its frames and
// before the next block's first). Linear, full scale 1.
struct ResampledPeaks {
    int sample_rate = 0;
    int channels = 0;
    long long block_frames = 0;
    long long frames = 0;  // read in all
    std::vector<double> resampled_max;
    double tail_max = 0;    // the resampler's last output samples, past the end, linear
    double sample_max = 0;  // the greatest sample magnitude, linear
    // audio_digest_algorithm's hex digest of the samples, in `digest_encoding`; empty when read
    // in ranges, or when a float file holds a sample that is not a number (its reading to doubles
    // may have changed its bits); a text that is no hex digest when a sample doesn't fit the
    // encoding (so no decoding in it gave these samples).
    std::string digest;
    DigestEncoding digest_encoding = DigestEncoding::f64;
    double peak() const;  // the true peak as ffmpeg's filter reads it, linear
    FullLevel level() const;
    // From the same reading: where the peak lies, and the loudness meter fed with every frame
    // (none for a reading in several ranges).
    PeakPlace place;
    std::shared_ptr<const LoudnessMeter> loudness;
};
long long resampled_block_frames(int sample_rate);
// Reads the file in `ranges` parts side by side, each on a thread of its own (0: in one); the
// result is that of one reading from the start. Without `details`, no loudness meter is fed and
// no peak place found. No value when stopped; throws when the file can't be read.
std::optional<ResampledPeaks> read_resampled_peaks(const std::filesystem::path& path, const std::atomic<bool>& stop,
                                                   int ranges = 0, bool details = true);

// The greatest sum of the magnitudes of the resampler's filter taps that one of its output
// samples takes (2.35 at its default settings, for every rate below 192 kHz), rounded up: no
// output sample exceeds the greatest input magnitude by more than this factor.
constexpr double resampler_gain_bound = 3.0;

// What a file is meant to be: the source at `source_path`, read in full into `source_peaks`,
// with every sample times `gain_linear` (rounded into the file's encoding).
struct ScaledSource {
    std::shared_ptr<const ResampledPeaks> source_peaks;
    std::filesystem::path source_path;
    double gain_linear = 1.0;
    bool loudness = true;  // the copy's loudness is read too
};
struct ScaledPeakReading {
    std::optional<double> peak_db;  // none when stopped; the filter's figure (FullLevel::filter_db)
    double tail_db = -std::numeric_limits<double>::infinity();  // as FullLevel's
    double sample_db = -std::numeric_limits<double>::infinity();
    std::shared_ptr<const LoudnessMeter> loudness;  // fed with the whole file, as it was read through
    long long blocks = 0;
    long long blocks_resampled = 0;
};
// The true peak of such a file, exactly as read_resampled_peaks reads it, with only the blocks
// resampled that can hold it. Both files are read through once, and the greatest deviation of a
// sample from the source's times the gain found; the resampler can't make more than
// resampler_gain_bound times that of it, so only blocks whose source peak comes within twice
// that of the loudest can hold the file's peak. A file of another length or rate, or one whose
// deviations leave too many blocks, is resampled in full.
ScaledPeakReading resampled_true_peak_of_scaled(const std::filesystem::path& path, const std::atomic<bool>& stop,
                                                const ScaledSource& from);

// Receives a warning of the meter's, in words, without the word "Warning".
using WarningSink = std::function<void(const std::string& warning)>;

// Prints a warning as a "Warning: " line.
void print_warning(const std::string& warning);

// How far the figure read in full may lie from the summary's rounded one and still round to it:
// half a tenth, and a little more for a figure right on the boundary.
constexpr double summary_rounding_db = 0.05 + 0.0005;

// The level a measurement gives: the figure read in full when it agrees with ffmpeg's summary
// (rounds to it), else the summary's, with a warning to `report` saying why; then raised to the
// greatest sample and to the peak of the last frames where those lie above it. No value without
// a summary.
struct ReconciledPeak {
    std::optional<double> true_peak;
    // Set when the file's last frames, which ffmpeg's filter leaves out, peak above the rest of
    // it: the level of the rest (true_peak is then the last frames' level).
    std::optional<double> before_last_frames;
};
ReconciledPeak reconcile_true_peak(const std::optional<double>& summary, const std::optional<FullLevel>& precise,
                                 const std::string& precise_failure, const WarningSink& report);

// libsndfile and ffmpeg decode a file to other samples (their digests differ): the audio that
// would be written is not the audio that was measured.
class DecodersDisagree : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// How far a loudness figure read in full may lie from the summary's: its rounding to a tenth,
// and the hundredth of a LU of the histogram by which ffmpeg's meter gates and averages its
// blocks (its own figure lies up to that far from the blocks' exact mean).
constexpr double summary_loudness_rounding_lu = 0.05 + 0.01 + 0.0005;

// The same for a loudness figure (`what`: "integrated loudness" in LUFS, "loudness range" in LU)
// read in full (`read`: the meter ran; `precise`: its figure, none when nothing passed the
// gates) against the summary's: no loudness when neither has one (the summary's floor of -70
// LUFS, or 0 LU, is the absence of one).
std::optional<double> reconcile_loudness(const std::optional<double>& summary, bool read,
                                         const std::optional<double>& precise, const std::string& precise_failure,
                                         bool range, const WarningSink& report);
// The length of audio an ffmpeg run decoded, in seconds: the "time=" of the last of its own
// progress lines ("size=... time=00:01:02.50 ..."), which ffmpeg prints once more when it ends.
// No value when the diagnostics hold none.
std::optional<double> progress_line_seconds(std::string_view line);
std::optional<double> decoded_seconds(std::string_view diagnostics);

// ffmpeg's progress lines give the decoded length to a hundredth of a second; audio read short
// by more than this is audio that libsndfile didn't deliver.
constexpr double decoded_length_tolerance_seconds = 0.05;

// Receives how far a measurement has got, in seconds of audio.
using ProgressSink = std::function<void(double seconds)>;

// Measures a file's true peak in dBTP with ffmpeg's ebur128 filter, to full precision (see
// TruePeakMeasurement); no value when the tool can't run (a warning to `report` says why) or its report holds no usable peak line.
// A tool that stops responding is ended and ProgramStalled is thrown; once an interruption has
// begun, Interrupted is.
std::optional<double> calculate_true_peak_ffmpeg(const std::string& file_path, const WarningSink& report = print_warning,
                                                 const ProgressSink& progress = {});
// The same run, with the loudness figures of its summary as well.
LevelReading measure_levels_ffmpeg(const std::string& file_path, const WarningSink& report = print_warning,
                                   const ProgressSink& progress = {});

// The same measurement started in the background, for work that overlaps it (an encode of the
// same audio). finish() waits for it and gives, and reports, what calculate_true_peak_ffmpeg
// would have; a measurement that isn't finished is ended when its owner goes.
// While ffmpeg runs, the same file is read in full in this process (read_resampled_peaks), or,
// for a file `scaled` from a source read so, where its peak can lie
// (resampled_true_peak_of_scaled); the result is reconciled with the summary (reconcile_true_peak).
// For a file read in full, ffmpeg also puts out the digest of the samples it decodes; when both
// digests are there and differ (and libsndfile's reading is not merely shorter, which the write
// step reports as a damaged file), finish_levels throws DecodersDisagree.
class TruePeakMeasurement {
public:
    // Without `details`, the loudness figures are the summary's and no peak place is found:
    // the in-process reading then feeds no loudness meter (for a run that shows neither).
    explicit TruePeakMeasurement(const std::string& file_path, ProgressSink progress = {},
                                 std::optional<ScaledSource> scaled = std::nullopt, bool details = true);
    TruePeakMeasurement(TruePeakMeasurement&&) noexcept;
    TruePeakMeasurement& operator=(TruePeakMeasurement&&) noexcept;
    ~TruePeakMeasurement();
    std::optional<double> finish(const WarningSink& report);
    // The loudness figures' warnings go to `loudness_report` when one is given.
    LevelReading finish_levels(const WarningSink& report, const WarningSink& loudness_report = {});
    // For a measurement that must succeed (the check of written audio): the level, when the
    // tool exited with status 0 and its report holds a usable summary. Otherwise throws
    // std::runtime_error with the reason; a tool that stopped responding throws ProgramStalled.
    // The level is read in full, as finish() reads it.
    double finish_required(const WarningSink& report);
    // After finish(): the level of the file without its last frames, when those (which ffmpeg's
    // filter leaves out) peak above it and so gave the level.
    std::optional<double> level_before_last_frames() const { return state_->before_last_frames; }
    // After finish_required(): the integrated loudness of the file, read in full and reconciled
    // with the summary's as finish_levels() does it.
    std::optional<double> integrated_loudness(const WarningSink& report);
    // After finish(): how much audio the tool decoded, in seconds, when its report says.
    std::optional<double> decoded_seconds() const { return state_->report.decoded_seconds; }
    // After finish(): the file's block peaks, when it was read in full; for the measurement of a
    // copy scaled from it.
    std::shared_ptr<const ResampledPeaks> resampled_peaks() const;

private:
    struct State {
        TruePeakReport report;
        ProgressSink progress;
        std::optional<double> before_last_frames;
        bool details = true;
        std::optional<DigestEncoding> digest_encoding;  // of ffmpeg's digest output, when it has one
    };
    struct PreciseReading;  // the in-process reading and its thread
    std::optional<FullLevel> precise_level(std::string& failure);
    void refuse_other_audio(const ProcessResult& result) const;
    // Takes the loudness figures read in full where they agree with the summary's.
    void reconcile_levels(LevelReading& levels, const WarningSink& report);
    std::unique_ptr<State> state_;  // filled on the run's own thread
    std::unique_ptr<PreciseReading> precise_;
    std::unique_ptr<RunningProcess> run_;
    std::exception_ptr start_failure_;  // why the tool couldn't start
};

// True when "ffmpeg -version" runs and exits with status 0; false when it exits otherwise or
// the program isn't on the search path. Other start failures are thrown.
bool check_ffmpeg();

// check_ffmpeg asked once for a whole run, however many files (on however many threads) need
// the answer. A start failure is thrown to the caller and the next caller asks again.
class FfmpegCheck {
public:
    bool available() {
        std::call_once(once_, [this] { available_ = check_ffmpeg(); });
        return available_;
    }

private:
    std::once_flag once_;
    bool available_ = false;
};

// True when the picture streams of an MP4 file can't be decoded (a damaged cover), as a run of
// ffmpeg that decodes them tells. A file without pictures has none that are unreadable.
bool pictures_unreadable(const std::string& path);

// An ffmpeg conversion (a decode or an encode below) started in the background, for work that
// overlaps it. The constructor throws ProgramNotFound when ffmpeg isn't on the search path, as
// run_process does. finish() waits for the run and throws "FFmpeg conversion failed:
// {diagnostics}" when it failed; otherwise it returns its diagnostics (the last part of its
// standard error). A run that isn't finished is ended when its owner goes.
class FfmpegConversion {
public:
    explicit FfmpegConversion(const std::vector<std::string>& arguments);
    FfmpegConversion(FfmpegConversion&&) noexcept;
    FfmpegConversion& operator=(FfmpegConversion&&) noexcept;
    ~FfmpegConversion();
    std::string finish();

private:
    std::unique_ptr<RunningProcess> run_;
};

// Decodes the source's first audio stream into the (existing, empty) temporary WAV file, as
// 16-bit PCM, or 24- or 32-bit PCM when `bits_per_sample` says the source is that deep, or as
// 32-bit float when `floating_point` (for lossy codecs, whose output may exceed full scale).
// The WAV becomes RF64 when its audio outgrows the 4 GiB of a plain WAV. finish() returns the
// length ffmpeg decoded, in seconds, when its diagnostics say.
class AlacDecode {
public:
    AlacDecode(const std::string& source_path, const std::string& wav_path, int bits_per_sample = 16,
               bool floating_point = false);
    std::optional<double> finish();

private:
    FfmpegConversion run_;
};

// Encodes the WAV as ALAC into the output. With an existing `original_alac`, its global tags
// and (unless `with_pictures` is false) its picture streams are carried into the output.
class AlacEncode {
public:
    AlacEncode(const std::string& wav_path, const std::string& output_path,
               const std::optional<std::string>& original_alac, bool with_pictures = true);
    void finish();

private:
    FfmpegConversion run_;
};

// The same, started and finished at once. Throws "FFmpeg conversion failed: {diagnostics}" when
// ffmpeg fails.
std::optional<double> convert_alac_to_wav(const std::string& source_path, const std::string& wav_path, int bits_per_sample = 16,
                         bool floating_point = false);
void convert_wav_to_alac(const std::string& wav_path, const std::string& output_path,
                         const std::optional<std::string>& original_alac, bool with_pictures = true);

}  // namespace kestrune
