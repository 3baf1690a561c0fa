// The per-file adjustment in three steps: measure (route, stream properties, the current true
// peak), decide (the gain, which the caller computes: per file or per album), write (scale,
// encode, tag, measure again, check, publish). Each file ends in an outcome that the caller
// renders (console, exit status, summary, report).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "tool/tool.hpp"

namespace kestrune {

// Where one file's run reports to: its console lines, in order, and what it is doing at the
// moment ("measuring 42%", for a status line; may be left empty).
struct FileReport {
    LineSink line = print_line;
    std::function<void(const std::string& activity)> activity;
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
    long long limited_samples = 0;
    long long frames = 0;                   // frames written
    bool level_missed = false;              // written, but its true peak misses the level aimed at
    std::vector<std::string> warnings;      // the "Warning: " lines, without that word
};

// The gain, in dB, that moves `current_tp` to `target_tp`.
double gain_to_target(double target_tp, double current_tp);

// One file on its way through the steps; each step reports its lines to the `report` it is
// given. Every temporary file it makes is removed by finish(), or at the latest (without a
// line) when it is destroyed.
class FileJob {
public:
    // `ffmpeg_check` answers whether ffmpeg can be run, for the whole run; without one the file
    // asks the tool itself.
    FileJob(std::string input_file, std::string output_file, FfmpegCheck* ffmpeg_check = nullptr);
    FileJob(const FileJob&) = delete;
    FileJob& operator=(const FileJob&) = delete;
    ~FileJob();

    // Measures the source. With `write_follows`, a FLAC source is decoded into its spool while
    // it is measured, for a write that follows at once; otherwise the write step decodes the
    // source again (after finish(), which removes what the measurement kept). Afterwards the
    // status is measured, skipped or failed.
    void measure(const FileReport& report, bool write_follows);

    // Writes the output with `gain_db` (measure() must have left the file measured), aiming at
    // `target_tp`, the level the file should land on: the run's target, or for a file of an
    // album that isn't its loudest, its own level moved by the album's gain. An output that
    // misses it by more than 0.01 dB (unless samples were limited) is kept with a warning and
    // marked. The status becomes written or failed.
    void write(const FileReport& report, double gain_db, double target_tp);

    // Removes what is left of the temporary files (reporting the decoded ALAC source's removal).
    void finish(const FileReport& report);

    const FileOutcome& outcome() const;
    FileOutcome& outcome();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace kestrune
