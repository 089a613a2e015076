// The candidate search's kernels (seed_kernels.h) for the instruction set
// TELVARO_ISA; plain loops, which the compiler runs a vector at a time
// across pairs, never across the terms of one sum.

#include "kernels/seed_kernels.h"

#ifndef TELVARO_ISA
#error "define TELVARO_ISA before including seed_kernels_impl.h"
#endif

namespace telvaro::detail::TELVARO_ISA {

namespace {

void leaf_distances(const float* xt, std::uint32_t size, std::uint64_t nf, float* d) {
    for (std::uint32_t p = 0; p < size; ++p) {
        float* row = d + std::size_t{p} * kSeedLeaf;
        for (std::uint32_t r = 0; r < kSeedLeaf; ++r) row[r] = 0.0f;
        for (std::uint64_t q = 0; q < nf; ++q) {
            const float* x = xt + q * kSeedLeaf;
            const float xp = x[p];
            for (std::uint32_t r = 0; r < kSeedLeaf; ++r) {
                const float e = x[r] - xp;
                row[r] += e * e;
            }
        }
    }
}

void projections(const float* features, const std::int32_t* order, std::size_t count,
                 std::uint64_t nf, const float* direction, float* proj) {
    for (std::size_t p = 0; p < count; ++p) {
        const float* x = features + static_cast<std::size_t>(order[p]) * kSeedFeatures;
        float sum[kSeedDirections] = {};
        for (std::uint64_t q = 0; q < nf; ++q)
            for (int j = 0; j < kSeedDirections; ++j)
                sum[j] += x[q] * direction[q * kSeedDirections + static_cast<std::uint64_t>(j)];
        for (int j = 0; j < kSeedDirections; ++j) proj[static_cast<std::size_t>(j) * count + p] = sum[j];
    }
}

// Four partners side by side (a vector of four lanes), each with its four
// running sums.
void four_products(const double* X, const double* mu, std::int64_t a, std::int64_t b,
                   std::uint64_t m, double* out) {
    const double* x = X + a;
    const double* y = X + b;
    const double ma = mu[a];
    double mb[4], s[4][4] = {};
    for (int o = 0; o < 4; ++o) mb[o] = mu[b + o];
    std::uint64_t k = 0;
    for (; k + 4 <= m; k += 4)
        for (int r = 0; r < 4; ++r) {
            const double xa = x[k + static_cast<std::uint64_t>(r)] - ma;
            for (int o = 0; o < 4; ++o)
                s[r][o] += xa * (y[k + static_cast<std::uint64_t>(r + o)] - mb[o]);
        }
    for (int r = 0; k < m; ++k, ++r) {
        const double xa = x[k] - ma;
        for (int o = 0; o < 4; ++o) s[r][o] += xa * (y[k + static_cast<std::uint64_t>(o)] - mb[o]);
    }
    for (int o = 0; o < 4; ++o) out[o] = (s[0][o] + s[1][o]) + (s[2][o] + s[3][o]);
}

void window_products(const double* X, const double* mu, std::int64_t a, std::int64_t b,
                     std::uint64_t count, std::uint64_t m, double* out) {
    std::uint64_t o = 0;
    for (; o + 4 <= count; o += 4)
        four_products(X, mu, a, b + static_cast<std::int64_t>(o), m, out + o);
    for (; o < count; ++o) {
        const double* x = X + a;
        const double* y = X + b + static_cast<std::int64_t>(o);
        const double ma = mu[a], mb = mu[b + static_cast<std::int64_t>(o)];
        double s[4] = {0.0, 0.0, 0.0, 0.0};
        for (std::uint64_t k = 0; k < m; ++k) s[k % 4] += (x[k] - ma) * (y[k] - mb);
        out[o] = (s[0] + s[1]) + (s[2] + s[3]);
    }
}

}  // namespace

extern const SeedKernelSet seed_kernel_set;
const SeedKernelSet seed_kernel_set = {leaf_distances, projections, window_products};

}  // namespace telvaro::detail::TELVARO_ISA
