// The containers the program reads and writes. Each is one value that carries how its files are
// named, how its sources are read, and its output's writer, tag copier, read-back check and size
// limit; a file's container is chosen once, from its name, and nothing else looks at the suffix.
// Adding a container is adding one entry to the table (pipeline.cpp, beside the writers).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tags/tags.hpp"

namespace kestrune {

struct FileReport;
struct Scaling;          // what a writer is given of the file once its gain is known
struct FileTemporaries;  // the temporary files a writer makes

// What a tag copier carries from the source into the staged output.
struct TagCopy {
    const std::string& source_path;
    const std::string& target_path;
    double gain_db;    // the gain the audio was scaled by; ReplayGain values move by it
    double target_tp;  // the level aimed at, for a coding history line
    bool with_cover;   // the source's pictures can be carried (an MP4 source's may be damaged)
};

struct Container {
    std::string_view name;
    // Lowercase, with their dot; folders are searched for them in the table's order.
    std::vector<std::string> suffixes;
    // The source is decoded to a temporary WAV by ffmpeg first (libsndfile can't read it).
    bool decoded_by_ffmpeg = false;
    // The output is measured in a temporary WAV of the scaled audio before it is encoded (a
    // WAV output is measured in itself).
    bool measured_in_temporary_wav = false;
    // The source's samples are decoded into a spool while the source is measured, for the
    // output's encoder.
    bool spools_source = false;
    // Scales, encodes, tags, measures again, checks and publishes; true when the new level is on
    // target.
    bool (*write)(const Scaling&, FileTemporaries&, const FileReport&) = nullptr;
    // Carries the source's tags, pictures and chunks into the staged output.
    TagResult (*copy_tags)(const TagCopy&) = nullptr;
    // Reads the tagged output back before it is published; throws when it is unusable.
    void (*check_output)(const std::string& path, long long expected_frames,
                         std::optional<std::uint64_t> size_limit) = nullptr;
    // The largest file its plain size fields describe; none when it has no limit.
    std::optional<std::uint64_t> size_limit;
    // It has no larger form (as WAV has RF64): an output past `size_limit` is refused before the
    // source is measured.
    bool refused_past_size_limit = false;
};

// Every container, in the order folders are searched for their suffixes.
const std::vector<Container>& containers();

// The container of a file by its suffix (ignoring case); none when no container takes it.
const Container* container_of(const std::string& path);

// The suffixes of every container, in the table's order.
std::vector<std::string> container_suffixes();

}  // namespace kestrune
