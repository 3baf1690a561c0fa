// The per-file adjustment: measure, compute one gain, scale every sample, write the output in
// the source's format and carry its tags over.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/platform.hpp"
#include "tool/tool.hpp"

namespace kestrune {

// Where one file's run reports to: its console lines, in order, and what it is doing at the
// moment ("measuring 42%", for a status line; may be left empty).
struct FileReport {
    LineSink line = print_line;
    std::function<void(const std::string& activity)> activity;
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

// The room in the temporary folder shared by the files of one run: each file reserves what its
// temporaries take before it writes them, and waits while files under way hold the room it
// needs. The capacity is the folder's free space when the run starts.
class TemporarySpace {
public:
    // The room free in `folder` now; or a given capacity (none: unlimited).
    explicit TemporarySpace(const std::filesystem::path& folder);
    TemporarySpace(const std::filesystem::path& folder, std::optional<std::uint64_t> capacity);

    // A reservation, given back when destroyed.
    class Reservation {
    public:
        Reservation() = default;
        Reservation(TemporarySpace* space, std::uint64_t bytes) : space_(space), bytes_(bytes) {}
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&& other) noexcept;
        ~Reservation();

    private:
        TemporarySpace* space_ = nullptr;
        std::uint64_t bytes_ = 0;
    };

    // Reserves the room for a temporary WAV and a spool, or for the WAV alone when both don't
    // fit; waits while other reservations hold the room needed. `with_spool` tells which was
    // granted. Throws when the WAV alone can't fit even with the folder to itself.
    Reservation reserve(std::uint64_t wav_bytes, std::uint64_t spool_bytes, bool& with_spool);

private:
    void give_back(std::uint64_t bytes);

    std::filesystem::path folder_;
    std::optional<std::uint64_t> capacity_;  // none: the system can't tell, nothing is limited
    std::uint64_t reserved_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Writes `output_file` from `input_file` with its true peak moved to `target_tp` dBTP.
// Reports every step and outcome to `report` (the console by default) and never throws; true when the output was
// written at the target level, false when the file was skipped or failed, or when its output was written but
// its new level misses the target. Temporary files are gone on return.
// `ffmpeg_check` answers whether ffmpeg can be run, for the whole run; without one the file asks
// the tool itself. `space` is the run's temporary folder, shared by its files; without one the
// file measures the folder's free space for itself.
bool adjust_to_true_peak(const std::string& input_file, const std::string& output_file, double target_tp = -0.1,
                         const FileReport& report = {}, FfmpegCheck* ffmpeg_check = nullptr,
                         TemporarySpace* space = nullptr);

}  // namespace kestrune
