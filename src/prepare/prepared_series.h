#pragma once
// Preparation for the tiled joins: the working copy of a series and the
// per-window terms the tile kernels read.

#include <cstdint>
#include <vector>

#include "kernels/tile_kernels.h"

namespace telvaro::detail {

struct PreparedSeries {
    std::uint64_t n = 0, m = 0, l = 0;
    Arithmetic arithmetic = Arithmetic::normalized;
    // Working copy: the series minus `shift`, with unusable values (NaN,
    // +-inf, values too large for the window sums) set to 0.
    std::vector<double> X;
    // The mean of each window of X and the terms of the mean-centred
    // recurrence (see TileSide); empty for Arithmetic::raw_exact.
    std::vector<double> mu, df, dg;
    // See TileSide; NaN marks an invalid window.
    std::vector<double> scale;
    // Mean-centred arithmetics: each window's squared norm sum_k (X - mu)^2
    // (NaN where invalid), and prefix sums (l + 1 entries) of df^2, dg^2 and
    // of the norms of every window, for the rounding bound of the recurrence.
    std::vector<double> norm2, cum_df2, cum_dg2, cum_norm2;

    // The kernels' view from window `first` on.
    TileSide side(std::uint64_t first) const;
};

// The working copies are shifted by the rounded median of the finite values:
// each series by its own in the normalized mode, both by the median of the
// two in the raw AB-join (raw distances change under unequal shifts).
PreparedSeries prepare_series(const double* T, std::uint64_t n, std::uint64_t m,
                              Arithmetic arithmetic, double shift);

// Whether every dot product of two windows of T - shift (finite values only)
// is exact in double: the values lie on a binary grid 2^e and
// m * (max |value| / 2^e)^2 < 2^53. Then the raw joins use raw_exact.
bool raw_products_exact(const double* T, std::uint64_t n, std::uint64_t m, double shift);
double series_shift(const double* T, std::uint64_t n);
double series_shift(const double* T1, std::uint64_t n1, const double* T2, std::uint64_t n2);

}  // namespace telvaro::detail
