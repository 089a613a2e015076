#include "schedule/tiles.h"

#include <algorithm>
#include <cmath>

namespace telvaro::detail {

std::uint64_t exclusion_zone(std::uint64_t m) {
    return static_cast<std::uint64_t>(std::ceil(static_cast<double>(m) * 0.25));
}

std::int64_t tile_side(std::uint64_t m) {
    std::int64_t side = 1024;
    while (side < 8192 && static_cast<std::uint64_t>(side) < 32 * m) side *= 2;
    return side;
}

std::uint64_t pairs_in(std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1,
                       std::int64_t dmin) {
    if (r1 <= r0 || c1 <= c0) return 0;
    if (dmin == kNoDiagonalBound) return static_cast<std::uint64_t>((r1 - r0) * (c1 - c0));
    // Rows up to c0 - dmin see every column; row i after them sees
    // c1 - dmin - i columns, down to none.
    const std::int64_t a = std::clamp(c0 - dmin + 1, r0, r1);
    const std::int64_t b = std::clamp(c1 - dmin, a, r1);
    const std::int64_t full = (a - r0) * (c1 - c0);
    const std::int64_t partial = (b - a) * (c1 - dmin) - (a + b - 1) * (b - a) / 2;
    return static_cast<std::uint64_t>(full + partial);
}

namespace {

// The first multiple of `side` at or after x (x >= 0).
std::int64_t grid_at_or_after(std::int64_t x, std::int64_t side) {
    return (std::max<std::int64_t>(x, 0) + side - 1) / side * side;
}

}  // namespace

void add_selfjoin_tiles(std::vector<Tile>& tiles, std::uint32_t problem, std::uint64_t l,
                        std::uint64_t m, const GridPart& part) {
    const std::int64_t L = static_cast<std::int64_t>(l);
    const std::int64_t dmin = static_cast<std::int64_t>(exclusion_zone(m)) + 1;
    const std::int64_t side = tile_side(m);
    const std::int64_t r_end = std::min(part.r1, L), c_end = std::min(part.c1, L);
    const std::int64_t c_begin = grid_at_or_after(part.c0, side);
    for (std::int64_t r0 = grid_at_or_after(part.r0, side); r0 < r_end; r0 += side) {
        const std::int64_t r1 = std::min(r0 + side, L);
        for (std::int64_t c0 = std::max(r0, c_begin); c0 < c_end; c0 += side) {
            const std::int64_t c1 = std::min(c0 + side, L);
            // No pair of the tile lies outside the exclusion zone.
            if (c1 - 1 - r0 < dmin) continue;
            tiles.push_back({problem, r0, r1, c0, c1, dmin, pairs_in(r0, r1, c0, c1, dmin)});
        }
    }
}

void add_abjoin_tiles(std::vector<Tile>& tiles, std::uint32_t problem, std::uint64_t rows,
                      std::uint64_t cols, std::uint64_t m, const GridPart& part) {
    const std::int64_t R = static_cast<std::int64_t>(rows), C = static_cast<std::int64_t>(cols);
    const std::int64_t side = tile_side(m);
    const std::int64_t r_end = std::min(part.r1, R), c_end = std::min(part.c1, C);
    const std::int64_t c_begin = grid_at_or_after(part.c0, side);
    for (std::int64_t r0 = grid_at_or_after(part.r0, side); r0 < r_end; r0 += side) {
        const std::int64_t r1 = std::min(r0 + side, R);
        for (std::int64_t c0 = c_begin; c0 < c_end; c0 += side) {
            const std::int64_t c1 = std::min(c0 + side, C);
            tiles.push_back({problem, r0, r1, c0, c1, kNoDiagonalBound,
                             static_cast<std::uint64_t>((r1 - r0) * (c1 - c0))});
        }
    }
}

}  // namespace telvaro::detail
