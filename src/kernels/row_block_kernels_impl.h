// Banded row-block kernels, included once per instruction set by isa_<name>.cpp
// inside its own namespace (TELVARO_ISA). Contraction is off and every fused
// operation is an explicit std::fma, so every instruction set gives the same
// bits.
//
// The kernels walk bands of diagonals down the rows of a block instead of
// sweeping whole rows: the dot product of pair (i, j) still comes from
// pair (i - 1, j - 1) on the same diagonal, started directly at the block's
// first row, so every value is the one the row-by-row walk computes, while
// the working set stays a few band-sized slices that live in L1.
//
// Below a band's first row, rows go four at a time (a pass), a vector of
// columns at a time: each vector of column terms and of the profile is
// loaded and stored once for the pass's four rows, and each row's dot
// products reach the next row moved up one lane, in registers. Every pair
// gets the operations of the one-row fold, and each profile entry meets its
// candidates in the same row order, so the bits do not change.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "kernels/row_block_kernels.h"
#include "kernels/simd.h"

#ifndef TELVARO_ISA
#error "define TELVARO_ISA before including kernels_impl.h"
#endif

namespace telvaro::detail::TELVARO_ISA {
namespace {

// maxNum / minNum reductions of a band row: each SIMD lane keeps a partial
// value, combined at the end. Both operations are exact and a NaN candidate
// always loses, so the grouping cannot change the result.
#pragma omp declare reduction(max_num_r : double : omp_out = larger(omp_out, omp_in)) \
    initializer(omp_priv = omp_orig)
#pragma omp declare reduction(min_num_r : double : omp_out = smaller(omp_out, omp_in)) \
    initializer(omp_priv = omp_orig)

// The column side of a join: its series and window statistics. `a` holds
// the means (normalized) or the sums of squares (raw), `b` the reciprocal
// standard deviations (normalized; null in the raw modes).
struct Columns {
    const double* T;
    const double* a;
    const double* b;
    std::int64_t m;
};

// Terms of the columns from j on, the u-th at [u]: when a diagonal steps
// from pair (i - 1, j - 1) to (i, j), T[j - 1] (prev) leaves the column
// window and T[j + m - 1] (next) enters it.
struct ColumnTerms {
    const double* prev;  // unread at column 0, where diagonals start afresh
    const double* next;
    const double* a;
    const double* b;
};

inline ColumnTerms terms_at(const Columns& s, std::int64_t j) {
    return {s.T + (j > 0 ? j - 1 : 0), s.T + j + s.m - 1, s.a + j, s.b ? s.b + j : nullptr};
}

// The row window's side of a diagonal's step: q - T[i - 1] T[j - 1] +
// T[i + m - 1] T[j + m - 1], fused in that order. `V` is double or a vector.
struct RowStep {
    double minus_leaving;  // -T[i - 1]; unused in a block's first row
    double entering;       // T[i + m - 1]
    template <class V>
    V advance(const ColumnTerms& c, std::int64_t u, V q) const {
        return fma(splat<V>(entering), load<V>(c.next + u),
                   fma(splat<V>(minus_leaving), load<V>(c.prev + u), q));
    }
};

inline RowStep step_at(const double* T, std::int64_t i, std::int64_t m) {
    return {-T[i > 0 ? i - 1 : 0], T[i + m - 1]};
}

// The pair values of one row. Normalized: w * (q - u mean[j]) with
// w = inv_std[j] * inv_row, kept by maxNum.
struct NormalizedPair : RowStep {
    double minus_u;  // minus m times the mean of the row window
    double inv_row;  // reciprocal std of the row window
    static constexpr bool kLarger = true;
    template <class V>
    V value(const ColumnTerms& c, std::int64_t u, V q) const {
        const V x = fma(splat<V>(minus_u), load<V>(c.a + u), q);
        const V w = load<V>(c.b + u) * splat<V>(inv_row);
        return w * x;
    }
};

// Self-join raw: (sumsq[i] - 2q) + sumsq[j], the row's sum first; minNum.
struct RawPair : RowStep {
    double row_sumsq;
    static constexpr bool kLarger = false;
    template <class V>
    V value(const ColumnTerms& c, std::int64_t u, V q) const {
        return (splat<V>(row_sumsq) - (q + q)) + load<V>(c.a + u);
    }
};

// AB-join raw: (sq1[j] - 2q) + sq2[i], the column's (T1's) sum first; minNum.
struct RawAbPair : RowStep {
    double row_sq2;
    static constexpr bool kLarger = false;
    template <class V>
    V value(const ColumnTerms& c, std::int64_t u, V q) const {
        return (load<V>(c.a + u) - (q + q)) + splat<V>(row_sq2);
    }
};

// The profile's fold of a candidate: maxNum or minNum, a NaN candidate loses.
template <class Pair, class V>
inline V keep(V profile, V candidate) {
    if constexpr (Pair::kLarger)
        return larger(profile, candidate);
    else
        return smaller(profile, candidate);
}

// The lanes of v folded together, halving the vector each step (the fold is
// exact, so the grouping does not matter).
template <class Pair>
inline double best_lane(Vd v) {
    for (int half = kLanes / 2; half >= 1; half /= 2)
        v = keep<Pair>(v, __builtin_shuffle(v, (lane_numbers() + half) & (kLanes - 1)));
    return v[0];
}

template <class Pair>
inline constexpr double kNoCandidate = Pair::kLarger ? -std::numeric_limits<double>::infinity()
                                                     : std::numeric_limits<double>::infinity();

// Dot products of the row window (values row[0..m)) with the column windows
// starting at col[0..count): q[t] = sum_k col[t + k] * row[k], fused, in
// increasing k from +0.0.
inline void direct_dot_products(const double* __restrict col, const double* __restrict row,
                                std::int64_t count, std::int64_t m, double* __restrict q) {
    for (std::int64_t t = 0; t < count; ++t) q[t] = 0.0;
    for (std::int64_t k = 0; k < m; ++k) {
        const double r = row[k];
        const double* __restrict c = col + k;
        for (std::int64_t t = 0; t < count; ++t) q[t] = std::fma(c[t], r, q[t]);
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

// Folds the pair values of one band row into the profile entries
// P[0..count) of its columns and returns them folded into `best` too. With
// `advance`, each q[t] first slides one row down its diagonal. One loop does
// both, so each diagonal's state is read and written once per row.
template <bool advance, class Pair>
inline double fold_row(const Pair& pair, const ColumnTerms& c, double* __restrict q,
                       std::int64_t count, double* __restrict P, double best) {
    auto candidate = [&](std::int64_t t) {
        double qt = q[t];
        if constexpr (advance) {
            qt = pair.advance(c, t, qt);
            q[t] = qt;
        }
        const double v = pair.value(c, t, qt);
        P[t] = keep<Pair>(P[t], v);
        return v;
    };
    if constexpr (Pair::kLarger) {
#pragma omp simd reduction(max_num_r : best)
        for (std::int64_t t = 0; t < count; ++t) best = larger(best, candidate(t));
    } else {
#pragma omp simd reduction(min_num_r : best)
        for (std::int64_t t = 0; t < count; ++t) best = smaller(best, candidate(t));
    }
    return best;
}

// A pass walks rows i .. i + kRowsPerPass - 1 of a band together. The band's
// running dot products live in the caller's scratch, q[t] for the band's
// t-th diagonal, with NaNs on both sides, so that lanes before a row's
// first diagonal or past its last carry NaN, which loses every comparison:
// only vectors at the series' edges (column 0, the last columns) need
// handling of their own. A pass writes up to kRowsPerPass - 1 values before
// the band and reads up to kRowsPerPass + kLanes - 2 past it; the band is
// as wide as leaves kAfter after it, so that a pass over it (width +
// kRowsPerPass - 1 columns) is whole vectors.
inline constexpr int kRowsPerPass = 4;
inline constexpr std::int64_t kBefore = kRowsPerPass - 1;
inline constexpr std::int64_t kAfter = 16;
inline constexpr std::int64_t kBandWidth = static_cast<std::int64_t>(kBand) - kBefore - kAfter;
static_assert(kAfter >= kRowsPerPass + kLanes - 2, "margin too narrow for a pass");
static_assert((kBandWidth + kRowsPerPass - 1) % kLanes == 0, "a pass of partial vectors");

struct PassSpan {
    std::int64_t first;  // column of the band's first diagonal in the pass's first row
    std::int64_t width;  // diagonals in the band
    std::int64_t l;      // columns
    std::int64_t row;    // the pass's first row (window of the row series)
};

// What a pass carries from one vector to the next: each row's dot products
// of the previous vector, and (self-join) its best value so far per lane.
struct RowPassState {
    Vd before[kRowsPerPass - 1];
    Vd best[kRowsPerPass];
};

// Vectors at columns c_begin, c_begin + kLanes, ... below c_end of one pass.
// In q, row r of the pass finds diagonal t at column first + r + t; q gets
// the values of the pass's last row. kEdge: the vector at column 0, where a
// diagonal that starts there in a row after the block's first begins with
// a fresh eight-accumulator dot product, and the vector reaching past the
// last column, whose lanes there get NaN terms; both read the column terms
// from a copy. Not inlined, and the rows and the span copied into locals,
// so that GCC keeps the row constants and the state in registers. (Passed
// by value, they would be copied in the caller with wide loads of what it
// has just stored field by field, which stalls.)
template <class Pair, bool kRowBest, bool kEdge>
__attribute__((noinline)) void pass_columns(const std::array<Pair, kRowsPerPass>& pass_rows,
                                            const PassSpan& span, const Columns cols,
                                            const double* row_series, double* q,
                                            double* __restrict P, RowPassState& state,
                                            std::int64_t c_begin, std::int64_t c_end) {
    constexpr int R = kRowsPerPass;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::array<Pair, kRowsPerPass> rows = pass_rows;
    const PassSpan g = span;
    Vd before[R - 1], best[R];
    for (int r = 0; r < R - 1; ++r) before[r] = state.before[r];
    for (int r = 0; r < R; ++r) best[r] = state.best[r];

    const ColumnTerms from_begin = kEdge ? ColumnTerms{} : terms_at(cols, c_begin);
    for (std::int64_t c = c_begin; c < c_end; c += kLanes) {
        ColumnTerms terms = from_begin;
        std::int64_t u = c - c_begin;
        double* Pc = P + c;
        double local_terms[4][kLanes], local_P[kLanes];
        std::int64_t inside = kLanes;
        if constexpr (kEdge) {
            inside = std::min<std::int64_t>(g.l - c, kLanes);
            for (std::int64_t k = 0; k < kLanes; ++k) {
                const bool in = k < inside;
                local_terms[0][k] = in && c + k > 0 ? cols.T[c + k - 1] : nan;
                local_terms[1][k] = in ? cols.T[c + k + cols.m - 1] : nan;
                local_terms[2][k] = in ? cols.a[c + k] : nan;
                local_terms[3][k] = in && cols.b ? cols.b[c + k] : nan;
                local_P[k] = in ? Pc[k] : nan;
            }
            terms = {local_terms[0], local_terms[1], local_terms[2], local_terms[3]};
            u = 0;
            Pc = local_P;
        }
        Vd y = load<Vd>(q + (c - g.first));
        Vd s[R];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const Vd x = r > 0 ? input_below(before[r - 1], y) : y;
            y = rows[r].advance(terms, u, x);
            if constexpr (kEdge) {
                const std::int64_t t0 = -g.first - r;  // row r's diagonal at column 0
                if (c == 0 && t0 >= 0 && t0 < g.width)
                    y[0] = dot8(cols.T, row_series + g.row + r, cols.m);
            }
            s[r] = rows[r].value(terms, u, y);
            if constexpr (kRowBest) best[r] = keep<Pair>(best[r], s[r]);
        }
        store(q + (c - g.first - (R - 1)), y);
        Vd p = load<Vd>(Pc);
        for (int r = 0; r < R; ++r) p = keep<Pair>(p, s[r]);
        store(Pc, p);
        if constexpr (kEdge)
            for (std::int64_t k = 0; k < inside; ++k) P[c + k] = local_P[k];
    }
    for (int r = 0; r < R - 1; ++r) state.before[r] = before[r];
    for (int r = 0; r < R; ++r) state.best[r] = best[r];
}

// The pass of rows g.row .. g.row + kRowsPerPass - 1 over a band; with
// kRowBest, row_best[r] gets row r's best value (kNoCandidate when it has
// none).
template <class Pair, bool kRowBest>
void band_pass(const std::array<Pair, kRowsPerPass>& rows, const PassSpan& g,
               const Columns& cols, const double* row_series, double* q, double* P,
               double* row_best) {
    constexpr int R = kRowsPerPass;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    RowPassState state;
    for (int r = 0; r < R - 1; ++r) state.before[r] = splat<Vd>(nan);
    for (int r = 0; r < R; ++r) state.best[r] = splat<Vd>(kNoCandidate<Pair>);
    // Columns of the pass: from its first row's first to its last row's last.
    const std::int64_t cb = std::max<std::int64_t>(g.first, 0);
    const std::int64_t ce = std::min(g.first + (R - 1) + g.width, g.l);
    std::int64_t c = cb;
    if (c == 0 && c < ce) {
        pass_columns<Pair, kRowBest, true>(rows, g, cols, row_series, q, P, state, 0, kLanes);
        c = kLanes;
    }
    // Then the vectors that lie inside the columns, then one reaching past.
    const std::int64_t inside_end = std::min(ce, g.l - kLanes + 1);
    const std::int64_t inner_end =
        inside_end > c ? c + (inside_end - c + kLanes - 1) / kLanes * kLanes : c;
    if (c < inner_end)
        pass_columns<Pair, kRowBest, false>(rows, g, cols, row_series, q, P, state, c,
                                            inner_end);
    if (inner_end < ce)
        pass_columns<Pair, kRowBest, true>(rows, g, cols, row_series, q, P, state, inner_end,
                                           ce);
    if constexpr (kRowBest)
        for (int r = 0; r < R; ++r) row_best[r] = best_lane<Pair>(state.best[r]);
}

inline void fill_nan(double* scratch) {
    std::fill(scratch, scratch + kBand, std::numeric_limits<double>::quiet_NaN());
}

// Self-join rows [row_begin, row_end): pair (i, j) for every j >= i + excl + 1,
// walked as bands of diagonals d = j - i.
template <class Pair, typename MakePair>
void selfjoin_bands(const Columns& cols, double* profile, std::int64_t n, std::int64_t m,
                    std::int64_t excl, std::int64_t row_begin, std::int64_t row_end,
                    double* scratch, MakePair make_pair) {
    if (row_begin >= row_end) return;
    constexpr int R = kRowsPerPass;
    const double* T = cols.T;
    const std::int64_t l = n - m + 1;
    const std::int64_t b = row_begin;
    double* const q = scratch + kBefore;
    // Diagonals that hold at least one pair of the block: excl + 1 <= d < l - b.
    for (std::int64_t d0 = excl + 1; d0 + b < l; d0 += kBandWidth) {
        const std::int64_t width = std::min(kBandWidth, l - b - d0);
        fill_nan(scratch);
        {
            const std::int64_t col = b + d0;
            direct_dot_products(T + col, T + b, width, m, q);
            profile[b] = fold_row<false>(make_pair(b), terms_at(cols, col), q, width,
                                         profile + col, profile[b]);
        }
        std::int64_t i = b + 1;
        for (; i + R <= row_end && i + d0 < l; i += R) {
            const std::array<Pair, R> rows{make_pair(i), make_pair(i + 1), make_pair(i + 2),
                                           make_pair(i + 3)};
            double best[R];
            band_pass<Pair, true>(rows, PassSpan{i + d0, width, l, i}, cols, T, q, profile,
                                  best);
            for (int r = 0; r < R; ++r) profile[i + r] = keep<Pair>(profile[i + r], best[r]);
        }
        for (; i < row_end && i + d0 < l; ++i) {
            const std::int64_t col = i + d0;
            const std::int64_t count = std::min(width, l - col);
            profile[i] = fold_row<true>(make_pair(i), terms_at(cols, col), q, count,
                                        profile + col, profile[i]);
        }
    }
}

// AB-join rows [row_begin, row_end) (windows i of T2) against every window j
// of T1, walked as bands of diagonals d = j - i. A diagonal starts at the
// block's first row with a direct sum, or, further down, at column 0 with a
// fresh eight-accumulator dot product.
template <class Pair, typename MakePair>
void abjoin_bands(const Columns& cols, const double* T2, double* P, std::int64_t n1,
                  std::int64_t m, std::int64_t row_begin, std::int64_t row_end,
                  double* scratch, MakePair make_pair) {
    if (row_begin >= row_end) return;
    constexpr int R = kRowsPerPass;
    const double* T1 = cols.T;
    const std::int64_t l1 = n1 - m + 1;
    const std::int64_t rb = row_begin, rows = row_end - row_begin;
    double* const q = scratch + kBefore;
    // Diagonals as offsets e = d + (rows - 1) >= 0: pair (i, j) lies on
    // e = j - i + rows - 1, and j = i + e - (rows - 1).
    const std::int64_t shift = rows - 1;
    for (std::int64_t e0 = 0; e0 < shift + l1; e0 += kBandWidth) {
        const std::int64_t e1 = std::min(e0 + kBandWidth, shift + l1);
        fill_nan(scratch);
        // One row outside the passes: the block's first, or one left over.
        auto single_row = [&](std::int64_t r) {
            const std::int64_t i = rb + r;
            // columns j = r + e - shift of this row that lie in [0, l1)
            const std::int64_t lo = std::max(e0, shift - r);       // j >= 0
            const std::int64_t hi = std::min(e1, shift - r + l1);  // j < l1
            if (lo >= hi) return;
            const std::int64_t col = r + lo - shift;
            const std::int64_t count = hi - lo;
            double* qs = q + (lo - e0);
            const Pair pair = make_pair(i);
            if (r == 0) {
                direct_dot_products(T1 + col, T2 + i, count, m, qs);
                fold_row<false>(pair, terms_at(cols, col), qs, count, P + col, 0.0);
                return;
            }
            // Diagonals already running advance; one that starts at column 0
            // in this row begins with a fresh dot product.
            std::int64_t start = 0;
            if (col == 0) {
                qs[0] = dot8(T1, T2 + i, m);
                fold_row<false>(pair, terms_at(cols, 0), qs, 1, P, 0.0);
                start = 1;
            }
            fold_row<true>(pair, terms_at(cols, col + start), qs + start, count - start,
                           P + col + start, 0.0);
        };
        single_row(0);
        // Rows with columns in the band: shift - e1 < r < shift + l1 - e0.
        std::int64_t r = std::max<std::int64_t>(1, shift - e1 + 1);
        const std::int64_t r_end = std::min(rows, shift + l1 - e0);
        for (; r + R <= r_end; r += R) {
            const std::array<Pair, R> pass{make_pair(rb + r), make_pair(rb + r + 1),
                                           make_pair(rb + r + 2), make_pair(rb + r + 3)};
            band_pass<Pair, false>(pass, PassSpan{r + e0 - shift, e1 - e0, l1, rb + r}, cols,
                                   T2, q, P, nullptr);
        }
        for (; r < r_end; ++r) single_row(r);
    }
}

}  // namespace

double dot_product_8(const double* a, const double* b, std::uint64_t m) { return dot8(a, b, m); }

void selfjoin_rows_normalized(const double* T, const double* mean, const double* inv_std,
                              double* profile, std::uint64_t n, std::uint64_t m,
                              std::uint64_t excl, std::uint64_t row_begin,
                              std::uint64_t row_end, double* scratch) {
    const double md = static_cast<double>(m);
    const auto w = static_cast<std::int64_t>(m);
    selfjoin_bands<NormalizedPair>(
        Columns{T, mean, inv_std, w}, profile, static_cast<std::int64_t>(n), w,
        static_cast<std::int64_t>(excl), static_cast<std::int64_t>(row_begin),
        static_cast<std::int64_t>(row_end), scratch, [&](std::int64_t i) {
            return NormalizedPair{step_at(T, i, w), -(mean[i] * md), inv_std[i]};
        });
}

void selfjoin_rows_raw(const double* T, const double* sumsq, double* profile, std::uint64_t n,
                       std::uint64_t m, std::uint64_t excl, std::uint64_t row_begin,
                       std::uint64_t row_end, double* scratch) {
    const auto w = static_cast<std::int64_t>(m);
    selfjoin_bands<RawPair>(Columns{T, sumsq, nullptr, w}, profile,
                            static_cast<std::int64_t>(n), w, static_cast<std::int64_t>(excl),
                            static_cast<std::int64_t>(row_begin),
                            static_cast<std::int64_t>(row_end), scratch, [&](std::int64_t i) {
                                return RawPair{step_at(T, i, w), sumsq[i]};
                            });
}

void abjoin_rows_normalized(const double* T1, const double* T2, const double* mu1,
                            const double* inv_sigma1, const double* mu2,
                            const double* inv_sigma2, double* P, std::uint64_t n1,
                            std::uint64_t m, std::uint64_t row_begin, std::uint64_t row_end,
                            double* scratch) {
    const double md = static_cast<double>(m);
    const auto w = static_cast<std::int64_t>(m);
    abjoin_bands<NormalizedPair>(
        Columns{T1, mu1, inv_sigma1, w}, T2, P, static_cast<std::int64_t>(n1), w,
        static_cast<std::int64_t>(row_begin), static_cast<std::int64_t>(row_end), scratch,
        [&](std::int64_t i) {
            return NormalizedPair{step_at(T2, i, w), -(md * mu2[i]), inv_sigma2[i]};
        });
}

void abjoin_rows_raw(const double* T1, const double* T2, const double* sq1, const double* sq2,
                     double* P, std::uint64_t n1, std::uint64_t m, std::uint64_t row_begin,
                     std::uint64_t row_end, double* scratch) {
    const auto w = static_cast<std::int64_t>(m);
    abjoin_bands<RawAbPair>(Columns{T1, sq1, nullptr, w}, T2, P, static_cast<std::int64_t>(n1),
                            w, static_cast<std::int64_t>(row_begin),
                            static_cast<std::int64_t>(row_end), scratch, [&](std::int64_t i) {
                                return RawAbPair{step_at(T2, i, w), sq2[i]};
                            });
}

extern const KernelSet kernel_set;
const KernelSet kernel_set = {selfjoin_rows_normalized, selfjoin_rows_raw,
                              abjoin_rows_normalized, abjoin_rows_raw, dot_product_8};

}  // namespace telvaro::detail::TELVARO_ISA
