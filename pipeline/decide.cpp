#include "pipeline/decide.hpp"

#include <cmath>
#include <map>

namespace kestrune {

namespace {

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
    if (same) {
        decision.verdict = Verdict::up_to_date;
    } else if (policy.mode == RunMode::dry_run) {
        decision.verdict = Verdict::measured_only;
    } else {
        decision.verdict = copied ? Verdict::copy_unchanged : Verdict::write;
    }
    return decision;
}

}  // namespace

bool within_threshold(const DecisionPolicy& policy, double gain_db) {
    return policy.threshold_db && std::abs(gain_db) < *policy.threshold_db;
}

Decision decide_file(const MeasuredLevel& level, const DecisionPolicy& policy) {
    if (level.kind != MeasuredLevel::Kind::level) return {};
    return with_gain(level, policy, policy.target_tp - level.current_tp, policy.target_tp);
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
        for (const std::size_t i : album.members) {
            const MeasuredLevel& level = levels[i];
            // A refused member would get a gain decided without it once it is written.
            if (level.kind == MeasuredLevel::Kind::unmeasured || level.kind == MeasuredLevel::Kind::refused) {
                album.blocked_by = i;
                break;
            }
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
        const double gain_db = policy.target_tp - levels[*album.loudest].current_tp;
        album.gain_db = gain_db;
        for (const std::size_t i : album.members) {
            if (levels[i].kind != MeasuredLevel::Kind::level) continue;
            // The loudest lands on the target, the others on their own level moved by the gain.
            const double aim = i == *album.loudest ? policy.target_tp : levels[i].current_tp + gain_db;
            run.files[i] = with_gain(levels[i], policy, gain_db, aim);
        }
    }
    return run;
}

}  // namespace kestrune
