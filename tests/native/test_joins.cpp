/*
 * Checks the self-join's row partition and exclusion zone, then the joins themselves, called
 * directly on plain arrays with the caller supplying the output. Expected values are either worked
 * out by hand or taken from a second route through the library that must agree bit for bit. The
 * last test covers sizes that cannot be allocated and requires the output to keep its old
 * contents.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <utility>
#include <vector>

#include <omp.h>

#include "api/drivers.h"
#include "schedule/tiles.h"
#include "kernels/row_block_kernels.h"
#include "schedule/row_blocks.h"
#include "telvaro/telvaro.h"

namespace {

using Block = std::pair<std::uint64_t, std::uint64_t>;

// Each block ends at the boundary where the next begins, so the C blocks leave no gap or overlap.
std::vector<Block> blocks(std::uint64_t R, int C) {
    std::vector<Block> out;
    for (int c = 0; c < C; ++c)
        out.emplace_back(telvaro::detail::selfjoin_block_begin(R, c, C),
                         telvaro::detail::selfjoin_block_begin(R, c + 1, C));
    return out;
}

// The expected boundaries fit R * (1 - sqrt(1 - c / C)) rounded down, which splits a triangle of
// shrinking rows into nearly equal areas. For R = 100, C = 4, c = 1 this is 13.4, hence 13.
TEST(SelfJoinBlocks, SquareRootRule) {
    EXPECT_EQ(blocks(100, 4), (std::vector<Block>{{0, 13}, {13, 29}, {29, 50}, {50, 100}}));
    EXPECT_EQ(blocks(10, 4), (std::vector<Block>{{0, 1}, {1, 2}, {2, 5}, {5, 10}}));
    EXPECT_EQ(blocks(1000, 3), (std::vector<Block>{{0, 183}, {183, 422}, {422, 1000}}));
    // R = 3, C = 8: blocks 0-3 empty, [0, 1) for block 4, 5 and 6 empty, [1, 3) last.
    const auto small = blocks(3, 8);
    for (int c : {0, 1, 2, 3, 5, 6}) EXPECT_EQ(small[c].first, small[c].second);
    EXPECT_EQ(small[4], (Block{0, 1}));
    EXPECT_EQ(small[7], (Block{1, 3}));
}

// The expected zone is m / 4 rounded up: 4 gives 1, 5 gives 2.
TEST(SelfJoin, ExclusionZone) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {1, 1}, {4, 1}, {5, 2}, {8, 2}, {9, 3}, {100, 25}};
    for (auto [m, excl] : cases) EXPECT_EQ(telvaro::detail::exclusion_zone(m), excl) << m;
}

TEST(SelfJoin, WithoutPythonOrInitialize) {
    // twenty equal values: no z-normalized shape (+inf), raw distance 0
    std::vector<double> T(20, 2.0), P(17, -1.0);
    telvaro::selfjoin(T.data(), P.data(), 20, 4, true);
    for (double d : P) EXPECT_EQ(d, std::numeric_limits<double>::infinity());
    // P still holds the infinities of the first call, so an entry left unwritten fails the zero
    // check.
    telvaro::selfjoin(T.data(), P.data(), 20, 4, false);
    for (double d : P) EXPECT_EQ(d, 0.0);
}

TEST(SelfJoin, BatchRowEqualsOneBlockSelfJoin) {
    const std::uint64_t rows = 5, n = 200, m = 9, l = n - m + 1;
    std::vector<double> T(rows * n);
    std::mt19937_64 rng(5);
    std::normal_distribution<double> normal;
    for (std::uint64_t s = 0; s < rows; ++s) {
        double x = 1e5 * static_cast<double>(s);
        for (std::uint64_t i = 0; i < n; ++i) T[s * n + i] = x += normal(rng);
    }
    // With m = 9 this NaN falls in windows 42 to 50 of row 2.
    T[2 * n + 50] = std::numeric_limits<double>::quiet_NaN();
    for (bool normalize : {true, false}) {
        std::vector<double> batch(rows * l), single(l);
        telvaro::selfjoin_batch(T.data(), batch.data(), rows, n, m, normalize);
        // The thread setting outlasts this pass; without restoring it, the raw batch would run on
        // one thread too.
        const int threads = omp_get_max_threads();
        omp_set_num_threads(1);
        for (std::uint64_t s = 0; s < rows; ++s) {
            telvaro::selfjoin(T.data() + s * n, single.data(), n, m, normalize);
            for (std::uint64_t j = 0; j < l; ++j)
                ASSERT_EQ(std::memcmp(&batch[s * l + j], &single[j], sizeof(double)), 0)
                    << "row " << s << " entry " << j;
        }
        omp_set_num_threads(threads);
    }
}

TEST(Joins, AllocationFailureLeavesOutputUntouched) {
    // l1 = 2^40 windows cannot be allocated; the failure is an exception on
    // the calling thread, before anything is written.
    std::vector<double> T(8, 1.0), out(1, 42.0);
    const std::uint64_t huge = std::uint64_t{1} << 40;
    EXPECT_THROW(telvaro::abjoin(T.data(), T.data(), out.data(), huge, 8, 4, true), std::bad_alloc);
    EXPECT_EQ(out[0], 42.0);
    // 2^61 elements or more: the standard length error
    EXPECT_THROW(telvaro::selfjoin(T.data(), out.data(), std::uint64_t{1} << 62, 4, false),
                 std::length_error);
    EXPECT_EQ(out[0], 42.0);
}

}  // namespace
