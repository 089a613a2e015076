#pragma once
// Kernels of a time-budgeted self-join's candidate search
// (api/feature_neighbours.h, api/seeds.h). Every sum runs in one fixed order
// per pair, without fused operations, so every version gives the same bits.

#include <cstddef>
#include <cstdint>

#include "kernels/isa.h"

namespace telvaro::detail {

inline constexpr std::uint64_t kSeedFeatures = 20;  // features per window, at most
inline constexpr std::uint32_t kSeedLeaf = 32;      // blocks per leaf, at most
inline constexpr int kSeedDirections = 16;          // projections per block

struct SeedKernelSet {
    // d[p kSeedLeaf + r] = the sum over q < nf, in order, of
    // (xt[q kSeedLeaf + r] - xt[q kSeedLeaf + p])^2, for p, r < size: the
    // squared distances of a leaf's blocks, whose features xt holds
    // transposed ([kSeedFeatures][kSeedLeaf]).
    void (*leaf_distances)(const float* xt, std::uint32_t size, std::uint64_t nf, float* d);
    // proj[j count + p] = the sum over q < nf, in order, of
    // x[q] direction[q kSeedDirections + j], x = features + order[p] kSeedFeatures
    // (one direction's projections together: a tree's nodes read them).
    void (*projections)(const float* features, const std::int32_t* order, std::size_t count,
                        std::uint64_t nf, const float* direction, float* proj);
    // out[o] for o < count: the mean-centred product of windows a and b + o,
    // the terms (X[a + k] - mu[a]) (X[b + o + k] - mu[b + o]) for k < m in
    // four running sums by k mod 4, combined as (S0 + S1) + (S2 + S3).
    void (*window_products)(const double* X, const double* mu, std::int64_t a, std::int64_t b,
                            std::uint64_t count, std::uint64_t m, double* out);
};

// The version for `isa`, or null when it is not built or this CPU lacks it.
const SeedKernelSet* seed_kernels_for(Isa isa);
// The version of active_isa(), chosen once.
const SeedKernelSet& active_seed_kernels();

}  // namespace telvaro::detail
