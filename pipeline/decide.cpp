#include "pipeline/decide.hpp"

#include <cmath>
#include <map>

namespace kestrune {

namespace {

// In place a file is left as it is when its gain is no gain or lies within the threshold, and
// not written when the gain would take a sample past full scale: a limited sample in the only
// copy can't be restored.
Verdict in_place_verdict(const MeasuredLevel& level, const Decision& decision, const DecisionPolicy& policy) {
    const double gain_db = *decision.gain_db;
    if (std::abs(gain_db) < unity_gain_db || within_threshold(policy, gain_db)) return Verdict::left_unchanged;
    // A sample exactly at full scale is not limited; a millionth of a dB stands for rounding.
    if (level.limiting_peak_db && *level.limiting_peak_db + gain_db > 1e-6) return Verdict::would_limit;
    return decision.verdict;
}

// A measured file with its gain: kept when its existing output already has it, else written (or
// shown, in a dry run); within the threshold, its output is the source itself, whose gain is 0.
Decision with_gain(const MeasuredLevel& level, const DecisionPolicy& policy, double gain_db, double aim_tp) {
    Decision decision;
    decision.gain_db = gain_db;
    decision.aim_tp = aim_tp;
    const bool copied = within_threshold(policy, gain_db);
    const double output_gain_db = copied ? 0.0 : gain_db;
    const bool same = level.existing_output_gain_db &&
                      std::abs(*level.existing_output_gain_db - output_gain_db) <= same_gain_tolerance_db;
    if (same && policy.mode != RunMode::check) {
        decision.verdict = Verdict::up_to_date;
    } else if (policy.mode == RunMode::dry_run) {
        decision.verdict = Verdict::measured_only;
    } else {
        decision.verdict = policy.mode != RunMode::write ? Verdict::measured_only
                           : copied                       ? Verdict::copy_unchanged
                                                          : Verdict::write;
    }
    if (policy.target_lufs && level.integrated_lufs) decision.new_lufs = *level.integrated_lufs + gain_db;
    if (policy.in_place && policy.mode == RunMode::write) decision.verdict = in_place_verdict(level, decision, policy);
    return decision;
}

// The gain under a loudness target: the smaller of what the loudness asks and what the ceiling
// allows, and which of them it is.
std::pair<double, Bound> capped_gain(double target_lufs, double lufs, double ceiling_tp, double tp) {
    const double by_loudness = target_lufs - lufs;
    const double by_ceiling = ceiling_tp - tp;
    if (by_loudness <= by_ceiling) return {by_loudness, Bound::loudness};
    return {by_ceiling, Bound::true_peak};
}

// A checked file's verdict: the ceiling, and the loudness target when there is one.
std::vector<CheckFailure> check_file(const MeasuredLevel& level, const DecisionPolicy& policy) {
    std::vector<CheckFailure> failures;
    if (level.current_tp > policy.target_tp + ceiling_precision_db) {
        failures.push_back({CheckFailure::Kind::peak_above_ceiling, level.current_tp, policy.target_tp, 0});
    }
    if (policy.target_lufs) {
        if (!level.integrated_lufs) {
            failures.push_back({CheckFailure::Kind::no_loudness, 0, *policy.target_lufs, policy.tolerance_lu});
        } else if (std::abs(*level.integrated_lufs - *policy.target_lufs) > policy.tolerance_lu + 1e-9) {
            failures.push_back(
                {CheckFailure::Kind::loudness_off, *level.integrated_lufs, *policy.target_lufs, policy.tolerance_lu});
        }
    }
    return failures;
}

}  // namespace

bool within_threshold(const DecisionPolicy& policy, double gain_db) {
    return policy.threshold_db && std::abs(gain_db) < *policy.threshold_db;
}

Decision decide_file(const MeasuredLevel& level, const DecisionPolicy& policy) {
    if (level.kind != MeasuredLevel::Kind::level) return {};
    Decision decision;
    if (!policy.target_lufs) {
        decision = with_gain(level, policy, policy.target_tp - level.current_tp, policy.target_tp);
    } else if (!level.integrated_lufs) {
        decision.verdict = Verdict::no_loudness;
    } else {
        const auto [gain_db, bound] = capped_gain(*policy.target_lufs, *level.integrated_lufs, policy.target_tp,
                                                  level.current_tp);
        decision = with_gain(level, policy, gain_db,
                             bound == Bound::true_peak ? policy.target_tp : level.current_tp + gain_db);
        decision.bound = bound;
    }
    if (policy.mode == RunMode::check) {
        decision.verdict = Verdict::measured_only;
        decision.check = check_file(level, policy);
    }
    return decision;
}

RunDecision decide(const std::vector<MeasuredLevel>& levels, const DecisionPolicy& policy) {
    RunDecision run;
    run.files.resize(levels.size());
    if (policy.gain == GainPolicy::per_file) {
        for (std::size_t i = 0; i < levels.size(); ++i) run.files[i] = decide_file(levels[i], policy);
        return run;
    }

    std::map<std::size_t, std::size_t> by_album;  // album -> its place in run.albums
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const auto [at, inserted] = by_album.emplace(levels[i].album, run.albums.size());
        if (inserted) run.albums.emplace_back();
        run.albums[at->second].members.push_back(i);
    }
    for (AlbumDecision& album : run.albums) {
        std::vector<const LoudnessMeter*> meters;
        for (const std::size_t i : album.members) {
            const MeasuredLevel& level = levels[i];
            // A refused member would get a gain decided without it once it is written; one
            // whose gating blocks are missing can't be gated with the others.
            const bool ungated = policy.target_lufs && level.kind == MeasuredLevel::Kind::level && !level.loudness;
            if (level.kind == MeasuredLevel::Kind::unmeasured || level.kind == MeasuredLevel::Kind::refused || ungated) {
                album.blocked_by = i;
                break;
            }
            if (level.loudness && level.kind == MeasuredLevel::Kind::level) meters.push_back(level.loudness.get());
            if (level.kind == MeasuredLevel::Kind::level &&
                (!album.loudest || level.current_tp > levels[*album.loudest].current_tp)) {
                album.loudest = i;
            }
        }
        if (album.blocked_by) {
            album.loudest.reset();
            for (const std::size_t i : album.members) {
                if (levels[i].kind != MeasuredLevel::Kind::level) continue;
                run.files[i].verdict = Verdict::album_blocked;
                run.files[i].blocked_by = album.blocked_by;
            }
            continue;
        }
        if (!album.loudest) continue;  // only silent files: each is skipped on its own
        double gain_db = policy.target_tp - levels[*album.loudest].current_tp;
        if (policy.target_lufs) {
            album.loudness_lufs = gated_loudness(meters);
            if (!album.loudness_lufs) {
                for (const std::size_t i : album.members) {
                    if (levels[i].kind == MeasuredLevel::Kind::level) run.files[i].verdict = Verdict::no_loudness;
                }
                continue;
            }
            const auto [capped, bound] = capped_gain(*policy.target_lufs, *album.loudness_lufs, policy.target_tp,
                                                     levels[*album.loudest].current_tp);
            gain_db = capped;
            album.bound = bound;
        }
        album.gain_db = gain_db;
        const bool loudest_at_ceiling = !album.bound || *album.bound == Bound::true_peak;
        for (const std::size_t i : album.members) {
            if (levels[i].kind != MeasuredLevel::Kind::level) continue;
            // The loudest lands on the target, the others on their own level moved by the gain.
            const double aim =
                i == *album.loudest && loudest_at_ceiling ? policy.target_tp : levels[i].current_tp + gain_db;
            run.files[i] = with_gain(levels[i], policy, gain_db, aim);
            run.files[i].bound = album.bound;
            if (policy.mode == RunMode::check) {
                run.files[i].verdict = Verdict::measured_only;
                run.files[i].check = check_file(levels[i], policy);
            }
        }
    }
    return run;
}

}  // namespace kestrune
