// The decide step as a table: levels and policy in, verdicts, gains and aims out; no audio.
#include <gtest/gtest.h>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "pipeline/decide.hpp"

namespace kestrune {
namespace {

using Kind = MeasuredLevel::Kind;

// The braces fill the struct by position, so a field added or moved in MeasuredLevel shifts what
// these values mean. `existing` is the gain an output already carries: level(-6.0, 0, 5.0) needs 5
// dB to reach -1, so it counts as up to date.
MeasuredLevel level(double tp, std::size_t album = 0, std::optional<double> existing = std::nullopt) {
    return {Kind::level, tp, album, existing, std::nullopt, nullptr, std::nullopt};
}
// A level whose output limits samples at full scale, its greatest sample at `sample_db` dBFS.
MeasuredLevel limiting(double tp, double sample_db, std::size_t album = 0) {
    MeasuredLevel measured = level(tp, album);
    // Left unset, as level() does, this stands for an output that does not limit, such as float,
    // and decide then has no sample peak to refuse the file for.
    measured.limiting_peak_db = sample_db;
    return measured;
}
// The zero peak is only filler: the cases expect no gain for these kinds, so it must not show up
// in any result.
MeasuredLevel other(Kind kind, std::size_t album = 0) { return {kind, 0, album, std::nullopt, std::nullopt, nullptr, std::nullopt}; }

// The two empty optionals differ: an empty gain_db demands that the decision has no gain, while an
// empty aim_tp skips that check. The copy cases use this, listing a gain of 0.25 with no aim.
struct Expected {
    Verdict verdict;
    std::optional<double> gain_db;
    std::optional<double> aim_tp;  // checked only for files with a gain
};

// `files` pairs with `levels` by index, so each row needs one expectation per input level, in the
// same order.
struct DecideCase {
    std::string name;
    DecisionPolicy policy;
    std::vector<MeasuredLevel> levels;
    std::vector<Expected> files;
};

// Filled by position: gain policy, run mode, peak target in dBTP, loudness target, and further on
// the loudness tolerance, the threshold and the in-place flag. The empty loudness target leaves
// the gain to the peak alone. The longer policies spell out the 1.0 tolerance only to reach the
// fields after it.
const DecisionPolicy per_file{GainPolicy::per_file, RunMode::write, -1.0, {}};
const DecisionPolicy per_file_dry{GainPolicy::per_file, RunMode::dry_run, -1.0, {}};
const DecisionPolicy album{GainPolicy::album, RunMode::write, -1.0, {}};
const DecisionPolicy album_dry{GainPolicy::album, RunMode::dry_run, -1.0, {}};
// Gains smaller than half a dB in magnitude leave the file as it is: its output is a copy.
const DecisionPolicy per_file_threshold{GainPolicy::per_file, RunMode::write, -1.0, {}, 1.0, 0.5};
const DecisionPolicy per_file_threshold_dry{GainPolicy::per_file, RunMode::dry_run, -1.0, {}, 1.0, 0.5};
const DecisionPolicy album_threshold{GainPolicy::album, RunMode::write, -1.0, {}, 1.0, 0.5};
// In place: a file at the target or within the threshold is left as it is; one whose gain would
// take its greatest sample past full scale is not written (the target +3 dBTP).
const DecisionPolicy in_place{GainPolicy::per_file, RunMode::write, -1.0, {}, 1.0, {}, true};
// Differs from per_file_threshold only in the last flag, which turns the expected verdict for a
// small gain from copy_unchanged into left_unchanged.
const DecisionPolicy in_place_threshold{GainPolicy::per_file, RunMode::write, -1.0, {}, 1.0, 0.5, true};
// A peak of 0.0 gets a gain of 3 dB here. A greatest sample at -0.5 would land at +2.5 dBFS and is
// refused, while one at -3.0 lands exactly at 0 and is still written.
const DecisionPolicy in_place_loud{GainPolicy::per_file, RunMode::write, 3.0, {}, 1.0, {}, true};
const DecisionPolicy in_place_loud_dry{GainPolicy::per_file, RunMode::dry_run, 3.0, {}, 1.0, {}, true};
// The album's gain is shared but the refusal is per file: peaks of -1 and -6 both get 4 dB, and
// samples at -1.5 and -7 would land at +2.5 and -3, so only the first is refused.
const DecisionPolicy in_place_loud_album{GainPolicy::album, RunMode::write, 3.0, {}, 1.0, {}, true};

TEST(Decide, VerdictsGainsAndAims) {
    // The gain is the target minus the peak, and the aim is the peak plus the gain: -1 - (-6) = 5.
    // In an album the loudest member sets it, so peaks of -6, -3 and -12 all get 2 dB and aim at
    // -4, -1 and -10. Peaks beside a limit are binary fractions, so their gains come out exact:
    // -1.5 gives precisely 0.5, which is not below the threshold, and -1.000244140625 gives 2^-12,
    // which rounds to no gain at a thousandth of a dB.
    const std::vector<DecideCase> cases{
        {"per file: each to the target", per_file, {level(-6.0), level(2.0)},
         {{Verdict::write, 5.0, -1.0}, {Verdict::write, -3.0, -1.0}}},
        {"per file dry run", per_file_dry, {level(-6.0)}, {{Verdict::measured_only, 5.0, -1.0}}},
        {"per file: silent, unmeasured and refused keep their own outcome", per_file,
         {other(Kind::silent), other(Kind::unmeasured), other(Kind::refused)},
         {{Verdict::own_outcome, {}, {}}, {Verdict::own_outcome, {}, {}}, {Verdict::own_outcome, {}, {}}}},
        {"per file: an output with this gain is up to date, one of another target is not", per_file,
         {level(-6.0, 0, 5.0), level(-6.0, 0, 5.0 + 0.004), level(-6.0, 0, 4.0), level(-6.0, 0, 5.0 + 0.006)},
         {{Verdict::up_to_date, 5.0, -1.0}, {Verdict::up_to_date, 5.0, -1.0}, {Verdict::write, 5.0, -1.0},
          {Verdict::write, 5.0, -1.0}}},
        {"per file dry run: up to date wins over measured only", per_file_dry, {level(-6.0, 0, 5.0)},
         {{Verdict::up_to_date, 5.0, -1.0}}},
        {"album: the loudest sets the gain, the others keep their distance", album,
         {level(-6.0), level(-3.0), level(-12.0)},
         {{Verdict::write, 2.0, -4.0}, {Verdict::write, 2.0, -1.0}, {Verdict::write, 2.0, -10.0}}},
        {"album: two folders, two gains", album, {level(-6.0, 0), level(-3.0, 1), level(-8.0, 0)},
         {{Verdict::write, 5.0, -1.0}, {Verdict::write, 2.0, -1.0}, {Verdict::write, 5.0, -3.0}}},
        {"album: an up-to-date loudest still sets the gain", album, {level(-3.0, 0, 2.0), level(-9.0)},
         {{Verdict::up_to_date, 2.0, -1.0}, {Verdict::write, 2.0, -7.0}}},
        {"album: a per-file output is not the album's", album, {level(-3.0, 0, 2.0), level(-9.0, 0, 8.0)},
         {{Verdict::up_to_date, 2.0, -1.0}, {Verdict::write, 2.0, -7.0}}},
        {"album: an unmeasured member blocks the others", album,
         {level(-3.0), other(Kind::unmeasured), level(-9.0, 0, 2.0), other(Kind::silent)},
         {{Verdict::album_blocked, {}, {}}, {Verdict::own_outcome, {}, {}}, {Verdict::album_blocked, {}, {}},
          {Verdict::own_outcome, {}, {}}}},
        {"album: silence takes no part", album, {other(Kind::silent), level(-4.0)},
         {{Verdict::own_outcome, {}, {}}, {Verdict::write, 3.0, -1.0}}},
        {"album: a refused member blocks the others as an unmeasured one does", album,
         {level(-4.0), other(Kind::refused), level(-2.0, 1)},
         {{Verdict::album_blocked, {}, {}}, {Verdict::own_outcome, {}, {}}, {Verdict::write, 1.0, -1.0}}},
        {"album dry run", album_dry, {level(-4.0), level(-5.0)},
         {{Verdict::measured_only, 3.0, -1.0}, {Verdict::measured_only, 3.0, -2.0}}},
        {"threshold: a gain smaller in magnitude is a copy, one as large or larger is written", per_file_threshold,
         {level(-1.25), level(-0.75), level(-1.5), level(-2.0), level(-1.0)},
         {{Verdict::copy_unchanged, 0.25, {}}, {Verdict::copy_unchanged, -0.25, {}}, {Verdict::write, 0.5, -1.0},
          {Verdict::write, 1.0, -1.0}, {Verdict::copy_unchanged, 0.0, {}}}},
        {"threshold: an existing copy is up to date, a rescaled output is replaced by a copy", per_file_threshold,
         {level(-1.25, 0, 0.0), level(-1.25, 0, 0.25), level(-2.0, 0, 0.0)},
         {{Verdict::up_to_date, 0.25, {}}, {Verdict::copy_unchanged, 0.25, {}}, {Verdict::write, 1.0, -1.0}}},
        {"threshold dry run: measured only", per_file_threshold_dry, {level(-1.25)},
         {{Verdict::measured_only, 0.25, {}}}},
        {"threshold: an album within it is copied whole, its quieter members too", album_threshold,
         {level(-1.25), level(-9.0), level(-0.5, 1), level(-6.0, 1)},
         {{Verdict::copy_unchanged, 0.25, {}}, {Verdict::copy_unchanged, 0.25, {}}, {Verdict::write, -0.5, -1.0},
          {Verdict::write, -0.5, -6.5}}},
        {"no threshold: a small gain is written", per_file, {level(-1.125)}, {{Verdict::write, 0.125, -1.0}}},
        {"in place: a gain that rounds to none leaves the file, a thousandth of a dB is written", in_place,
         {level(-1.000244140625), level(-0.999755859375), level(-1.0009765625)},
         {{Verdict::left_unchanged, 0.000244140625, {}}, {Verdict::left_unchanged, -0.000244140625, {}},
          {Verdict::write, 0.0009765625, -1.0}}},
        {"in place: within the threshold the file is left as it is", in_place_threshold, {level(-1.25), level(-6.0)},
         {{Verdict::left_unchanged, 0.25, {}}, {Verdict::write, 5.0, -1.0}}},
        {"in place: a sample past full scale is refused, one at it and a float output are written", in_place_loud,
         {limiting(0.0, -0.5), limiting(0.0, -3.0), level(0.0)},
         {{Verdict::would_limit, 3.0, {}}, {Verdict::write, 3.0, 3.0}, {Verdict::write, 3.0, 3.0}}},
        {"in place dry run: nothing is refused", in_place_loud_dry, {limiting(0.0, -0.5)},
         {{Verdict::measured_only, 3.0, {}}}},
        {"in place album: only the member that would limit is refused", in_place_loud_album,
         {limiting(-1.0, -1.5), limiting(-6.0, -7.0)},
         {{Verdict::would_limit, 4.0, {}}, {Verdict::write, 4.0, -2.0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunDecision run = decide(c.levels, c.policy);
        // Has to be an ASSERT, since the loop below indexes run.files by the expected count. A
        // mismatch ends the whole test, so later rows do not run.
        ASSERT_EQ(run.files.size(), c.files.size());
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            SCOPED_TRACE("file " + std::to_string(i));
            EXPECT_EQ(run.files[i].verdict, c.files[i].verdict);
            // Presence is compared on its own because the value check below is skipped when either
            // side is empty; without this line a missing gain would pass unnoticed.
            EXPECT_EQ(run.files[i].gain_db.has_value(), c.files[i].gain_db.has_value());
            if (run.files[i].gain_db && c.files[i].gain_db) {
                EXPECT_DOUBLE_EQ(*run.files[i].gain_db, *c.files[i].gain_db);
            }
            if (c.files[i].aim_tp) {
                EXPECT_DOUBLE_EQ(run.files[i].aim_tp, *c.files[i].aim_tp);
            }
        }
    }
}

TEST(Decide, AlbumsForTheirBlocks) {
    // Albums 0 and 1 are interleaved, so grouping has to go by album number and not by
    // neighbouring files: album 0 holds files 0 and 2, album 1 holds files 1 and 4, album 2 holds
    // file 3.
    const RunDecision run = decide({level(-6.0, 0), other(Kind::unmeasured, 1), level(-2.0, 0), other(Kind::silent, 2),
                                    level(-7.0, 1)},
                                   album);
    ASSERT_EQ(run.albums.size(), 3u);
    EXPECT_EQ(run.albums[0].members, (std::vector<std::size_t>{0, 2}));
    // An index into the input list, not into `members`, where the same file is at position 1. Its
    // peak of -2 leaves 1 dB up to the target.
    EXPECT_EQ(run.albums[0].loudest, std::optional<std::size_t>(2));
    EXPECT_EQ(run.albums[0].gain_db, std::optional<double>(1.0));
    // This 1 is the unmeasured file's index, which here happens to equal the album's number.
    EXPECT_EQ(run.albums[1].blocked_by, std::optional<std::size_t>(1));
    EXPECT_EQ(run.albums[1].gain_db, std::nullopt);
    // The measured member points at the same culprit as its album, so a blocked file can be traced
    // to its cause without looking the album up.
    EXPECT_EQ(run.files[4].blocked_by, std::optional<std::size_t>(1));
    EXPECT_EQ(run.albums[2].loudest, std::nullopt);  // silent only
    // The per-file policy has no albums.
    EXPECT_TRUE(decide({level(-6.0)}, per_file).albums.empty());
}

// A file of `seconds` of a steady 1 kHz stereo tone at `dbfs`, with its gating blocks: it reads
// about `dbfs` LUFS.
MeasuredLevel toned(double tp, double dbfs, double seconds = 4.0, std::size_t album = 0) {
    auto meter = std::make_shared<LoudnessMeter>(2, 48000);
    // `dbfs` is the sine's peak level. Each channel then has a mean square of half the amplitude
    // squared, and the two equal channels add up to the full square, which is why the stereo tone
    // reads about `dbfs` LUFS; a single channel would read about 3 dB lower.
    const double amplitude = std::pow(10.0, dbfs / 20.0);
    // Samples are interleaved, two to a frame, so the vector is twice the frame count, and both
    // the loop and the meter call halve it again.
    std::vector<double> frames(static_cast<std::size_t>(seconds * 48000) * 2);
    for (std::size_t n = 0; n < frames.size() / 2; ++n) {
        frames[2 * n] = frames[2 * n + 1] = amplitude * std::sin(2 * M_PI * 1000.0 * static_cast<double>(n) / 48000);
    }
    meter->add(frames.data(), frames.size() / 2);
    // The peak is the caller's figure and is not taken from the tone, so a case can pair any peak
    // with any loudness.
    MeasuredLevel measured = level(tp, album);
    measured.integrated_lufs = meter->integrated();
    // The level keeps the meter alive, and copies of the level share it. Album loudness needs
    // these blocks, as the integrated figure alone cannot be gated together with other files.
    measured.loudness = meter;
    return measured;
}

// Carries the loudness figure without a meter, which is enough for per-file decisions. An empty
// `lufs` stands for a file with no gated loudness.
MeasuredLevel loud(double tp, std::optional<double> lufs) {
    MeasuredLevel measured = level(tp);
    measured.integrated_lufs = lufs;
    return measured;
}

// With a loudness target the gain is the smaller of what the loudness asks and what the
// ceiling allows, in both directions; the aim is the file's own peak moved by it.
TEST(Decide, LoudnessUnderTheCeiling) {
    const DecisionPolicy streaming{GainPolicy::per_file, RunMode::write, -1.0, -14.0};
    struct Case {
        std::string name;
        MeasuredLevel level;
        Verdict verdict;
        std::optional<double> gain_db;
        std::optional<Bound> bound;
        double aim_tp = 0;
    };
    // The peaky row shows the choice: the loudness asks for -14 - (-20) = 6 dB, the ceiling allows
    // -1 - (-4) = 3, so 3 wins and the bound is the true peak. When both give 2 dB, the loudness
    // is named.
    const std::vector<Case> cases{
        {"quiet speech with headroom: raised to the target", loud(-12.0, -24.0), Verdict::write, 10.0, Bound::loudness, -2.0},
        {"quiet and peaky: the ceiling holds it below", loud(-4.0, -20.0), Verdict::write, 3.0, Bound::true_peak, -1.0},
        {"hot master: lowered to the target", loud(-0.1, -8.0), Verdict::write, -6.0, Bound::loudness, -6.1},
        {"hot and over the ceiling after: the ceiling again", loud(0.5, -14.5), Verdict::write, -1.5, Bound::true_peak, -1.0},
        {"both bounds alike: the loudness", loud(-3.0, -16.0), Verdict::write, 2.0, Bound::loudness, -1.0},
        {"no gated loudness: not written", loud(-30.0, std::nullopt), Verdict::no_loudness, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Copied by value because the RunDecision is a temporary; a reference to its element would
        // dangle after this line.
        const Decision decision = decide({c.level}, streaming).files[0];
        EXPECT_EQ(decision.verdict, c.verdict);
        EXPECT_EQ(decision.gain_db.has_value(), c.gain_db.has_value());
        if (decision.gain_db && c.gain_db) {
            EXPECT_DOUBLE_EQ(*decision.gain_db, *c.gain_db);
        }
        EXPECT_EQ(decision.bound, c.bound);
        if (c.gain_db) {
            EXPECT_DOUBLE_EQ(decision.aim_tp, c.aim_tp);
            // Gain shifts loudness one for one, also when the ceiling holds it short: -20 + 3
            // gives -17, not the target of -14.
            EXPECT_DOUBLE_EQ(*decision.new_lufs, *c.level.integrated_lufs + *c.gain_db);
        }
    }
}

// An album's loudness is its members' audio gated together, not the mean of their figures:
// a long loud track outweighs a short quiet one, and a member far below falls under the
// relative gate. Its loudest peak is the ceiling's bound.
TEST(Decide, AlbumLoudnessIsItsAudioGatedTogether) {
    const DecisionPolicy target{GainPolicy::album, RunMode::write, -1.0, -16.0};
    // The relative gate lies 10 LU below the mean of all blocks here, at about -32.8 LUFS. The -30
    // tone clears it by under 3 dB and the -50 one does not, so changed levels or lengths can
    // alter which members count.
    const std::vector<MeasuredLevel> members{toned(-12.0, -20.0, 6.0), toned(-30.0, -30.0, 2.0), toned(-50.0, -50.0, 4.0)};
    const RunDecision run = decide(members, target);
    ASSERT_EQ(run.albums.size(), 1u);
    const AlbumDecision& album = run.albums[0];
    ASSERT_TRUE(album.loudness_lufs);
    // The mean power of the 400 ms blocks (every 100 ms): 57 of -20 in 6 s, 17 of -30 in 2 s;
    // the -50 ones lie below the relative gate.
    const double expected = 10 * std::log10((57 * std::pow(10, -2.0) + 17 * std::pow(10, -3.0)) / 74);
    // The expected value is about -21.0 LUFS. The margin allows for the tone reading only about
    // its nominal level.
    EXPECT_NEAR(*album.loudness_lufs, expected, 0.02);
    EXPECT_GT(*album.loudness_lufs - (-20.0 - 30.0 - 50.0) / 3, 10.0);
    EXPECT_EQ(album.bound, Bound::loudness);
    // About 5 dB, below the 11 dB that the loudest peak of -12 leaves under the ceiling, hence the
    // loudness bound.
    EXPECT_DOUBLE_EQ(*album.gain_db, -16.0 - *album.loudness_lufs);
    for (std::size_t i = 0; i < members.size(); ++i) {
        EXPECT_EQ(run.files[i].verdict, Verdict::write);
        EXPECT_DOUBLE_EQ(run.files[i].aim_tp, members[i].current_tp + *album.gain_db);
    }
    // A peaky album: the loudest peak at -3 dBTP lets it rise by 2 dB only, and lands on the ceiling.
    std::vector<MeasuredLevel> peaky = members;
    // Only the peak figure changes, so the album's loudness still asks for about 5 dB. The loudest
    // peak now belongs to the quiet second tone: peak and loudness are judged separately.
    peaky[1].current_tp = -3.0;
    const RunDecision capped = decide(peaky, target);
    EXPECT_EQ(capped.albums[0].bound, Bound::true_peak);
    EXPECT_DOUBLE_EQ(*capped.albums[0].gain_db, 2.0);
    EXPECT_DOUBLE_EQ(capped.files[1].aim_tp, -1.0);
    // A member whose gating blocks were not read keeps the album from being written.
    peaky[2].loudness.reset();
    // The member still has its integrated figure, so the block comes from the absent meter alone.
    // The reset drops only this copy's pointer.
    EXPECT_EQ(decide(peaky, target).albums[0].blocked_by, std::optional<std::size_t>(2));
}

// A check writes nothing and holds each file against the ceiling (met up to the reading's
// precision) and the loudness target within its tolerance.
TEST(Decide, CheckVerdicts) {
    const DecisionPolicy podcast{GainPolicy::per_file, RunMode::check, -1.0, -16.0, 1.0};
    const DecisionPolicy ceiling_only{GainPolicy::per_file, RunMode::check, -1.0, std::nullopt, 1.0};
    using F = CheckFailure::Kind;
    struct Case {
        std::string name;
        DecisionPolicy policy;
        MeasuredLevel level;
        // Compared as an ordered list, so a file failing both ways must report the peak before the
        // loudness.
        std::vector<F> failures;
    };
    // Both limits are tried from either side: a peak 0.0009 dB over the ceiling still passes, and
    // so does -17.0, exactly 1 LU from the target, while -19.32 is 3.32 off and fails.
    const std::vector<Case> cases{
        {"on target", podcast, loud(-1.5, -16.4), {}},
        {"at the ceiling, as its own output lands", podcast, loud(-1.0 + 0.0009, -16.0), {}},
        {"above the ceiling", podcast, loud(-0.42, -16.0), {F::peak_above_ceiling}},
        {"too quiet", podcast, loud(-3.0, -19.32), {F::loudness_off}},
        {"too loud and too hot", podcast, loud(0.2, -12.0), {F::peak_above_ceiling, F::loudness_off}},
        {"at the tolerance", podcast, loud(-3.0, -17.0), {}},
        {"no gated loudness", podcast, loud(-40.0, std::nullopt), {F::no_loudness}},
        {"the ceiling only", ceiling_only, loud(-3.0, -30.0), {}},
        {"an up-to-date output is still checked", ceiling_only, level(-0.5, 0, 0.5), {F::peak_above_ceiling}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decision decision = decide({c.level}, c.policy).files[0];
        // Failing files get this verdict too; a failure shows only in `check`.
        EXPECT_EQ(decision.verdict, Verdict::measured_only);
        // A file that passes has a check with an empty list, which differs from having no check,
        // as in the write run at the end of this test.
        ASSERT_TRUE(decision.check);
        std::vector<F> kinds;
        for (const CheckFailure& failure : *decision.check) kinds.push_back(failure.kind);
        EXPECT_EQ(kinds, c.failures);
    }
    EXPECT_FALSE(decide({level(-3.0)}, per_file).files[0].check);
}

}  // namespace
}  // namespace kestrune
