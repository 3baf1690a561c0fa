// The decide step as a table: levels and policy in, verdicts, gains and aims out; no audio.
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

#include "pipeline/decide.hpp"

namespace kestrune {
namespace {

using Kind = MeasuredLevel::Kind;

MeasuredLevel level(double tp, std::size_t album = 0, std::optional<double> existing = std::nullopt) {
    return {Kind::level, tp, album, existing};
}
MeasuredLevel other(Kind kind, std::size_t album = 0) { return {kind, 0, album, std::nullopt}; }

struct Expected {
    Verdict verdict;
    std::optional<double> gain_db;
    std::optional<double> aim_tp;  // checked only for files with a gain
};

struct DecideCase {
    std::string name;
    DecisionPolicy policy;
    std::vector<MeasuredLevel> levels;
    std::vector<Expected> files;
};

const DecisionPolicy per_file{GainPolicy::per_file, RunMode::write, -1.0, {}};
const DecisionPolicy per_file_dry{GainPolicy::per_file, RunMode::dry_run, -1.0, {}};
const DecisionPolicy album{GainPolicy::album, RunMode::write, -1.0, {}};
const DecisionPolicy album_dry{GainPolicy::album, RunMode::dry_run, -1.0, {}};

TEST(Decide, VerdictsGainsAndAims) {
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunDecision run = decide(c.levels, c.policy);
        ASSERT_EQ(run.files.size(), c.files.size());
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            SCOPED_TRACE("file " + std::to_string(i));
            EXPECT_EQ(run.files[i].verdict, c.files[i].verdict);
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
    const RunDecision run = decide({level(-6.0, 0), other(Kind::unmeasured, 1), level(-2.0, 0), other(Kind::silent, 2),
                                    level(-7.0, 1)},
                                   album);
    ASSERT_EQ(run.albums.size(), 3u);
    EXPECT_EQ(run.albums[0].members, (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(run.albums[0].loudest, std::optional<std::size_t>(2));
    EXPECT_EQ(run.albums[0].gain_db, std::optional<double>(1.0));
    EXPECT_EQ(run.albums[1].blocked_by, std::optional<std::size_t>(1));
    EXPECT_EQ(run.albums[1].gain_db, std::nullopt);
    EXPECT_EQ(run.files[4].blocked_by, std::optional<std::size_t>(1));
    EXPECT_EQ(run.albums[2].loudest, std::nullopt);  // silent only
    // The per-file policy has no albums.
    EXPECT_TRUE(decide({level(-6.0)}, per_file).albums.empty());
}

}  // namespace
}  // namespace kestrune
