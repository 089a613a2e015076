#include "schedule/accuracy.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace telvaro::detail {

namespace {

// Rounding per recurrence step, in units of the magnitudes added (two fused
// operations, each rounding once, with room to spare).
constexpr double kStepRounding = 0x1p-51;
// Largest accepted bound relative to a pair's scale: the correlation (or,
// raw, the squared distance relative to the windows' norms) is then good to
// about 1e-9, far below the gap between a nearest and a next-nearest
// neighbour that matters, and the reported distances are recomputed anyway.
constexpr double kTolerance = 0x1p-30;

// Sum of values [a, b) from a prefix-sum array, raised by a few ulps of the
// larger prefix so that cancellation never makes it too small.
double range_sum(const std::vector<double>& prefix, std::int64_t a, std::int64_t b) {
    const double hi = prefix[static_cast<std::size_t>(b)];
    const double diff = hi - prefix[static_cast<std::size_t>(a)];
    return std::max(diff, 0.0) + hi * 0x1p-50;
}

// Smallest squared norm of a valid window in [a, b); +inf if none is valid.
double smallest_norm2(const PreparedSeries& s, std::int64_t a, std::int64_t b) {
    double least = std::numeric_limits<double>::infinity();
    for (std::int64_t k = a; k < b; ++k) {
        const double v = s.norm2[static_cast<std::size_t>(k)];
        if (v < least) least = v;  // NaN (invalid) never is
    }
    return least;
}

enum class Verdict { empty, accurate, split };

Verdict judge(const PreparedSeries& rows, const PreparedSeries& cols, const Tile& t) {
    if (t.dmin != kNoDiagonalBound && t.c1 - 1 - t.r0 < t.dmin) return Verdict::empty;
    const double least_r = smallest_norm2(rows, t.r0, t.r1);
    const double least_c = smallest_norm2(cols, t.c0, t.c1);
    if (std::isinf(least_r) || std::isinf(least_c)) return Verdict::empty;
    if (t.r1 - t.r0 == 1) return Verdict::accurate;
    const double bound =
        std::sqrt(range_sum(rows.cum_df2, t.r0, t.r1) * range_sum(cols.cum_dg2, t.c0, t.c1)) +
        std::sqrt(range_sum(cols.cum_df2, t.c0, t.c1) * range_sum(rows.cum_dg2, t.r0, t.r1)) +
        std::sqrt(range_sum(rows.cum_norm2, t.r0, t.r1) * range_sum(cols.cum_norm2, t.c0, t.c1));
    const double scale = std::sqrt(least_r) * std::sqrt(least_c);
    return kStepRounding * bound <= kTolerance * scale ? Verdict::accurate : Verdict::split;
}

}  // namespace

void split_for_accuracy(const PreparedSeries& rows, const PreparedSeries& cols, const Tile& tile,
                        std::vector<Tile>& parts) {
    parts.clear();
    if (rows.arithmetic == Arithmetic::raw_exact) {  // no rounding at all
        parts.push_back(tile);
        return;
    }
    std::vector<Tile> pending{tile};
    while (!pending.empty()) {
        Tile t = pending.back();
        pending.pop_back();
        switch (judge(rows, cols, t)) {
            case Verdict::empty:
                break;
            case Verdict::accurate:
                t.pairs = pairs_in(t.r0, t.r1, t.c0, t.c1, t.dmin);
                parts.push_back(t);
                break;
            case Verdict::split: {
                // Halve the longer side; rows at the end, down to one row.
                Tile a = t, b = t;
                if (t.r1 - t.r0 >= t.c1 - t.c0 || t.c1 - t.c0 == 1) {
                    a.r1 = b.r0 = t.r0 + (t.r1 - t.r0) / 2;
                } else {
                    a.c1 = b.c0 = t.c0 + (t.c1 - t.c0) / 2;
                }
                pending.push_back(b);
                pending.push_back(a);
                break;
            }
        }
    }
}

}  // namespace telvaro::detail
