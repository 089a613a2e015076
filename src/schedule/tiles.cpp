#include "schedule/tiles.h"

#include <algorithm>
#include <cmath>
#include <random>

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

std::vector<std::vector<std::size_t>> budget_rounds(const std::vector<Tile>& tiles,
                                                    std::int64_t side, std::uint64_t seed) {
    std::int64_t row_blocks = 0, col_blocks = 0;
    for (const Tile& t : tiles) {
        row_blocks = std::max(row_blocks, t.r0 / side + 1);
        col_blocks = std::max(col_blocks, t.c0 / side + 1);
    }
    const bool self = !tiles.empty() && tiles.front().dmin != kNoDiagonalBound;
    // Round-robin over `players` blocks (made even): block `players - 1`
    // meets block i in round 2i, blocks i and j < players - 1 meet in round
    // i + j (mod players - 1); each round pairs every block once.
    const std::int64_t blocks = std::max(row_blocks, col_blocks);
    const std::int64_t players = blocks + (blocks % 2);
    const std::int64_t rounds = self ? std::max<std::int64_t>(players - 1, 1) : row_blocks;
    auto round_of = [&](const Tile& t) -> std::int64_t {
        const std::int64_t a = t.r0 / side, b = t.c0 / side;
        if (!self) return ((a - b) % rounds + rounds) % rounds;
        // A block's own tile: in the round where it meets the made-up block
        // (when the count is odd), so that it still reaches that block then.
        if (a == b) return (2 * a) % rounds;
        const std::int64_t i = std::min(a, b), j = std::max(a, b);
        return j == players - 1 ? (2 * i) % rounds : (i + j) % rounds;
    };
    std::vector<std::vector<std::size_t>> in_round(static_cast<std::size_t>(rounds));
    for (std::size_t k = 0; k < tiles.size(); ++k)
        in_round[static_cast<std::size_t>(round_of(tiles[k]))].push_back(k);
    std::mt19937_64 random(seed);
    std::shuffle(in_round.begin(), in_round.end(), random);
    for (auto& round : in_round) std::shuffle(round.begin(), round.end(), random);
    return in_round;
}

}  // namespace telvaro::detail
