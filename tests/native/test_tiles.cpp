// The tiled joins' parts: every compiled version of the tile kernels gives
// the same bits, and on small integers (exact arithmetic) the records of a
// plain loop with the tie rule; the tile grid covers each pair once; record
// merges do not depend on their order; a job's result is taken once; the
// near windows a budgeted join's search finds by their features, and the
// candidates it measures before its tiles are real pairs, and with time
// enough most are the nearest.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/feature_neighbours.h"
#include "api/seeds.h"
#include "kernels/seed_kernels.h"
#include "kernels/tile_kernels.h"
#include "prepare/prepared_series.h"
#include "profile/records.h"
#include "schedule/tiles.h"
#include "telvaro/profile.h"

namespace {

using telvaro::detail::Isa;
using telvaro::detail::kNoDiagonalBound;
using telvaro::detail::kNoScore;
using telvaro::detail::PreparedSeries;
using telvaro::detail::TileKernelSet;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A random walk, or small integers when `integers`, with a NaN (so some
// windows are invalid) and a constant stretch.
std::vector<double> make_values(std::uint64_t n, unsigned seed, bool integers) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> small(-3, 3);
    std::vector<double> T(n);
    double x = 0;
    for (double& v : T) v = integers ? small(rng) : (x += normal(rng));
    T[n / 5] = kNaN;
    std::fill(T.begin() + static_cast<std::ptrdiff_t>(n / 2),
              T.begin() + static_cast<std::ptrdiff_t>(n / 2 + 40), 2.0);
    return T;
}

using telvaro::detail::Arithmetic;

PreparedSeries prepare(const std::vector<double>& T, std::uint64_t m, Arithmetic arithmetic) {
    return telvaro::detail::prepare_series(T.data(), T.size(), m, arithmetic,
                                           telvaro::detail::series_shift(T.data(), T.size()));
}

const char* arithmetic_name(Arithmetic a) {
    switch (a) {
        case Arithmetic::normalized: return " normalized";
        case Arithmetic::raw_centred: return " raw centred";
        default: return " raw exact";
    }
}

// A tile: rows [r0, r0 + h) of `rows` x columns [c0, c0 + w) of `cols`,
// pairs with jt - it >= emin.
struct Shape {
    std::int64_t r0, c0, h, w, emin;
};

struct Records {
    std::vector<double> row_score, col_score;
    std::vector<std::int64_t> row_index, col_index;
};

Records run_tile(const TileKernelSet& kernels, const PreparedSeries& rows,
                 const PreparedSeries& cols, const Shape& s, Arithmetic arithmetic, bool with_index,
                 bool row_side) {
    Records r{std::vector<double>(static_cast<std::size_t>(s.h), kNoScore),
              std::vector<double>(static_cast<std::size_t>(s.w), kNoScore),
              std::vector<std::int64_t>(static_cast<std::size_t>(s.h), -1),
              std::vector<std::int64_t>(static_cast<std::size_t>(s.w), -1)};
    telvaro::detail::TileTask task{};
    task.row = rows.side(static_cast<std::uint64_t>(s.r0));
    task.col = cols.side(static_cast<std::uint64_t>(s.c0));
    task.h = s.h;
    task.w = s.w;
    task.r0 = s.r0;
    task.c0 = s.c0;
    task.emin = s.emin;
    task.m = rows.m;
    task.row_score = row_side ? r.row_score.data() : nullptr;
    task.row_index = row_side && with_index ? r.row_index.data() : nullptr;
    task.col_score = r.col_score.data();
    task.col_index = with_index ? r.col_index.data() : nullptr;
    std::vector<double> scratch(telvaro::detail::kTileScratch);
    kernels.tile[static_cast<int>(arithmetic)][with_index](task, scratch.data());
    return r;
}

template <typename T>
void expect_same_bits(const std::vector<T>& got, const std::vector<T>& want,
                      const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t k = 0; k < got.size(); ++k)
        ASSERT_EQ(std::memcmp(&got[k], &want[k], sizeof(T)), 0)
            << what << ", entry " << k << ": " << got[k] << " vs " << want[k];
}

// Self-join tiles of a series of l = 1600 windows (with m up to 40), and
// AB-join tiles of 1300 x 1000 windows: diagonal tiles whose exclusion zone
// cuts them, tiles above the diagonal where most diagonals enter through the
// first column, tall and wide tiles spanning several bands, single pairs,
// and a tile with no pair at all.
std::vector<Shape> self_shapes(std::int64_t excl) {
    const std::int64_t d = excl + 1;
    return {{0, 0, 1024, 1024, d},     {300, 300, 700, 900, d},    {0, 1024, 576, 576, d - 1024},
            {200, 700, 900, 600, d - 500}, {100, 950, 40, 600, d - 850}, {0, 0, 1, 1600, d},
            {1500, 1500, 100, 100, d}, {10, 10, 5, 5, 5}};
}
std::vector<Shape> ab_shapes() {
    return {{0, 0, 1024, 1000, kNoDiagonalBound},  {700, 20, 600, 980, kNoDiagonalBound},
            {0, 300, 1300, 200, kNoDiagonalBound}, {5, 0, 1, 1000, kNoDiagonalBound},
            {0, 7, 1300, 1, kNoDiagonalBound}};
}

TEST(TileKernels, EveryInstructionSetGivesTheSameRecords) {
    const TileKernelSet* baseline = telvaro::detail::tile_kernels_for(Isa::baseline);
    ASSERT_NE(baseline, nullptr);
    int compared = 0;
    for (Isa isa : telvaro::detail::kEveryIsa) {
        if (isa == Isa::baseline) continue;
        const TileKernelSet* other = telvaro::detail::tile_kernels_for(isa);
        if (!other) continue;
        ++compared;
        for (std::uint64_t m : {3u, 16u, 40u}) {
            for (Arithmetic arithmetic :
                 {Arithmetic::normalized, Arithmetic::raw_centred, Arithmetic::raw_exact}) {
                const auto T = make_values(1600 + m - 1, unsigned(m), false);
                const auto U = make_values(1000 + m - 1, unsigned(m + 100), false);
                const PreparedSeries s = prepare(T, m, arithmetic), u = prepare(U, m, arithmetic);
                const std::int64_t excl = std::int64_t(telvaro::detail::exclusion_zone(m));
                auto compare = [&](const PreparedSeries& rows, const PreparedSeries& cols,
                                   const Shape& shape, bool row_side) {
                    for (bool index : {false, true}) {
                        const std::string what = std::string(telvaro::detail::isa_name(isa)) + " m=" +
                                                 std::to_string(m) + arithmetic_name(arithmetic) +
                                                 (index ? " indexed" : "") + " tile at " +
                                                 std::to_string(shape.r0) + "," + std::to_string(shape.c0);
                        const Records want = run_tile(*baseline, rows, cols, shape, arithmetic, index, row_side);
                        const Records got = run_tile(*other, rows, cols, shape, arithmetic, index, row_side);
                        expect_same_bits(got.col_score, want.col_score, what + ", column scores");
                        expect_same_bits(got.col_index, want.col_index, what + ", column indices");
                        expect_same_bits(got.row_score, want.row_score, what + ", row scores");
                        expect_same_bits(got.row_index, want.row_index, what + ", row indices");
                    }
                };
                for (const Shape& shape : self_shapes(excl)) compare(s, s, shape, true);
                // AB-join: the rows are the other series' windows, with
                // their records too for a join that keeps both sides.
                for (const Shape& shape : ab_shapes())
                    for (bool row_side : {false, true}) compare(s, u, shape, row_side);
            }
        }
    }
    if (compared == 0) GTEST_SKIP() << "only the baseline kernels run on this machine";
}

// On small integers every score is exact, so each record must be the one a
// plain loop gives: the largest score of the pairs with jt - it >= emin,
// among equal scores the smallest partner; invalid windows never a partner.
// The distance-only kernels give the same scores.
TEST(TileKernels, ExactRecordsOnSmallIntegers) {
    for (Isa isa : telvaro::detail::kEveryIsa) {
        const TileKernelSet* kernels = telvaro::detail::tile_kernels_for(isa);
        if (!kernels) continue;
        for (std::uint64_t m : {1u, 4u, 21u}) {
            const auto T = make_values(1600 + m - 1, unsigned(m + 7), true);
            const auto U = make_values(1000 + m - 1, unsigned(m + 8), true);
            const PreparedSeries s = prepare(T, m, Arithmetic::raw_exact),
                                 u = prepare(U, m, Arithmetic::raw_exact);
            const std::int64_t excl = std::int64_t(telvaro::detail::exclusion_zone(m));
            auto check = [&](const PreparedSeries& rows, const PreparedSeries& cols, const Shape& t,
                             bool row_side) {
                const std::string what = std::string(telvaro::detail::isa_name(isa)) + " m=" + std::to_string(m) +
                                         " tile at " + std::to_string(t.r0) + "," + std::to_string(t.c0);
                Records want{std::vector<double>(std::size_t(t.h), kNoScore),
                             std::vector<double>(std::size_t(t.w), kNoScore),
                             std::vector<std::int64_t>(std::size_t(t.h), -1),
                             std::vector<std::int64_t>(std::size_t(t.w), -1)};
                for (std::int64_t it = 0; it < t.h; ++it) {
                    for (std::int64_t jt = 0; jt < t.w; ++jt) {
                        const std::int64_t i = t.r0 + it, j = t.c0 + jt;
                        if (jt - it < t.emin || std::isnan(rows.scale[i]) || std::isnan(cols.scale[j]))
                            continue;
                        double dot = 0;
                        for (std::uint64_t k = 0; k < m; ++k) dot += rows.X[i + k] * cols.X[j + k];
                        const double score = 2 * dot - (rows.scale[i] + cols.scale[j]);
                        // Pairs are visited in increasing i and j, so strictly
                        // larger keeps the smallest partner among equals.
                        if (score > want.row_score[it]) want.row_score[it] = score, want.row_index[it] = j;
                        if (score > want.col_score[jt]) want.col_score[jt] = score, want.col_index[jt] = i;
                    }
                }
                if (!row_side) want.row_score.assign(std::size_t(t.h), kNoScore), want.row_index.assign(std::size_t(t.h), -1);
                const Records got = run_tile(*kernels, rows, cols, t, Arithmetic::raw_exact, true, row_side);
                expect_same_bits(got.col_score, want.col_score, what + ", column scores");
                expect_same_bits(got.col_index, want.col_index, what + ", column indices");
                expect_same_bits(got.row_score, want.row_score, what + ", row scores");
                expect_same_bits(got.row_index, want.row_index, what + ", row indices");
                const Records scores_only = run_tile(*kernels, rows, cols, t, Arithmetic::raw_exact, false, row_side);
                expect_same_bits(scores_only.col_score, want.col_score, what + ", distance-only columns");
                expect_same_bits(scores_only.row_score, want.row_score, what + ", distance-only rows");
            };
            for (const Shape& shape : self_shapes(excl)) check(s, s, shape, true);
            for (const Shape& shape : ab_shapes()) check(s, u, shape, false);
        }
    }
}

TEST(Tiles, PairsInCountsThePairsOfTheTile) {
    std::mt19937_64 rng(11);
    std::uniform_int_distribution<std::int64_t> pos(0, 60), diag(-90, 90);
    for (int trial = 0; trial < 4000; ++trial) {
        const std::int64_t r0 = pos(rng), r1 = pos(rng), c0 = pos(rng), c1 = pos(rng);
        const std::int64_t dmin = trial % 10 == 0 ? kNoDiagonalBound : diag(rng);
        std::uint64_t count = 0;
        for (std::int64_t i = r0; i < r1; ++i)
            for (std::int64_t j = c0; j < c1; ++j) count += j - i >= dmin;
        ASSERT_EQ(telvaro::detail::pairs_in(r0, r1, c0, c1, dmin), count)
            << r0 << " " << r1 << " " << c0 << " " << c1 << " " << dmin;
    }
}

// Every pair of windows outside the exclusion zone (self-join) or every pair
// (AB-join) lies in exactly one tile, and each tile counts its pairs.
TEST(Tiles, GridCoversEveryPairOnce) {
    for (std::uint64_t m : {1u, 8u, 40u}) {
        const std::uint64_t excl = telvaro::detail::exclusion_zone(m);
        for (std::uint64_t l : {std::uint64_t{1}, excl + 1, excl + 2, std::uint64_t{1024},
                                std::uint64_t{2049}, std::uint64_t{2600}}) {
            std::vector<telvaro::detail::Tile> tiles;
            telvaro::detail::add_selfjoin_tiles(tiles, 0, l, m);
            std::vector<std::uint8_t> seen(l * l);
            for (const auto& t : tiles) {
                std::uint64_t pairs = 0;
                for (std::int64_t i = t.r0; i < t.r1; ++i)
                    for (std::int64_t j = std::max(t.c0, i + t.dmin); j < t.c1; ++j)
                        ++seen[std::uint64_t(i) * l + std::uint64_t(j)], ++pairs;
                EXPECT_EQ(t.pairs, pairs);
            }
            for (std::uint64_t i = 0; i < l; ++i)
                for (std::uint64_t j = 0; j < l; ++j)
                    ASSERT_EQ(seen[i * l + j], j > i + excl ? 1 : 0)
                        << "self-join, m=" << m << " l=" << l << " pair " << i << "," << j;
        }
        for (auto [rows, cols] : {std::pair<std::uint64_t, std::uint64_t>{1, 1}, {1025, 3000}, {2100, 7}}) {
            std::vector<telvaro::detail::Tile> tiles;
            telvaro::detail::add_abjoin_tiles(tiles, 0, rows, cols, m);
            std::vector<std::uint8_t> seen(rows * cols);
            for (const auto& t : tiles) {
                EXPECT_EQ(t.pairs, std::uint64_t((t.r1 - t.r0) * (t.c1 - t.c0)));
                for (std::int64_t i = t.r0; i < t.r1; ++i)
                    for (std::int64_t j = t.c0; j < t.c1; ++j) ++seen[std::uint64_t(i) * cols + std::uint64_t(j)];
            }
            EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](std::uint8_t c) { return c == 1; }))
                << "AB-join, m=" << m << " " << rows << " x " << cols;
        }
    }
}

// A time-budgeted join takes its tiles round by round; each round reaches
// every window (a self-join's as a row or a column of some tile, an
// AB-join's profiled windows as columns), so that an early stop leaves no
// window without candidates. The rounds hold every tile once, and the seed
// alone decides their order.
TEST(Tiles, EveryBudgetRoundReachesEveryWindow) {
    using telvaro::detail::Tile;
    auto check = [](const std::vector<Tile>& tiles, std::int64_t side, bool self,
                    const std::string& what) {
        const auto rounds = telvaro::detail::budget_rounds(tiles, side, 7);
        std::vector<std::size_t> all;
        std::int64_t blocks = 0;
        for (const Tile& t : tiles) {
            blocks = std::max(blocks, t.c0 / side + 1);
            if (self) blocks = std::max(blocks, t.r0 / side + 1);
        }
        for (const auto& round : rounds) {
            std::vector<int> reached(static_cast<std::size_t>(blocks));
            for (std::size_t k : round) {
                all.push_back(k);
                ++reached[std::size_t(tiles[k].c0 / side)];
                if (self) ++reached[std::size_t(tiles[k].r0 / side)];
            }
            for (std::int64_t b = 0; b < blocks; ++b) {
                ASSERT_GE(reached[std::size_t(b)], 1) << what << ": block " << b;
                if (!self) {
                    ASSERT_EQ(reached[std::size_t(b)], 1) << what << ": block " << b;
                }
            }
        }
        std::sort(all.begin(), all.end());
        for (std::size_t k = 0; k < all.size(); ++k) ASSERT_EQ(all[k], k) << what;
        ASSERT_EQ(all.size(), tiles.size()) << what;
        EXPECT_EQ(telvaro::detail::budget_rounds(tiles, side, 7), rounds) << what;
    };
    const std::uint64_t m = 8;
    const std::int64_t side = telvaro::detail::tile_side(m);
    for (std::uint64_t l : {std::uint64_t{100}, std::uint64_t{7 * 1024}, std::uint64_t{5 * 1024 + 3},
                            std::uint64_t{12 * 1024}}) {
        std::vector<Tile> tiles;
        telvaro::detail::add_selfjoin_tiles(tiles, 0, l, m);
        check(tiles, side, true, "self-join of " + std::to_string(l));
    }
    for (auto [rows, cols] : {std::pair<std::uint64_t, std::uint64_t>{3000, 5000}, {7000, 900}}) {
        std::vector<Tile> tiles;
        telvaro::detail::add_abjoin_tiles(tiles, 0, rows, cols, m);
        check(tiles, side, false, "AB-join " + std::to_string(rows) + " x " + std::to_string(cols));
    }
}

// Merging record sets in any order, or grouped, gives the same bits; a NaN
// score never wins. Scores come from a few values so that ties are common.
TEST(Records, MergeDoesNotDependOnOrder) {
    constexpr std::size_t kSets = 5, kCount = 300;
    std::mt19937_64 rng(3);
    const double values[] = {kNoScore, kNaN, -2.0, 0.25, 0.5, 1.0};
    std::vector<std::vector<double>> scores(kSets, std::vector<double>(kCount));
    std::vector<std::vector<std::int64_t>> indices(kSets, std::vector<std::int64_t>(kCount));
    for (std::size_t k = 0; k < kCount; ++k) {
        // Different tiles never offer the same partner for a window.
        std::vector<std::int64_t> partners = {3, 9, 17, 40, 41};
        std::shuffle(partners.begin(), partners.end(), rng);
        for (std::size_t s = 0; s < kSets; ++s) {
            scores[s][k] = values[rng() % 6];
            indices[s][k] = scores[s][k] == kNoScore ? -1 : partners[s];
        }
    }
    auto merge_in = [&](const std::vector<std::size_t>& order) {
        std::vector<double> score(kCount, kNoScore), plain(kCount, kNoScore);
        std::vector<std::int64_t> index(kCount, -1);
        for (std::size_t s : order) {
            telvaro::detail::merge_records(score.data(), index.data(), scores[s].data(),
                                           indices[s].data(), kCount);
            telvaro::detail::merge_scores(plain.data(), scores[s].data(), kCount);
        }
        expect_same_bits(plain, score, "scores without indices");
        return std::make_pair(score, index);
    };
    std::vector<std::size_t> order = {0, 1, 2, 3, 4};
    const auto want = merge_in(order);
    for (std::size_t k = 0; k < kCount; ++k) {
        EXPECT_FALSE(std::isnan(want.first[k]));
        // The best score, and the smallest partner with it.
        double best = kNoScore;
        std::int64_t partner = -1;
        for (std::size_t s = 0; s < kSets; ++s)
            if (scores[s][k] > best || (scores[s][k] == best && indices[s][k] < partner))
                best = scores[s][k], partner = indices[s][k];
        ASSERT_EQ(want.first[k], best) << k;
        ASSERT_EQ(want.second[k], partner) << k;
    }
    while (std::next_permutation(order.begin(), order.end())) {
        const auto got = merge_in(order);
        expect_same_bits(got.first, want.first, "scores");
        expect_same_bits(got.second, want.second, "indices");
    }
    // Grouped: {0, 3} and {4, 1, 2} merged on their own, then together.
    auto a = merge_in({0, 3}), b = merge_in({4, 1, 2});
    telvaro::detail::merge_records(a.first.data(), a.second.data(), b.first.data(),
                                   b.second.data(), kCount);
    expect_same_bits(a.first, want.first, "grouped scores");
    expect_same_bits(a.second, want.second, "grouped indices");
}

// Both sides of one AB-join: the other series' side is its own AB-join
// against T, the same neighbours and so the same recomputed distances.
TEST(ProfileJob, BothSidesGiveTheReverseJoin) {
    const auto T = make_values(900, 7, false), U = make_values(700, 8, false);
    for (bool normalize : {true, false}) {
        auto both = telvaro::ProfileJob::ab_join(T.data(), T.size(), U.data(), U.size(), 20,
                                                 normalize, true, true);
        auto ab = telvaro::ProfileJob::ab_join(T.data(), T.size(), U.data(), U.size(), 20,
                                               normalize, true);
        auto ba = telvaro::ProfileJob::ab_join(U.data(), U.size(), T.data(), T.size(), 20,
                                               normalize, true);
        both.run();
        ab.run();
        ba.run();
        const telvaro::ProfileResult got = both.take_result(), a = ab.take_result(),
                                     b = ba.take_result();
        expect_same_bits(got.P, a.P, "P");
        expect_same_bits(got.I, a.I, "I");
        expect_same_bits(got.other_P, b.P, "other_P");
        expect_same_bits(got.other_I, b.I, "other_I");
        EXPECT_TRUE(a.other_P.empty());
    }
}

TEST(ProfileJob, ResultIsTakenOnce) {
    const auto T = make_values(300, 5, false);
    auto job = telvaro::ProfileJob::self_join(T.data(), T.size(), 10, true, true);
    job.run();
    const telvaro::ProfileResult result = job.take_result();
    EXPECT_EQ(result.P.size(), 291u);
    EXPECT_THROW(job.take_result(), std::logic_error);
    auto unrun = telvaro::ProfileJob::self_join(T.data(), T.size(), 10, true, true);
    (void)unrun.take_result();
    EXPECT_THROW(unrun.run(), std::logic_error);
}

// The candidates found before a budgeted self-join's tiles (no deadline
// here, so every step runs): each is a pair outside the exclusion zone on
// its side, once per record, scored as its exact correlation (the scores
// only choose candidates; 1e-9 leaves room for the recurrence's rounding
// over a few dozen steps, far below the distances between candidates),
// every valid window gets one, and most are the nearest neighbour.
TEST(Seeds, CandidatesArePairsNearTheNearest) {
    const std::uint64_t m = 48, n = 6000;
    const auto T = make_values(n, 11, false);
    const std::uint64_t l = n - m + 1, excl = telvaro::exclusion_zone(m);
    const telvaro::JoinSpec spec{m, true, true, true, 1};
    ASSERT_TRUE(telvaro::detail::seeds_apply(spec, n));
    const auto series = telvaro::detail::prepare_for_tiles(T.data(), n, nullptr, 0, m, true);
    telvaro::JoinRecords seeds = telvaro::empty_join_records(spec, l);
    ASSERT_TRUE(telvaro::detail::seed_selfjoin(spec, series.cols, n, seeds,
                                               telvaro::detail::TileRunControl{}, 7));

    // Each window centred and scaled in long double.
    std::vector<std::vector<long double>> z(l);
    std::vector<bool> valid(l);
    for (std::uint64_t w = 0; w < l; ++w) {
        long double mean = 0, ss = 0;
        for (std::uint64_t k = 0; k < m; ++k) mean += T[w + k];
        mean /= m;
        for (std::uint64_t k = 0; k < m; ++k) ss += (T[w + k] - mean) * (T[w + k] - mean);
        valid[w] = std::isfinite(static_cast<double>(mean)) && ss > 0 &&
                   !std::isnan(series.cols.scale[w]);
        z[w].resize(m);
        for (std::uint64_t k = 0; k < m; ++k) z[w][k] = (T[w + k] - mean) / std::sqrt(ss);
    }
    auto correlation = [&](std::uint64_t a, std::uint64_t b) {
        long double c = 0;
        for (std::uint64_t k = 0; k < m; ++k) c += z[a][k] * z[b][k];
        return static_cast<double>(c);
    };
    const std::uint64_t slots = telvaro::record_slots(spec);
    std::uint64_t without = 0;
    for (std::uint64_t w = 0; w < l; ++w) {
        bool any = false;
        for (bool left : {true, false}) {
            const double* sc = (left ? seeds.score_a : seeds.score_b).data() + w * slots;
            const std::int64_t* ix = (left ? seeds.index_a : seeds.index_b).data() + w * slots;
            for (std::uint64_t q = 0; q < slots && ix[q] >= 0; ++q) {
                const auto b = static_cast<std::uint64_t>(ix[q]);
                ASSERT_TRUE(left ? b + excl < w : b > w + excl) << w << " " << b;
                ASSERT_TRUE(valid[w] && valid[b]) << w << " " << b;
                ASSERT_EQ(std::count(ix, ix + slots, ix[q]), 1) << w;
                ASSERT_NEAR(sc[q], correlation(w, b), 1e-9) << w << " " << b;
                any = true;
            }
        }
        without += valid[w] && !any;
    }
    EXPECT_EQ(without, 0u);

    auto job = telvaro::ProfileJob::self_join(T.data(), n, m, true, true);
    job.run();
    const telvaro::ProfileResult exact = job.take_result();
    const telvaro::ProfileResult seeded =
        telvaro::finish_join(spec, std::move(seeds), T.data(), nullptr);
    std::uint64_t near = 0, finite = 0;
    for (std::uint64_t w = 0; w < l; ++w) {
        if (!std::isfinite(exact.P[w])) continue;
        ++finite;
        ASSERT_GE(seeded.P[w], exact.P[w] - 1e-9) << w;
        near += seeded.P[w] <= 1.1 * exact.P[w];
    }
    EXPECT_GE(near, finite * 9 / 10) << near << " of " << finite << " within 10 %";
}

}  // namespace

namespace {

// The near blocks of a budgeted join's search: each list holds valid,
// distinct blocks outside the exclusion zone, nearest first by the
// features (recomputed here in long double from the series; 1e-4 relative
// leaves room for the engine's single-precision features), the same lists
// on 1 and 2 threads, and for most blocks the first entry is the nearest
// by brute force (the trees are approximate: 91 % on this series).
TEST(Seeds, FeatureNeighboursAreNearestFirstOnAnyThreadCount) {
    const std::uint64_t m = 40, n = 8000, f = 4, k = 4;
    const auto T = make_values(n, 3, false);
    const std::uint64_t l = n - m + 1, excl = telvaro::exclusion_zone(m);
    const auto series = telvaro::detail::prepare_for_tiles(T.data(), n, nullptr, 0, m, true);
    const int threads = omp_get_max_threads();
    omp_set_num_threads(2);
    const std::vector<std::int64_t> near = telvaro::detail::feature_neighbours(
        series.cols, f, k, excl, telvaro::detail::TileRunControl{}, 9);
    omp_set_num_threads(1);
    const std::vector<std::int64_t> alone = telvaro::detail::feature_neighbours(
        series.cols, f, k, excl, telvaro::detail::TileRunControl{}, 9);
    omp_set_num_threads(threads);
    EXPECT_EQ(near, alone);

    const std::uint64_t blocks = (l + f - 1) / f, nf = telvaro::detail::kSeedFeatures;
    ASSERT_EQ(near.size(), blocks * k);
    std::vector<std::vector<long double>> x(blocks);
    std::vector<std::uint64_t> window(blocks);
    std::vector<bool> valid(blocks);
    for (std::uint64_t t = 0; t < blocks; ++t) {
        const std::uint64_t w = std::min(t * f + f / 2, l - 1);
        window[t] = w;
        valid[t] = !std::isnan(series.cols.scale[w]);
        if (!valid[t]) continue;
        long double mean = 0, ss = 0;
        for (std::uint64_t j = 0; j < m; ++j) mean += T[w + j];
        mean /= m;
        for (std::uint64_t j = 0; j < m; ++j) ss += (T[w + j] - mean) * (T[w + j] - mean);
        for (std::uint64_t q = 0; q < nf; ++q) {
            const std::uint64_t lo = q * m / nf, hi = (q + 1) * m / nf;
            long double sum = 0;
            for (std::uint64_t j = lo; j < hi; ++j) sum += T[w + j] - mean;
            x[t].push_back(sum / std::sqrt(ss) / std::sqrt(static_cast<long double>(hi - lo)));
        }
    }
    auto distance = [&](std::uint64_t a, std::uint64_t b) {
        long double d = 0;
        for (std::uint64_t q = 0; q < nf; ++q) d += (x[a][q] - x[b][q]) * (x[a][q] - x[b][q]);
        return static_cast<double>(d);
    };
    auto apart = [&](std::uint64_t a, std::uint64_t b) {
        return (window[a] > window[b] ? window[a] - window[b] : window[b] - window[a]) > excl;
    };
    std::uint64_t with = 0, first_nearest = 0;
    for (std::uint64_t t = 0; t < blocks; ++t) {
        const std::int64_t* list = near.data() + t * k;
        if (!valid[t]) {
            EXPECT_EQ(std::count(list, list + k, -1), static_cast<std::ptrdiff_t>(k)) << t;
            continue;
        }
        ASSERT_GE(list[0], 0) << t;
        for (std::uint64_t q = 0; q < k && list[q] >= 0; ++q) {
            const auto b = static_cast<std::uint64_t>(list[q]);
            ASSERT_TRUE(b < blocks && valid[b] && apart(t, b)) << t << " " << b;
            ASSERT_EQ(std::count(list, list + k, list[q]), 1) << t;
            if (q > 0) {
                EXPECT_LE(distance(t, static_cast<std::uint64_t>(list[q - 1])),
                          distance(t, b) * (1 + 1e-4) + 1e-7)
                    << t;
            }
        }
        double best = std::numeric_limits<double>::infinity();
        for (std::uint64_t b = 0; b < blocks; ++b)
            if (valid[b] && apart(t, b)) best = std::min(best, distance(t, b));
        ++with;
        first_nearest += distance(t, static_cast<std::uint64_t>(list[0])) <= best * (1 + 1e-4) + 1e-7;
    }
    EXPECT_GE(first_nearest, with * 4 / 5) << first_nearest << " of " << with;
}

}  // namespace

namespace {

// The candidate search's kernels: every version available gives the
// baseline's bits (full leaves and short ones, offsets in fours and not,
// windows whose length is no multiple of four).
TEST(SeedKernels, EveryInstructionSetGivesTheSameBits) {
    using telvaro::detail::kSeedDirections;
    using telvaro::detail::kSeedFeatures;
    using telvaro::detail::kSeedLeaf;
    using telvaro::detail::SeedKernelSet;
    const SeedKernelSet* baseline = telvaro::detail::seed_kernels_for(Isa::baseline);
    ASSERT_NE(baseline, nullptr);
    std::mt19937_64 rng(17);
    std::normal_distribution<float> normal;
    std::vector<float> xt(kSeedFeatures * kSeedLeaf), features(200 * kSeedFeatures),
        direction(kSeedFeatures * kSeedDirections);
    for (float& v : xt) v = normal(rng);
    for (float& v : features) v = normal(rng);
    for (float& v : direction) v = normal(rng);
    std::vector<std::int32_t> order(150);
    for (std::size_t p = 0; p < order.size(); ++p) order[p] = std::int32_t((p * 37) % 200);
    const auto T = make_values(3000, 23, false);
    const PreparedSeries s = prepare(T, 45, Arithmetic::normalized);
    auto bits = [](const auto& a, const auto& b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
    };
    for (Isa isa : telvaro::detail::kEveryIsa) {
        const SeedKernelSet* other = telvaro::detail::seed_kernels_for(isa);
        if (!other || isa == Isa::baseline) continue;
        const std::string name = telvaro::detail::isa_name(isa);
        for (std::uint32_t size : {kSeedLeaf, 17u}) {
            std::vector<float> want(kSeedLeaf * kSeedLeaf, 0.0f), got = want;
            baseline->leaf_distances(xt.data(), size, kSeedFeatures, want.data());
            other->leaf_distances(xt.data(), size, kSeedFeatures, got.data());
            EXPECT_TRUE(bits(want, got)) << name << " leaf of " << size;
        }
        std::vector<float> want(order.size() * kSeedDirections), got(want.size());
        baseline->projections(features.data(), order.data(), order.size(), 19, direction.data(),
                              want.data());
        other->projections(features.data(), order.data(), order.size(), 19, direction.data(),
                           got.data());
        EXPECT_TRUE(bits(want, got)) << name << " projections";
        for (std::uint64_t count : {1u, 4u, 7u, 12u}) {
            std::vector<double> want_p(count), got_p(count);
            baseline->window_products(s.X.data(), s.mu.data(), 100, 900, count, 45, want_p.data());
            other->window_products(s.X.data(), s.mu.data(), 100, 900, count, 45, got_p.data());
            EXPECT_TRUE(bits(want_p, got_p)) << name << " " << count << " products";
        }
    }
}

}  // namespace
