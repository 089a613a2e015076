/*
 * Updates a join's profile in place from the dot products of window pairs, for a range of rows.
 * The first row of a range is summed directly; later cells follow from their upper-left neighbour,
 * so rows must go in increasing order and two row buffers suffice. Normalized mode keeps the
 * largest scaled covariance and raw mode the smallest squared distance, so the caller must fill
 * the profile with starting values that suit the mode.
 */
#pragma once
// The plain row-by-row walk of the join kernels: the reference that the
// engine's banded kernels must reproduce bit for bit. Written for clarity,
// not speed: whole dot-product rows, scalar loops, columns in increasing order.

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace row_walk {

// The comparison is false for a NaN candidate c, so p stays; swapping the arguments would let NaN
// in.
inline double max_num(double p, double c) { return c > p ? c : p; }
inline double min_num(double p, double c) { return c < p ? c : p; }

// Products go to eight lanes by k % 8, and the rest is chained onto their sum: m = 19 puts two
// products in each lane and adds the last three singly. The order of additions decides the
// rounding, so it must not be regrouped.
inline double dot8(const double* a, const double* b, std::uint64_t m) {
    double S[8] = {};
    const std::uint64_t full = m - m % 8;
    for (std::uint64_t k = 0; k < full; ++k) S[k % 8] = std::fma(a[k], b[k], S[k % 8]);
    double sum = ((S[0] + S[2]) + (S[4] + S[6])) + ((S[1] + S[3]) + (S[5] + S[7]));
    for (std::uint64_t k = full; k < m; ++k) sum = std::fma(a[k], b[k], sum);
    return sum;
}

// normalized = true: stat_a = mean, stat_b = inv_std; false: stat_a = sumsq.
inline void selfjoin_rows(const double* T, const double* stat_a, const double* stat_b,
                          double* profile, std::uint64_t n, std::uint64_t m,
                          std::uint64_t excl, std::uint64_t b, std::uint64_t e,
                          bool normalized) {
    if (b >= e) return;
    const std::uint64_t l = n - m + 1;
    const double md = static_cast<double>(m);
    std::vector<double> prev(l), cur(l);
    for (std::uint64_t i = b; i < e; ++i) {
        const std::uint64_t j0 = i + excl + 1;
        if (j0 < l) {
            for (std::uint64_t j = j0; j < l; ++j) {
                double q;
                // The direct sum restarts at row b, so splitting the rows into other ranges can
                // change the last bits.
                if (i == b) {
                    q = 0.0;
                    for (std::uint64_t k = 0; k < m; ++k) q = std::fma(T[j + k], T[b + k], q);
                } else {
                    // Drops the product that leaves the window, then adds the one that enters.
                    // prev[j - 1] is always filled: with excl = 4, row 3 starts at j = 8 and reads
                    // prev[7], the first cell of row 2.
                    const double y = std::fma(-T[i - 1], T[j - 1], prev[j - 1]);
                    q = std::fma(T[i - 1 + m], T[j - 1 + m], y);
                }
                cur[j] = q;
                if (normalized) {
                    const double x = std::fma(-(stat_a[i] * md), stat_a[j], q);
                    const double c = (stat_b[j] * stat_b[i]) * x;
                    // Only pairs with j > i are walked, so each one must update both of its
                    // windows.
                    profile[j] = max_num(profile[j], c);
                    profile[i] = max_num(profile[i], c);
                } else {
                    // Squared distance from the sums of squares: windows (1, 2) and (3, 4) have q
                    // = 11, giving 5 - 22 + 25 = 8.
                    const double d = (stat_a[i] - (q + q)) + stat_a[j];
                    profile[j] = min_num(profile[j], d);
                    profile[i] = min_num(profile[i], d);
                }
            }
        }
        std::swap(prev, cur);
    }
}

// normalized: a1 = mu1, b1 = inv_sigma1, a2 = mu2, b2 = inv_sigma2;
// raw: a1 = sq1, a2 = sq2.
inline void abjoin_rows(const double* T1, const double* T2, const double* a1,
                        const double* b1, const double* a2, const double* b2, double* P,
                        std::uint64_t n1, std::uint64_t m, std::uint64_t rb,
                        std::uint64_t re, bool normalized) {
    // Rows are windows of T2, whose length is not passed: the caller must keep re + m - 1 within
    // it.
    if (rb >= re) return;
    const std::uint64_t l1 = n1 - m + 1;
    const double md = static_cast<double>(m);
    std::vector<double> prev(l1), cur(l1);
    for (std::uint64_t i = rb; i < re; ++i) {
        for (std::uint64_t j = 0; j < l1; ++j) {
            double q;
            if (i == rb) {
                q = 0.0;
                for (std::uint64_t k = 0; k < m; ++k) q = std::fma(T1[j + k], T2[i + k], q);
            } else if (j == 0) {
                // Column 0 has no upper-left neighbour, so it is summed afresh in each later row.
                // dot8 rounds differently from the plain chain of row rb, so the two are not
                // interchangeable.
                q = dot8(T1, T2 + i, m);
            } else {
                const double t = std::fma(-T2[i - 1], T1[j - 1], prev[j - 1]);
                q = std::fma(T2[i + m - 1], T1[j + m - 1], t);
            }
            cur[j] = q;
            if (normalized) {
                const double e = std::fma(-(md * a2[i]), a1[j], q);
                P[j] = max_num(P[j], (b1[j] * b2[i]) * e);
            } else {
                P[j] = min_num(P[j], (a1[j] - (q + q)) + a2[i]);
            }
        }
        std::swap(prev, cur);
    }
}

}  // namespace row_walk
