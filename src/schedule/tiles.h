#pragma once
// The tiles of a join: a fixed grid over the distance matrix that depends on
// the window counts and m only, never on the thread count.

#include <cstdint>
#include <vector>

namespace telvaro::detail {

// Exclusion zone ceil(m / 4), computed in double as m * 0.25 rounded up.
std::uint64_t exclusion_zone(std::uint64_t m);

// Side of the square tiles: at least 32 m, so that the direct sums that
// start each tile's diagonals cost a few per cent of its pairs, and at most
// 8192, so that a tile takes milliseconds and a run can stop soon.
std::int64_t tile_side(std::uint64_t m);

// No lower bound on the diagonal j - i (AB-join).
inline constexpr std::int64_t kNoDiagonalBound = INT64_MIN / 4;

// Rows [r0, r1) x columns [c0, c1) of problem `problem` (the series of a
// batch), pairs with j - i >= dmin only.
struct Tile {
    std::uint32_t problem;
    std::int64_t r0, r1, c0, c1, dmin;
    std::uint64_t pairs;  // pairs evaluated
};

std::uint64_t pairs_in(std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1,
                       std::int64_t dmin);

// A part of the grid: the tiles whose first row lies in [r0, r1) and first
// column in [c0, c1) (a part of the join without listing all its tiles).
struct GridPart {
    std::int64_t r0 = 0, r1 = INT64_MAX, c0 = 0, c1 = INT64_MAX;
};

// Self-join of l windows: the tiles on and above the diagonal, without the
// exclusion zone (pairs with j - i > excl).
void add_selfjoin_tiles(std::vector<Tile>& tiles, std::uint32_t problem, std::uint64_t l,
                        std::uint64_t m, const GridPart& part = GridPart{});
// AB-join: rows are the `rows` windows of the scanned series, columns the
// `cols` windows whose profile is computed; every pair.
void add_abjoin_tiles(std::vector<Tile>& tiles, std::uint32_t problem, std::uint64_t rows,
                      std::uint64_t cols, std::uint64_t m, const GridPart& part = GridPart{});

// The order a time-budgeted join takes its tiles in (indices into `tiles`,
// round after round): rounds, each of which
// reaches every window, so that an early stop leaves no window without
// candidates. A self-join's tiles pair blocks of windows; a round is a
// perfect matching of the blocks (a round-robin schedule), and the blocks'
// own tiles are spread over the rounds. An AB-join's round holds one tile
// per block of the profiled series. Rounds come in an order shuffled by
// `seed`, and the tiles within each round too. `side` is the grid's.
std::vector<std::vector<std::size_t>> budget_rounds(const std::vector<Tile>& tiles,
                                                    std::int64_t side, std::uint64_t seed);

}  // namespace telvaro::detail
