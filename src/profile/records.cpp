/*
 * Folds partial join results, held as scores, into one record and turns scores into distances. The
 * merges update their first arguments in place, so partial results can be folded in one after
 * another; with a single slot per window the slot merge becomes the plain record merge. Conversion
 * has to come last, because the merges take larger as better and distances run the other way.
 */
#include "profile/records.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace telvaro::detail {

void merge_scores(double* into, const double* from, std::uint64_t count) {
    for (std::uint64_t k = 0; k < count; ++k) into[k] = from[k] > into[k] ? from[k] : into[k];
}

void merge_records(double* into_score, std::int64_t* into_index, const double* from_score,
                   const std::int64_t* from_index, std::uint64_t count) {
    for (std::uint64_t k = 0; k < count; ++k) {
        const bool take = from_score[k] > into_score[k] ||
                          (from_score[k] == into_score[k] && from_index[k] < into_index[k]);
        if (take) {
            into_score[k] = from_score[k];
            into_index[k] = from_index[k];
        }
    }
}

void merge_slots(double* into_score, std::int64_t* into_index, const double* from_score,
                 const std::int64_t* from_index, std::uint64_t count, std::uint64_t slots) {
    if (slots == 1) {
        merge_records(into_score, into_index, from_score, from_index, count);
        return;
    }
    // Each merged record is built in scratch space, since writing straight into a_s and a_i would
    // overwrite entries still to be read.
    std::vector<double> s(slots);
    std::vector<std::int64_t> ix(slots);
    for (std::uint64_t w = 0; w < count; ++w) {
        double* a_s = into_score + w * slots;
        std::int64_t* a_i = into_index + w * slots;
        const double* b_s = from_score + w * slots;
        const std::int64_t* b_i = from_index + w * slots;
        std::uint64_t a = 0, b = 0, out = 0;
        while (out < slots) {
            // A negative index ends a record early, as unused slots come last.
            const bool a_left = a < slots && a_i[a] >= 0, b_left = b < slots && b_i[b] >= 0;
            if (!a_left && !b_left) break;
            // Equal scores bring a shared index to both heads at once, so comparing heads is
            // enough. With two slots, (0.9, 4), (0.7, 2) merged with (0.9, 4), (0.8, 7) gives
            // (0.9, 4), (0.8, 7).
            if (a_left && b_left && a_i[a] == b_i[b]) ++b;  // the same pair: once
            // b may just have advanced, which leaves b_left stale, so the bounds are tested again.
            const bool take_a = a_left && (!(b < slots && b_i[b] >= 0) ||
                                           beats(a_s[a], a_i[a], b_s[b], b_i[b]));
            if (take_a) {
                s[out] = a_s[a];
                ix[out++] = a_i[a++];
            } else {
                s[out] = b_s[b];
                ix[out++] = b_i[b++];
            }
        }
        for (; out < slots; ++out) s[out] = kNoScore, ix[out] = -1;
        std::copy(s.begin(), s.end(), a_s);
        std::copy(ix.begin(), ix.end(), a_i);
    }
}

double score_to_distance(double score, std::uint64_t m, bool normalize) {
    if (!(score > kNoScore)) return std::numeric_limits<double>::infinity();
    const double two_m = 2.0 * static_cast<double>(m);
    // Normalized with m = 8 and score 0.5: 16 - 16 * 0.5 = 8, distance sqrt(8).
    const double squared = normalize ? std::fma(-two_m, score, two_m) : -score;
    // Not std::max(squared, 0.0): an exact raw match has the score +0, and
    // sqrt(-0) would be a distance of -0.
    return squared > 0.0 ? std::sqrt(squared) : 0.0;
}

void scores_to_distances(const double* score, double* P, std::uint64_t count, std::uint64_t m,
                         bool normalize) {
    for (std::uint64_t k = 0; k < count; ++k) P[k] = score_to_distance(score[k], m, normalize);
}

}  // namespace telvaro::detail
