// Banded row-block kernels, included once per instruction set by isa_<name>.cpp
// inside its own namespace (TELVARO_ISA). Contraction is off and every fused
// operation is an explicit std::fma, so every instruction set gives the same
// bits.
//
// The kernels walk bands of kBand diagonals down the rows of a block instead
// of sweeping whole rows: the dot product of pair (i, j) still comes from
// pair (i - 1, j - 1) on the same diagonal, started directly at the block's
// first row, so every value is the one the row-by-row walk computes, while
// the working set stays a few kBand-sized slices that live in L1.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "kernels/row_block_kernels.h"
#include "profile/row_block_profile.h"

#ifndef TELVARO_ISA
#error "define TELVARO_ISA before including kernels_impl.h"
#endif

namespace telvaro::detail::TELVARO_ISA {
namespace {

// maxNum / minNum reductions of a band row: each SIMD lane keeps a partial
// value, combined at the end. Both operations are exact and a NaN candidate
// always loses, so the grouping cannot change the result.
#pragma omp declare reduction(max_num_r : double : omp_out = max_num(omp_out, omp_in)) \
    initializer(omp_priv = omp_orig)
#pragma omp declare reduction(min_num_r : double : omp_out = min_num(omp_out, omp_in)) \
    initializer(omp_priv = omp_orig)

struct NormalizedPair {
    const double* mean;     // statistics of the column windows
    const double* inv_std;
    double u;               // m * mean of the row window
    double inv_row;         // reciprocal std of the row window
    double value(std::uint64_t j, double q) const {
        const double x = std::fma(-u, mean[j], q);
        const double w = inv_std[j] * inv_row;
        return w * x;
    }
};

// Self-join: (sumsq[i] - 2q) + sumsq[j], the row's sum first.
struct RawPair {
    const double* sumsq;
    double row_sumsq;
    double value(std::uint64_t j, double q) const {
        return (row_sumsq - (q + q)) + sumsq[j];
    }
};

// AB-join: (sq1[j] - 2q) + sq2[i], the column's (T1's) sum first.
struct RawAbPair {
    const double* sq1;
    double row_sq2;
    double value(std::uint64_t j, double q) const {
        return (sq1[j] - (q + q)) + row_sq2;
    }
};

// Dot products of the row window (values row[0..m)) with the column windows
// starting at col[0..count): q[t] = sum_k col[t + k] * row[k], fused, in
// increasing k from +0.0.
inline void direct_dot_products(const double* __restrict col, const double* __restrict row,
                                std::uint64_t count, std::uint64_t m, double* __restrict q) {
    for (std::uint64_t t = 0; t < count; ++t) q[t] = 0.0;
    for (std::uint64_t k = 0; k < m; ++k) {
        const double r = row[k];
        const double* __restrict c = col + k;
        for (std::uint64_t t = 0; t < count; ++t) q[t] = std::fma(c[t], r, q[t]);
    }
}

// Folds the pair values of one band row into the column profile entries
// P[0..count) and returns the row's best value folded into `best`. With
// `advance`, each q[t] first slides one row down its diagonal: q[t] belonged
// to pair (i - 1, j - 1), before[t] = T[j - 1]; the first product of that pair
// leaves and the last product of pair (i, j) enters. One loop does both, so
// each diagonal's state is read and written once per row.
template <bool advance>
inline double fold(const NormalizedPair& pair, std::uint64_t col, double* __restrict q,
                   const double* __restrict before, double leaving, double entering,
                   std::uint64_t count, std::uint64_t m, double* __restrict P, double best) {
#pragma omp simd reduction(max_num_r : best)
    for (std::uint64_t t = 0; t < count; ++t) {
        double qt = q[t];
        if constexpr (advance) {
            qt = std::fma(entering, before[t + m], std::fma(-leaving, before[t], qt));
            q[t] = qt;
        }
        const double c = pair.value(col + t, qt);
        P[t] = max_num(P[t], c);
        best = max_num(best, c);
    }
    return best;
}

template <bool advance>
inline double fold(const RawPair& pair, std::uint64_t col, double* __restrict q,
                   const double* __restrict before, double leaving, double entering,
                   std::uint64_t count, std::uint64_t m, double* __restrict P, double best) {
#pragma omp simd reduction(min_num_r : best)
    for (std::uint64_t t = 0; t < count; ++t) {
        double qt = q[t];
        if constexpr (advance) {
            qt = std::fma(entering, before[t + m], std::fma(-leaving, before[t], qt));
            q[t] = qt;
        }
        const double d = pair.value(col + t, qt);
        P[t] = min_num(P[t], d);
        best = min_num(best, d);
    }
    return best;
}

// Column-only fold for the AB-join, which keeps nothing per row; `advance`
// as for fold().
template <bool advance, typename Pair>
inline void fold_columns(const Pair& pair, std::uint64_t col, double* __restrict q,
                         const double* __restrict before, double leaving, double entering,
                         std::uint64_t count, std::uint64_t m, double* __restrict P) {
#pragma omp simd
    for (std::uint64_t t = 0; t < count; ++t) {
        double qt = q[t];
        if constexpr (advance) {
            qt = std::fma(entering, before[t + m], std::fma(-leaving, before[t], qt));
            q[t] = qt;
        }
        if constexpr (std::is_same_v<Pair, NormalizedPair>)
            P[t] = max_num(P[t], pair.value(col + t, qt));
        else
            P[t] = min_num(P[t], pair.value(col + t, qt));
    }
}

// Self-join rows [row_begin, row_end): pair (i, j) for every j >= i + excl + 1,
// walked as bands of diagonals d = j - i.
template <typename MakePair>
void selfjoin_bands(const double* T, double* profile, std::uint64_t n, std::uint64_t m,
                    std::uint64_t excl, std::uint64_t row_begin, std::uint64_t row_end,
                    double* q, MakePair make_pair) {
    if (row_begin >= row_end) return;
    const std::uint64_t l = n - m + 1;
    const std::uint64_t b = row_begin;
    // Diagonals that hold at least one pair of the block: excl + 1 <= d < l - b.
    for (std::uint64_t d0 = excl + 1; d0 + b < l; d0 += kBand) {
        const std::uint64_t width = std::min(kBand, l - b - d0);
        {
            const auto pair = make_pair(b);
            const std::uint64_t col = b + d0;
            direct_dot_products(T + col, T + b, width, m, q);
            profile[b] = fold<false>(pair, col, q, nullptr, 0.0, 0.0, width, m, profile + col,
                                     profile[b]);
        }
        for (std::uint64_t i = b + 1; i < row_end && i + d0 < l; ++i) {
            const std::uint64_t col = i + d0;
            const std::uint64_t count = std::min(width, l - col);
            const auto pair = make_pair(i);
            profile[i] = fold<true>(pair, col, q, T + col - 1, T[i - 1], T[i - 1 + m], count, m,
                                    profile + col, profile[i]);
        }
    }
}

// Dot product with eight interleaved accumulators (see kernels.h).
inline double dot8(const double* a, const double* b, std::uint64_t m) {
    double S[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const std::uint64_t full = m - m % 8;
    for (std::uint64_t k = 0; k < full; k += 8)
        for (std::uint64_t r = 0; r < 8; ++r) S[r] = std::fma(a[k + r], b[k + r], S[r]);
    double sum = ((S[0] + S[2]) + (S[4] + S[6])) + ((S[1] + S[3]) + (S[5] + S[7]));
    for (std::uint64_t k = full; k < m; ++k) sum = std::fma(a[k], b[k], sum);
    return sum;
}

// AB-join rows [row_begin, row_end) (windows i of T2) against every window j
// of T1, walked as bands of diagonals d = j - i. A diagonal starts at the
// block's first row with a direct sum, or, further down, at column 0 with a
// fresh eight-accumulator dot product.
template <typename MakePair>
void abjoin_bands(const double* T1, const double* T2, double* P, std::uint64_t n1,
                  std::uint64_t m, std::uint64_t row_begin, std::uint64_t row_end, double* q,
                  MakePair make_pair) {
    if (row_begin >= row_end) return;
    const std::uint64_t l1 = n1 - m + 1;
    const std::uint64_t rb = row_begin, rows = row_end - row_begin;
    // Diagonals as offsets e = d + (rows - 1) >= 0 so that they stay unsigned:
    // pair (i, j) lies on e = j - i + rows - 1, and j = i + e - (rows - 1).
    const std::uint64_t shift = rows - 1;
    for (std::uint64_t e0 = 0; e0 < shift + l1; e0 += kBand) {
        const std::uint64_t e1 = std::min(e0 + kBand, shift + l1);
        for (std::uint64_t r = 0; r < rows; ++r) {
            const std::uint64_t i = rb + r;
            // columns j = r + e - shift of this row that lie in [0, l1)
            const std::uint64_t lo = std::max(e0, shift - r);          // j >= 0
            const std::uint64_t hi = std::min(e1, shift - r + l1);     // j < l1
            if (lo >= hi) continue;
            const std::uint64_t col = r + lo - shift;
            const std::uint64_t count = hi - lo;
            double* qs = q + (lo - e0);
            const auto pair = make_pair(i);
            if (r == 0) {
                direct_dot_products(T1 + col, T2 + i, count, m, qs);
                fold_columns<false>(pair, col, qs, nullptr, 0.0, 0.0, count, m, P + col);
                continue;
            }
            // Diagonals already running advance; one that starts at column 0
            // in this row begins with a fresh dot product.
            std::uint64_t start = 0;
            if (col == 0) {
                qs[0] = dot8(T1, T2 + i, m);
                fold_columns<false>(pair, 0, qs, nullptr, 0.0, 0.0, 1, m, P);
                start = 1;
            }
            fold_columns<true>(pair, col + start, qs + start, T1 + col + start - 1, T2[i - 1],
                               T2[i + m - 1], count - start, m, P + col + start);
        }
    }
}

}  // namespace

double dot_product_8(const double* a, const double* b, std::uint64_t m) { return dot8(a, b, m); }

void selfjoin_rows_normalized(const double* T, const double* mean, const double* inv_std,
                              double* profile, std::uint64_t n, std::uint64_t m,
                              std::uint64_t excl, std::uint64_t row_begin,
                              std::uint64_t row_end, double* scratch) {
    const double md = static_cast<double>(m);
    selfjoin_bands(T, profile, n, m, excl, row_begin, row_end, scratch, [&](std::uint64_t i) {
        return NormalizedPair{mean, inv_std, mean[i] * md, inv_std[i]};
    });
}

void selfjoin_rows_raw(const double* T, const double* sumsq, double* profile, std::uint64_t n,
                       std::uint64_t m, std::uint64_t excl, std::uint64_t row_begin,
                       std::uint64_t row_end, double* scratch) {
    selfjoin_bands(T, profile, n, m, excl, row_begin, row_end, scratch,
                   [&](std::uint64_t i) { return RawPair{sumsq, sumsq[i]}; });
}

void abjoin_rows_normalized(const double* T1, const double* T2, const double* mu1,
                            const double* inv_sigma1, const double* mu2,
                            const double* inv_sigma2, double* P, std::uint64_t n1,
                            std::uint64_t m, std::uint64_t row_begin, std::uint64_t row_end,
                            double* scratch) {
    const double md = static_cast<double>(m);
    abjoin_bands(T1, T2, P, n1, m, row_begin, row_end, scratch, [&](std::uint64_t i) {
        return NormalizedPair{mu1, inv_sigma1, md * mu2[i], inv_sigma2[i]};
    });
}

void abjoin_rows_raw(const double* T1, const double* T2, const double* sq1, const double* sq2,
                     double* P, std::uint64_t n1, std::uint64_t m, std::uint64_t row_begin,
                     std::uint64_t row_end, double* scratch) {
    abjoin_bands(T1, T2, P, n1, m, row_begin, row_end, scratch,
                 [&](std::uint64_t i) { return RawAbPair{sq1, sq2[i]}; });
}

extern const KernelSet kernel_set;
const KernelSet kernel_set = {selfjoin_rows_normalized, selfjoin_rows_raw,
                              abjoin_rows_normalized, abjoin_rows_raw, dot_product_8};

}  // namespace telvaro::detail::TELVARO_ISA
