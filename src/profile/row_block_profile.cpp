/*
 * Folds the partial profiles of the row blocks into one and converts it in place to distances.
 * Merging works on correlations or squared distances, so each entry needs one square root, and the
 * starting values must survive until the conversion tests for them.
 */
#include "profile/row_block_profile.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace telvaro::detail {

void correlations_to_distances(double* P, std::uint64_t l, std::uint64_t m) {
    const double inv_m = 1.0 / static_cast<double>(m);
    const double two_m = static_cast<double>(m) + static_cast<double>(m);
    const double inf = std::numeric_limits<double>::infinity();
    for (std::uint64_t j = 0; j < l; ++j) {
        // With m = 4 and P[j] = 2: 8 - 8 * 0.5 = 4, distance 2.
        const double radicand = std::fma(-two_m, P[j] * inv_m, two_m);
        P[j] = P[j] == kLowest ? inf : std::sqrt(std::max(radicand, 0.0));
    }
}

void squared_to_distances(double* P, std::uint64_t l) {
    const double inf = std::numeric_limits<double>::infinity();
    for (std::uint64_t j = 0; j < l; ++j)
        P[j] = P[j] == kHighest ? inf : std::sqrt(std::max(P[j], 0.0));
}

void merge_into_distances(const double* partial, std::uint64_t blocks, std::uint64_t l,
                          std::uint64_t m, bool normalize, double* P) {
    if (l == 0) return;
    // Block 0 seeds P, so blocks must be at least 1 when l is not 0.
    for (std::uint64_t j = 0; j < l; ++j) P[j] = partial[j];
    for (std::uint64_t b = 1; b < blocks; ++b) {
        const double* part = partial + b * l;
        if (normalize)
            for (std::uint64_t j = 0; j < l; ++j) P[j] = max_num(P[j], part[j]);
        else
            for (std::uint64_t j = 0; j < l; ++j) P[j] = min_num(P[j], part[j]);
    }
    if (normalize)
        correlations_to_distances(P, l, m);
    else
        squared_to_distances(P, l);
}

}  // namespace telvaro::detail
