#pragma once
// Candidates for a time-budgeted self-join, found before its tiles run, so
// that a run stopped after a small share of its pairs already gives most
// windows a neighbour close to their nearest.
//
// The series is averaged over blocks of f values and the short series
// joined in full (1 / f^2 of the pairs) for the k nearest of each coarse
// window; each coarse pair (t, c) names the diagonals near f (c - t) of the
// full join, which are measured for the f windows of block t; the best
// candidates then spread along their diagonals (window a + 1 tries the
// partner after window a's, and a - 1 the one before), which on series
// whose windows overlap carries a good match to its neighbours.

#include <cstdint>

#include "api/tile_runs.h"
#include "prepare/prepared_series.h"
#include "telvaro/distributed.h"

namespace telvaro::detail {

// The coarse join's windows hold m / f values: kCoarsestWindow in the
// first join, which also measures the machine's pace, and then as many as
// the budget affords, up to kFinestWindow: the coarse join may take
// kCoarseShare of the time left (its estimate: the first join's tiles
// scaled by the pairs, the rest of its time by the windows, and
// kEstimateSlack); the first kCalibrationShare of the budget.
inline constexpr std::uint64_t kCoarsestWindow = 6;
inline constexpr std::uint64_t kFinestWindow = 25;
inline constexpr double kCalibrationShare = 0.3;
inline constexpr double kCoarseShare = 0.5;
inline constexpr double kEstimateSlack = 1.25;
// Budgets below this go to the tiles alone: the coarse joins' fixed costs
// (preparing and finishing a series) would take them whole.
inline constexpr double kMinSeedSeconds = 0.05;
// Neighbours of each coarse window whose diagonals are measured.
inline constexpr std::uint64_t kCoarseNeighbours = 4;

// Whether seed_selfjoin() finds candidates for this join (normalized
// self-joins with indices and windows of at least 2 kCoarsestWindow values).
bool seeds_apply(const JoinSpec& spec, std::uint64_t n);

// Candidates for the self-join of T (n values, prepared as `s`) into
// `seeds` (records of the join's layout), under `control`'s stop and
// deadline (the coarse join's pairs are not counted in its progress).
// Returns false when stopped before any candidate was found.
bool seed_selfjoin(const JoinSpec& spec, const PreparedSeries& s, const double* T,
                   std::uint64_t n, JoinRecords& seeds, const TileRunControl& control,
                   std::uint64_t seed);

// Adds the seeds' candidates to a join's records (an index in both once,
// with the better score; the best record_slots(spec) kept).
void merge_seed_records(const JoinSpec& spec, JoinRecords& into, const JoinRecords& seeds,
                        std::uint64_t l);

}  // namespace telvaro::detail
