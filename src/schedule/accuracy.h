#pragma once
// Splitting tiles where the mean-centred recurrence would lose accuracy.
//
// Along a diagonal the recurrence adds df[i] dg[j] + df[j] dg[i] each step
// and rounds the running covariance, so its error is bounded by a few ulps
// of the sum of those magnitudes. By Cauchy-Schwarz, for any run of a
// diagonal through a rectangle of rows R and columns C this is at most
//   sqrt(DF(R) DG(C)) + sqrt(DF(C) DG(R)) + sqrt(SS(R) SS(C)),
// DF, DG and SS being sums of df^2, dg^2 and of the windows' squared norms
// (summed in index order over the rectangle, so that the decision depends
// on the windows alone, never on how the series was sliced). Where that
// bound is not small against the
// smallest scale of a pair in the rectangle (the product of the smallest
// norms), the rectangle is halved, down to single rows, whose diagonals all
// start with a direct sum. Near-constant stretches and windows after a large
// excursion thus keep their accuracy, paying a direct start only where the
// scale drops.

#include <cstdint>
#include <limits>
#include <vector>

#include "api/tile_runs.h"
#include "schedule/tiles.h"

namespace telvaro::detail {

// What the bound needs of a run of windows of one side: sums of df^2,
// dg^2 and squared norms, each taken in index order, and the least squared
// norm of a valid window (+inf: none).
struct SideSums {
    double df2 = 0.0, dg2 = 0.0, norm2 = 0.0;
    double least_norm2 = std::numeric_limits<double>::infinity();
    void add(const TileSide& s, std::int64_t k);  // window k of s, after the others
};
// Whether the recurrence is accurate along any diagonal through a rectangle
// with these rows and columns (both holding a valid window).
bool recurrence_accurate(const SideSums& rows, const SideSums& cols);

// Rectangles covering `tile` in which the recurrence is accurate (the tile
// itself, in the common case); rectangles without a valid row or column
// window, or wholly inside the exclusion zone, are left out.
void split_for_accuracy(const WindowView& rows, const WindowView& cols, const Tile& tile,
                        std::vector<Tile>& parts);
// The same for the `channels` series of a multi-dimensional join (mean-
// centred arithmetic): a rectangle is accurate when it is in every channel
// with valid windows in it, and left out when no channel has any.
void split_for_accuracy(const WindowView* rows, const WindowView* cols, std::size_t channels,
                        const Tile& tile, std::vector<Tile>& parts);

}  // namespace telvaro::detail
