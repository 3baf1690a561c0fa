// The containers the program reads and writes. Each is one value that carries how its files are
// named, how its sources are read, and the hooks of its output's write: tag copier, encoder,
// read-back checks and size limit; a file's container is chosen once, from its name, and nothing
// else looks at the suffix. Adding a container is adding one entry to the table (pipeline.cpp,
// beside the hooks).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tags/tags.hpp"

namespace kestrune {

struct FileReport;
struct Scaling;           // what a writer is given of the file once its gain is known
struct StreamProperties;

// What a tag copier carries from the source into the staged output.
struct TagCopy {
    const std::string& source_path;
    const std::string& target_path;
    double gain_db;    // the gain the audio was scaled by; ReplayGain values move by it
    double target_tp;  // the level aimed at, for a coding history line
    bool with_cover;   // the source's pictures can be carried (an MP4 source's may be damaged)
};

// Where a container's encoder stands in the write's sequence.
enum class Encoder {
    // None: the scaled audio is written as the output itself and measured there (no second copy
    // of a long recording).
    none,
    // The scaled audio goes to a temporary WAV, which is measured; the same samples are encoded
    // into the output in the same pass, beside the second measurement.
    beside_scaling,
    // The scaled audio goes to a temporary WAV, which is measured; as soon as the WAV is complete
    // it is encoded into the staged output as well, beside the measurement. The encode is waited
    // for (and told) only once the measurement has confirmed the level; a write that fails before
    // ends it and discards what it wrote.
    beside_measurement,
};

// What an encoder beside the measurement did, for the steps that follow it.
struct Encoded {
    bool tags_left = true;      // the copier carries the source's tags (the encoder carried none or only some)
    bool with_cover = true;     // the source's pictures can still be carried
    bool tags_carried = false;  // the encoder carried the source's tags and cover: told once it is published
};

// An encode under way beside the measurement. `wait` waits for it silently and gives what it
// did when it succeeded (the output can then be tagged while the measurement still runs); none
// when it failed. `finish`, called once the level is confirmed, tells the encode in the file's
// lines, waits for it if that is still to do, and gives what it did, or fails with the encoder's
// reason. Destroyed unfinished, it ends the encode.
struct EncodeUnderWay {
    std::function<std::optional<Encoded>()> wait;
    std::function<Encoded(const FileReport&)> finish;
    explicit operator bool() const { return static_cast<bool>(finish); }
};

// A container is its table entry and the hooks that the one write sequence (pipeline.cpp) calls
// in their places: open the staged output or the temporary WAV, scale (finish_scaled), encode
// beside the second measurement or after it (encode), measure again, copy the tags (copy_tags),
// check (check_encoded, check_output), publish. A hook left empty is a step the container skips.
struct Container {
    std::string_view name;
    // Lowercase, with their dot; folders are searched for them in the table's order.
    std::vector<std::string> suffixes;
    // The source is decoded to a temporary WAV by ffmpeg first (libsndfile can't read it).
    bool decoded_by_ffmpeg = false;
    // The source's samples are decoded into a spool while the source is measured, for the
    // output's encoder.
    bool spools_source = false;
    Encoder encoder = Encoder::none;
    // Its encoder takes integer samples only: a floating-point stream is refused at the write.
    bool integer_samples_only = false;
    // An output measured in itself: its libsndfile format for the stream (none: the stream's WAV).
    int (*output_format)(const StreamProperties&) = nullptr;
    // Mends the scaled output in place before it is measured, from its source.
    void (*finish_scaled)(const std::string& source_path, const std::string& output_path, const StreamProperties&,
                          long long frames) = nullptr;
    // Starts encoding the complete temporary WAV into the staged output (an encoder beside the
    // measurement).
    EncodeUnderWay (*start_encode)(const Scaling&, const std::string& wav_path, const std::string& staged_path) = nullptr;
    // Carries the source's tags, pictures and chunks into the staged output.
    TagResult (*copy_tags)(const TagCopy&) = nullptr;
    // Fails when the encoder left a file that doesn't hold the scaled stream.
    void (*check_encoded)(const std::string& path, const StreamProperties& scaled, long long frames) = nullptr;
    // Reads the tagged output back before it is published; throws when it is unusable.
    void (*check_output)(const std::string& path, long long expected_frames,
                         std::optional<std::uint64_t> size_limit) = nullptr;
    // The largest file its plain size fields describe; none when it has no limit.
    std::optional<std::uint64_t> size_limit = std::nullopt;
    // It has no larger form (as WAV has RF64): an output past `size_limit` is refused before the
    // source is measured.
    bool refused_past_size_limit = false;

    // The scaled audio is measured in a temporary WAV of its own rather than in the output.
    bool measured_in_temporary_wav() const { return encoder != Encoder::none; }
};

// Every container, in the order folders are searched for their suffixes.
const std::vector<Container>& containers();

// The container of a file by its suffix (ignoring case); none when no container takes it.
const Container* container_of(const std::string& path);

// The suffixes of every container, in the table's order.
std::vector<std::string> container_suffixes();

}  // namespace kestrune
