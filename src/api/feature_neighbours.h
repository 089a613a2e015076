#pragma once
// Near windows of a z-normalized series found in a space of few features,
// for the candidates of a time-budgeted self-join.
//
// A window's features are its z-normalized values averaged over up to
// kSeedFeatures segments, each times the square root of its length: the
// features' distance is then at most the windows' distance (the lower bound
// of piecewise aggregate approximation), up to one factor common to every
// window. The nearest windows by that distance are found approximately:
// random-projection trees split the windows at the median of a random
// direction down to leaves of at most kSeedLeaf, whose pairs are compared
// (kernels/seed_kernels.h).

#include <cstdint>
#include <vector>

#include "api/tile_runs.h"
#include "kernels/seed_kernels.h"
#include "prepare/prepared_series.h"

namespace telvaro::detail {

inline constexpr int kTrees = 6;

// The windows w_t = min(t f + f / 2, l - 1) of the blocks t < ceil(l / f):
// for each, the k nearest others by their features outside the exclusion
// zone `excl`, nearest first, as block numbers in near[t k + q] (-1: none;
// also for invalid windows). The deadline cuts the trees after the first;
// empty when stopped before.
std::vector<std::int64_t> feature_neighbours(const PreparedSeries& s, std::uint64_t f,
                                             std::uint64_t k, std::uint64_t excl,
                                             const TileRunControl& control, std::uint64_t seed);

}  // namespace telvaro::detail
