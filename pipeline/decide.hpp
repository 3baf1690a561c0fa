// The decide step: from every file's measured level and the run's policy, what becomes of each
// file (its gain, the level it must land on, or why it is not written). Pure: no files, no
// console; the batch renders what it returns.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "tool/loudness.hpp"

namespace kestrune {

// What the run does with the files it measures.
enum class RunMode {
    write,    // writes every output
    dry_run,  // measures and shows the gains; writes nothing
    check,    // measures and gives each file a verdict against the ceiling and the loudness target; writes nothing
};

// How a file's gain is found.
enum class GainPolicy {
    per_file,  // each file's own peak goes to the target
    album,     // one gain for the files of a folder: its loudest peak goes to the target
};

struct DecisionPolicy {
    GainPolicy gain = GainPolicy::per_file;
    RunMode mode = RunMode::write;
    double target_tp = -0.1;  // the target true peak; with a loudness target, the ceiling
    std::optional<double> target_lufs = std::nullopt;  // a loudness target: as loud as it asks, never past the ceiling
    double tolerance_lu = 1.0;                         // a check: how far the loudness may lie from its target
    // A file whose gain is smaller than this in magnitude (dB) is not rescaled: its output is a
    // copy of the source. None: every file is rescaled, however small its gain.
    std::optional<double> threshold_db = std::nullopt;
    // Each output replaces its source: a file whose gain is no gain or lies within the threshold
    // is left as it is, and one whose gain would limit samples is not written.
    bool in_place = false;
};

// Gains smaller than this are no gain at all: well below the thousandth of a dB that levels are
// read to. A file of such a gain is written sample for sample, and left as it is in place.
constexpr double unity_gain_db = 0.0005;

// A ceiling is met up to the level's reading precision: an output at the ceiling passes.
constexpr double ceiling_precision_db = 0.001;

// What the decision needs of one file's measurement.
struct MeasuredLevel {
    enum class Kind {
        level,       // a finite true peak
        silent,      // digital silence: no gain can bring it to a level
        unmeasured,  // failed, or no usable level (the file's own outcome says why)
        refused,     // never measured: its output was refused when the run was planned
    };
    Kind kind = Kind::unmeasured;
    double current_tp = 0;  // dBTP, for a level; minus infinity for silence
    // For the album policy: the album (folder) the file belongs to.
    std::size_t album = 0;
    // The gain of an existing output that holds this source's audio scaled and is not older than
    // it (an earlier run's; 0 for a copy), in dB; none when there is no such output or the run
    // writes every file.
    std::optional<double> existing_output_gain_db;
    // Its integrated loudness (none: no block passed the gates), and for an album's loudness its
    // gating blocks (none when the loudness could not be read in full).
    std::optional<double> integrated_lufs;
    std::shared_ptr<const LoudnessMeter> loudness;
    // The greatest sample, dBFS, when the output limits samples at full scale (none: it keeps
    // samples beyond it).
    std::optional<double> limiting_peak_db;
};

// Which of the two bounds of a loudness target set a gain.
enum class Bound {
    loudness,   // the loudness target
    true_peak,  // the true-peak ceiling: the file stays below the loudness target
};

// A bound a checked file misses.
struct CheckFailure {
    enum class Kind {
        peak_above_ceiling,  // `level` dBTP above the ceiling `bound`
        loudness_off,        // `level` LUFS farther than `tolerance` from the target `bound`
        no_loudness,         // no block passed the gates: nothing to hold against the target `bound`
    };
    Kind kind = Kind::peak_above_ceiling;
    double level = 0;
    double bound = 0;
    double tolerance = 0;
};

enum class Verdict {
    write,          // written with `gain_db`, landing on `aim_tp`
    measured_only,  // a dry run: shown with the gain it would get
    up_to_date,     // its existing output already has this run's gain: kept as it is
    copy_unchanged, // its gain lies within the threshold: its output is a copy of the source
    left_unchanged, // in place: its gain is no gain (unity_gain_db) or lies within the threshold; nothing is written
    would_limit,    // in place: its gain would limit samples at full scale, which can't be undone; not written
    own_outcome,    // not written for a reason of its own (silent, unmeasured, refused)
    album_blocked,  // not written: a member of its album could not be measured
    no_loudness,    // a loudness target, and no block of the file passed the gates: not written
};

struct Decision {
    Verdict verdict = Verdict::own_outcome;
    std::optional<double> gain_db;  // the gain it gets, or would get (for a copy: the gain it is spared)
    double aim_tp = 0;              // the level its output must land on
    std::optional<std::size_t> blocked_by;  // album_blocked: the member that could not be measured
    std::optional<Bound> bound;             // with a loudness target: which bound set the gain
    std::optional<double> new_lufs;         // with a loudness target: the loudness it lands on
    // A check: the bounds the file misses (none: passed); absent outside a check.
    std::optional<std::vector<CheckFailure>> check;
};

// The album policy's decision for one album, for its block on the console.
struct AlbumDecision {
    std::vector<std::size_t> members;        // file indexes, in work-list order
    std::optional<std::size_t> loudest;      // none when every member is silent, or it is blocked
    std::optional<std::size_t> blocked_by;   // the first member that could not be measured or was refused
    std::optional<double> gain_db;
    std::optional<double> loudness_lufs;     // with a loudness target: the album's audio gated together
    std::optional<Bound> bound;
};

struct RunDecision {
    std::vector<Decision> files;
    std::vector<AlbumDecision> albums;  // album policy only, in the order of their first file
};

// An existing output is this run's when its gain lies this close to the gain decided now.
constexpr double same_gain_tolerance_db = 0.005;

// Whether a file of this gain is copied instead of rescaled: smaller in magnitude than the threshold.
bool within_threshold(const DecisionPolicy& policy, double gain_db);

// One file's decision when its gain depends on its own level only (the per-file policy).
Decision decide_file(const MeasuredLevel& level, const DecisionPolicy& policy);

// Every file's decision. Under the album policy an album's gain comes from all its members'
// levels, those whose outputs are up to date included, and a member that could not be measured
// (silence aside) or whose output was refused keeps the whole album from being written. With a
// loudness target the gain is the smaller of the target less the loudness (an album's: its
// members' audio gated together) and the ceiling less the true peak (an album's loudest); a
// member whose loudness was not read in full keeps its album from being written. A check gives
// every measured file its verdict against the ceiling and the loudness target.
RunDecision decide(const std::vector<MeasuredLevel>& levels, const DecisionPolicy& policy);

}  // namespace kestrune
