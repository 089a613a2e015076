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
// One-candidate records (slots == 1).
void merge_records(double* into_score, std::int64_t* into_index, const double* from_score,
                   const std::int64_t* from_index, std::uint64_t count);

// Candidates kept per window beyond the neighbours reported: the final
// recomputation orders them by exact distance, so that neighbours whose
// scores lie within the kernels' rounding of each other (repeats of one
// shape, bitwise copies) come out nearest first and ties by index.
inline constexpr std::uint64_t kExtraCandidates = 3;

// Records of several candidates per window: `slots` (score, index) pairs
// per window (window-major), best first in the merge order, unused slots
// (kNoScore, -1) last. Each pair of windows reaches a record once, so a
// record's indices are distinct.
//
// Whether (score, index) would enter a full record whose last slot holds
// (last_score, last_index).
inline bool beats(double score, std::int64_t index, double last_score, std::int64_t last_index) {
    return score > last_score || (score == last_score && index < last_index);
}
// The score a candidate must reach to be offered to a record of `slots`
// candidates whose best k are reported: the last slot's, and at least the
// k-th best's minus `margin`, the rounding the scores may carry, since only
// candidates that rounding could move among the k nearest need measuring
// again. (Filtering by a smaller score than the final one keeps more, never
// fewer, so the candidates within the margin come out the same in any
// order of merges.)
inline double entry_threshold(const double* s, std::uint64_t k, std::uint64_t slots,
                              double margin) {
    const double kth = s[k - 1] - margin;
    return s[slots - 1] > kth ? s[slots - 1] : kth;
}

// Puts (score, index) into the record of `slots` entries at s, i if it
// beats the last one; returns whether it did.
inline bool insert_candidate(double* s, std::int64_t* i, std::uint64_t slots, double score,
                             std::int64_t index) {
    std::uint64_t at = slots - 1;
    if (!beats(score, index, s[at], i[at])) return false;
    while (at > 0 && beats(score, index, s[at - 1], i[at - 1])) {
        s[at] = s[at - 1];
        i[at] = i[at - 1];
        --at;
    }
    s[at] = score;
    i[at] = index;
    return true;
}

// The `slots` best of the union of two records, for `count` windows; an
// index in both (the same pair met twice, with the same score) counts once,
// so merging is a union and its order never changes a result.
void merge_slots(double* into_score, std::int64_t* into_index, const double* from_score,
                 const std::int64_t* from_index, std::uint64_t count, std::uint64_t slots);

// The score of a pair measured directly at distance d: normalized
// 1 - d^2 / (2m), raw -d^2.
inline double distance_score(double d, std::uint64_t m, bool normalize) {
    return normalize ? 1.0 - (d * d) / (2.0 * static_cast<double>(m)) : -(d * d);
}

// Scores -> distances: normalized sqrt(2m (1 - rho)), raw sqrt(-score), both
// clamped at 0 against rounding; kNoScore (or NaN) -> +inf.
double score_to_distance(double score, std::uint64_t m, bool normalize);
void scores_to_distances(const double* score, double* P, std::uint64_t count, std::uint64_t m,
                         bool normalize);

}  // namespace telvaro::detail
