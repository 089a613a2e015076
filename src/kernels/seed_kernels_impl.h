// The candidate search's kernels (seed_kernels.h) for the instruction set
// TELVARO_ISA; plain loops, which the compiler runs a vector at a time
// across pairs, never across the terms of one sum.

#include <cstring>

#include "kernels/seed_kernels.h"

#ifndef TELVARO_ISA
#error "define TELVARO_ISA before including seed_kernels_impl.h"
#endif

namespace telvaro::detail::TELVARO_ISA {

namespace {

// Vectors of eight floats (split by the compiler where registers are
// narrower); every lane gets the operations of its own sum, in order.
using V8 = float __attribute__((vector_size(32)));
constexpr int kLeafVectors = kSeedLeaf / 8;
constexpr int kDirectionVectors = kSeedDirections / 8;
static_assert(kSeedLeaf % 8 == 0 && kSeedDirections % 8 == 0, "whole vectors");

void leaf_distances(const float* xt, std::uint32_t size, std::uint64_t nf, float* d) {
    for (std::uint32_t p = 0; p < size; ++p) {
        V8 row[kLeafVectors] = {};
        for (std::uint64_t q = 0; q < nf; ++q) {
            const float xp = xt[q * kSeedLeaf + p];
            for (int v = 0; v < kLeafVectors; ++v) {
                V8 e;
                std::memcpy(&e, xt + q * kSeedLeaf + static_cast<std::uint64_t>(8 * v), sizeof e);
                e -= xp;
                row[v] += e * e;
            }
        }
        for (int v = 0; v < kLeafVectors; ++v)
            std::memcpy(d + std::size_t{p} * kSeedLeaf + static_cast<std::size_t>(8 * v), &row[v],
                        sizeof row[v]);
    }
}

void projections(const float* features, const std::int32_t* order, std::size_t count,
                 std::uint64_t nf, const float* direction, float* proj) {
    V8 dir[kSeedFeatures][kDirectionVectors];
    for (std::uint64_t q = 0; q < nf; ++q)
        std::memcpy(dir[q], direction + q * kSeedDirections, sizeof dir[q]);
    for (std::size_t p = 0; p < count; ++p) {
        const float* x = features + static_cast<std::size_t>(order[p]) * kSeedFeatures;
        V8 sum[kDirectionVectors] = {};
        for (std::uint64_t q = 0; q < nf; ++q)
            for (int v = 0; v < kDirectionVectors; ++v) sum[v] += x[q] * dir[q][v];
        for (int v = 0; v < kDirectionVectors; ++v)
            for (int j = 0; j < 8; ++j)
                proj[static_cast<std::size_t>(8 * v + j) * count + p] = sum[v][j];
    }
}

// Four partners side by side, a vector of four doubles (two registers
// where they are narrower), each lane with its four running sums.
using V4d = double __attribute__((vector_size(32)));

void four_products(const double* X, const double* mu, std::int64_t a, std::int64_t b,
                   std::uint64_t m, double* out) {
    const double* x = X + a;
    const double* y = X + b;
    const double ma = mu[a];
    V4d mb;
    std::memcpy(&mb, mu + b, sizeof mb);
    V4d s[4] = {};
    auto term = [&](std::uint64_t k, int r) {
        V4d v;
        std::memcpy(&v, y + k, sizeof v);
        s[r] += (x[k] - ma) * (v - mb);
    };
    std::uint64_t k = 0;
    for (; k + 4 <= m; k += 4)
        for (int r = 0; r < 4; ++r) term(k + static_cast<std::uint64_t>(r), r);
    for (int r = 0; k < m; ++k, ++r) term(k, r);
    const V4d sum = (s[0] + s[1]) + (s[2] + s[3]);
    std::memcpy(out, &sum, sizeof sum);
}

double one_product(const double* x, const double* y, double ma, double mb, std::uint64_t m) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::uint64_t k = 0;
    for (; k + 4 <= m; k += 4) {
        s0 += (x[k] - ma) * (y[k] - mb);
        s1 += (x[k + 1] - ma) * (y[k + 1] - mb);
        s2 += (x[k + 2] - ma) * (y[k + 2] - mb);
        s3 += (x[k + 3] - ma) * (y[k + 3] - mb);
    }
    double* tail[3] = {&s0, &s1, &s2};
    for (int r = 0; k < m; ++k, ++r) *tail[r] += (x[k] - ma) * (y[k] - mb);
    return (s0 + s1) + (s2 + s3);
}

void window_products(const double* X, const double* mu, std::int64_t a, std::int64_t b,
                     std::uint64_t count, std::uint64_t m, double* out) {
    std::uint64_t o = 0;
    for (; o + 4 <= count; o += 4)
        four_products(X, mu, a, b + static_cast<std::int64_t>(o), m, out + o);
    for (; o < count; ++o) {
        const std::int64_t c = b + static_cast<std::int64_t>(o);
        out[o] = one_product(X + a, X + c, mu[a], mu[c], m);
    }
}

}  // namespace

extern const SeedKernelSet seed_kernel_set;
const SeedKernelSet seed_kernel_set = {leaf_distances, projections, window_products};

}  // namespace telvaro::detail::TELVARO_ISA
