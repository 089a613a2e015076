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

// Sum of the squares of values [a, b) of a per-window array, in index order.
double sum_of_squares(const double* values, std::int64_t a, std::int64_t b) {
    double sum = 0.0;
    for (std::int64_t k = a; k < b; ++k) sum += values[k] * values[k];
    return sum;
}

double sum_of(const double* values, std::int64_t a, std::int64_t b) {
    double sum = 0.0;
    for (std::int64_t k = a; k < b; ++k) sum += values[k];
    return sum;
}

// Smallest squared norm of a valid window in [a, b); +inf if none is valid.
double smallest_norm2(const TileSide& s, std::int64_t a, std::int64_t b) {
    double least = std::numeric_limits<double>::infinity();
    for (std::int64_t k = a; k < b; ++k)
        if (!std::isnan(s.scale[k]) && s.norm2[k] < least) least = s.norm2[k];
    return least;
}

enum class Verdict { empty, accurate, split };

Verdict judge(const WindowView& rows, const WindowView& cols, const Tile& t) {
    if (t.dmin != kNoDiagonalBound && t.c1 - 1 - t.r0 < t.dmin) return Verdict::empty;
    // Windows counted from the tile's first row and column.
    const TileSide r = rows.side(static_cast<std::uint64_t>(t.r0));
    const TileSide c = cols.side(static_cast<std::uint64_t>(t.c0));
    const std::int64_t h = t.r1 - t.r0, w = t.c1 - t.c0;
    const double least_r = smallest_norm2(r, 0, h);
    const double least_c = smallest_norm2(c, 0, w);
    if (std::isinf(least_r) || std::isinf(least_c)) return Verdict::empty;
    if (h == 1) return Verdict::accurate;
    const double bound = std::sqrt(sum_of_squares(r.df, 0, h) * sum_of_squares(c.dg, 0, w)) +
                         std::sqrt(sum_of_squares(c.df, 0, w) * sum_of_squares(r.dg, 0, h)) +
                         std::sqrt(sum_of(r.norm2, 0, h) * sum_of(c.norm2, 0, w));
    const double scale = std::sqrt(least_r) * std::sqrt(least_c);
    return kStepRounding * bound <= kTolerance * scale ? Verdict::accurate : Verdict::split;
}

}  // namespace

void split_for_accuracy(const WindowView& rows, const WindowView& cols, const Tile& tile,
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
