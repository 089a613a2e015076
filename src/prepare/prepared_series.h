#pragma once
// Preparation for the tiled joins: the working copy of a series and the
// per-window terms the tile kernels read.

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernels/tile_kernels.h"
#include "prepare/working_copy.h"

namespace telvaro::detail {

struct PreparedSeries {
    std::uint64_t n = 0, m = 0, l = 0;
    Arithmetic arithmetic = Arithmetic::normalized;
    // Working copy: the series minus `shift`, with unusable values (NaN,
    // +-inf, values too large for the window sums) set to 0.
    LineArray<double> X;
    // The mean of each window of X and the terms of the mean-centred
    // recurrence (see TileSide); empty for Arithmetic::raw_exact.
    LineArray<double> mu, df, dg;
    // See TileSide; NaN marks an invalid window.
    LineArray<double> scale;
    // Mean-centred arithmetics: each window's squared norm sum_k (X - mu)^2,
    // invalid windows included (the recurrence steps through them), for the
    // rounding bound that decides where tiles restart (schedule/accuracy.h).
    LineArray<double> norm2;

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
// The grid raw_products_exact() looks at, for values appended over time:
// the exponent of the finest binary step of the finite values of T - shift
// and their largest magnitude; on_grid false when a value is too large for
// any grid. add() gives the grid of both sets of values.
struct RawGrid {
    bool on_grid = true;
    int grid = std::numeric_limits<int>::max();
    double largest = 0.0;
    void add(const RawGrid& other);
};
RawGrid raw_grid(const double* T, std::uint64_t n, double shift);
bool raw_grid_exact(const RawGrid& grid, std::uint64_t m);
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

// The series of a join prepared with those shifts and one arithmetic for
// both (raw joins are exact when every dot product of both series is). A
// self-join (other null) prepares `cols` only, which the tiles read for rows
// and columns alike; an AB-join scans the windows of `other` (rows) for each
// window of T (cols).
struct PreparedJoinSeries {
    PreparedSeries rows, cols;
    bool self = true;
    const PreparedSeries& rows_of() const { return self ? cols : rows; }
};
PreparedJoinSeries prepare_join(const double* T, std::uint64_t n, const double* other,
                                std::uint64_t n_other, std::uint64_t m, bool normalize);

// Windows whose scores the tile kernels cannot resolve, so that they would
// order the window's candidates by rounding: in the normalized mode, windows
// whose level (in the working copy) exceeds 2^21 times their spread (each
// value's rounding is then more than about 1e-9 of the spread: a nearly
// constant stretch), or whose spread as the kernels take it (from running
// sums) is off by more than 2^-20; in the raw_centred mode, windows whose squared norm
// about their mean exceeds 2^22 times the median one (the score's rounding
// is then not small against the distances of ordinary windows: windows
// holding values many orders larger than the rest). Valid windows only;
// none in the raw_exact mode, which does not round.
std::vector<std::uint64_t> unresolved_windows(const PreparedSeries& s);

// The scale that marks a window left out of the tiles as unresolved: NaN,
// so that its scores lose like an invalid window's, with the sign bit set,
// so that the accuracy split (schedule/accuracy.h) still restarts the
// recurrence around it as it did when the window took part.
inline double unresolved_scale() {
    return std::copysign(std::numeric_limits<double>::quiet_NaN(), -1.0);
}
inline bool is_invalid_scale(double scale) {
    return std::isnan(scale) && !std::signbit(scale);
}

// prepare_join for the tiles: the unresolved windows of both series are
// left out of the kernels (marked invalid in the prepared copies); the
// joins measure them directly (measure_unresolved in api/tile_runs.h).
PreparedJoinSeries prepare_for_tiles(const double* T, std::uint64_t n, const double* other,
                                     std::uint64_t n_other, std::uint64_t m, bool normalize);

}  // namespace telvaro::detail
