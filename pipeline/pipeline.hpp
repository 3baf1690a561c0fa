// The per-file adjustment in three steps: measure (a Measurement value: route, stream
// properties, levels, block peaks, the source's version), decide (the gain, which the caller
// computes: per file or per album), write (one sequence for every container: scale, encode,
// measure again, tag, check, publish). Each file ends in an outcome that the caller renders
// (console, exit status, summary, report).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/audio_stream.hpp"
#include "platform/platform.hpp"
#include "tags/tags.hpp"
#include "tool/tool.hpp"

namespace kestrune {

struct Container;
struct InPlace;

// A warning about one file, as a value: made where it arises and rendered by the batch (a
// "Warning: " line, the report's message).
struct FileWarning {
    enum class Kind {
        measurement,       // the meter's own words, in `text` (the peak not read in full, two figures that disagree)
        loudness_measurement,  // the same of the loudness figures, shown when the run asks for loudness
        lossy_source,      // an MP4 source of AAC (`aac`) or another codec than ALAC: its output is 24-bit ALAC
        header_past_end,   // the file is shorter than its header says
        frames_short,      // only `count` of the `expected` frames could be read
        target_missed,     // the new level `level` misses the level aimed at, `target`
        samples_limited,   // `count` samples were limited to full scale
        cover_not_copied,  // an MP4 source's cover art could not be carried
        last_frames_peak,  // the last frames, which ffmpeg's meter leaves out, peak at `level`, above the rest's `target`
    };
    FileWarning() = default;
    FileWarning(Kind kind_, std::string name_) : kind(kind_), name(std::move(name_)) {}

    Kind kind = Kind::measurement;
    std::string name;  // the file's name, printable
    std::string text;
    long long count = 0;
    long long expected = 0;
    double level = 0;
    double target = 0;
    bool aac = false;
};

// One thing a file's steps tell as they happen, in order; the batch renders each as its lines.
struct FileEvent {
    enum class Kind {
        decoding_alac,      // an ALAC source is decoded to a temporary WAV
        processing,         // the file's name, in `text`
        stream,             // `sample_rate` and `channels`
        measuring,          // the first measurement starts
        current_level,      // the source's true peak, `value` dBTP
        gain,               // the gain applied, `value` dB
        new_level,          // the written audio's true peak, `value` dBTP
        encoding_alac,      // the scaled audio is encoded to ALAC
        mp4_tags_carried,   // an ALAC output got its source's tags and cover
        temporary_removed,  // the decoded source at `text` was removed
        warning,            // `warning`
    };
    FileEvent() = default;
    explicit FileEvent(Kind kind_, std::string text_ = {}, double value_ = 0)
        : kind(kind_), text(std::move(text_)), value(value_) {}

    Kind kind = Kind::processing;
    std::string text;
    double value = 0;
    int sample_rate = 0;
    int channels = 0;
    FileWarning warning;
};

// Where one file's run reports to: what its steps tell, in order (`event`), what it is doing at
// the moment ("measuring 42%", for a status line; may be left empty), what its tag carry-over
// did, at the point where it happened (may be left empty: not shown), and the lines that the
// batch itself adds to the file's block (`line`).
struct FileReport {
    LineSink line = print_line;
    std::function<void(const std::string& activity)> activity;
    std::function<void(const TagResult& tags)> tags;
    std::function<void(const FileEvent& event)> event;
};

enum class FileStatus {
    written,   // the output is in place
    measured,  // measured only (nothing was to be written)
    skipped,   // nothing written: no usable level, or another file kept it from being written
    failed,    // nothing written: the file or its output could not be handled
    refused,   // nothing written or read: the output would replace a source or another output
};

// What became of one file, as far as its steps got.
struct FileOutcome {
    FileStatus status = FileStatus::failed;
    std::string reason;                     // why it was skipped, failed or refused; empty otherwise
    std::optional<double> current_tp;       // dBTP; minus infinity for digital silence
    std::optional<double> gain_db;
    std::optional<double> gain_linear;
    std::optional<double> new_tp;           // of the written audio
    std::optional<double> integrated_lufs;  // of the source, from the first measurement's summary
    std::optional<double> loudness_range;   // LU, the same
    std::optional<double> new_lufs;         // of the written audio, from its measurement
    std::optional<PeakPlace> peak_place;    // where the source's true peak lies, and each channel's
    std::shared_ptr<const LoudnessMeter> loudness;  // the source's gating blocks, for its album's loudness
    std::string bound;                      // with a loudness target: "loudness" or "true peak", the bound that set the gain
    std::optional<std::vector<std::string>> check;  // a check: the bounds missed, in words (empty: passed)
    long long limited_samples = 0;
    long long frames = 0;                   // frames written
    bool level_missed = false;              // written, but its true peak misses the level aimed at
    bool source_damaged = false;            // written from less audio than the source's header promises
    std::optional<double> copied_within_db;  // written as a copy of the source: its gain lay within this many dB
    std::optional<std::string> left_unchanged;  // in place, left as it was: the line that says why
    std::vector<FileWarning> warnings;      // in the order they arose
    TagResult tags;                         // what the tag carry-over did
    bool up_to_date = false;                // skipped: its existing output is kept as up to date
    std::string source_sha256;              // of the source's bytes as measured, when asked for
    std::string output_sha256;              // of the output's bytes as published (or kept), when asked for
};

// How a file's temporaries fit into the temporary folder: the FLAC route's spool beside its
// temporary WAV; the WAV alone (the source is read a second time instead of spooled); not yet,
// while other files hold the room; or not at all.
enum class TemporaryRoom { with_spool, without_spool, wait, none };

// Decides from the bytes still free for this file (the folder's free space less what running
// files have reserved), the bytes of its temporary WAV and of its spool (0 when it has none),
// and whether other files hold reservations that will come free.
TemporaryRoom choose_temporary_room(std::uint64_t free_bytes, std::uint64_t wav_bytes, std::uint64_t spool_bytes,
                                    bool others_hold_room);

// The temporaries a file may make in the temporary folder.
enum class Temporary {
    decoded_source,   // an ALAC source decoded to WAV
    scaled_wav,       // the scaled audio, measured a second time
    spool,            // the source's decoded samples on their way to a FLAC encoder
    rounded_audio,    // a coarse encoding's rounded audio: the excerpt whose peak is read, or the copy
                      // held against an existing output
    compared_output,  // an existing ALAC output decoded to WAV, to be held against its source
    compared_source,  // that source decoded to WAV
};

// Thrown when a file's temporaries can't fit into the temporary folder even with the folder to
// itself; the message names the sizes.
struct NoTemporaryRoom : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What one file's reservation counts: its temporary WAVs, each of `wav_bytes`, and a spool of
// `spool_bytes` (none when 0 or not granted).
struct TemporaryNeeds {
    std::vector<Temporary> wavs;
    std::uint64_t wav_bytes = 0;
    std::uint64_t spool_bytes = 0;
};

// The room in the temporary folder shared by the files of one run: each file reserves what its
// temporaries take before it writes them, and waits while files under way hold the room it
// needs. The capacity is the folder's free space when the run starts. A temporary is made only
// by the reservation that counts it, so no file makes one that its room didn't count.
class TemporarySpace {
public:
    // The room free in `folder` now; or a given capacity (none: unlimited).
    explicit TemporarySpace(const std::filesystem::path& folder);
    TemporarySpace(const std::filesystem::path& folder, std::optional<std::uint64_t> capacity);

    // A reservation, given back when destroyed. It makes the temporaries it counts, each one at a
    // time: a kind again only once the file it made of that kind before is gone.
    class Reservation {
    public:
        Reservation() = default;
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&& other) noexcept;
        ~Reservation();

        // A new file in the temporary folder, with `suffix`, as the temporary of `kind` this
        // reservation counts; throws when it counts none of that kind, or while the one of that
        // kind it made before is still there.
        ScopedFile create(Temporary kind, const std::string& suffix);

    private:
        friend class TemporarySpace;
        Reservation(TemporarySpace* space, std::uint64_t bytes, unsigned counted)
            : space_(space), bytes_(bytes), counted_(counted) {}
        void give_back();

        TemporarySpace* space_ = nullptr;
        std::uint64_t bytes_ = 0;
        unsigned counted_ = 0;                            // a bit for each kind of temporary it counts
        std::map<Temporary, std::filesystem::path> made_;  // the last file it made of each kind
    };

    // Reserves the room for a temporary WAV and a spool, or for the WAV alone when both don't
    // fit; waits while other reservations hold the room needed. `with_spool` tells which was
    // granted. Throws NoTemporaryRoom when the WAV alone can't fit even with the folder to
    // itself. The room alone: it makes no file.
    Reservation reserve(std::uint64_t wav_bytes, std::uint64_t spool_bytes, bool& with_spool);

    // The same for a file's temporaries, which the reservation then makes; with `with_spool`
    // asking for the spool of `needs`, and telling whether it was granted. The room of
    // `replaced`, the file's reservation until now, is given back first (a file never waits for
    // itself), and the temporaries it made count as made.
    Reservation reserve(const TemporaryNeeds& needs, bool& with_spool, Reservation&& replaced);

private:
    void give_back(std::uint64_t bytes);

    std::filesystem::path folder_;
    std::optional<std::uint64_t> capacity_;  // none: the system can't tell, nothing is limited
    std::uint64_t reserved_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
};

// How one file travels from its source to its output, chosen once when it is measured.
struct FileRoute {
    // A name no container takes is read as WAV is: by libsndfile, whatever its content.
    const Container* source = nullptr;
    const Container* output = nullptr;
    std::optional<Mp4Audio> mp4;  // an MP4 source's header, when readable
    // An MP4 source whose codec isn't ALAC (AAC): decoded as floating point, so that samples
    // the decoder puts beyond full scale survive until the gain, and put out as 24-bit ALAC.
    bool lossy_source = false;
};

// The source as it was when its measurement began.
struct SourceVersion {
    std::string input_file;
    std::string name;  // printable
    std::optional<FileVersion> version;
};

// What the measure step found of one file, as a plain value: all that the write step takes from
// the measurement.
struct Measurement {
    FileRoute route;
    StreamProperties properties;  // of the audio measured: the source, or an ALAC source's decode
    LevelReading levels;          // the true peak, read in full, and the loudness figures
    // The source's true peak block by block, when it was read in full: where the scaled audio's
    // peak can lie.
    std::shared_ptr<const ResampledPeaks> block_peaks;
    std::optional<double> decoded_seconds;  // the source's length as ffmpeg decoded it
    SourceVersion source;                   // the output is published only while the source is still this
};

// The bytes of an MP4 source's audio decoded to WAV, from its header: as the decode writes it,
// floating point `as_float` (a lossy codec), else the smallest PCM that holds its depth. None
// when the header doesn't tell its length.
std::optional<std::uint64_t> decoded_wav_bytes(const Mp4Audio& audio, bool as_float);

// The gain, in dB, that moves `current_tp` to `target_tp`.
double gain_to_target(double target_tp, double current_tp);

// One file on its way through the steps; each step reports its lines to the `report` it is
// given. Every temporary file it makes is removed by finish(), or at the latest (without a
// line) when it is destroyed.
class FileJob {
public:
    // `ffmpeg_check` answers whether ffmpeg can be run, for the whole run; without one the file
    // asks the tool itself. `space` is the run's temporary folder, shared by its files; without
    // one the file measures the folder's free space for itself.
    FileJob(std::string input_file, std::string output_file, FfmpegCheck* ffmpeg_check = nullptr,
            TemporarySpace* space = nullptr);
    FileJob(const FileJob&) = delete;
    FileJob& operator=(const FileJob&) = delete;
    ~FileJob();

    // Measures the source. With `write_follows`, a FLAC source is decoded into its spool while
    // it is measured, and an ALAC source's decode is kept, for a write that follows at once;
    // otherwise the write step decodes the source again (after finish(), which removes what the
    // measurement kept). Afterwards the status is measured, skipped or failed; the measurement is
    // given when it is measured.
    std::optional<Measurement> measure(const FileReport& report, bool write_follows);

    // Without `details` (a run that shows no loudness and no peak place: no summary, report,
    // loudness target, album, dry run or check), the loudness figures are ffmpeg's summary's and
    // no peak place is found, which spares the in-process readings their loudness meter. Set
    // before measure(); on by default.
    void show_details(bool details);

    // The gain the run would write the file with (and the level it would aim at) if its true
    // peak were `current_tp`, when the file's decision needs no other file; none when it would
    // not be written so. With one, measure() writes the scaled audio under its staging names
    // while ffmpeg's measurement of the source still runs, from the level read in full, and
    // write() keeps that audio when it is given the same gain (the summary confirmed the level);
    // otherwise it writes again. Nothing is published before write() has measured it. Set
    // before measure().
    struct ForecastGain {
        double gain_db = 0;
        double target_tp = 0;
    };
    void forecast_gain(std::function<std::optional<ForecastGain>(double current_tp)> forecast);

    // Writes the output of `measured` (this file's measurement) with `gain_db`, aiming at
    // `target_tp`, the level the file should land on: the run's target, or for a file of an
    // album that isn't its loudest, its own level moved by the album's gain. An output that
    // misses it by more than 0.01 dB (unless samples were limited) is kept with a warning and
    // marked. The status becomes written or failed.
    void write(const FileReport& report, const Measurement& measured, double gain_db, double target_tp);

    // Whether the existing output file is what write() would make with `gain_db` aiming at
    // `target_tp` where, in a coarse encoding, the gain is chosen against the rounded audio:
    // the source times that gain, rounded, value for value. The choice is kept for write().
    // False for a fine encoding, whose output's gain the decide step compares.
    bool holds_coarse_output(const Measurement& measured, double gain_db, double target_tp);

    // Publishes a byte-for-byte copy of the source as the output instead of writing it rescaled
    // (measure() must have left the file measured), for a gain smaller in magnitude than
    // `threshold_db`. The output's level is the source's. The status becomes written or failed.
    void copy_unchanged(const FileReport& report, const Measurement& measured, double threshold_db);

    // Makes the write replace the source under its own name (see in_place.hpp) instead of
    // publishing an output beside it; called before measure(), whose output path is the source's.
    void replace_in_place(const InPlace& in_place);

    // Removes what is left of the temporary files (reporting the decoded ALAC source's removal).
    void finish(const FileReport& report);

    // The output's SHA-256 is taken as it is published, into the outcome's output_sha256.
    void take_output_digest();

    const FileOutcome& outcome() const;
    FileOutcome& outcome();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace kestrune
