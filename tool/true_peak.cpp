// True-peak measurement through ffmpeg's ebur128 filter, read to full precision.
#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <limits>
#include <thread>

#include "common/text.hpp"

#include "platform/platform.hpp"
#include "tool/tool.hpp"

namespace kestrune {

std::string ffmpeg_file_argument(const std::string& path) { return "file:" + path; }

std::vector<std::string> ffmpeg_digest_output(DigestEncoding encoding) {
    const char* codec = "pcm_f64le";
    switch (encoding) {
    case DigestEncoding::s16: codec = "pcm_s16le"; break;
    case DigestEncoding::s32: codec = "pcm_s32le"; break;
    case DigestEncoding::f32: codec = "pcm_f32le"; break;
    case DigestEncoding::f64: break;
    }
    return {"-map", "0:a:0", "-c:a", codec, "-f", "hash", "-hash", audio_digest_algorithm, "-"};
}

namespace {

bool figures_agree(double summary, double precise) {
    if (!std::isfinite(summary) || !std::isfinite(precise)) return summary == precise;
    return std::fabs(summary - precise) <= summary_rounding_db;
}

}  // namespace

void print_warning(const std::string& warning) { print_line("Warning: " + warning); }

ReconciledPeak reconcile_true_peak(const std::optional<double>& summary, const std::optional<FullLevel>& precise,
                                   const std::string& precise_failure, const WarningSink& report) {
    ReconciledPeak reading;
    if (!summary) return reading;
    reading.true_peak = summary;
    if (!precise) {
        report("the true peak could not be read in full (" +
               (precise_failure.empty() ? std::string("interrupted") : precise_failure) +
               "); FFmpeg's summary figure is used");
        return reading;
    }
    // A sample that is not a number reads as an infinite peak in full; the summary passes over it.
    if (figures_agree(*summary, precise->filter_db) || precise->filter_db == std::numeric_limits<double>::infinity()) {
        reading.true_peak = precise->filter_db;
    } else {
        report("the true peak read in full, " + format_fixed(precise->filter_db, 2) +
               " dBTP, does not match FFmpeg's summary, " + format_fixed(*summary, 1) +
               " dBTP; the summary's figure is used");
    }
    // A filter that found no level (too few frames, a channel count it refuses) leaves the file
    // without one: the samples and the last frames alone don't make up a measurement.
    if (!std::isfinite(*reading.true_peak)) return reading;
    // The summary is the figure of record for the audio the filter measured; what it can't see
    // raises the level: a sample above its reading, and the last frames.
    const double measured = std::max(*reading.true_peak, precise->sample_db);
    reading.true_peak = measured;
    if (precise->tail_db > measured) {
        reading.true_peak = precise->tail_db;
        reading.before_last_frames = measured;
    }
    return reading;
}

std::optional<double> reconcile_loudness(const std::optional<double>& summary, bool read,
                                         const std::optional<double>& precise, const std::string& precise_failure,
                                         bool range, const WarningSink& report) {
    const auto warn = [&report](const std::string& text) {
        if (report) report(text);
    };
    const std::string what = range ? "loudness range" : "integrated loudness";
    const std::string unit = range ? " LU" : " LUFS";
    // The summary prints the meter's floor where nothing passed its gates.
    const bool summary_has_none = !summary || (range ? false : *summary <= -69.95);
    if (!read) {
        warn("the " + what + " could not be read in full (" +
               (precise_failure.empty() ? std::string("interrupted") : precise_failure) +
               "); FFmpeg's summary figure is used");
        return summary_has_none ? std::nullopt : summary;
    }
    if (!precise && summary_has_none) return std::nullopt;
    if (precise && summary && std::fabs(*summary - *precise) <= summary_loudness_rounding_lu) return precise;
    if (!summary) return precise;
    warn("the " + what + " read in full, " + (precise ? format_fixed(*precise, 2) + unit : std::string("none")) +
           ", does not match FFmpeg's summary, " + format_fixed(*summary, 1) + unit + "; the summary's figure is used");
    return summary_has_none ? std::nullopt : summary;
}

// The file read in full (or a scaled copy where its peak can lie) on a thread of its own;
// stopped and waited for when it goes.
struct TruePeakMeasurement::PreciseReading {
    std::atomic<bool> stop{false};
    std::optional<FullLevel> level;
    std::shared_ptr<const ResampledPeaks> peaks;
    std::shared_ptr<const LoudnessMeter> loudness;
    std::string failure;
    std::thread thread;  // last: started once the members it fills exist

    PreciseReading(std::filesystem::path path, std::optional<ScaledSource> scaled, bool details)
        : thread([this, path = std::move(path), scaled = std::move(scaled), details] {
              try {
                  if (scaled) {
                      ScaledPeakReading read = resampled_true_peak_of_scaled(path, stop, *scaled);
                      if (read.peak_db) level = FullLevel{*read.peak_db, read.tail_db, read.sample_db};
                      loudness = std::move(read.loudness);
                  } else if (std::optional<ResampledPeaks> read = read_resampled_peaks(path, stop, 0, details)) {
                      level = read->level();  // digital silence: minus infinity
                      loudness = read->loudness;
                      peaks = std::make_shared<const ResampledPeaks>(std::move(*read));
                  }
              } catch (const std::exception& error) {
                  failure = error.what();
              }
          }) {}
    ~PreciseReading() {
        stop = true;
        wait();
    }
    void wait() {
        if (thread.joinable()) thread.join();
    }
};

TruePeakMeasurement::TruePeakMeasurement(const std::string& file_path, ProgressSink progress,
                                         std::optional<ScaledSource> scaled, bool details)
    : state_(std::make_unique<State>()) {
    state_->progress = std::move(progress);
    state_->details = details && (!scaled || scaled->loudness);
    try {
        State* state = state_.get();
        std::vector<std::string> arguments{"ffmpeg", "-i", ffmpeg_file_argument(file_path), "-af", "ebur128=peak=true",
                                           "-f",     "null", "-"};
        // A source read in full is compared with ffmpeg's decoding: a second output puts out the
        // digest of the decoded samples on standard output, in the encoding libsndfile's reading
        // takes it in.
        if (!scaled) {
            state_->digest_encoding = digest_encoding_of(path_from_utf8(file_path));
            const std::vector<std::string> digest = ffmpeg_digest_output(*state_->digest_encoding);
            arguments.insert(arguments.end(), digest.begin(), digest.end());
        }
        run_ = std::make_unique<RunningProcess>(
            arguments,
            [state](std::string_view piece) {
                const double before = state->report.seconds_done;
                add_report_piece(state->report, piece);
                if (state->progress && state->report.seconds_done != before) state->progress(state->report.seconds_done);
            });
        precise_ = std::make_unique<PreciseReading>(path_from_utf8(file_path), std::move(scaled), state_->details);
    } catch (...) {
        start_failure_ = std::current_exception();
    }
}

TruePeakMeasurement::TruePeakMeasurement(TruePeakMeasurement&&) noexcept = default;
TruePeakMeasurement& TruePeakMeasurement::operator=(TruePeakMeasurement&&) noexcept = default;
// The tool's run is ended first, then the reading (members go in reverse order).
TruePeakMeasurement::~TruePeakMeasurement() = default;

// The level read in full, once its reading has ended, with why there is none.
std::optional<FullLevel> TruePeakMeasurement::precise_level(std::string& failure) {
    failure = "not started";
    if (!precise_) return std::nullopt;
    precise_->wait();
    failure = precise_->failure;
    return precise_->level;
}

namespace {

// The digest on ffmpeg's standard output ("murmur3=..."), if it put one out.
std::optional<std::string> ffmpeg_digest(const std::string& output) {
    const std::string key = std::string(audio_digest_algorithm) + "=";
    const std::size_t at = output.rfind(key);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t begin = at + key.size();
    const std::size_t end = output.find_first_of("\r\n", begin);
    return output.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

}  // namespace

// Fails when ffmpeg decoded other samples than libsndfile read. A reading that is only shorter
// than ffmpeg's decoding (a damaged frame libsndfile stops at) is left to the write step, which
// says how much could be read.
void TruePeakMeasurement::refuse_other_audio(const ProcessResult& result) const {
    const std::shared_ptr<const ResampledPeaks> read = resampled_peaks();
    const std::optional<std::string> decoded = ffmpeg_digest(result.standard_output);
    if (!read || read->digest.empty() || !decoded) return;
    // A reading in another encoding than ffmpeg's digest opened another file than it did.
    if (*decoded == read->digest && read->digest_encoding == state_->digest_encoding) return;
    const std::optional<double> seconds = state_->report.decoded_seconds;
    const double read_seconds = static_cast<double>(read->frames) / read->sample_rate;
    if (seconds && read_seconds + decoded_length_tolerance_seconds < *seconds) return;
    throw DecodersDisagree("libsndfile reads other audio from it than FFmpeg decodes (its content may not be what "
                           "its name says); the level of the audio it would write is unknown, nothing was written");
}

std::shared_ptr<const ResampledPeaks> TruePeakMeasurement::resampled_peaks() const {
    if (!precise_) return nullptr;
    precise_->wait();
    return precise_->peaks;
}

std::optional<double> TruePeakMeasurement::finish(const WarningSink& report) { return finish_levels(report).true_peak; }

LevelReading TruePeakMeasurement::finish_levels(const WarningSink& report, const WarningSink& loudness_report) {
    try {
        if (!run_) std::rethrow_exception(start_failure_);
        // The exit status isn't examined: a usable summary counts whatever the status.
        const ProcessResult result = run_->wait();
        LevelReading levels = finish_level_report(state_->report);
        refuse_other_audio(result);
        std::string precise_failure;
        const std::optional<FullLevel> precise = precise_level(precise_failure);
        const ReconciledPeak reconciled = reconcile_true_peak(levels.true_peak, precise, precise_failure, report);
        levels.true_peak = reconciled.true_peak;
        state_->before_last_frames = reconciled.before_last_frames;
        reconcile_levels(levels, loudness_report ? loudness_report : report);
        return levels;
    } catch (const DecodersDisagree&) {
        throw;  // the file fails: its audio can't be written from a measurement of other audio
    } catch (const ProgramStalled&) {
        throw;  // a hung tool fails the file rather than passing as "no measurement"
    } catch (const Interrupted&) {
        throw;  // nor does an interrupted one
    } catch (const std::exception& error) {
        report(std::string("Could not calculate True Peak with FFmpeg: ") + error.what());
        return {};
    }
}

double TruePeakMeasurement::finish_required(const WarningSink& report) {
    if (!run_) std::rethrow_exception(start_failure_);
    const ProcessResult result = run_->wait();
    if (result.exit_status != 0) {
        throw std::runtime_error("ffmpeg ended with exit status " + std::to_string(result.exit_status));
    }
    const std::optional<double> summary = finish_report(state_->report);
    if (!summary) throw std::runtime_error("its report holds no true peak");
    std::string precise_failure;
    const std::optional<FullLevel> precise = precise_level(precise_failure);
    return *reconcile_true_peak(summary, precise, precise_failure, report).true_peak;
}

void TruePeakMeasurement::reconcile_levels(LevelReading& levels, const WarningSink& report) {
    // Silence, or a file with no level, has no loudness to speak of.
    if (!levels.true_peak || !std::isfinite(*levels.true_peak)) return;
    if (!state_->details) {
        // Nothing was read in full: the summary's figures, quietly.
        levels.integrated_lufs = reconcile_loudness(levels.integrated_lufs, false, std::nullopt, {}, false, {});
        levels.loudness_range = reconcile_loudness(levels.loudness_range, false, std::nullopt, {}, true, {});
        return;
    }
    const std::shared_ptr<const LoudnessMeter> meter = precise_ ? precise_->loudness : nullptr;
    std::string failure = precise_ ? precise_->failure : std::string("not started");
    if (precise_ && precise_->peaks && !meter) {
        failure = "the loudness meter takes no audio at " + std::to_string(precise_->peaks->sample_rate) + " Hz";
    }
    levels.integrated_lufs = reconcile_loudness(levels.integrated_lufs, meter != nullptr,
                                                meter ? meter->integrated() : std::nullopt, failure, false, report);
    // The range is kept quietly: meters part in how they read it (the blocks they take at a
    // file's edges), and it decides nothing.
    levels.loudness_range = reconcile_loudness(levels.loudness_range, meter != nullptr,
                                               meter ? meter->range() : std::nullopt, failure, true, {});
    levels.loudness = meter;
    if (precise_ && precise_->peaks && precise_->peaks->place.sample >= 0) levels.place = precise_->peaks->place;
}

std::optional<double> TruePeakMeasurement::integrated_loudness(const WarningSink& report) {
    LevelReading levels = finish_level_report(state_->report);
    if (precise_) precise_->wait();
    reconcile_levels(levels, report);
    return levels.integrated_lufs;
}

std::optional<double> calculate_true_peak_ffmpeg(const std::string& file_path, const WarningSink& report,
                                                 const ProgressSink& progress) {
    return TruePeakMeasurement(file_path, progress).finish(report);
}

LevelReading measure_levels_ffmpeg(const std::string& file_path, const WarningSink& report, const ProgressSink& progress) {
    return TruePeakMeasurement(file_path, progress).finish_levels(report);
}

}  // namespace kestrune
