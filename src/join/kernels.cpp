// The hot loops of the joins. Each kernel is compiled for several instruction
// sets and picked at load time; contraction is off and every fused operation
// is an explicit std::fma, so all versions give the same bits.
#include "join/kernels.h"

#include <cmath>

#include "join/prepare.h"

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && \
    !defined(TELVARO_NO_DISPATCH)
#define TELVARO_KERNEL __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define TELVARO_KERNEL
#endif

namespace telvaro::detail {

namespace {

// A[j] = sum_k T[j + k] * T[b + k] for j in [j0, l), fused, in increasing k.
inline void first_row(const double* T, std::uint64_t b, std::uint64_t j0,
                      std::uint64_t l, std::uint64_t m, double* A) {
    for (std::uint64_t j = j0; j < l; ++j) A[j] = 0.0;
    for (std::uint64_t k = 0; k < m; ++k) {
        const double tb = T[b + k];
        const double* Tk = T + k;
        for (std::uint64_t j = j0; j < l; ++j) A[j] = std::fma(Tk[j], tb, A[j]);
    }
}

struct NormalizedPair {
    const double* mean;
    const double* inv_std;
    double u;        // m * mean of the row window
    double inv_row;  // reciprocal std of the row window
    double value(std::uint64_t j, double q) const {
        const double x = std::fma(-u, mean[j], q);
        const double w = inv_std[j] * inv_row;
        return w * x;
    }
    static double better(double a, double b) { return max_num(a, b); }
};

struct RawPair {
    const double* sumsq;
    double row_sumsq;
    double value(std::uint64_t j, double q) const {
        return (row_sumsq - (q + q)) + sumsq[j];
    }
    static double better(double a, double b) { return min_num(a, b); }
};

// The row's best value as an OpenMP SIMD reduction: each lane keeps a partial
// maximum (minimum) and the lanes are combined at the end of the row. maxNum
// and minNum are exact and a NaN candidate always loses, so the grouping does
// not change the result.
#pragma omp declare reduction(max_num_r : double : omp_out = max_num(omp_out, omp_in)) \
    initializer(omp_priv = omp_orig)
#pragma omp declare reduction(min_num_r : double : omp_out = min_num(omp_out, omp_in)) \
    initializer(omp_priv = omp_orig)

// Folds the pair values of self-join row i, columns [j0, l), into the
// profile and returns the row's best value folded with `best` (its current
// profile entry). `next_q(j)` yields the row's dot product for column j.
template <typename NextQ>
inline double fold_row(std::uint64_t j0, std::uint64_t l, double* __restrict profile,
                       const NormalizedPair& pair, double best, NextQ next_q) {
#pragma omp simd reduction(max_num_r : best)
    for (std::uint64_t j = j0; j < l; ++j) {
        const double c = pair.value(j, next_q(j));
        profile[j] = max_num(profile[j], c);
        best = max_num(best, c);
    }
    return best;
}

template <typename NextQ>
inline double fold_row(std::uint64_t j0, std::uint64_t l, double* __restrict profile,
                       const RawPair& pair, double best, NextQ next_q) {
#pragma omp simd reduction(min_num_r : best)
    for (std::uint64_t j = j0; j < l; ++j) {
        const double d = pair.value(j, next_q(j));
        profile[j] = min_num(profile[j], d);
        best = min_num(best, d);
    }
    return best;
}

template <typename MakePair>
inline void selfjoin_rows(const double* T, double* profile, std::uint64_t n,
                          std::uint64_t m, std::uint64_t excl, std::uint64_t row_begin,
                          std::uint64_t row_end, double* scratch, MakePair make_pair) {
    if (row_begin >= row_end) return;
    const std::uint64_t l = n - m + 1;
    double* prev = scratch;
    double* cur = scratch + l;
    for (std::uint64_t i = row_begin; i < row_end; ++i) {
        const std::uint64_t j0 = i + excl + 1;
        if (j0 < l) {
            const auto pair = make_pair(i);
            double* __restrict row = cur;
            if (i == row_begin) {
                first_row(T, i, j0, l, m, row);
                profile[i] = fold_row(j0, l, profile, pair, profile[i],
                                      [&](std::uint64_t j) { return row[j]; });
            } else {
                // Slide both windows one value along the diagonal: the first
                // product of pair (i - 1, j - 1) leaves, the last of (i, j) enters.
                const double* __restrict before = prev;
                const double leaving = T[i - 1], entering = T[i - 1 + m];
                profile[i] = fold_row(j0, l, profile, pair, profile[i], [&](std::uint64_t j) {
                    const double y = std::fma(-leaving, T[j - 1], before[j - 1]);
                    const double q = std::fma(entering, T[j - 1 + m], y);
                    row[j] = q;
                    return q;
                });
            }
        }
        std::swap(prev, cur);
    }
}

}  // namespace

TELVARO_KERNEL
void selfjoin_rows_normalized(const double* T, const double* mean, const double* inv_std,
                              double* profile, std::uint64_t n, std::uint64_t m,
                              std::uint64_t excl, std::uint64_t row_begin,
                              std::uint64_t row_end, double* scratch) {
    const double md = static_cast<double>(m);
    selfjoin_rows(T, profile, n, m, excl, row_begin, row_end, scratch,
                  [&](std::uint64_t i) {
                      return NormalizedPair{mean, inv_std, mean[i] * md, inv_std[i]};
                  });
}

TELVARO_KERNEL
void selfjoin_rows_raw(const double* T, const double* sumsq, double* profile,
                       std::uint64_t n, std::uint64_t m, std::uint64_t excl,
                       std::uint64_t row_begin, std::uint64_t row_end, double* scratch) {
    selfjoin_rows(T, profile, n, m, excl, row_begin, row_end, scratch,
                  [&](std::uint64_t i) { return RawPair{sumsq, sumsq[i]}; });
}

TELVARO_KERNEL
double dot_product_8(const double* a, const double* b, std::uint64_t m) {
    double S[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const std::uint64_t full = m - m % 8;
    for (std::uint64_t k = 0; k < full; k += 8)
        for (std::uint64_t r = 0; r < 8; ++r) S[r] = std::fma(a[k + r], b[k + r], S[r]);
    double sum = ((S[0] + S[2]) + (S[4] + S[6])) + ((S[1] + S[3]) + (S[5] + S[7]));
    for (std::uint64_t k = full; k < m; ++k) sum = std::fma(a[k], b[k], sum);
    return sum;
}

namespace {

template <typename MakePair>
inline void abjoin_rows(const double* T1, const double* T2, double* P, std::uint64_t n1,
                        std::uint64_t m, std::uint64_t row_begin, std::uint64_t row_end,
                        double* scratch, MakePair make_pair) {
    if (row_begin >= row_end) return;
    const std::uint64_t l1 = n1 - m + 1;
    double* prev = scratch;
    double* cur = scratch + l1;
    {
        const std::uint64_t i = row_begin;
        for (std::uint64_t j = 0; j < l1; ++j) cur[j] = 0.0;
        for (std::uint64_t k = 0; k < m; ++k) {
            const double t2 = T2[i + k];
            const double* T1k = T1 + k;
            for (std::uint64_t j = 0; j < l1; ++j) cur[j] = std::fma(T1k[j], t2, cur[j]);
        }
        const auto pair = make_pair(i);
        for (std::uint64_t j = 0; j < l1; ++j)
            P[j] = decltype(pair)::better(P[j], pair.value(j, cur[j]));
        std::swap(prev, cur);
    }
    for (std::uint64_t i = row_begin + 1; i < row_end; ++i) {
        const auto pair = make_pair(i);
        cur[0] = dot_product_8(T1, T2 + i, m);
        P[0] = decltype(pair)::better(P[0], pair.value(0, cur[0]));
        const double leaving = T2[i - 1];
        const double entering = T2[i + m - 1];
        for (std::uint64_t j = 1; j < l1; ++j) {
            const double t = std::fma(-leaving, T1[j - 1], prev[j - 1]);
            const double q = std::fma(entering, T1[j + m - 1], t);
            cur[j] = q;
            P[j] = decltype(pair)::better(P[j], pair.value(j, q));
        }
        std::swap(prev, cur);
    }
}

}  // namespace

TELVARO_KERNEL
void abjoin_rows_normalized(const double* T1, const double* T2, const double* mu1,
                            const double* inv_sigma1, const double* mu2,
                            const double* inv_sigma2, double* P, std::uint64_t n1,
                            std::uint64_t m, std::uint64_t row_begin,
                            std::uint64_t row_end, double* scratch) {
    const double md = static_cast<double>(m);
    abjoin_rows(T1, T2, P, n1, m, row_begin, row_end, scratch, [&](std::uint64_t i) {
        return NormalizedPair{mu1, inv_sigma1, md * mu2[i], inv_sigma2[i]};
    });
}

TELVARO_KERNEL
void abjoin_rows_raw(const double* T1, const double* T2, const double* sq1,
                     const double* sq2, double* P, std::uint64_t n1, std::uint64_t m,
                     std::uint64_t row_begin, std::uint64_t row_end, double* scratch) {
    abjoin_rows(T1, T2, P, n1, m, row_begin, row_end, scratch,
                [&](std::uint64_t i) { return RawPair{sq1, sq2[i]}; });
}

std::uint64_t selfjoin_block_begin(std::uint64_t R, int c, int C) {
    if (c >= C) return R;
    const double Rd = static_cast<double>(R);
    const double s = std::sqrt(1.0 - static_cast<double>(c) / static_cast<double>(C));
    return static_cast<std::uint64_t>(std::fma(-s, Rd, Rd));
}

}  // namespace telvaro::detail
