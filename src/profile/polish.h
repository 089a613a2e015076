#pragma once
// The final polish of a profile with indices: every reported distance is
// recomputed directly from the two windows' original values, so that it
// carries no error of the recurrence and identical windows give exactly 0.

#include <cstdint>
#include <vector>

namespace telvaro::detail {

// For every k with index[k] >= 0: P[k] = distance between window k of T and
// window index[k] of `other` (windows of finite values); P[k] = +inf where
// index[k] < 0. Normalized: each window centred on its mean (taken in
// double-double, so that the centring is exact to a unit in the last place
// of the values' spread, not of their level) and scaled by its own norm;
// raw: the plain difference. The sums are of non-negative terms, accurate
// to m ulps.
// `centres`: window_centres() of T's first `count` windows, which then serve
// `other` too when it is T (null: each window is centred where it is used).
struct WindowCentres {
    std::vector<double> hi, lo, inv_norm;  // mean as a double-double; 1 / norm of the centred window
};
WindowCentres window_centres(const double* T, std::uint64_t windows, std::uint64_t m);

void polish_distances(const double* T, const double* other, const std::int64_t* index,
                      double* P, std::uint64_t count, std::uint64_t m, bool normalize,
                      const WindowCentres* centres = nullptr);
// Distances from window `query` of Q to each window j < count of `series`
// (series first in each pair, as polish_distances(series, Q, ...) orders
// them, so the same bits) where valid[j], +inf elsewhere; the query is
// centred once.
void distance_row(const double* Q, std::uint64_t query, const double* series,
                  const std::uint8_t* valid, double* out, std::uint64_t count, std::uint64_t m,
                  bool normalize);
// The same for `slots` candidates per window (window-major): entry e of
// index and P belongs to window e / slots of T.
void polish_candidates(const double* T, const double* other, const std::int64_t* index,
                       double* P, std::uint64_t windows, std::uint64_t slots, std::uint64_t m,
                       bool normalize, const WindowCentres* centres = nullptr);

// The same distance for scattered pairs of windows of T: out[k] = distance
// between windows rows[k] and cols[k] (both valid), with `centres` of every
// window of T in the normalized mode (null in the raw mode).
void polish_pairs(const double* T, const std::int64_t* rows, const std::int64_t* cols,
                  double* out, std::uint64_t count, std::uint64_t m, bool normalize,
                  const WindowCentres* centres);

}  // namespace telvaro::detail
