#pragma once
// Kernels of the tiled joins: one tile (a rectangle of the distance matrix)
// at a time, into the tile's own row and column records.
//
// Scores are "larger is nearer" in both modes, so that one merge serves all
// records: the normalized mode scores a pair by its Pearson correlation, the
// raw mode by minus its squared distance. A NaN score (a pair with an
// invalid window) loses every comparison.

#include <atomic>
#include <cstdint>

#include "kernels/isa.h"
#include "telvaro/distributed.h"

namespace telvaro::detail {

// How the pair values are computed.
//
// Mean-centred (normalized, raw_centred): the covariance of windows i and j,
// C(i, j) = sum_k (X[i+k] - mu[i]) (X[j+k] - mu[j]), follows its diagonal as
// C(i, j) = C(i-1, j-1) + df[i] dg[j] + df[j] dg[i] with
// df[k] = (X[k+m-1] - X[k-1]) / 2 and dg[k] = (X[k+m-1] - mu[k]) + (X[k-1] - mu[k-1]).
// It carries no term of the windows' level, so windows far from the series'
// centre lose no digits. normalized: the score is C scale[i] scale[j] with
// scale = 1 / sqrt(C(k, k)); raw_centred: minus the squared distance,
// 2C - scale[i] - scale[j] - (sqrt(m) mu[i] - sqrt(m) mu[j])^2 with
// scale = C(k, k) (the kernels carry 2C, which is exact).
// raw_exact: for series whose values lie on a grid fine and short enough that
// every dot product of two windows is exact (small integers, say): the dot
// product q of the windows of X follows its diagonal as
// q(i-1, j-1) - X[i-1] X[j-1] + X[i+m-1] X[j+m-1] without any rounding, so
// exact ties stay ties; the score is 2q - scale[i] - scale[j], scale = sum of
// squares, and mu, df, dg are null.
using Arithmetic = ::telvaro::Arithmetic;

// Per-window terms of one series from the tile's first window on.
struct TileSide {
    const double* X;
    const double* mu;
    const double* df;
    const double* dg;
    const double* scale;
    const double* norm2;  // not read by the kernels; see PreparedSeries
};

// One tile: rows it in [0, h) are windows r0 + it of the row series, columns
// jt in [0, w) windows c0 + jt of the column series; only pairs with
// jt - it >= emin are evaluated (the self-join's exclusion zone).
// Every diagonal starts with a direct sum where it enters the tile (first
// row or first column), so a tile depends on nothing outside it.
// Records hold the best score and, with indices, its global partner index;
// they must be set up by the caller (scores -inf, indices -1) and are only
// improved. row_score may be null (AB-join: columns only).
struct TileTask {
    TileSide row, col;
    std::int64_t h, w, r0, c0, emin;
    std::uint64_t m;
    double* row_score;
    std::int64_t* row_index;  // null: distances only
    double* col_score;
    std::int64_t* col_index;  // null: distances only
    // Checked once per band of diagonals; when set, the tile stops early and
    // its records are meaningless.
    const std::atomic<bool>* stop;
    // Records of several candidates (slots > 1, with indices): each window's
    // `slots` best in *_slot_score and *_slot_index (window-major, see
    // profile/records.h), and row_score and col_score then hold each
    // window's threshold, the score of its last slot; row_index and
    // col_index are unused.
    std::int64_t slots = 1;
    std::int64_t keep = 1;  // candidates reported (k), and the margin of entry_threshold()
    double margin = 0.0;
    double* row_slot_score = nullptr;
    std::int64_t* row_slot_index = nullptr;
    double* col_slot_score = nullptr;
    std::int64_t* col_slot_index = nullptr;
};

// Diagonals walked together.
inline constexpr std::int64_t kTileBand = 512;
// The most rows walked together in one pass over a band (each instruction
// set's kernels choose their own count up to this).
inline constexpr std::int64_t kPassRows = 4;
// How far a band's running values slide (one place per row) before they
// are moved back to the start of their buffers.
inline constexpr std::int64_t kTileSlide = 1024;
// Doubles of scratch a tile kernel needs: two sets of the diagonals' running
// values with room to slide and the columns' terms laid out like them, the
// scores of a pass's rows and the start values of the diagonals entering a
// band through the tile's first column, each with room for a vector's
// overhang.
inline constexpr std::int64_t kTileScratch =
    3 * (kTileBand + kTileSlide + 64) + (kPassRows + 1) * (kTileBand + 64);

using TileKernelFn = void (*)(const TileTask& task, double* scratch);

struct TileKernelSet {
    // [Arithmetic][with index]
    TileKernelFn tile[3][2];
};

const TileKernelSet* tile_kernels_for(Isa isa);
const TileKernelSet& active_tile_kernels();

}  // namespace telvaro::detail
