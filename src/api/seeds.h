#pragma once
// Candidates for a time-budgeted self-join, found before its tiles run, so
// that a run stopped after a small share of its pairs already gives most
// windows a neighbour close to their nearest.
//
// The windows are cut into blocks of f; the middle window of each block
// finds the blocks whose middle windows lie nearest by a few features
// (api/feature_neighbours.h); each near block (c for block t) names the
// diagonals near f (c - t) of the join, which are measured for the f
// windows of block t; the best candidates then spread along their
// diagonals (window a + 1 tries the partner after window a's, and a - 1 the
// one before), which on series whose windows overlap carries a good match
// to its neighbours.

#include <cstdint>

#include "api/tile_runs.h"
#include "prepare/prepared_series.h"
#include "telvaro/distributed.h"

namespace telvaro::detail {

// Blocks of kShortestBlock windows, or up to kLongestBlock when the budget
// is short: the search may take kSearchShare of the budget's
// thread-seconds, at an estimated kSearchSecondsPerBlock per block
// (measured on AMD Zen 3), and stops after kEstimateSlack times its
// estimate or kSearchShareAtMost of the budget; the walks along the
// diagonals take what is left, in an order that covers the series evenly
// when they are cut short.
inline constexpr std::uint64_t kShortestBlock = 4;
inline constexpr std::uint64_t kLongestBlock = 64;
inline constexpr double kSearchShare = 0.5;
inline constexpr double kSearchSecondsPerBlock = 5e-6;
inline constexpr double kSearchShareAtMost = 0.6;
inline constexpr double kEstimateSlack = 1.3;
// Budgets below this go to the tiles alone.
inline constexpr double kMinSeedSeconds = 0.001;
// Near blocks of each block whose diagonals are measured.
inline constexpr std::uint64_t kSeedNeighbours = 4;

// Whether seed_selfjoin() finds candidates for this join (normalized
// self-joins with indices, with windows outside each other's exclusion
// zones).
bool seeds_apply(const JoinSpec& spec, std::uint64_t n);

// Records of one candidate per window and side, for seed_selfjoin() (which
// the join's own records, with more, take too).
JoinRecords empty_seed_records(std::uint64_t l);

// Candidates for the self-join of a series of n values prepared as `s`, into
// `seeds` (records of a self-join with indices, of any number of slots),
// under `control`'s stop and deadline (its pairs are not counted in the
// join's progress).
// Returns false when stopped before any candidate was found.
bool seed_selfjoin(const JoinSpec& spec, const PreparedSeries& s, std::uint64_t n,
                   JoinRecords& seeds, const TileRunControl& control, std::uint64_t seed);

// Adds the seeds' candidates (records of any number of slots) to a join's
// records (an index in both once, with the better score; the best
// record_slots(spec) kept).
void merge_seed_records(const JoinSpec& spec, JoinRecords& into, const JoinRecords& seeds,
                        std::uint64_t l);

}  // namespace telvaro::detail
