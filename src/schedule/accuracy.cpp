#include "schedule/accuracy.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "prepare/prepared_series.h"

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

SideSums side_sums(const TileSide& s, std::int64_t a, std::int64_t b) {
    SideSums sums;
    for (std::int64_t k = a; k < b; ++k) sums.add(s, k);
    return sums;
}

enum class Verdict { empty, accurate, split };

Verdict judge(const WindowView& rows, const WindowView& cols, const Tile& t) {
    if (t.dmin != kNoDiagonalBound && t.c1 - 1 - t.r0 < t.dmin) return Verdict::empty;
    // Windows counted from the tile's first row and column.
    const TileSide r = rows.side(static_cast<std::uint64_t>(t.r0));
    const TileSide c = cols.side(static_cast<std::uint64_t>(t.c0));
    const std::int64_t h = t.r1 - t.r0, w = t.c1 - t.c0;
    const SideSums sr = side_sums(r, 0, h), sc = side_sums(c, 0, w);
    if (std::isinf(sr.least_norm2) || std::isinf(sc.least_norm2)) return Verdict::empty;
    if (h == 1) return Verdict::accurate;
    return recurrence_accurate(sr, sc) ? Verdict::accurate : Verdict::split;
}

// Halves rectangles from `tile` on until `verdict` finds them accurate.
template <class Verdict_of>
void split_until(const Tile& tile, std::vector<Tile>& parts, Verdict_of verdict) {
    std::vector<Tile> pending{tile};
    while (!pending.empty()) {
        Tile t = pending.back();
        pending.pop_back();
        switch (verdict(t)) {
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

}  // namespace

void SideSums::add(const TileSide& s, std::int64_t k) {
    df2 += s.df[k] * s.df[k];
    dg2 += s.dg[k] * s.dg[k];
    norm2 += s.norm2[k];
    if (!is_invalid_scale(s.scale[k]) && s.norm2[k] < least_norm2) least_norm2 = s.norm2[k];
}

bool recurrence_accurate(const SideSums& sr, const SideSums& sc) {
    const double bound = std::sqrt(sr.df2 * sc.dg2) + std::sqrt(sc.df2 * sr.dg2) +
                         std::sqrt(sr.norm2 * sc.norm2);
    const double scale = std::sqrt(sr.least_norm2) * std::sqrt(sc.least_norm2);
    return kStepRounding * bound <= kTolerance * scale;
}

void split_for_accuracy(const WindowView& rows, const WindowView& cols, const Tile& tile,
                        std::vector<Tile>& parts) {
    parts.clear();
    if (rows.arithmetic == Arithmetic::raw_exact) {  // no rounding at all
        parts.push_back(tile);
        return;
    }
    split_until(tile, parts, [&](const Tile& t) { return judge(rows, cols, t); });
}

void split_for_accuracy(const WindowView* rows, const WindowView* cols, std::size_t channels,
                        const Tile& tile, std::vector<Tile>& parts) {
    parts.clear();
    split_until(tile, parts, [&](const Tile& t) {
        Verdict found = Verdict::empty;
        for (std::size_t c = 0; c < channels; ++c) {
            const Verdict v = judge(rows[c], cols[c], t);
            if (v == Verdict::split) return v;
            if (v == Verdict::accurate) found = v;
        }
        return found;
    });
}

}  // namespace telvaro::detail
