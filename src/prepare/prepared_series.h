#pragma once
// Preparation for the tiled joins: the working copy of a series and the
// per-window terms the tile kernels read.

#include <cstdint>
#include <vector>

#include "kernels/tile_kernels.h"

namespace telvaro::detail {

struct PreparedSeries {
    std::uint64_t n = 0, m = 0, l = 0;
    bool normalize = true;
    // Working copy: the series minus `shift`, with unusable values (NaN,
    // +-inf, values too large for the window sums) set to 0.
    std::vector<double> X;
    // Normalized mode: the mean of each window of X and the terms of the
    // mean-centred recurrence (see TileSide). Empty in the raw mode.
    std::vector<double> mu, df, dg;
    // Normalized: 1 / sqrt(sum of squared deviations); raw: sum of squares
    // of X. NaN marks an invalid window.
    std::vector<double> scale;

    // The kernels' view from window `first` on.
    TileSide side(std::uint64_t first) const;
};

// The working copies are shifted by the rounded median of the finite values:
// each series by its own in the normalized mode, both by the median of the
// two in the raw AB-join (raw distances change under unequal shifts).
PreparedSeries prepare_series(const double* T, std::uint64_t n, std::uint64_t m,
                              bool normalize, double shift);
double series_shift(const double* T, std::uint64_t n);
double series_shift(const double* T1, std::uint64_t n1, const double* T2, std::uint64_t n2);

}  // namespace telvaro::detail
