// Tile kernels, included once per instruction set by isa_<name>.cpp inside
// its own namespace (TELVARO_ISA). Contraction is off and every fused
// operation is an explicit std::fma; no floating-point sum is reordered
// (only exact maxima are reduced across SIMD lanes), so every instruction
// set gives the same bits.
//
// A tile is walked as bands of kTileBand diagonals, bands from the
// rightmost diagonal leftwards and rows downwards within a band: every
// column then meets its candidate rows in increasing order and every row
// its candidate columns band by band from the right, which is what the tie
// rule (smallest index wins) needs without comparing indices per pair.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "kernels/tile_kernels.h"

#ifndef TELVARO_ISA
#error "define TELVARO_ISA before including tile_kernels_impl.h"
#endif

namespace telvaro::detail::TELVARO_ISA {
namespace {

// Larger score wins; a NaN candidate never does. Exact, so the grouping of
// the SIMD lanes cannot change the result.
#pragma omp declare reduction(tile_max_r : double : omp_out = omp_in > omp_out ? omp_in : omp_out) \
    initializer(omp_priv = omp_orig)

// Row constants and column terms of the mean-centred modes; kRaw scores by
// minus the squared raw distance, otherwise by the correlation.
template <bool kRaw>
struct CentredRow {
    struct Cols {
        const double* df;
        const double* dg;
        const double* scale;
        const double* mu;
    };
    static Cols cols(const TileSide& s, std::int64_t j, std::uint64_t) {
        return {s.df + j, s.dg + j, s.scale + j, s.mu + j};
    }
    double df, dg, scale, mu, md;
    CentredRow(const TileSide& s, std::int64_t i, std::uint64_t m)
        : df(s.df[i]), dg(s.dg[i]), scale(s.scale[i]), mu(s.mu[i]), md(static_cast<double>(m)) {}
    double advance(const Cols& c, std::int64_t u, double q) const {
        return std::fma(df, c.dg[u], std::fma(c.df[u], dg, q));
    }
    double score(const Cols& c, std::int64_t u, double q) const {
        if constexpr (kRaw) {
            const double dm = mu - c.mu[u];
            return std::fma(-md * dm, dm, std::fma(2.0, q, -(scale + c.scale[u])));
        } else {
            return (c.scale[u] * scale) * q;
        }
    }

    // Covariances of row window i with the `count` column windows from j on,
    // each summed in index order.
    static void direct(const TileSide& row, std::int64_t i, const TileSide& col, std::int64_t j,
                       std::int64_t count, std::uint64_t m, double* __restrict q) {
        const double* __restrict xr = row.X + i;
        const double mu_r = row.mu[i];
        const double* __restrict mu_c = col.mu + j;
        for (std::int64_t u = 0; u < count; ++u) q[u] = 0.0;
        for (std::uint64_t k = 0; k < m; ++k) {
            const double a = xr[k] - mu_r;
            const double* __restrict xc = col.X + j + static_cast<std::int64_t>(k);
            for (std::int64_t u = 0; u < count; ++u) q[u] = std::fma(a, xc[u] - mu_c[u], q[u]);
        }
    }
    // One covariance with eight interleaved accumulators.
    static double direct_one(const TileSide& row, std::int64_t i, const TileSide& col,
                             std::int64_t j, std::uint64_t m) {
        const double* xr = row.X + i;
        const double* xc = col.X + j;
        const double mr = row.mu[i], mc = col.mu[j];
        double S[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        const std::uint64_t full = m - m % 8;
        for (std::uint64_t k = 0; k < full; k += 8)
            for (std::uint64_t r = 0; r < 8; ++r)
                S[r] = std::fma(xr[k + r] - mr, xc[k + r] - mc, S[r]);
        double sum = ((S[0] + S[2]) + (S[4] + S[6])) + ((S[1] + S[3]) + (S[5] + S[7]));
        for (std::uint64_t k = full; k < m; ++k) sum = std::fma(xr[k] - mr, xc[k] - mc, sum);
        return sum;
    }
};

// Row constants and column terms of the exact raw mode (dot products of X).
struct RawRow {
    struct Cols {
        const double* prev;  // X[j + u - 1]: leaves the window (read only for j >= 1)
        const double* next;  // X[j + u + m - 1]: enters it
        const double* scale;
    };
    static Cols cols(const TileSide& s, std::int64_t j, std::uint64_t m) {
        return {s.X + (j > 0 ? j - 1 : 0), s.X + j + static_cast<std::int64_t>(m) - 1,
                s.scale + j};
    }
    double leaving, entering, scale;  // leaving: minus the value leaving the row window
    RawRow(const TileSide& s, std::int64_t i, std::uint64_t m)
        : leaving(-s.X[i > 0 ? i - 1 : 0]),  // unused in a tile's first row
          entering(s.X[i + static_cast<std::int64_t>(m) - 1]),
          scale(s.scale[i]) {}
    double advance(const Cols& c, std::int64_t u, double q) const {
        return std::fma(entering, c.next[u], std::fma(c.prev[u], leaving, q));
    }
    double score(const Cols& c, std::int64_t u, double q) const {
        return (q + q) - (scale + c.scale[u]);
    }

    static void direct(const TileSide& row, std::int64_t i, const TileSide& col, std::int64_t j,
                       std::int64_t count, std::uint64_t m, double* __restrict q) {
        const double* __restrict xr = row.X + i;
        for (std::int64_t u = 0; u < count; ++u) q[u] = 0.0;
        for (std::uint64_t k = 0; k < m; ++k) {
            const double r = xr[k];
            const double* __restrict xc = col.X + j + static_cast<std::int64_t>(k);
            for (std::int64_t u = 0; u < count; ++u) q[u] = std::fma(xc[u], r, q[u]);
        }
    }
    static double direct_one(const TileSide& row, std::int64_t i, const TileSide& col,
                             std::int64_t j, std::uint64_t m) {
        const double* xr = row.X + i;
        const double* xc = col.X + j;
        double S[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        const std::uint64_t full = m - m % 8;
        for (std::uint64_t k = 0; k < full; k += 8)
            for (std::uint64_t r = 0; r < 8; ++r) S[r] = std::fma(xr[k + r], xc[k + r], S[r]);
        double sum = ((S[0] + S[2]) + (S[4] + S[6])) + ((S[1] + S[3]) + (S[5] + S[7]));
        for (std::uint64_t k = full; k < m; ++k) sum = std::fma(xr[k], xc[k], sum);
        return sum;
    }
};

// Scores of one row of a band into the column records, and the row's best
// score. With `advance`, each q[u] first steps one row down its diagonal.
// Not inlined, and the row constants passed by value: inlined into the tile
// loop, GCC leaves some instances unvectorized.
template <class Row, bool kIndex, bool kRows, bool kAdvance>
__attribute__((noinline)) double fold(const Row row, const typename Row::Cols c,
                                      double* __restrict q,
                                      std::int64_t count, double* __restrict cs,
                                      std::int64_t* __restrict ci, std::int64_t row_global,
                                      double best) {
#pragma omp simd reduction(tile_max_r : best)
    for (std::int64_t u = 0; u < count; ++u) {
        double qu = q[u];
        if constexpr (kAdvance) {
            qu = row.advance(c, u, qu);
            q[u] = qu;
        }
        const double s = row.score(c, u, qu);
        if constexpr (kIndex) {
            const bool better = s > cs[u];
            ci[u] = better ? row_global : ci[u];
            cs[u] = better ? s : cs[u];
        } else {
            cs[u] = s > cs[u] ? s : cs[u];
        }
        if constexpr (kRows) best = s > best ? s : best;
    }
    return best;
}

// Position of the first score equal to `best` (one of them is), searched a
// chunk at a time so that the search vectorizes.
template <class Row>
__attribute__((noinline)) std::int64_t first_equal(const Row row, const typename Row::Cols c,
                                                   const double* __restrict q, std::int64_t count,
                                                   double best, double* __restrict sv) {
    for (std::int64_t u = 0; u < count; ++u) sv[u] = row.score(c, u, q[u]);
    constexpr std::int64_t kChunk = 32;
    std::int64_t start = 0;
    for (; start + kChunk <= count; start += kChunk) {
        int hit = 0;
        for (std::int64_t u = 0; u < kChunk; ++u) hit |= sv[start + u] == best;
        if (hit) break;
    }
    while (sv[start] != best) ++start;
    return start;
}

template <class Row, bool kIndex>
void tile_kernel(const TileTask& T, double* scratch) {
    double* const q = scratch;
    double* const sv = scratch + kTileBand;
    const bool rows = T.row_score != nullptr;
    const std::int64_t h = T.h, w = T.w;
    const std::int64_t emin = std::max(T.emin, -(h - 1));
    if (h <= 0 || w <= 0 || emin > w - 1) return;
    const std::int64_t bands = (w - emin + kTileBand - 1) / kTileBand;
    const double none = -std::numeric_limits<double>::infinity();

    for (std::int64_t b = bands - 1; b >= 0; --b) {
        if (T.stop && T.stop->load(std::memory_order_relaxed)) return;
        const std::int64_t e0 = emin + b * kTileBand;
        const std::int64_t e1 = std::min(e0 + kTileBand, w);
        const std::int64_t it_begin = std::max<std::int64_t>(0, 1 - e1);
        const std::int64_t it_end = std::min(h, w - e0);
        for (std::int64_t it = it_begin; it < it_end; ++it) {
            const std::int64_t t_lo = std::max<std::int64_t>(0, -it - e0);
            const std::int64_t t_hi = std::min(e1 - e0, w - it - e0);
            if (t_lo >= t_hi) continue;
            const std::int64_t j_lo = it + e0 + t_lo;  // tile column of t_lo
            const Row row(T.row, it, T.m);
            const std::int64_t row_global = T.r0 + it;
            double* cs = T.col_score + j_lo;
            std::int64_t* ci = kIndex ? T.col_index + j_lo : nullptr;
            double best = none;
            auto run = [&](auto advance, std::int64_t t, std::int64_t count) {
                constexpr bool kAdvance = decltype(advance)::value;
                const auto c = Row::cols(T.col, j_lo + (t - t_lo), T.m);
                double* cst = cs + (t - t_lo);
                std::int64_t* cit = kIndex ? ci + (t - t_lo) : nullptr;
                if (rows)
                    best = fold<Row, kIndex, true, kAdvance>(row, c, q + t, count, cst,
                                                             cit, row_global, best);
                else
                    fold<Row, kIndex, false, kAdvance>(row, c, q + t, count, cst, cit,
                                                       row_global, best);
            };
            if (it == 0) {
                // Every diagonal of the band starts in the tile's first row.
                Row::direct(T.row, 0, T.col, j_lo, t_hi - t_lo, T.m, q + t_lo);
                run(std::false_type{}, t_lo, t_hi - t_lo);
            } else {
                std::int64_t t = t_lo;
                if (j_lo == 0) {
                    // A diagonal enters through the tile's first column.
                    q[t] = Row::direct_one(T.row, it, T.col, 0, T.m);
                    run(std::false_type{}, t, 1);
                    ++t;
                }
                if (t < t_hi) run(std::true_type{}, t, t_hi - t);
            }
            if (!rows) continue;
            double& rs = T.row_score[it];
            if constexpr (kIndex) {
                // Bands run right to left, so an equal score here belongs to
                // a smaller column than the recorded one. The column is looked
                // up only on improvement, in the row's scores recomputed
                // from q (the same operations, so the same bits).
                if (best >= rs && best > none) {
                    rs = best;
                    T.row_index[it] =
                        T.c0 + it + e0 + t_lo +
                        first_equal(row, Row::cols(T.col, j_lo, T.m), q + t_lo, t_hi - t_lo, best,
                                    sv);
                }
            } else {
                rs = best > rs ? best : rs;
            }
        }
    }
}

}  // namespace

extern const TileKernelSet tile_kernel_set;
const TileKernelSet tile_kernel_set = {
    {{tile_kernel<RawRow, false>, tile_kernel<RawRow, true>},
     {tile_kernel<CentredRow<true>, false>, tile_kernel<CentredRow<true>, true>},
     {tile_kernel<CentredRow<false>, false>, tile_kernel<CentredRow<false>, true>}}};

}  // namespace telvaro::detail::TELVARO_ISA
