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
#include <cstring>
#include <limits>
#include <utility>

#include "kernels/simd.h"
#include "kernels/tile_kernels.h"
#include "profile/records.h"

#ifndef TELVARO_ISA
#error "define TELVARO_ISA before including tile_kernels_impl.h"
#endif

namespace telvaro::detail::TELVARO_ISA {
namespace {

// Larger score wins; a NaN candidate never does. Exact, so the grouping of
// the SIMD lanes cannot change the result.
#pragma omp declare reduction(tile_max_r : double : omp_out = omp_in > omp_out ? omp_in : omp_out) \
    initializer(omp_priv = omp_orig)

inline void copy_lanes(double* to, const double* from, std::int64_t count) {
    for (int k = 0; k < kLanes; ++k) to[k] = k < count ? from[k] : 0.0;
}

// q[u] = the sum over k < m of step(k, u), for u < count, each sum in
// increasing k. Blocks of diagonals keep their sums in registers across k
// (the same operations per sum, so the same bits as one sum at a time).
template <class Step>
inline void sum_over_window(std::int64_t count, std::uint64_t m, double* __restrict q,
                            Step step) {
    constexpr std::int64_t kBlock = 8;
    std::int64_t u = 0;
    for (; u + kBlock * kLanes <= count; u += kBlock * kLanes) {
        Vd acc[kBlock];
        for (auto& a : acc) a = splat<Vd>(0.0);
        for (std::uint64_t k = 0; k < m; ++k) {
#pragma GCC unroll 8
            for (std::int64_t b = 0; b < kBlock; ++b) acc[b] = step(acc[b], k, u + b * kLanes);
        }
        for (std::int64_t b = 0; b < kBlock; ++b) store(q + u + b * kLanes, acc[b]);
    }
    for (; u < count; ++u) {
        double acc = 0.0;
        for (std::uint64_t k = 0; k < m; ++k) acc = step(acc, k, u);
        q[u] = acc;
    }
}

// Row constants and column terms of the mean-centred modes; kRaw scores by
// minus the squared raw distance, otherwise by the correlation.
template <bool kRaw>
struct CentredRow {
    struct Cols {
        const double* df;
        const double* dg;
        const double* scale;
        const double* mu;
        const double* level = nullptr;  // see kLevels
    };
    // The raw mode's passes read each column's sqrt(m) mu from a buffer
    // the tile fills once (the same product, so the same bits): computed in
    // the loop, it costs an operation per vector and a register for sqrt(m).
    static constexpr bool kLevels = kRaw;
    static double root_of(std::uint64_t m) { return std::sqrt(static_cast<double>(m)); }
    // out[k] = sqrt(m) mu[first + k] for the columns in [0, w), 0 elsewhere.
    static void levels(const TileSide& s, std::uint64_t m, std::int64_t first, std::int64_t w,
                       double* __restrict out, std::int64_t count) {
        const double sqrt_m = root_of(m);
        for (std::int64_t k = 0; k < count; ++k) {
            const std::int64_t c = first + k;
            out[k] = c >= 0 && c < w ? sqrt_m * s.mu[c] : 0.0;
        }
    }
    static Cols cols(const TileSide& s, std::int64_t j, std::uint64_t) {
        return {s.df + j, s.dg + j, s.scale + j, s.mu + j};
    }
    // The raw mode carries 2C rather than C: doubling is exact, so every
    // value is that of C times two, and the score's 2C - ... needs no
    // constant (a register the pass needs for its column terms).
    static constexpr double kCarried = kRaw ? 2.0 : 1.0;
    // level: the window's mean times sqrt(m), so that m (mu[i] - mu[j])^2 is
    // the square of one difference.
    double df, dg, scale, sqrt_m, level;
    CentredRow(const TileSide& s, std::int64_t i, std::uint64_t m)
        : df(kCarried * s.df[i]),
          dg(kCarried * s.dg[i]),
          scale(s.scale[i]),
          sqrt_m(root_of(m)),
          level(sqrt_m * s.mu[i]) {}
    // The terms of the `count` columns from j on, copied into `buf` and
    // padded with zeros to a vector.
    static Cols local_cols(const TileSide& s, std::int64_t j, std::int64_t count, std::uint64_t,
                           double (&buf)[4][kLanes]) {
        copy_lanes(buf[0], s.df + j, count);
        copy_lanes(buf[1], s.dg + j, count);
        copy_lanes(buf[2], s.scale + j, count);
        copy_lanes(buf[3], s.mu + j, count);
        return {buf[0], buf[1], buf[2], buf[3]};
    }
    // The terms of a vector of columns, loaded once for all the rows of a
    // pass; the raw score's levels are scaled once too, or read where
    // kFromLevels.
    template <class V>
    struct Column {
        V df, dg, scale, level;  // level: raw mode only
        void keep_in_registers() {
            keep_in_register(df, dg, scale);
            if constexpr (kRaw) keep_in_register(level);
        }
    };
    template <class V, bool kFromLevels = false>
    Column<V> column(const Cols& c, std::int64_t u) const {
        Column<V> k{load<V>(c.df + u), load<V>(c.dg + u), load<V>(c.scale + u), V{}};
        if constexpr (kRaw && kFromLevels)
            k.level = load<V>(c.level + u);
        else if constexpr (kRaw)
            k.level = splat<V>(sqrt_m) * load<V>(c.mu + u);
        return k;
    }
    template <class V>
    V advance(const Column<V>& c, V q) const {
        return fma(splat<V>(df), c.dg, fma(c.df, splat<V>(dg), q));
    }
    template <class V>
    V score(const Column<V>& c, V q) const {
        if constexpr (kRaw) {
            const V dl = splat<V>(level) - c.level;
            // (-a) - b is -(a + b) exactly, one operation less.
            return fnma(dl, dl, q + (splat<V>(-scale) - c.scale));
        } else {
            return (c.scale * splat<V>(scale)) * q;
        }
    }

    // Covariances of window i of `row` with the `count` windows of `col` from
    // j on, each summed in index order. The product of two values does not
    // depend on their order, so swapping the series gives the same bits.
    static void direct(const TileSide& row, std::int64_t i, const TileSide& col, std::int64_t j,
                       std::int64_t count, std::uint64_t m, double* __restrict q) {
        const double* __restrict xr = row.X + i;
        const double mu_r = row.mu[i];
        const double* __restrict mu_c = col.mu + j;
        const double* __restrict xc = col.X + j;
        sum_over_window(count, m, q, [&](auto acc, std::uint64_t k, std::int64_t u) {
            using V = decltype(acc);
            const auto at = static_cast<std::int64_t>(k) + u;
            return fma(splat<V>(kCarried * (xr[k] - mu_r)), load<V>(xc + at) - load<V>(mu_c + u),
                       acc);
        });
    }
};

// Row constants and column terms of the exact raw mode (dot products of X).
struct RawRow {
    struct Cols {
        const double* prev;  // X[j + u - 1]: leaves the window (read only for j + u >= 1)
        const double* next;  // X[j + u + m - 1]: enters it
        const double* scale;
    };
    static Cols cols(const TileSide& s, std::int64_t j, std::uint64_t m) {
        return {s.X + (j > 0 ? j - 1 : 0), s.X + j + static_cast<std::int64_t>(m) - 1,
                s.scale + j};
    }
    static constexpr bool kLevels = false;
    double leaving, entering, scale;  // leaving: minus the value leaving the row window
    RawRow(const TileSide& s, std::int64_t i, std::uint64_t m)
        : leaving(-s.X[i > 0 ? i - 1 : 0]),  // unused in a tile's first row
          entering(s.X[i + static_cast<std::int64_t>(m) - 1]),
          scale(s.scale[i]) {}
    // As CentredRow::local_cols; the value before the tile's first column
    // (never used: diagonals enter there with a direct sum) is zero.
    static Cols local_cols(const TileSide& s, std::int64_t j, std::int64_t count, std::uint64_t m,
                           double (&buf)[4][kLanes]) {
        for (int k = 0; k < kLanes; ++k) buf[0][k] = k < count && j + k > 0 ? s.X[j + k - 1] : 0.0;
        copy_lanes(buf[1], s.X + j + static_cast<std::int64_t>(m) - 1, count);
        copy_lanes(buf[2], s.scale + j, count);
        return {buf[0], buf[1], buf[2]};
    }
    template <class V>
    struct Column {
        V prev, next, scale;
        void keep_in_registers() { keep_in_register(prev, next, scale); }
    };
    template <class V, bool = false>
    Column<V> column(const Cols& c, std::int64_t u) const {
        return {load<V>(c.prev + u), load<V>(c.next + u), load<V>(c.scale + u)};
    }
    template <class V>
    V advance(const Column<V>& c, V q) const {
        return fma(splat<V>(entering), c.next, fma(c.prev, splat<V>(leaving), q));
    }
    template <class V>
    V score(const Column<V>& c, V q) const {
        return (q + q) - (splat<V>(scale) + c.scale);
    }

    static void direct(const TileSide& row, std::int64_t i, const TileSide& col, std::int64_t j,
                       std::int64_t count, std::uint64_t m, double* __restrict q) {
        const double* __restrict xr = row.X + i;
        const double* __restrict xc = col.X + j;
        sum_over_window(count, m, q, [&](auto acc, std::uint64_t k, std::int64_t u) {
            using V = decltype(acc);
            return fma(load<V>(xc + static_cast<std::int64_t>(k) + u), splat<V>(xr[k]), acc);
        });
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
        const auto column = row.template column<double>(c, u);
        if constexpr (kAdvance) {
            qu = row.advance(column, qu);
            q[u] = qu;
        }
        const double s = row.score(column, qu);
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

// Position of the first of scores[0..count) equal to `value` (one of them
// is), searched a chunk at a time so that the search vectorizes.
inline std::int64_t first_equal(const double* __restrict scores, std::int64_t count,
                                double value) {
    constexpr std::int64_t kChunk = 32;
    std::int64_t start = 0;
    for (; start + kChunk <= count; start += kChunk) {
        int hit = 0;
        for (std::int64_t u = 0; u < kChunk; ++u) hit |= scores[start + u] == value;
        if (hit) break;
    }
    while (scores[start] != value) ++start;
    return start;
}

// The row's scores recomputed from q (the same operations, so the same
// bits) into sv, and the position of the first equal to `best`.
template <class Row>
__attribute__((noinline)) std::int64_t first_equal_score(const Row row,
                                                         const typename Row::Cols c,
                                                         const double* __restrict q,
                                                         std::int64_t count, double best,
                                                         double* __restrict sv) {
    for (std::int64_t u = 0; u < count; ++u)
        sv[u] = row.score(row.template column<double>(c, u), q[u]);
    return first_equal(sv, count, best);
}

// Records of several candidates (TileTask::slots > 1). Candidates reach
// them only past the window's threshold, which is rare once they fill, so
// this is plain code.

// Each q[u] steps one row down its diagonal (the operations of fold()).
template <class Row>
__attribute__((noinline)) void advance_row(const Row row, const typename Row::Cols c,
                                           double* __restrict q, std::int64_t count) {
    for (std::int64_t u = 0; u < count; ++u)
        q[u] = row.advance(row.template column<double>(c, u), q[u]);
}

// Where candidates of scores up to `best` are offered to a record whose
// threshold is `threshold`: with one neighbour reported, those more than the
// margin below `best` would leave the kept set again once `best` is in.
inline double offer_bar(const TileTask& T, double threshold, double best) {
    const double bar = best - T.margin;
    return T.keep == 1 && bar > threshold ? bar : threshold;
}

// Candidates of one row, scores sc[0..count) at tile columns first_col on
// (the largest `best`), into the row's record: each at least the row's
// threshold is offered.
__attribute__((noinline)) inline void insert_row(const TileTask& T, std::int64_t row,
                                                 const double* sc, std::int64_t count,
                                                 std::int64_t first_col, double best) {
    const auto slots = static_cast<std::uint64_t>(T.slots);
    double* const rs = T.row_slot_score + static_cast<std::uint64_t>(row) * slots;
    std::int64_t* const ri = T.row_slot_index + static_cast<std::uint64_t>(row) * slots;
    double& threshold = T.row_score[row];
    const double bar = offer_bar(T, threshold, best);
    threshold = bar;
    // Blocks of four vectors without a score past the threshold are passed
    // over with one look at their maximum.
    constexpr std::int64_t kBlock = 4 * kLanes;
    for (std::int64_t start = 0; start < count; start += kBlock) {
        const std::int64_t end = std::min(count, start + kBlock);
        if (end - start == kBlock) {
            // From -inf: a NaN score (a pair with an invalid window) never wins.
            Vd top = splat<Vd>(-std::numeric_limits<double>::infinity());
            for (std::int64_t v = 0; v < 4; ++v) top = larger(top, load<Vd>(sc + start + v * kLanes));
            if (!any_at_least(top, threshold)) continue;
        }
        for (std::int64_t u = start; u < end; ++u)
            if (sc[u] >= threshold &&
                insert_candidate(rs, ri, slots, sc[u], T.c0 + first_col + u))
                threshold = std::max(
                    entry_threshold(rs, static_cast<std::uint64_t>(T.keep), slots, T.margin),
                    bar);
    }
}

// Candidate `row_global` at tile column `col`, whose threshold is
// `threshold`, to rise no lower than `bar` (offer_bar()).
inline void insert_column(const TileTask& T, std::int64_t col, double& threshold, double score,
                          std::int64_t row_global, double bar) {
    const auto slots = static_cast<std::uint64_t>(T.slots);
    double* const cs = T.col_slot_score + static_cast<std::uint64_t>(col) * slots;
    std::int64_t* const ci = T.col_slot_index + static_cast<std::uint64_t>(col) * slots;
    if (insert_candidate(cs, ci, slots, score, row_global))
        threshold = std::max(
            entry_threshold(cs, static_cast<std::uint64_t>(T.keep), slots, T.margin), bar);
}

// A pass walks rows it .. it + kTileRowsPerPass - 1 of a band of diagonals
// [e0, e1) together, a vector of columns at a time: each vector of column
// terms and column records is loaded and stored once for all the pass's
// rows, and each row's running values reach the next row moved up one lane,
// in registers. Every pair gets the operations of fold(), and each column
// meets the rows in increasing order, so the records are those of the
// row-by-row walk.
//
// The running values are kept per diagonal, in q[t] for diagonal e0 + t,
// with NaN on both sides of the band: lanes before a row's first column or
// past its last diagonal then carry NaN, whose scores lose every
// comparison, so only the tile's first and last columns need a vector of
// their own. A pass starts at a multiple of kLanes columns, and the values
// of each row sit one place further on than those of the row above (q
// slides along its buffer), so that the vectors of running values, column
// terms and column records all start on the same boundary.
inline constexpr std::int64_t kQueuePad = 16;
inline constexpr std::int64_t kScoreStride = kTileBand + 64;  // room for a vector's overhang
inline constexpr std::int64_t kQueueStride = kTileBand + kTileSlide + 64;

struct PassGeometry {
    std::int64_t it, e0, e1;
    std::int64_t hi[kPassRows];  // end of row it + r's columns in the band and tile
    std::int64_t cb;             // the pass's first column, a multiple of kLanes
    // The band's diagonals that enter through the tile's first column do so
    // in rows enter_lo <= it < enter_hi, with the value enter[it - enter_lo].
    std::int64_t enter_lo, enter_hi;
    const double* enter;
};

// What a pass carries from one vector to the next: each row's values of the
// previous vector and its best scores so far, per lane.
struct PassState {
    Vd before[kPassRows];
    Vd best[kPassRows];
};

template <class Row>
struct PassRows {
    Row row[kTileRowsPerPass];
};

template <class Row, std::size_t... r>
PassRows<Row> rows_of_pass(const TileTask& T, std::int64_t it, std::index_sequence<r...>) {
    return {{Row(T.row, it + static_cast<std::int64_t>(r), T.m)...}};
}

// What a pass does with the scores: update the records (rows' best scores
// per lane only), or replay the pass for the scores of its rows, to look
// up where each row's best score lies (the records are left alone).
enum class PassMode { records, replay };

// The column records of a vector against the scores of a pass's rows, in
// increasing row order, so that the first of equal scores wins. (Inlined: a
// call in the loop would cost every register the loop keeps.)
__attribute__((always_inline)) inline void improve_columns(const Vd (&s)[kTileRowsPerPass],
                                                          std::int64_t first_row, double* cs,
                                                          std::int64_t* ci) {
    Vd cs_v = load<Vd>(cs);
    Vi ci_v = load_index(ci);
    for (int r = 0; r < kTileRowsPerPass; ++r) {
        const auto better = s[r] > cs_v;
        cs_v = better ? s[r] : cs_v;
        ci_v = better ? splat_index(first_row + r) : ci_v;
    }
    store(cs, cs_v);
    store(ci, ci_v);
}

// The best of a pass's scores per lane (-inf where none is a number).
__attribute__((always_inline)) inline Vd pass_best(const Vd (&s)[kTileRowsPerPass]) {
    Vd best = splat<Vd>(-std::numeric_limits<double>::infinity());
    for (int r = 0; r < kTileRowsPerPass; ++r) best = larger(best, s[r]);
    return best;
}

// As improve_columns, for records of several candidates: the scores of a
// vector of columns (tile columns c on) that pass their thresholds, rows in
// increasing order.
__attribute__((noinline)) inline void insert_columns(const Vd (&s)[kTileRowsPerPass],
                                                     std::int64_t first_row, const TileTask& T,
                                                     std::int64_t c, double* threshold) {
    alignas(64) double v[kTileRowsPerPass][kLanes];
    for (int r = 0; r < kTileRowsPerPass; ++r) store(v[r], s[r]);
    alignas(64) double top[kLanes];
    store(top, pass_best(s));
    const double none = -std::numeric_limits<double>::infinity();
    for (int k = 0; k < kLanes; ++k) {
        // -inf: no score, which lanes past the tile's last column hold too
        // (their records do not exist).
        if (!(top[k] > none && top[k] >= threshold[k])) continue;
        const double bar = offer_bar(T, threshold[k], top[k]);
        threshold[k] = bar;
        for (int r = 0; r < kTileRowsPerPass; ++r)
            if (v[r][k] > none && v[r][k] >= threshold[k])
                insert_column(T, c + k, threshold[k], v[r][k], first_row + r, bar);
    }
}

// Vectors at columns c_begin, c_begin + kLanes, ... below c_end. q_from
// holds each diagonal's value of the row before the pass, q_to (one place
// further on per row of the pass) gets that of its last row; in a replay,
// row r's scores go to sv + r * kScoreStride. levels[c]: column c's level
// (Row::kLevels; read by the vectors inside the tile).
// kEdge: the vector at the tile's first column, where diagonals enter with
// a direct sum and the value before it may lie outside the series, and
// vectors reaching past the tile, whose columns there score nothing; both
// read the column terms from a zero-padded copy. Not inlined, so that the
// row constants and the state stay in registers. The rows are built here
// from scalars: a struct of them passed by value is copied with wide loads
// of what the caller has just stored field by field, which stalls.
template <class Row, bool kIndex, bool kRows, bool kEdge, PassMode kMode>
__attribute__((noinline)) void pass_vectors(const PassGeometry& geometry, const TileTask& T,
                                            const double* __restrict q_from,
                                            double* __restrict q_to, double* __restrict sv,
                                            const double* __restrict levels, PassState& state,
                                            std::int64_t c_begin, std::int64_t c_end) {
    constexpr int R = kTileRowsPerPass;
    constexpr bool kRecords = kMode == PassMode::records;
    const double none = -std::numeric_limits<double>::infinity();
    const std::int64_t it = geometry.it, e0 = geometry.e0, cb = geometry.cb;
    const PassRows<Row> rows = rows_of_pass<Row>(T, it, std::make_index_sequence<R>{});
    const TileSide col_side = T.col;
    const std::int64_t w = T.w, first_row = T.r0 + it;
    const bool one_slot = T.slots == 1;
    double* __restrict const col_score = T.col_score;
    std::int64_t* __restrict const col_index = T.col_index;
    Vd before[R], best[R];
    for (int r = 0; r < R; ++r) before[r] = state.before[r];
    for (int r = 0; r < R; ++r) best[r] = state.best[r];
    // [c]: the value row it advances at column c; the value row it + R
    // advances at column c (row it + R - 1's of column c - 1).
    const double* const from = q_from - it - e0;
    double* const to = q_to - it - e0 - R;

    for (std::int64_t c = c_begin; c < c_end; c += kLanes) {
        auto cols = Row::cols(col_side, c, T.m);
        double* cs = col_score + c;
        std::int64_t* ci = kIndex ? col_index + c : nullptr;
        double local_cols[4][kLanes], local_cs[kLanes];
        std::int64_t local_ci[kLanes];
        const std::int64_t inside = std::min<std::int64_t>(w - c, kLanes);
        if constexpr (kEdge) {
            cols = Row::local_cols(col_side, c, inside, T.m, local_cols);
            for (int k = 0; k < kLanes; ++k) {
                local_cs[k] = k < inside ? cs[k] : none;
                if constexpr (kIndex) local_ci[k] = k < inside ? ci[k] : -1;
            }
            cs = local_cs;
            ci = local_ci;
        }
        constexpr bool kFromLevels = Row::kLevels && !kEdge;
        if constexpr (kFromLevels) cols.level = levels + c;
        auto column = rows.row[0].template column<Vd, kFromLevels>(cols, 0);
        column.keep_in_registers();
        Vd y = load<Vd>(from + c);
        Vd s[R];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const Vd x = r > 0 ? input_below(before[r - 1], y) : y;
            y = rows.row[r].advance(column, x);
            if constexpr (kEdge) {
                const PassGeometry& g = geometry;
                if (c == 0 && it + r >= g.enter_lo && it + r < g.enter_hi)
                    y[0] = g.enter[it + r - g.enter_lo];
                s[r] = rows.row[r].score(column, y);
                const Vi col = splat_index(c) + lane_numbers();
                s[r] = col < geometry.hi[r] ? s[r] : splat<Vd>(none);
            } else {
                s[r] = rows.row[r].score(column, y);
            }
            if constexpr (kRows && kRecords) best[r] = larger(best[r], s[r]);
            if constexpr (!kRecords) store(sv + r * kScoreStride + (c - cb), s[r]);
        }
        // A replay leaves q_to alone: the pass before it wrote the same values.
        if constexpr (!kRecords) continue;
        store(to + c, input_below(before[R - 1], y));

        // Column records: the best of the pass's rows against the record;
        // where it wins, rows in increasing order (the first of equal
        // scores wins). Wins get rare once the records fill.
        Vd cs_v = load<Vd>(cs);
        if constexpr (kIndex) {
            // Records of several candidates hold rows of other tiles too: an
            // equal score may belong to a smaller row, hence "at least".
            if (any_at_least(pass_best(s), cs_v)) {
                if (one_slot)
                    improve_columns(s, first_row, cs, ci);
                else
                    insert_columns(s, first_row, T, c, cs);
            }
        } else {
            Vd top = cs_v;
            for (int r = 0; r < R; ++r) top = larger(top, s[r]);
            store(cs, top);
        }
        if constexpr (kEdge) {
            for (int k = 0; k < inside; ++k) {
                col_score[c + k] = local_cs[k];
                if constexpr (kIndex) col_index[c + k] = local_ci[k];
            }
        }
    }
    for (int r = 0; r < R; ++r) state.before[r] = before[r];
    for (int r = 0; r < R; ++r) state.best[r] = best[r];
}

// Rows g.it .. g.it + kTileRowsPerPass - 1 of the band of diagonals [g.e0, g.e1),
// from the values in q_from into q_to (g.cb and g.hi are set here); `sv`
// has room for the rows' scores; the columns' levels lie as the values in
// q_from (Row::kLevels).
template <class Row, bool kIndex, bool kRows>
void band_pass(const TileTask& T, PassGeometry& g, const double* q_from, double* q_to,
               double* sv, const double* levels_from) {
    constexpr int R = kTileRowsPerPass;
    const double none = -std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::int64_t it = g.it, e0 = g.e0, e1 = g.e1;
    const double* const levels = levels_from - it - e0;
    g.cb = std::max<std::int64_t>(0, it + e0) / kLanes * kLanes;
    for (int r = 0; r < R; ++r) g.hi[r] = std::min(T.w, it + r + e1);
    // The first vector when it holds the tile's first column, then the
    // vectors inside the tile, then those reaching past it.
    const std::int64_t ce = g.hi[R - 1];
    const std::int64_t first_end = g.cb == 0 ? std::min<std::int64_t>(kLanes, ce) : 0;
    const std::int64_t inner_begin = first_end > 0 ? first_end : g.cb;
    const std::int64_t last_inner = std::min(ce - 1, T.w - kLanes);  // the last vector's column
    const std::int64_t inner_end =
        last_inner < inner_begin
            ? inner_begin
            : inner_begin + ((last_inner - inner_begin) / kLanes + 1) * kLanes;
    auto run = [&](auto mode) {
        constexpr PassMode kMode = decltype(mode)::value;
        PassState state;
        for (int r = 0; r < R; ++r) state.before[r] = splat<Vd>(nan);
        for (int r = 0; r < R; ++r) state.best[r] = splat<Vd>(none);
        std::int64_t c_done = 0;  // where the vectors end
        if (first_end > 0) {
            pass_vectors<Row, kIndex, kRows, true, kMode>(g, T, q_from, q_to, sv, levels,
                                                          state, 0, first_end);
            c_done = kLanes;
        }
        if (inner_begin < inner_end) {
            pass_vectors<Row, kIndex, kRows, false, kMode>(g, T, q_from, q_to, sv, levels,
                                                           state, inner_begin, inner_end);
            c_done = inner_end;
        }
        if (inner_end < ce) {
            pass_vectors<Row, kIndex, kRows, true, kMode>(g, T, q_from, q_to, sv, levels,
                                                          state, inner_end, ce);
            c_done = inner_end + (ce - inner_end + kLanes - 1) / kLanes * kLanes;
        }
        // The last row's value of the last column moves on to the next
        // vector of q_to.
        if constexpr (kMode == PassMode::records)
            store(q_to - it - e0 - R + c_done, shift_in(state.before[R - 1], splat<Vd>(nan)));
        return state;
    };
    const PassState state = run(std::integral_constant<PassMode, PassMode::records>{});
    if constexpr (kRows) {
        double best[R];
        bool improved = false;
        for (int r = 0; r < R; ++r) {
            double& rs = T.row_score[it + r];
            // Rare once the records fill: a lane that may beat (or tie) the
            // record; only then the lanes' maximum.
            best[r] = any_at_least(state.best[r], rs) ? max_lane(state.best[r], none) : none;
            if constexpr (kIndex)
                // As in the row-by-row walk: an equal score belongs to a
                // smaller column than the recorded one.
                improved |= best[r] >= rs && best[r] > none;
            else
                rs = best[r] > rs ? best[r] : rs;
        }
        if (!kIndex || !improved) return;
        // Rare once the rows' records fill: the pass again (the same
        // operations, so the same scores) for the rows' scores.
        run(std::integral_constant<PassMode, PassMode::replay>{});
        for (int r = 0; r < R; ++r) {
            double& rs = T.row_score[it + r];
            if (!(best[r] >= rs && best[r] > none)) continue;
            const std::int64_t lo = std::max<std::int64_t>(0, it + r + e0) - g.cb;
            if (T.slots > 1) {
                insert_row(T, it + r, sv + r * kScoreStride + lo, g.hi[r] - g.cb - lo,
                           g.cb + lo, best[r]);
                continue;
            }
            rs = best[r];
            T.row_index[it + r] =
                T.c0 + g.cb + lo + first_equal(sv + r * kScoreStride + lo, g.hi[r] - g.cb - lo,
                                               best[r]);
        }
    }
}

template <class Row, bool kIndex>
void tile_kernel(const TileTask& T, double* scratch) {
    // Two sets of the diagonals' running values (a pass reads one and
    // writes the other, so that a replay finds its input), each padded on
    // both sides; the scores of a pass's rows (the row-by-row walk uses the
    // first row's).
    // q[t] = set + kQueuePad + slide + t: the values slide one place per
    // row walked in passes, and move back when they reach the buffer's end.
    double* set = scratch;
    double* set_next = scratch + kQueueStride;
    double* const sv = scratch + 2 * kQueueStride;
    double* const enter = sv + kPassRows * kScoreStride;
    // The columns' levels (Row::kLevels), where the running values of the
    // same columns lie.
    double* const levels = enter + kScoreStride;
    const bool rows = T.row_score != nullptr;
    const std::int64_t h = T.h, w = T.w;
    const std::int64_t emin = std::max(T.emin, -(h - 1));
    if (h <= 0 || w <= 0 || emin > w - 1) return;
    const std::int64_t bands = (w - emin + kTileBand - 1) / kTileBand;
    const double none = -std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();

    for (std::int64_t b = bands - 1; b >= 0; --b) {
        if (T.stop && T.stop->load(std::memory_order_relaxed)) return;
        const std::int64_t e0 = emin + b * kTileBand;
        const std::int64_t e1 = std::min(e0 + kTileBand, w);
        std::int64_t slide = 0;
        bool levels_placed = false;
        std::fill(set, set + kQueueStride, nan);
        std::fill(set_next, set_next + kQueueStride, nan);
        // Before a pass: where a pass's first column lies on a vector
        // boundary, so do its running values; and they must not reach past
        // the buffer. Everything outside the band's values is NaN again.
        // Passes keep each column where it is (the values slide one place
        // per row), so the levels are laid out again only after a move.
        auto place_for_pass = [&](std::int64_t it) {
            const std::int64_t aligned = ((it + e0) % kLanes + kLanes) % kLanes;
            if ((slide - aligned) % kLanes != 0 || slide + kTileRowsPerPass > kTileSlide) {
                const std::int64_t used = (e1 - e0) + 2 * kQueuePad;
                std::memmove(set + aligned, set + slide, sizeof(double) * used);
                std::fill(set, set + aligned, nan);
                std::fill(set + aligned + used, set + kQueueStride, nan);
                std::fill(set_next, set_next + kQueueStride, nan);
                slide = aligned;
                levels_placed = false;
            }
            if constexpr (Row::kLevels) {
                if (!levels_placed)
                    Row::levels(T.col, T.m, it + e0 - kQueuePad - slide, w, levels,
                                kQueueStride);
                levels_placed = true;
            }
        };
        const std::int64_t it_begin = std::max<std::int64_t>(0, 1 - e1);
        const std::int64_t it_end = std::min(h, w - e0);
        // Diagonal -it enters through the first column in row it: the start
        // values of the band's such diagonals in one sweep.
        const std::int64_t enter_lo = std::max<std::int64_t>(1, 1 - e1);
        const std::int64_t enter_hi = std::min(h, 1 - e0);
        if (enter_lo < enter_hi)
            Row::direct(T.col, 0, T.row, enter_lo, enter_hi - enter_lo, T.m, enter);
        // Updated in place pass by pass: copies of it are made with wide
        // loads of fields just stored one by one, which stall.
        PassGeometry g{0, e0, e1, {}, 0, enter_lo, enter_hi, enter};
        for (std::int64_t it = it_begin; it < it_end; ++it) {
            if (it >= 1 && it + kTileRowsPerPass <= it_end) {
                place_for_pass(it);
                g.it = it;
                double* const q_from = set + kQueuePad + slide;
                double* const q_to = set_next + kQueuePad + slide + kTileRowsPerPass;
                const double* const levels_from = levels + kQueuePad + slide;
                if (rows)
                    band_pass<Row, kIndex, true>(T, g, q_from, q_to, sv, levels_from);
                else
                    band_pass<Row, kIndex, false>(T, g, q_from, q_to, sv, levels_from);
                std::swap(set, set_next);
                slide += kTileRowsPerPass;
                it += kTileRowsPerPass - 1;
                continue;
            }
            double* const q = set + kQueuePad + slide;
            // The tile's first row, and the rows left over from the passes.
            const std::int64_t t_lo = std::max<std::int64_t>(0, -it - e0);
            const std::int64_t t_hi = std::min(e1 - e0, w - it - e0);
            if (t_lo >= t_hi) continue;
            const std::int64_t j_lo = it + e0 + t_lo;  // tile column of t_lo
            const Row row(T.row, it, T.m);
            const std::int64_t row_global = T.r0 + it;
            double* cs = T.col_score + j_lo;
            std::int64_t* ci = kIndex ? T.col_index + j_lo : nullptr;
            double best = none;
            const bool slots = kIndex && T.slots > 1;
            auto run = [&](auto advance, std::int64_t t, std::int64_t count) {
                constexpr bool kAdvance = decltype(advance)::value;
                const auto c = Row::cols(T.col, j_lo + (t - t_lo), T.m);
                if (slots) {  // the records after the row's values (below)
                    if constexpr (kAdvance) advance_row(row, c, q + t, count);
                    return;
                }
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
                    q[t] = enter[it - enter_lo];
                    run(std::false_type{}, t, 1);
                    ++t;
                }
                if (t < t_hi) run(std::true_type{}, t, t_hi - t);
            }
            if (slots) {
                // The same scores as fold() gives, from the row's values.
                const auto c = Row::cols(T.col, j_lo, T.m);
                const std::int64_t count = t_hi - t_lo;
                for (std::int64_t u = 0; u < count; ++u)
                    sv[u] = row.score(row.template column<double>(c, u), q[t_lo + u]);
                double top = none;
                for (std::int64_t u = 0; u < count; ++u) {
                    top = larger(top, sv[u]);
                    if (sv[u] >= T.col_score[j_lo + u])
                        insert_column(T, j_lo + u, T.col_score[j_lo + u], sv[u], row_global,
                                      T.col_score[j_lo + u]);
                }
                if (rows && top >= T.row_score[it]) insert_row(T, it, sv, count, j_lo, top);
                continue;
            }
            if (!rows) continue;
            double& rs = T.row_score[it];
            if constexpr (kIndex) {
                // Bands run right to left, so an equal score here belongs to
                // a smaller column than the recorded one. The column is looked
                // up only on improvement.
                if (best >= rs && best > none) {
                    rs = best;
                    T.row_index[it] = T.c0 + j_lo +
                                      first_equal_score(row, Row::cols(T.col, j_lo, T.m),
                                                        q + t_lo, t_hi - t_lo, best, sv);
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
