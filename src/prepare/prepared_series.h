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

// The shifts of a join of T with `other` (null: a self-join, which shifts
// T alone): normalized distances do not change when each series moves by
// its own constant, raw ones only when both move by the same.
struct JoinShifts {
    double T = 0, other = 0;
};
JoinShifts join_shifts(const double* T, std::uint64_t n, const double* other,
                       std::uint64_t n_other, bool normalize);

// The series of a join prepared with those shifts. A self-join (other null)
// prepares `cols` only, which the tiles read for rows and columns alike; an
// AB-join scans the windows of `other` (rows) for each window of T (cols).
struct PreparedJoinSeries {
    PreparedSeries rows, cols;
    bool self = true;
    const PreparedSeries& rows_of() const { return self ? cols : rows; }
};
PreparedJoinSeries prepare_join(const double* T, std::uint64_t n, const double* other,
                                std::uint64_t n_other, std::uint64_t m, bool normalize);

}  // namespace telvaro::detail
