#include "profile/records.h"

#include <cmath>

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

double score_to_distance(double score, std::uint64_t m, bool normalize) {
    if (!(score > kNoScore)) return std::numeric_limits<double>::infinity();
    const double two_m = 2.0 * static_cast<double>(m);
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
