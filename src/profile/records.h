#pragma once
// Profile records of the tiled joins (a score per window, with or without
// the partner's index), their merge and their conversion into distances.
//
// Merge rule: the larger score wins; at equal scores the smaller index. It
// is a maximum under a total order, so merging tiles in any order and
// grouping gives the same records.

#include <cstdint>
#include <limits>

namespace telvaro::detail {

// Score of a window without a partner; every real score beats it.
inline constexpr double kNoScore = -std::numeric_limits<double>::infinity();

void merge_scores(double* into, const double* from, std::uint64_t count);
void merge_records(double* into_score, std::int64_t* into_index, const double* from_score,
                   const std::int64_t* from_index, std::uint64_t count);

// Scores -> distances: normalized sqrt(2m (1 - rho)), raw sqrt(-score), both
// clamped at 0 against rounding; kNoScore (or NaN) -> +inf.
double score_to_distance(double score, std::uint64_t m, bool normalize);
void scores_to_distances(const double* score, double* P, std::uint64_t count, std::uint64_t m,
                         bool normalize);

}  // namespace telvaro::detail
