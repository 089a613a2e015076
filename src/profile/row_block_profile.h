#pragma once
// Profiles of the fixed row-block joins: starting values, maxNum / minNum
// and the merge of the per-block partial profiles into distances.

#include <cfloat>
#include <cstdint>

namespace telvaro::detail {

// Profile starting values: every real pair value beats them, so an entry that
// still holds one after the merge never met a valid partner.
inline constexpr double kLowest = -DBL_MAX;   // normalized: maxima of scaled correlations
inline constexpr double kHighest = DBL_MAX;   // raw: minima of squared distances

// IEEE 754-2008 maxNum/minNum for a profile that never holds NaN: a NaN
// candidate loses. Written as selects so that the loops vectorize.
inline double max_num(double profile, double candidate) {
    return candidate > profile ? candidate : profile;
}
inline double min_num(double profile, double candidate) {
    return candidate < profile ? candidate : profile;
}

// Maximum scaled correlation c -> sqrt(2m - 2m * (c / m)), clamped at 0
// against rounding; entries that kept kLowest become +inf.
void correlations_to_distances(double* P, std::uint64_t l, std::uint64_t m);
// Minimum squared distance -> its square root, clamped at 0; kHighest -> +inf.
void squared_to_distances(double* P, std::uint64_t l);

// Merges the C partial profiles (block c at partial + c * l) into P in block
// order with maxNum (normalized) or minNum (raw), then converts P into
// distances.
void merge_into_distances(const double* partial, std::uint64_t blocks, std::uint64_t l,
                          std::uint64_t m, bool normalize, double* P);

}  // namespace telvaro::detail
