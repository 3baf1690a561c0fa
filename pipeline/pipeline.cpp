#include "pipeline/pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <sndfile.h>

#include "common/text.hpp"
#include "pipeline/audio_stream.hpp"
#include "pipeline/coarse_gain.hpp"
#include "pipeline/container.hpp"
#include "pipeline/decide.hpp"
#include "pipeline/in_place.hpp"
#include "pipeline/unmeasurable.hpp"
#include "pipeline/digest.hpp"
#include "pipeline/publish.hpp"
#include "platform/platform.hpp"
#include "tags/iff_chunks.hpp"
#include "tags/riff_chunks.hpp"
#include "tags/tags.hpp"
#include "tags/wav_chunks.hpp"
#include "tool/tool.hpp"

namespace kestrune {

// Every file one job creates. Each is removed when the job ends, whatever the way out.
struct FileTemporaries {
    TemporarySpace::Reservation room;  // given back after the files below are gone
    ScopedFile temp_input_wav;  // decoded ALAC source
    ScopedFile temp_test_wav;   // scaled audio, measured a second time
    ScopedFile staging_output;  // the output under a temporary name until it is complete
    ScopedFile spool;           // decoded source samples on their way to the FLAC encoder
};

namespace {

namespace fs = std::filesystem;

FileRoute decide_route(const std::string& input_file, const std::string& output_file) {
    FileRoute route;
    const Container& by_content = containers().front();
    route.source = container_of(input_file);
    route.output = container_of(output_file);
    if (route.source == nullptr) route.source = &by_content;
    if (route.output == nullptr) route.output = &by_content;
    if (route.source->decoded_by_ffmpeg) {
        route.mp4 = read_mp4_audio(input_file);
        route.lossy_source = route.mp4 && !route.mp4->is_alac;
    }
    return route;
}

// The length the source's header promises, if it states one. An MP4 source's comes from its
// index (the decoded WAV holds only what could be read); a lossy codec's index counts the
// decoder's priming samples too, so it can't be compared.
std::optional<long long> promised_frames(const FileRoute& route, const StreamProperties& process_file) {
    if (!route.source->decoded_by_ffmpeg) return process_file.frames;
    if (!route.mp4 || route.lossy_source || route.mp4->frames <= 0) return std::nullopt;
    return route.mp4->frames;
}

// The sample encoding of the scaled WAV: the stream's own, except for a lossy source, which
// is put out as 24-bit ALAC.
int scaled_wav_subtype(const FileRoute& route) { return route.lossy_source ? SF_FORMAT_PCM_24 : 0; }

// Fails unless the staged ALAC output holds one ALAC audio stream with the scaled audio's
// rate, channels and length (an encode can exit successfully and still leave a broken file).
void check_alac_encode(const std::string& staging, const StreamProperties& scaled, long long scaled_frames) {
    const std::optional<Mp4Audio> output = read_mp4_audio(staging);
    std::string problem;
    if (!output) {
        problem = "it cannot be read as an MP4 file";
    } else if (output->audio_tracks != 1) {
        problem = "it holds " + std::to_string(output->audio_tracks) + " audio streams instead of one";
    } else if (!output->is_alac) {
        problem = "its audio is not ALAC";
    } else if (output->sample_rate != scaled.sample_rate || output->channels != scaled.channels) {
        problem = "it has " + std::to_string(output->sample_rate) + " Hz and " + std::to_string(output->channels) +
                  " channels instead of " + std::to_string(scaled.sample_rate) + " Hz and " +
                  std::to_string(scaled.channels);
    } else if (std::llabs(output->frames - scaled_frames) > 1) {
        problem = "it holds " + std::to_string(output->frames) + " frames instead of " + std::to_string(scaled_frames);
    }
    if (!problem.empty()) throw std::runtime_error("the ALAC encode gave an unusable file: " + problem);
}

// An output of a container without a larger form (AIFF) that would pass its size limit is
// refused before anything is measured or written. A source of unknown length is left to the
// read-back of the written output.
void refuse_output_past_size_limit(const std::string& input_file, const StreamProperties& properties,
                                   const Container& output) {
    if (!properties.frames || !output.size_limit) return;
    const std::optional<long long> bytes =
        aiff_output_bytes(properties, bytes_besides_audio(path_from_utf8(input_file), properties));
    if (bytes && static_cast<std::uint64_t>(*bytes) <= *output.size_limit) return;
    // No value: more than a 64-bit count holds.
    const std::string held = bytes ? std::to_string(*bytes) : "more than " + std::to_string(std::numeric_limits<long long>::max());
    throw std::runtime_error("its output would hold " + held + " bytes, more than the " +
                             std::to_string(*output.size_limit >> 30) + " GiB that " + (output.name[0] == 'A' ? "an " : "a ") + std::string(output.name) +
                             " file can hold; nothing was written");
}

void refuse_output_over_source(const std::string& input_file, const std::string& output_file) {
    std::error_code error;
    const fs::path input = path_from_utf8(input_file);
    const fs::path output = path_from_utf8(output_file);
    if (fs::exists(output, error) && fs::equivalent(input, output, error)) {
        throw std::runtime_error("the output file " + output_file +
                                 " is the source file itself; choose another suffix or output folder");
    }
}

// Fails when the source was replaced or rewritten since `before` was taken: the output would
// then hold the gain of audio that was never measured.
void refuse_changed_source(const SourceVersion& before) {
    if (file_version(path_from_utf8(before.input_file)) != before.version) {
        throw std::runtime_error(before.name + " changed while it was processed; nothing was written");
    }
}

// Moves the finished staging file onto the output name, replacing an older file only now. The
// output takes the source's access permissions. `digest`, when given, receives the SHA-256 of the
// bytes published: taken of the staged file, whole, just before it takes the output's name.
void publish_output(ScopedFile& staging, const std::string& output_file, const SourceVersion& source,
                    std::string* digest = nullptr, const InPlace* in_place = nullptr) {
    // An interrupted run publishes nothing more: its measurements may have been cut short.
    if (interruption_requested()) throw std::runtime_error("interrupted");
    refuse_changed_source(source);
    if (digest != nullptr) *digest = file_sha256(staging.path());
    copy_permissions(path_from_utf8(source.input_file), staging.path());
    if (in_place != nullptr) {
        replace_source(staging.path(), source, *in_place);
    } else {
        replace_file(staging.path(), path_from_utf8(output_file));
    }
    staging.release();
}

// What the file is doing, for a status line.
void show_activity(const FileReport& report, const std::string& activity) {
    if (report.activity) report.activity(activity);
}

void tell(const FileReport& report, const FileEvent& event) {
    if (report.event) report.event(event);
}

void warn(const FileReport& report, const FileWarning& warning) {
    FileEvent event{FileEvent::Kind::warning};
    event.warning = warning;
    tell(report, event);
}

// The meter's warnings about the file, as the file's.
WarningSink measurement_warnings(const FileReport& report, const std::string& name,
                                 FileWarning::Kind kind = FileWarning::Kind::measurement) {
    return [&report, name, kind](const std::string& text) {
        FileWarning warning{kind, name};
        warning.text = text;
        warn(report, warning);
    };
}

// A measurement's progress as a status: the step ("measuring", or "verifying" for the scaled
// audio) with its percent of the file's length, when that is known.
ProgressSink measuring_progress(const FileReport& report, const StreamProperties& properties,
                                std::optional<long long> frames, const char* step = "measuring") {
    if (!report.activity || !frames || *frames <= 0 || properties.sample_rate <= 0) return {};
    const double seconds = static_cast<double>(*frames) / properties.sample_rate;
    return [&report, seconds, step](double done) {
        const int percent = static_cast<int>(std::min(99.0, std::max(0.0, done / seconds * 100.0)));
        report.activity(std::string(step) + " " + std::to_string(percent) + "%");
    };
}

}  // namespace

// What every output route needs to know of the file once its gain is known.
struct Scaling {
    const std::string& input_file;
    const std::string& output_file;
    const std::string& process_file;
    const std::string& name;  // printable
    const FileRoute& route;
    const StreamProperties& properties;
    double target_tp;
    double gain_db;
    double gain_linear;
    SourceSpool* spool;  // the decoded source, for a FLAC output
    std::optional<double> decoded_seconds;  // the source's length as ffmpeg decoded it
    std::shared_ptr<const ResampledPeaks> source_peaks;  // the source's block peaks, when it was read in full
    const SourceVersion& source;
    FileOutcome& outcome;
    std::string* output_digest;  // receives the published output's SHA-256, when given
    const InPlace* in_place = nullptr;  // the output replaces the source
    bool details;  // the loudness of the scaled audio is read in full too
};

namespace {


// Fails when libsndfile delivered less audio than ffmpeg decoded from the source (a damaged
// frame that one decoder skips and the other stops at, a decoded WAV cut short), and warns
// when the source holds less than its header promises.
void report_scaled(const Scaling& scaling, const ScaledAudio& scaled, const FileReport& report) {
    const int rate = scaling.properties.sample_rate;
    if (scaling.decoded_seconds && rate > 0) {
        const double read_seconds = static_cast<double>(scaled.frames_read) / rate;
        if (read_seconds + decoded_length_tolerance_seconds < *scaling.decoded_seconds) {
            const char* reason = scaling.route.source->decoded_by_ffmpeg
                                     ? "the decoded temporary WAV ends early"
                                     : "libsndfile stops reading early; the file may be damaged";
            throw std::runtime_error("only " + format_fixed(read_seconds, 2) + " s of " +
                                     format_fixed(*scaling.decoded_seconds, 2) + " s could be decoded (" + reason +
                                     "); nothing was written");
        }
    }
    const std::optional<long long> expected_frames = promised_frames(scaling.route, scaling.properties);
    if (expected_frames && scaled.frames_read < *expected_frames) {
        scaling.outcome.source_damaged = true;
        FileWarning warning{FileWarning::Kind::frames_short, scaling.name};
        warning.count = scaled.frames_read;
        warning.expected = *expected_frames;
        warn(report, warning);
    }
}

// How far an output's measured true peak may lie from the target before it counts as missed.
constexpr double target_tolerance_db = 0.01;

// A level past this lies beyond what any real recording holds: +40 dB is a hundred times full
// scale, well above the few dB that the loudest inter-sample peaks of clipped masters reach.
constexpr double implausible_peak_dbtp = 40.0;

double applied_gain_db(double exact_gain_db) { return std::fabs(exact_gain_db) < unity_gain_db ? 0.0 : exact_gain_db; }

// The second measurement, of the scaled audio, with its lines: the level, whether it misses the
// target, then how many samples were limited. Audio that can't be measured again is not saved.
// True when the level lies at the target (or limiting kept it from getting there).
bool report_new_level(TruePeakMeasurement& measuring, const Scaling& scaling, const ScaledAudio& scaled,
                      const FileReport& report) {
    double new_tp = 0;
    try {
        new_tp = measuring.finish_required(measurement_warnings(report, scaling.name));
    } catch (const ProgramStalled&) {
        throw;
    } catch (const std::exception& error) {
        if (interruption_requested()) throw std::runtime_error("interrupted");
        throw std::runtime_error(std::string("the output could not be measured again (") + error.what() +
                                 "); it was not saved");
    }
    scaling.outcome.frames = scaled.frames_read;
    scaling.outcome.limited_samples = scaled.limited_samples;
    scaling.outcome.new_tp = new_tp;
    scaling.outcome.new_lufs = measuring.integrated_loudness(
        measurement_warnings(report, scaling.name, FileWarning::Kind::loudness_measurement));
    tell(report, FileEvent{FileEvent::Kind::new_level, {}, new_tp});
    const double miss = std::abs(new_tp - scaling.target_tp);
    // Samples limited to full scale keep a file from reaching a target above full scale, and
    // excuse its miss then only: below full scale a gain for a true-peak target never limits.
    // A coarse encoding (8-bit, u-law, A-law) is on target at or below it, as close as its steps allow.
    const int encoding = scaling.properties.format & SF_FORMAT_SUBMASK;
    const bool on_target = coarse_landing_on_target(encoding, new_tp, scaling.target_tp)
                               .value_or(miss <= target_tolerance_db || (scaled.limited_samples > 0 && scaling.target_tp > 0.0));
    if (!on_target) {
        FileWarning warning{FileWarning::Kind::target_missed, scaling.name};
        warning.level = new_tp;
        warning.target = scaling.target_tp;
        warn(report, warning);
    }
    if (scaled.limited_samples > 0) {
        FileWarning warning{FileWarning::Kind::samples_limited, scaling.name};
        warning.count = scaled.limited_samples;
        warn(report, warning);
    }
    return on_target;
}

// The scaled audio is measured as a copy of the source read in full: where its peak can lie.
TruePeakMeasurement measure_scaled(const std::filesystem::path& wav, const Scaling& scaling, const ScaledAudio& scaled,
                                   const FileReport& report) {
    show_activity(report, "verifying");
    std::optional<ScaledSource> from;
    if (scaling.source_peaks) {
        from = ScaledSource{scaling.source_peaks, path_from_utf8(scaling.process_file), scaling.gain_linear,
                            scaling.details};
    }
    return TruePeakMeasurement(path_to_utf8(wav),
                               measuring_progress(report, scaling.properties, scaled.frames_read, "verifying"),
                               std::move(from), scaling.details);
}

// The write's progress as a status: "writing" with its percent of the audio read, when the
// length is known; told again only when the percent changes.
FrameProgress writing_progress(const Scaling& scaling, const FileReport& report) {
    const std::optional<long long> frames = scaling.properties.frames;
    if (!report.activity || !frames || *frames <= 0) return {};
    const long long total = *frames;
    return [&report, total, shown = -1](long long done) mutable {
        const int percent = static_cast<int>(std::clamp<long long>(done * 100 / total, 0, 99));
        if (percent == shown) return;
        shown = percent;
        report.activity("writing " + std::to_string(percent) + "%");
    };
}

void report_tags(const FileReport& report, const TagResult& tags) {
    if (report.tags) report.tags(tags);
}

// The staged output's tag carry-over and read-back, kept until its turn in the file's lines
// (after the new level's) comes: an encoder beside the measurement tags its output on its own
// thread, while the measurement still runs.
struct TagStep {
    bool done = false;
    std::optional<TagResult> tags;  // what the carry-over did; none when nothing was carried
    std::exception_ptr failure;

    void run(const Scaling& scaling, const std::string& staging, long long frames, const Encoded& encoded) {
        done = true;
        const Container& output = *scaling.route.output;
        try {
            if (encoded.tags_left) {
                tags = output.copy_tags(
                    TagCopy{scaling.input_file, staging, scaling.gain_db, scaling.target_tp, encoded.with_cover});
            }
            if (output.check_encoded != nullptr) output.check_encoded(staging, scaling.properties, frames);
            output.check_output(staging, frames, output.size_limit);
            // The output is complete but for its publishing: its data goes to the disk while the
            // rest of the file's work runs, and the flush before publishing waits for less.
            start_writing_to_disk(path_from_utf8(staging));
        } catch (...) {
            failure = std::current_exception();
        }
    }

    // What the carry-over did goes to the report first, also when the read-back failed.
    void report(const FileReport& report) const {
        if (tags) report_tags(report, *tags);
        if (failure) std::rethrow_exception(failure);
    }
};

// Where the scaled audio goes: the staged output itself, or a temporary WAV beside which an
// encoder beside the scaling writes the staged output in the same pass. Files a write ahead of
// the decision made are written over.
WavTarget open_scaled_targets(const Scaling& scaling, FileTemporaries& files) {
    const Container& output = *scaling.route.output;
    if (output.integer_samples_only && !holds_integer_samples(scaling.properties)) {
        throw std::runtime_error("cannot write " + printable(scaling.output_file) +
                                 ": the sample encoding does not fit this format");
    }
    WavTarget wav{{}, 0, 0};
    if (output.measured_in_temporary_wav()) {
        if (!files.temp_test_wav.owns_file()) files.temp_test_wav = files.room.create(Temporary::scaled_wav, ".wav");
        wav.path = files.temp_test_wav.path();
        wav.subtype = scaled_wav_subtype(scaling.route);
    }
    if (output.encoder != Encoder::beside_measurement && !files.staging_output.owns_file()) {
        files.staging_output = create_staging_file(path_from_utf8(scaling.output_file));
    }
    if (!output.measured_in_temporary_wav()) {
        wav.path = files.staging_output.path();
        if (output.output_format != nullptr) wav.format = output.output_format(scaling.properties);
        // The tags, pictures and chunks that the output is given afterwards count towards its size.
        wav.tag_bytes = bytes_besides_audio(path_from_utf8(scaling.input_file), scaling.properties);
        wav.room_before_audio = room_for_carried_chunks(scaling.input_file, wav, scaling.properties,
                                                        broadcast_history_line(scaling.gain_db, scaling.target_tp));
    }
    return wav;
}

// The staged output written beside the scaled WAV in the same pass, if its container's encoder works so.
std::optional<fs::path> encoded_beside(const Scaling& scaling, const FileTemporaries& files) {
    if (scaling.route.output->encoder != Encoder::beside_scaling) return std::nullopt;
    return files.staging_output.path();
}

// The scaled WAV is complete: its container's last touches, the check of its length against the
// source's, and the start of its measurement.
void finish_scaled(const Scaling& scaling, const std::string& wav_file, const ScaledAudio& scaled) {
    const Container& output = *scaling.route.output;
    if (output.finish_scaled != nullptr) output.finish_scaled(scaling.input_file, wav_file, scaling.properties, scaled.frames_read);
    // The staged output's audio is complete: its data starts for the disk beside the measurement.
    if (!output.measured_in_temporary_wav()) start_writing_to_disk(path_from_utf8(wav_file));
}

TruePeakMeasurement measure_again(const Scaling& scaling, const std::string& wav_file, const ScaledAudio& scaled,
                                  const FileReport& report, bool finished = false) {
    if (!finished) finish_scaled(scaling, wav_file, scaled);
    report_scaled(scaling, scaled, report);
    return measure_scaled(path_from_utf8(wav_file), scaling, scaled, report);
}

// An encoder that works beside the scaled audio's measurement (ALAC), started once it has begun;
// none for the other containers.
EncodeUnderWay start_encode_beside_measurement(const Scaling& scaling, FileTemporaries& files,
                                               const std::string& wav_file) {
    const Container& output = *scaling.route.output;
    if (output.encoder != Encoder::beside_measurement) return {};
    files.staging_output = create_staging_file(path_from_utf8(scaling.output_file));
    return output.start_encode(scaling, wav_file, path_to_utf8(files.staging_output.path()));
}

// After the scaled audio's measurement has started: its level, the encode beside it kept once
// the level is known, the tags' carry-over and check, and the publishing. True when the new level is on target.
bool finish_output(const Scaling& scaling, FileTemporaries& files, const FileReport& report,
                   TruePeakMeasurement& measuring, const ScaledAudio& scaled, TagStep& tag_step,
                   EncodeUnderWay& encode) {
    // An encode beside the measurement usually ends first: its output is tagged and read back
    // while the measurement still runs. What that did is told in its place, after the level.
    if (encode && !tag_step.done) {
        if (const std::optional<Encoded> quiet = encode.wait()) {
            tag_step.run(scaling, path_to_utf8(files.staging_output.path()), scaled.frames_read, *quiet);
        }
    }
    const bool on_target = report_new_level(measuring, scaling, scaled, report);

    // The encode is kept once the level is known.
    Encoded encoded;
    if (encode) encoded = encode.finish(report);
    if (!tag_step.done) tag_step.run(scaling, path_to_utf8(files.staging_output.path()), scaled.frames_read, encoded);
    tag_step.report(report);
    publish_output(files.staging_output, scaling.output_file, scaling.source, scaling.output_digest,
                   scaling.in_place);
    if (encoded.tags_carried) tell(report, FileEvent{FileEvent::Kind::mp4_tags_carried});
    return on_target;
}

// The write, one sequence for every container: open the staged output (or the temporary WAV),
// scale, encode beside the scaling or beside the second measurement, measure again, copy the
// tags, check, publish. The container's hooks fill in the steps; true when the new level is on target.
bool write_output(const Scaling& scaling, FileTemporaries& files, const FileReport& report) {
    const WavTarget wav = open_scaled_targets(scaling, files);
    const std::optional<fs::path> beside = encoded_beside(scaling, files);
    const std::string wav_file = path_to_utf8(wav.path);

    // Scale, and start the second measurement once the WAV is complete.
    show_activity(report, "writing");
    std::optional<TruePeakMeasurement> measuring;
    EncodeUnderWay encode;  // ALAC's encoder beside the measurement: ended, unkept, when the write fails
    TagStep tag_step;
    ScaledAudio scaled;
    if (beside && scaling.spool != nullptr) {
        // The encoder reads the source's spool on its own thread and tags its output there, while
        // the WAV is measured.
        const std::string staging = path_to_utf8(*beside);
        scaled = write_scaled_wav_and_flac(
            *scaling.spool, scaling.gain_linear, wav, *beside,
            [&](const ScaledAudio& done) {
                measuring.emplace(measure_again(scaling, wav_file, done, report));
                encode = start_encode_beside_measurement(scaling, files, wav_file);
            },
            [&](long long frames) { tag_step.run(scaling, staging, frames, Encoded{}); },
            writing_progress(scaling, report));
        files.spool.remove();  // read in full: removed while the measurement still runs
    } else {
        // Without a spool the source is read once more, into the WAV and the encoder in one pass.
        scaled = write_scaled_audio(path_from_utf8(scaling.process_file), scaling.gain_linear, wav, beside,
                                    writing_progress(scaling, report));
        measuring.emplace(measure_again(scaling, wav_file, scaled, report));
        encode = start_encode_beside_measurement(scaling, files, wav_file);
    }
    return finish_output(scaling, files, report, *measuring, scaled, tag_step, encode);
}

// The scaled audio written ahead of its gain's decision, while ffmpeg's first measurement of the
// source still runs, for the gain that the level read in full gives. The write keeps it when it
// is given that gain, and writes again otherwise. It says nothing and shows no status: the file's
// lines come from the write, in their order.
struct StagedScaling {
    double exact_gain_db = 0;  // the gain and aim it was written for
    double target_tp = 0;
    // What it was written from, kept here for the encoder's thread.
    FileRoute route;
    StreamProperties properties;
    SourceVersion source;
    std::string process_file;
    std::optional<Scaling> scaling;
    WavTarget wav{{}, 0, 0};
    std::optional<ScaledAudio> scaled;  // the WAV written on the measuring thread
    bool finished = false;              // it is the staged output, finished and tagged there
    TagStep tag_step;
    EncodeUnderWay encode;  // ALAC's encoder on the WAV written ahead: ended, unkept, when it goes
    // A FLAC output's WAV and encode from the spool, on a thread of their own.
    std::promise<ScaledAudio> wav_written;
    std::future<ScaledAudio> wav_done;
    std::exception_ptr failure;
    std::thread thread;

    ~StagedScaling() { join(); }

    void join() {
        if (thread.joinable()) thread.join();
    }

    void start(FileTemporaries& files) {
        const Scaling& to = *scaling;
        wav = open_scaled_targets(to, files);
        const std::optional<fs::path> beside = encoded_beside(to, files);
        if (!beside || to.spool == nullptr) {
            scaled = write_scaled_audio(path_from_utf8(process_file), to.gain_linear, wav, beside);
            // ALAC's encoder starts on the scaled WAV at once; it is kept with the audio.
            encode = start_encode_beside_measurement(to, files, path_to_utf8(wav.path));
            // The staged output is finished and tagged here too, while the source's measurement
            // still runs: only its publishing waits for the decision and the second measurement.
            if (!beside && !to.route.output->measured_in_temporary_wav()) {
                finish_scaled(to, path_to_utf8(wav.path), *scaled);
                tag_step.run(to, path_to_utf8(wav.path), scaled->frames_read, Encoded{});
                finished = true;
            }
            return;
        }
        wav_done = wav_written.get_future();
        thread = std::thread([this, staging = *beside] {
            bool told = false;
            try {
                write_scaled_wav_and_flac(
                    *scaling->spool, scaling->gain_linear, wav, staging,
                    [&](const ScaledAudio& done) {
                        wav_written.set_value(done);
                        told = true;
                    },
                    [&](long long frames) { tag_step.run(*scaling, path_to_utf8(staging), frames, Encoded{}); });
            } catch (...) {
                failure = std::current_exception();
                if (!told) wav_written.set_exception(failure);
            }
        });
    }

    // The rest of the write with the audio written ahead: its measurement as soon as its WAV is
    // complete, while a FLAC encoder may still work.
    bool finish(const Scaling& decided, FileTemporaries& files, const FileReport& report) {
        show_activity(report, "writing");
        const std::string wav_file = path_to_utf8(wav.path);
        const ScaledAudio done = scaled ? *scaled : wav_done.get();
        TruePeakMeasurement measuring = measure_again(decided, wav_file, done, report, finished);
        if (thread.joinable()) {
            thread.join();
            if (failure) std::rethrow_exception(failure);
            files.spool.remove();  // read in full: removed while the measurement still runs
        }
        return finish_output(decided, files, report, measuring, done, tag_step, encode);
    }
};

// An AIFF output's last steps of writing: no pad byte past audio of an even length, and its
// source's name for the compression.
void finish_aiff_output(const std::string& source_path, const std::string& output_path,
                        const StreamProperties& properties, long long frames) {
    StreamProperties one_frame = properties;
    one_frame.frames = 1;
    trim_aiff_pad_byte(output_path, frames, audio_data_bytes(one_frame).value_or(0));
    keep_aiff_compression_name(source_path, output_path);
}

// ALAC's encoder, beside the measurement: it starts as soon as the scaled WAV is complete. An MP4
// source's tags are carried by the encoder as far as it can (the copier adds the rest), and its
// cover unless the source's picture is damaged. Its end is waited for quietly, so that its output
// can be tagged while the measurement runs; "Converting to ALAC..." and a failure are told once
// the level is.
EncodeUnderWay start_alac_encode(const Scaling& scaling, const std::string& wav, const std::string& staging) {
    const bool from_mp4 = scaling.route.source->decoded_by_ffmpeg;
    const auto original_alac = from_mp4 ? std::optional<std::string>(scaling.input_file) : std::nullopt;
    // A tool that can't start fails when the encode is waited for, in its place among the lines.
    auto running = std::make_shared<std::optional<AlacEncode>>();
    std::exception_ptr start_failure;
    try {
        running->emplace(wav, staging, original_alac);
    } catch (const std::exception&) {
        start_failure = std::current_exception();
    }
    // The encode's end, waited for once: its failure is kept for the lines.
    struct Ending {
        bool waited = false;
        std::exception_ptr failure;
    };
    auto ending = std::make_shared<Ending>();
    ending->failure = start_failure;
    const Encoded clean{from_mp4, true, true};
    auto wait = [running, ending, clean]() -> std::optional<Encoded> {
        if (!ending->waited) {
            ending->waited = true;
            try {
                if (!ending->failure) (*running)->finish();
            } catch (...) {
                ending->failure = std::current_exception();
            }
        }
        if (ending->failure) return std::nullopt;
        return clean;
    };
    auto finish = [&scaling, wav, staging, original_alac, ending, wait, clean](const FileReport& report) {
        tell(report, FileEvent{FileEvent::Kind::encoding_alac});
        show_activity(report, "encoding");
        Encoded encoded = clean;
        try {
            wait();
            if (ending->failure) std::rethrow_exception(ending->failure);
        } catch (const std::exception&) {
            // A damaged picture stream in the source makes the muxer refuse the whole file; the
            // audio and tags still deserve an output. Any other failure (a full disk, an encoder
            // that was ended) is the file's, with ffmpeg's own message.
            if (!original_alac || !pictures_unreadable(*original_alac)) throw;
            convert_wav_to_alac(wav, staging, original_alac, false);
            encoded.with_cover = false;
            encoded.tags_carried = false;
            warn(report, FileWarning{FileWarning::Kind::cover_not_copied, scaling.name});
        }
        return encoded;
    };
    return EncodeUnderWay{wait, finish};
}

// The tag copiers, each with the carry-over of its container.
TagResult copy_wav_tags(const TagCopy& copy) {
    // The source's chunks first: the tag is the last chunk of the output.
    TagResult tags = carry_wav_chunks(copy.source_path, copy.target_path, broadcast_history_line(copy.gain_db, copy.target_tp));
    tags.add(copy_wav_metadata(copy.source_path, copy.target_path, copy.gain_db, tags.every_chunk_carried()));
    return tags;
}

TagResult copy_aiff_tags(const TagCopy& copy) {
    // The source's chunks first: the tag is the last chunk of the output.
    TagResult tags = carry_aiff_chunks(copy.source_path, copy.target_path);
    tags.add(copy_aiff_metadata(copy.source_path, copy.target_path, copy.gain_db, tags.every_chunk_carried()));
    return tags;
}

TagResult copy_flac_tags(const TagCopy& copy) {
    return copy_flac_metadata(copy.source_path, copy.target_path, copy.gain_db);
}

TagResult copy_mp4_tags(const TagCopy& copy) {
    return copy_missing_mp4_items(copy.source_path, copy.target_path, copy.gain_db, copy.with_cover);
}

// Sizes in the line of a file whose temporaries can't fit, in whole megabytes: what is needed
// rounded up, what is free rounded down.
std::string megabytes(std::uint64_t bytes, bool round_up) {
    return std::to_string(bytes / 1000000 + (round_up && bytes % 1000000 != 0)) + " MB";
}

}  // namespace

const std::vector<Container>& containers() {
    // The first is also the container of a name that none takes.
    static const std::vector<Container> table{
        {.name = "WAV",
         .suffixes = {".wav"},
         .copy_tags = copy_wav_tags,
         .check_output = check_wav_output,
         .size_limit = max_riff_length},
        {.name = "FLAC",
         .suffixes = {".flac"},
         .spools_source = true,
         .encoder = Encoder::beside_scaling,
         .integer_samples_only = true,
         .copy_tags = copy_flac_tags,
         .check_output = check_flac_output},
        {.name = "ALAC",
         .suffixes = {".m4a", ".alac"},
         .decoded_by_ffmpeg = true,
         .encoder = Encoder::beside_measurement,
         .start_encode = start_alac_encode,
         .copy_tags = copy_mp4_tags,
         .check_encoded = check_alac_encode,
         .check_output = check_mp4_output},
        {.name = "AIFF",
         .suffixes = {".aif", ".aiff", ".aifc"},
         .output_format = aiff_format,
         .finish_scaled = finish_aiff_output,
         .copy_tags = copy_aiff_tags,
         .check_output = check_aiff_output,
         .size_limit = max_riff_length,
         .refused_past_size_limit = true},
    };
    return table;
}

const Container* container_of(const std::string& path) {
    const std::string suffix = lowercase_suffix(path);
    for (const Container& container : containers()) {
        for (const std::string& taken : container.suffixes) {
            if (suffix == taken) return &container;
        }
    }
    return nullptr;
}

std::vector<std::string> container_suffixes() {
    std::vector<std::string> suffixes;
    for (const Container& container : containers()) {
        suffixes.insert(suffixes.end(), container.suffixes.begin(), container.suffixes.end());
    }
    return suffixes;
}

TemporaryRoom choose_temporary_room(std::uint64_t free_bytes, std::uint64_t wav_bytes, std::uint64_t spool_bytes,
                                    bool others_hold_room) {
    if (wav_bytes <= free_bytes && spool_bytes <= free_bytes - wav_bytes) return TemporaryRoom::with_spool;
    // Room taken by others comes free again: the file waits for it rather than read its
    // source twice, unless its spool could not fit even then.
    if (others_hold_room) return TemporaryRoom::wait;
    return wav_bytes <= free_bytes ? TemporaryRoom::without_spool : TemporaryRoom::none;
}

TemporarySpace::TemporarySpace(const std::filesystem::path& folder) : TemporarySpace(folder, free_space(folder)) {}

TemporarySpace::TemporarySpace(const std::filesystem::path& folder, std::optional<std::uint64_t> capacity)
    : folder_(folder), capacity_(capacity) {}

TemporarySpace::Reservation::Reservation(Reservation&& other) noexcept
    : space_(std::exchange(other.space_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      counted_(std::exchange(other.counted_, 0)),
      made_(std::exchange(other.made_, {})) {}

TemporarySpace::Reservation& TemporarySpace::Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        give_back();
        space_ = std::exchange(other.space_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
        counted_ = std::exchange(other.counted_, 0);
        made_ = std::exchange(other.made_, {});
    }
    return *this;
}

TemporarySpace::Reservation::~Reservation() { give_back(); }

void TemporarySpace::Reservation::give_back() {
    if (space_ != nullptr) space_->give_back(bytes_);
    space_ = nullptr;
    bytes_ = 0;
}

namespace {

unsigned temporary_bit(Temporary kind) { return 1U << static_cast<unsigned>(kind); }

}  // namespace

ScopedFile TemporarySpace::Reservation::create(Temporary kind, const std::string& suffix) {
    const auto made = made_.find(kind);
    std::error_code error;
    const bool made_is_there = made != made_.end() && fs::exists(fs::symlink_status(made->second, error));
    if (space_ == nullptr || (counted_ & temporary_bit(kind)) == 0 || made_is_there) {
        throw std::logic_error("a temporary file was to be made that no reservation counts");
    }
    ScopedFile file = create_temporary_file(space_->folder_, suffix);
    made_[kind] = file.path();
    return file;
}

TemporarySpace::Reservation TemporarySpace::reserve(std::uint64_t wav_bytes, std::uint64_t spool_bytes,
                                                    bool& with_spool) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!capacity_) return Reservation(this, 0, 0);
    for (;;) {
        const std::uint64_t free_bytes = *capacity_ - std::min(reserved_, *capacity_);
        // A spool that can't fit into the whole folder is not waited for.
        const std::uint64_t wanted_spool =
            wav_bytes <= *capacity_ && spool_bytes <= *capacity_ - wav_bytes ? spool_bytes : 0;
        switch (choose_temporary_room(free_bytes, wav_bytes, wanted_spool, reserved_ > 0)) {
            case TemporaryRoom::with_spool:
                with_spool = with_spool && wanted_spool == spool_bytes;
                reserved_ += wav_bytes + (with_spool ? spool_bytes : 0);
                return Reservation(this, wav_bytes + (with_spool ? spool_bytes : 0), 0);
            case TemporaryRoom::without_spool:
                with_spool = false;
                reserved_ += wav_bytes;
                return Reservation(this, wav_bytes, 0);
            case TemporaryRoom::wait:
                if (interruption_requested()) throw std::runtime_error("interrupted");
                changed_.wait(lock);
                break;
            case TemporaryRoom::none:
                throw NoTemporaryRoom("its temporary files need " + megabytes(wav_bytes, true) + " and the temporary folder " +
                                         printable(path_to_utf8(folder_)) + " has " + megabytes(free_bytes, false) +
                                         " free; nothing was written");
        }
    }
}

TemporarySpace::Reservation TemporarySpace::reserve(const TemporaryNeeds& needs, bool& with_spool,
                                                    Reservation&& replaced) {
    std::map<Temporary, fs::path> made = std::move(replaced.made_);
    replaced = Reservation{};
    std::uint64_t wav_bytes = 0;
    unsigned counted = 0;
    for (const Temporary kind : needs.wavs) {
        wav_bytes += needs.wav_bytes;
        counted |= temporary_bit(kind);
    }
    Reservation room = reserve(wav_bytes, needs.spool_bytes, with_spool);
    room.counted_ = counted | (with_spool ? temporary_bit(Temporary::spool) : 0);
    std::erase_if(made, [&](const auto& kind_and_path) { return (room.counted_ & temporary_bit(kind_and_path.first)) == 0; });
    room.made_ = std::move(made);
    return room;
}

void TemporarySpace::give_back(std::uint64_t bytes) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        reserved_ -= std::min(bytes, reserved_);
    }
    changed_.notify_all();
}

std::optional<std::uint64_t> decoded_wav_bytes(const Mp4Audio& audio, bool as_float) {
    if (audio.frames <= 0 || audio.channels <= 0) return std::nullopt;
    const int bits = audio.bits_per_sample;
    const std::uint64_t sample_bytes = as_float || bits > 24 ? 4 : bits > 16 ? 3 : 2;
    return static_cast<std::uint64_t>(audio.frames) * static_cast<std::uint64_t>(audio.channels) * sample_bytes;
}

double gain_to_target(double target_tp, double current_tp) { return target_tp - current_tp; }

struct FileJob::State {
    std::string input_file;
    std::string output_file;
    const FileReport* outer = nullptr;  // the caller's, for the step under way
    FileReport report;                  // the caller's, with every warning noted in the outcome
    FileOutcome outcome;
    std::string name;  // printable
    struct CoarseChoice {
        double gain_linear = 0;
        double target_tp = 0;
        std::optional<GainLanding> landing;
    };
    std::optional<CoarseChoice> coarse_chosen;  // the last gain chosen against the rounded audio
    FfmpegCheck* shared_check = nullptr;      // the run's, if it has one
    std::optional<InPlace> in_place;          // the output replaces the source
    FfmpegCheck own_check;
    TemporarySpace* space = nullptr;          // the run's, or the file's own below
    std::optional<TemporarySpace> own_space;
    bool room_for_write = false;              // the reservation covers the write step's temporaries
    bool room_for_source = false;             // it covers a decoded ALAC source's WAV
    bool spool_granted = true;                // the temporary folder has room for a FLAC output's spool
    bool digests = false;                     // the published output's SHA-256 is taken
    bool details = true;                      // loudness and peak place are read in full
    FileTemporaries files;
    std::optional<SourceSpool> spool;  // declared after the files: stops before they go
    std::function<std::optional<FileJob::ForecastGain>(double)> forecast;
    std::unique_ptr<StagedScaling> staged;  // after the spool: stops reading it first

    // An ALAC source is decoded to a temporary WAV, which is measured and scaled in its place;
    // gives the length ffmpeg decoded.
    // Whether ffmpeg can run is asked only of a decode that can't start or fails: its "-version"
    // run costs as much time as starting the decode itself. The decode's line is told once the
    // check is no longer needed, so that a tool that can't run leaves the lines (and the temporary
    // folder) as a check made first would: none, and no temporary.
    std::optional<double> decode_source(const FileRoute& route) {
        static const char* const unavailable = "FFmpeg is not available. Please install FFmpeg.";
        files.temp_input_wav = files.room.create(Temporary::decoded_source, ".wav");
        std::optional<AlacDecode> decode;
        try {
            decode.emplace(input_file, path_to_utf8(files.temp_input_wav.path()),
                           route.mp4 ? route.mp4->bits_per_sample : 0, route.lossy_source);
        } catch (const ProgramNotFound&) {
            files.temp_input_wav.remove();
            throw std::runtime_error(unavailable);
        }
        show_activity(report, "decoding");
        std::optional<double> seconds;
        try {
            seconds = decode->finish();
        } catch (const std::exception& error) {
            FfmpegCheck& check = shared_check != nullptr ? *shared_check : own_check;
            const bool stopped = interruption_requested() || dynamic_cast<const ProgramStalled*>(&error) != nullptr;
            if (!stopped && !check.available()) {
                files.temp_input_wav.remove();
                throw std::runtime_error(unavailable);
            }
            tell(report, FileEvent{FileEvent::Kind::decoding_alac});
            throw;
        }
        tell(report, FileEvent{FileEvent::Kind::decoding_alac});
        return seconds;
    }

    // The audio that is measured and scaled: the source itself, or its decoded WAV.
    std::string source_audio(const FileRoute& route) const {
        return route.source->decoded_by_ffmpeg ? path_to_utf8(files.temp_input_wav.path()) : input_file;
    }

    // A FLAC output's encoding waits for the gain; the source's decoding need not, and runs
    // while whatever comes first (the measurement) does.
    void start_spool(const FileRoute& route, const StreamProperties& properties) {
        if (!route.output->spools_source || !holds_integer_samples(properties) || !spool_granted || spool) return;
        files.spool = files.room.create(Temporary::spool, ".pcm");
        spool.emplace(path_from_utf8(source_audio(route)), files.spool.path());
    }

    // The bytes of the source's audio as a WAV: from the stream's properties once they are known
    // (`properties`), before from an ALAC source's header (none when the header doesn't say).
    static std::optional<std::uint64_t> audio_bytes(const FileRoute& route, const StreamProperties* properties) {
        if (properties != nullptr) return static_cast<std::uint64_t>(audio_data_bytes(*properties).value_or(0));
        if (!route.mp4) return std::nullopt;
        return decoded_wav_bytes(*route.mp4, route.lossy_source);
    }

    // 8-bit PCM, u-law or A-law: a gain is chosen against the rounded audio (coarse_gain.hpp).
    static bool coarse_encoding(const StreamProperties& properties) {
        return coarse_step(properties.format & SF_FORMAT_SUBMASK, 1.0) > 0;
    }

    TemporarySpace& temporary_space() {
        if (space == nullptr) space = &own_space.emplace(temporary_folder());
        return *space;
    }

    // Reserves the room in the temporary folder that the file's temporaries take from here on,
    // beside those of the files under way, before any of them is written: for a measurement
    // alone, an ALAC source's decoded WAV; for a write, the temporary WAV too, and a FLAC
    // output's spool, and for a coarse encoding the rounded audio its gain is chosen against
    // (and an existing output held against). Without room for the spool, the write reads the
    // source again. False when the size isn't known yet (an ALAC source whose header doesn't
    // tell): asked again once the source is decoded.
    bool reserve_room(const FileRoute& route, const StreamProperties* properties, bool for_write) {
        if (room_for_write || (!for_write && room_for_source)) return true;
        const std::optional<std::uint64_t> known = audio_bytes(route, properties);
        if (!known) return false;
        const bool is_alac = route.source->decoded_by_ffmpeg;
        const std::uint64_t bytes = *known;
        spool_granted = route.output->spools_source && (properties == nullptr || holds_integer_samples(*properties));
        TemporaryNeeds needs{{}, bytes, 0};
        if (is_alac) needs.wavs.push_back(Temporary::decoded_source);
        const bool rounded = for_write && properties != nullptr && coarse_encoding(*properties);
        if (rounded) needs.wavs.push_back(Temporary::rounded_audio);  // in the source's encoding: its size
        if (for_write && route.output->measured_in_temporary_wav()) {
            needs.wavs.push_back(Temporary::scaled_wav);
            needs.spool_bytes = spool_granted ? bytes : 0;
        } else {
            spool_granted = false;  // no spool without the write's room
        }
        // The source's reservation of a measurement alone is replaced, not added to.
        if (!needs.wavs.empty()) files.room = temporary_space().reserve(needs, spool_granted, std::move(files.room));
        room_for_write = for_write && (rounded || route.output->measured_in_temporary_wav());
        room_for_source = true;
        return true;
    }

    // The decode of an ALAC source whose header doesn't tell its length: no size can be counted
    // before it is written, so its room is counted once it is decoded (reserve_room).
    void reserve_unknown_decode() {
        bool no_spool = false;
        files.room = temporary_space().reserve(TemporaryNeeds{{Temporary::decoded_source}, 0, 0}, no_spool,
                                               std::move(files.room));
    }

    std::optional<Measurement> measure(bool write_follows) {
        if (!in_place) refuse_output_over_source(input_file, output_file);
        SourceVersion source{input_file, name, file_version(path_from_utf8(input_file))};
        FileRoute route = decide_route(input_file, output_file);
        // A lossy MP4 source's output is ALAC: in place, its own codec would be lost under its own name.
        if (in_place && route.lossy_source) {
            throw std::runtime_error(std::string("its audio is not ALAC") + (route.mp4->is_aac ? " (AAC)" : "") +
                                     ", and in place it would become 24-bit ALAC under its own name; the file was "
                                     "left unchanged");
        }
        const bool decoded = route.source->decoded_by_ffmpeg;
        // An ALAC source's decoded WAV is written only into room reserved for it.
        const bool reserved_before_decode = !decoded || reserve_room(route, nullptr, write_follows);
        if (!reserved_before_decode) reserve_unknown_decode();
        std::optional<double> decoded_seconds;
        if (decoded) decoded_seconds = decode_source(route);
        const std::string audio = source_audio(route);

        // File names are outside text: printed with their control characters escaped.
        tell(report, FileEvent{FileEvent::Kind::processing, name});
        StreamProperties properties = read_stream_properties(path_from_utf8(audio));
        // Block-coded and lossy encodings would come back with padded lengths or other samples.
        if (const auto encoding = unsupported_encoding(properties)) {
            throw std::runtime_error(*encoding + " audio is not supported; nothing was written");
        }
        if (route.output->refused_past_size_limit) refuse_output_past_size_limit(input_file, properties, *route.output);
        FileEvent stream{FileEvent::Kind::stream};
        stream.sample_rate = properties.sample_rate;
        stream.channels = properties.channels;
        tell(report, stream);
        if (route.lossy_source) {
            FileWarning warning{FileWarning::Kind::lossy_source, name};
            warning.aac = route.mp4->is_aac;
            warn(report, warning);
        }
        if (riff_header_claims_more_than_file(path_from_utf8(audio))) {
            warn(report, FileWarning{FileWarning::Kind::header_past_end, name});
        }
        if (!decoded || !reserved_before_decode) reserve_room(route, &properties, write_follows);
        if (write_follows) start_spool(route, properties);

        tell(report, FileEvent{FileEvent::Kind::measuring});
        show_activity(report, "measuring");
        TruePeakMeasurement measuring(audio, measuring_progress(report, properties, promised_frames(route, properties)),
                                      std::nullopt, details);
        if (write_follows) stage_ahead(route, properties, source, measuring);
        const LevelReading levels = measuring.finish_levels(
            measurement_warnings(report, name), measurement_warnings(report, name, FileWarning::Kind::loudness_measurement));
        if (const std::optional<double> rest = measuring.level_before_last_frames()) {
            FileWarning warning{FileWarning::Kind::last_frames_peak, name};
            warning.level = *levels.true_peak;
            warning.target = *rest;
            warn(report, warning);
        }
        if (!decoded) decoded_seconds = measuring.decoded_seconds();
        outcome.integrated_lufs = levels.integrated_lufs;
        outcome.loudness_range = levels.loudness_range;
        outcome.peak_place = levels.place;
        outcome.loudness = levels.loudness;
        outcome.current_tp = levels.true_peak;
        if (!levels.true_peak) {
            outcome.status = FileStatus::skipped;
            outcome.reason = "Could not measure True Peak accurately. Skipping file.";
            return std::nullopt;
        }
        if (!std::isfinite(*levels.true_peak)) {
            // Digital silence measures -inf: no gain can bring it to a level. Anything else that
            // measures so has no level at all, and the line says why.
            const std::optional<std::string> unmeasurable = unmeasurable_reason(path_from_utf8(audio), properties);
            if (unmeasurable) outcome.current_tp = outcome.integrated_lufs = outcome.loudness_range = std::nullopt;
            outcome.status = FileStatus::skipped;
            outcome.reason = "True Peak measured as " + format_fixed(*levels.true_peak, 2) + " dBTP: " +
                             unmeasurable.value_or("the file is silent or cannot be measured") + ". Skipping file.";
            return std::nullopt;
        }
        tell(report, FileEvent{FileEvent::Kind::current_level, {}, *levels.true_peak});
        // Music never lies this far past full scale; a corrupt sample (a float of 1e30) does, and
        // its gain would bury the rest of the file below hearing.
        if (*levels.true_peak > implausible_peak_dbtp) {
            throw std::runtime_error("its true peak of " + format_fixed(*levels.true_peak, 2) + " dBTP lies beyond +" +
                                     format_fixed(implausible_peak_dbtp, 0) +
                                     " dBTP, far past full scale: the file holds corrupt samples; nothing was written");
        }
        outcome.status = FileStatus::measured;
        return Measurement{std::move(route),   std::move(properties), levels, measuring.resampled_peaks(),
                           decoded_seconds, std::move(source)};
    }

    // The gain for an output in a coarse encoding (choose_coarse_gain), chosen once for a gain and
    // an aim: the check of an existing output and the write take the same.
    std::optional<GainLanding> coarse_choice(const Measurement& measured, double gain_linear, double target_tp) {
        // Its rounded audio is written only into room counted for it, the write's.
        if (coarse_encoding(measured.properties)) reserve_room(measured.route, &measured.properties, true);
        if (!coarse_chosen || coarse_chosen->gain_linear != gain_linear || coarse_chosen->target_tp != target_tp) {
            coarse_chosen = CoarseChoice{gain_linear, target_tp,
                                         choose_coarse_gain(path_from_utf8(input_file), measured.block_peaks.get(),
                                                            measured.properties.format & SF_FORMAT_SUBMASK,
                                                            gain_linear, target_tp, files.room)};
        }
        return coarse_chosen->landing;
    }

    // Writes the scaled audio ahead of the decision (StagedScaling) once the source's reading in
    // full has ended, for the gain its level would be given, when the write follows at once and
    // can take it: not for a coarse encoding, whose gain is chosen against its rounded audio. An
    // ALAC output's encode starts on it too. A failure here is left to the write, which tries again.
    void stage_ahead(const FileRoute& route, const StreamProperties& properties, const SourceVersion& source,
                     TruePeakMeasurement& measuring) {
        if (!forecast) return;
        if (route.output->integer_samples_only && !holds_integer_samples(properties)) return;
        if (coarse_step(properties.format & SF_FORMAT_SUBMASK, 1.0) > 0) return;
        const std::shared_ptr<const ResampledPeaks> peaks = measuring.resampled_peaks();  // waits for the reading
        if (!peaks) return;
        const FullLevel full = peaks->level();
        if (!std::isfinite(full.filter_db)) return;
        // The level as the summary's agreement makes it.
        const std::optional<double> level = reconcile_true_peak(full.filter_db, full, {}, {}).true_peak;
        if (!level || !std::isfinite(*level) || *level > implausible_peak_dbtp) return;
        const std::optional<FileJob::ForecastGain> gain = forecast(*level);
        if (!gain) return;
        const double gain_db = applied_gain_db(gain->gain_db);
        const double gain_linear = std::pow(10.0, gain_db / 20.0);
        if (!std::isfinite(gain_linear)) return;
        staged = std::make_unique<StagedScaling>();
        StagedScaling& ahead = *staged;
        ahead.exact_gain_db = gain->gain_db;
        ahead.target_tp = gain->target_tp;
        ahead.route = route;
        ahead.properties = properties;
        ahead.source = source;
        ahead.process_file = source_audio(route);
        ahead.scaling.emplace(Scaling{input_file, output_file, ahead.process_file, name, ahead.route, ahead.properties,
                                      gain->target_tp, gain_db, gain_linear, spool ? &*spool : nullptr, std::nullopt,
                                      peaks, ahead.source, outcome, nullptr, nullptr, details});
        try {
            ahead.start(files);
        } catch (const std::exception&) {
            staged.reset();
        }
    }

    void write(const Measurement& measured, double exact_gain_db, double target_tp) {
        // Audio written ahead for another gain is written again.
        std::unique_ptr<StagedScaling> ahead = std::move(staged);
        if (ahead && (ahead->exact_gain_db != exact_gain_db || ahead->target_tp != target_tp)) ahead.reset();
        // A file already at the target, to a finer degree than the level is read to, is copied
        // sample for sample rather than requantised by a gain of a few millionths.
        double gain_db = applied_gain_db(exact_gain_db);
        double gain_linear = std::pow(10.0, gain_db / 20.0);
        // An output in a coarse encoding (8-bit, u-law, A-law) takes the gain whose rounded audio
        // lands highest at or below the target.
        if (const auto coarse = coarse_choice(measured, gain_linear, target_tp)) {
            gain_linear = coarse->gain;
            gain_db = 20.0 * std::log10(gain_linear);
        }
        outcome.gain_db = gain_db;
        outcome.gain_linear = gain_linear;
        tell(report, FileEvent{FileEvent::Kind::gain, {}, gain_db});
        if (!std::isfinite(gain_linear)) throw std::runtime_error("the required gain is too large to apply");

        const FileRoute& route = measured.route;
        reserve_room(route, &measured.properties, true);
        // An ALAC source's decode is kept from its measurement only for a write that follows at
        // once; after finish() the source is decoded again.
        std::optional<double> decoded_seconds = measured.decoded_seconds;
        if (route.source->decoded_by_ffmpeg && !files.temp_input_wav.owns_file()) decoded_seconds = decode_source(route);
        start_spool(route, measured.properties);
        const std::string audio = source_audio(route);
        const Scaling scaling{input_file,      output_file,          audio,           name,      route,
                              measured.properties, target_tp,         gain_db,         gain_linear,
                              spool ? &*spool : nullptr, decoded_seconds, measured.block_peaks, measured.source,
                              outcome,         digests ? &outcome.output_sha256 : nullptr,
                              in_place ? &*in_place : nullptr, details};
        outcome.level_missed = !(ahead ? ahead->finish(scaling, files, report) : write_output(scaling, files, report));
        outcome.status = FileStatus::written;
    }

    void fail(const std::exception& error) {
        outcome.status = FileStatus::failed;
        // Whatever failed once the run was interrupted failed because of it.
        outcome.reason = interruption_requested() ? std::string("interrupted") : std::string(error.what());
    }

    void remove_temporaries() {
        staged.reset();
        spool.reset();
        files.staging_output.remove();
        if (files.temp_input_wav.owns_file()) {
            const std::string path = path_to_utf8(files.temp_input_wav.path());
            if (files.temp_input_wav.remove()) tell(report, FileEvent{FileEvent::Kind::temporary_removed, printable(path)});
        }
        files.temp_test_wav.remove();
        files.spool.remove();
        files.room = {};  // the files are gone: their room is free for others
        room_for_write = false;
        room_for_source = false;
    }
};

FileJob::FileJob(std::string input_file, std::string output_file, FfmpegCheck* ffmpeg_check, TemporarySpace* space)
    : state_(std::make_unique<State>()) {
    State& state = *state_;
    state.shared_check = ffmpeg_check;
    state.space = space;
    state.input_file = std::move(input_file);
    state.output_file = std::move(output_file);
    state.report.event = [&state](const FileEvent& event) {
        if (event.kind == FileEvent::Kind::warning) state.outcome.warnings.push_back(event.warning);
        if (state.outer != nullptr && state.outer->event) state.outer->event(event);
    };
    state.report.activity = [&state](const std::string& activity) {
        if (state.outer != nullptr && state.outer->activity) state.outer->activity(activity);
    };
    state.report.tags = [&state](const TagResult& tags) {
        state.outcome.tags.add(tags);
        if (state.outer != nullptr && state.outer->tags) state.outer->tags(tags);
    };
    state.name = printable(path_to_utf8(path_from_utf8(state.input_file).filename()));
}

FileJob::~FileJob() {
    state_->outer = nullptr;  // quietly: nobody listens any more
    try {
        state_->remove_temporaries();
    } catch (...) {
        // Removal is best effort.
    }
}

namespace {

// Runs one step of the job with its lines going to `report`; a failure ends the file.
template <typename Step>
void run_job_step(FileJob::State& state, const FileReport& report, Step step) {
    state.outer = &report;
    try {
        step();
    } catch (const std::exception& error) {
        state.fail(error);
    }
    state.outer = nullptr;
}

}  // namespace

std::optional<Measurement> FileJob::measure(const FileReport& report, bool write_follows) {
    std::optional<Measurement> measured;
    run_job_step(*state_, report, [&] { measured = state_->measure(write_follows); });
    return measured;
}

void FileJob::show_details(bool details) { state_->details = details; }

void FileJob::forecast_gain(std::function<std::optional<ForecastGain>(double current_tp)> forecast) {
    state_->forecast = std::move(forecast);
}

void FileJob::write(const FileReport& report, const Measurement& measured, double gain_db, double target_tp) {
    run_job_step(*state_, report, [&] { state_->write(measured, gain_db, target_tp); });
}

bool FileJob::holds_coarse_output(const Measurement& measured, double gain_db, double target_tp) {
    State& s = *state_;
    if (s.outcome.status != FileStatus::measured) return false;
    try {
        const auto coarse = s.coarse_choice(measured, std::pow(10.0, applied_gain_db(gain_db) / 20.0), target_tp);
        return coarse && holds_rounded_audio(path_from_utf8(s.output_file), path_from_utf8(s.input_file),
                                             measured.properties.format & SF_FORMAT_SUBMASK, coarse->gain, s.files.room);
    } catch (const std::runtime_error&) {
        // No room for the rounded audio, or it could not be read: not known to be up to date.
        // The write tells why.
        return false;
    }
}

void FileJob::copy_unchanged(const FileReport& report, const Measurement& measured, double threshold_db) {
    run_job_step(*state_, report, [&] {
        // Measure refused an output that is the source itself; the copy is published as any output is.
        ScopedFile staging = stage_unchanged_copy(state_->input_file, state_->output_file, measured.source.version);
        publish_output(staging, state_->output_file, measured.source,
                       state_->digests ? &state_->outcome.output_sha256 : nullptr);
        FileOutcome& outcome = state_->outcome;
        outcome.status = FileStatus::written;
        outcome.gain_db = 0.0;
        outcome.gain_linear = 1.0;
        outcome.new_tp = outcome.current_tp;
        outcome.copied_within_db = threshold_db;
        // A copy stays in the source's codec: the warning that an AAC source becomes ALAC doesn't hold.
        std::erase_if(outcome.warnings,
                      [](const FileWarning& warning) { return warning.kind == FileWarning::Kind::lossy_source; });
    });
}

void FileJob::replace_in_place(const InPlace& in_place) { state_->in_place = in_place; }

void FileJob::finish(const FileReport& report) {
    state_->outer = &report;
    state_->remove_temporaries();
    state_->outer = nullptr;
}

void FileJob::take_output_digest() { state_->digests = true; }

const FileOutcome& FileJob::outcome() const { return state_->outcome; }
FileOutcome& FileJob::outcome() { return state_->outcome; }

}  // namespace kestrune
