// Every compiled kernel version against the row-by-row walk: identical bits.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernels/isa.h"
#include "kernels/row_block_kernels.h"
#include "kernels/tile_kernels.h"
#include "schedule/row_blocks.h"
#include "row_walk.h"

namespace {

using telvaro::detail::Isa;
using telvaro::detail::KernelSet;
using telvaro::detail::kBand;

struct Series {
    std::vector<double> T, a, b;  // values, mean (or sumsq), inv_std
};

// A random walk with its window statistics computed plainly; a few windows
// carry NaN statistics, as invalid windows do in the engine.
Series make_series(std::uint64_t n, std::uint64_t m, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    Series s;
    double x = 0;
    for (std::uint64_t i = 0; i < n; ++i) s.T.push_back(x += normal(rng));
    const std::uint64_t l = n - m + 1;
    for (std::uint64_t k = 0; k < l; ++k) {
        double sum = 0, sq = 0;
        for (std::uint64_t i = 0; i < m; ++i) sum += s.T[k + i], sq += s.T[k + i] * s.T[k + i];
        const double mean = sum / double(m);
        const double var = std::max(sq / double(m) - mean * mean, 1e-3);
        s.a.push_back(mean);
        s.b.push_back(1.0 / std::sqrt(var));
    }
    for (std::uint64_t k = 3; k < l; k += 97) s.b[k] = std::numeric_limits<double>::quiet_NaN();
    return s;
}

std::vector<double> sumsq_of(const Series& s, std::uint64_t m) {
    std::vector<double> out;
    for (std::uint64_t k = 0; k + m <= s.T.size(); ++k) {
        double sq = 0;
        for (std::uint64_t i = 0; i < m; ++i) sq = std::fma(s.T[k + i], s.T[k + i], sq);
        out.push_back(k % 89 == 5 ? std::numeric_limits<double>::quiet_NaN() : sq);
    }
    return out;
}

void expect_same_bits(const std::vector<double>& got, const std::vector<double>& want,
                      const char* what) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t j = 0; j < got.size(); ++j)
        ASSERT_EQ(std::memcmp(&got[j], &want[j], sizeof(double)), 0)
            << what << " entry " << j << ": " << got[j] << " vs " << want[j];
}

// A version this build or processor lacks is skipped, with its name.
class Kernels : public ::testing::TestWithParam<Isa> {
protected:
    void SetUp() override {
        if (!telvaro::detail::isa_available(GetParam()))
            GTEST_SKIP() << telvaro::detail::isa_name(GetParam())
                         << " kernels: not built for or not run by this processor";
    }
    const KernelSet* set() { return telvaro::detail::kernels_for(GetParam()); }
};

TEST_P(Kernels, SelfJoinEqualsRowWalk) {
    const KernelSet* k = set();
    std::vector<double> scratch(kBand);
    // n spans several bands; m below and above the band width; blocks that
    // start at 0 and in the middle.
    for (std::uint64_t n : {40u, 700u, 1400u}) {
        for (std::uint64_t m : {1u, 4u, 9u, 100u}) {
            if (m > n) continue;
            const Series s = make_series(n, m, unsigned(n * 31 + m));
            const std::vector<double> sq = sumsq_of(s, m);
            const std::uint64_t l = n - m + 1, excl = (m + 3) / 4;
            const std::uint64_t R = l > excl + 1 ? l - excl - 1 : 0;
            for (auto [b, e] : {std::pair<std::uint64_t, std::uint64_t>{0, R}, {R / 3, R / 2},
                                {R / 2, R}}) {
                std::vector<double> got(l, -DBL_MAX), want(l, -DBL_MAX);
                k->selfjoin_rows_normalized(s.T.data(), s.a.data(), s.b.data(), got.data(), n,
                                            m, excl, b, e, scratch.data());
                row_walk::selfjoin_rows(s.T.data(), s.a.data(), s.b.data(), want.data(), n, m,
                                        excl, b, e, true);
                expect_same_bits(got, want, "normalized");
                std::vector<double> got_raw(l, DBL_MAX), want_raw(l, DBL_MAX);
                k->selfjoin_rows_raw(s.T.data(), sq.data(), got_raw.data(), n, m, excl, b, e,
                                     scratch.data());
                row_walk::selfjoin_rows(s.T.data(), sq.data(), nullptr, want_raw.data(), n, m,
                                        excl, b, e, false);
                expect_same_bits(got_raw, want_raw, "raw");
            }
        }
    }
}

TEST_P(Kernels, AbJoinEqualsRowWalk) {
    const KernelSet* k = set();
    std::vector<double> scratch(kBand);
    for (auto [n1, n2] : {std::pair<std::uint64_t, std::uint64_t>{30, 900}, {1300, 600},
                          {700, 700}}) {
        for (std::uint64_t m : {1u, 7u, 30u, 100u}) {
            if (m > n1 || m > n2) continue;
            const Series s1 = make_series(n1, m, unsigned(n1 + m));
            const Series s2 = make_series(n2, m, unsigned(n2 * 7 + m));
            const std::vector<double> sq1 = sumsq_of(s1, m), sq2 = sumsq_of(s2, m);
            const std::uint64_t l1 = n1 - m + 1, l2 = n2 - m + 1;
            for (auto [b, e] : {std::pair<std::uint64_t, std::uint64_t>{0, l2}, {l2 / 3, l2 / 2},
                                {l2 - 1, l2}}) {
                std::vector<double> got(l1, -DBL_MAX), want(l1, -DBL_MAX);
                k->abjoin_rows_normalized(s1.T.data(), s2.T.data(), s1.a.data(), s1.b.data(),
                                          s2.a.data(), s2.b.data(), got.data(), n1, m, b, e,
                                          scratch.data());
                row_walk::abjoin_rows(s1.T.data(), s2.T.data(), s1.a.data(), s1.b.data(),
                                      s2.a.data(), s2.b.data(), want.data(), n1, m, b, e, true);
                expect_same_bits(got, want, "normalized");
                std::vector<double> got_raw(l1, DBL_MAX), want_raw(l1, DBL_MAX);
                k->abjoin_rows_raw(s1.T.data(), s2.T.data(), sq1.data(), sq2.data(),
                                   got_raw.data(), n1, m, b, e, scratch.data());
                row_walk::abjoin_rows(s1.T.data(), s2.T.data(), sq1.data(), nullptr, sq2.data(),
                                      nullptr, want_raw.data(), n1, m, b, e, false);
                expect_same_bits(got_raw, want_raw, "raw");
            }
        }
    }
}

TEST_P(Kernels, DotProductUsesEightAccumulators) {
    const KernelSet* k = set();
    std::vector<double> a(21), b(21);
    std::mt19937_64 rng(3);
    std::normal_distribution<double> normal;
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = normal(rng), b[i] = normal(rng);
    for (std::uint64_t m : {1, 7, 8, 16, 21}) {
        const double got = k->dot_product_8(a.data(), b.data(), m);
        const double want = row_walk::dot8(a.data(), b.data(), m);
        EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << m;
    }
}

// Exact zeros of both signs and NaNs, among the pair values and in the
// profile they are folded into: a version whose fold lets the later of two
// equal zeros win, or a number replace a NaN entry (as ARM's maxNum and
// minNum instructions do), changes bits that random walks never reach.
// Compared with the baseline: the banded walk meets a column's rows band by
// band, so which of two equal zeros it keeps may differ from the row walk's.
TEST(Kernels, EveryVersionFoldsSignedZerosAndNaNsAsTheBaseline) {
    const KernelSet* baseline = telvaro::detail::kernels_for(Isa::baseline);
    ASSERT_NE(baseline, nullptr);
    std::vector<double> scratch(kBand);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::mt19937_64 rng(11);
    auto pick = [&](std::initializer_list<double> values) {
        return values.begin()[rng() % values.size()];
    };
    // Mostly zeros of both signs, so that most dot products, and so most
    // pair values, are exact zeros; two bands of diagonals.
    const std::uint64_t n = 700, m = 4, l = n - m + 1, excl = 1, R = l - excl - 1;
    std::vector<double> T(n), mean(l), inv_std(l), sumsq(l);
    for (double& x : T) x = rng() % 4 ? pick({0.0, -0.0}) : pick({1.0, -1.0});
    for (std::uint64_t j = 0; j < l; ++j) {
        mean[j] = pick({0.0, -0.0, 0.25});
        inv_std[j] = pick({1.0, -1.0});
        sumsq[j] = pick({0.0, -0.0, 2.0});
    }
    // The profile starts with zeros of both signs, NaNs and the empty value.
    auto start = [&](double empty) {
        std::vector<double> P(l);
        for (double& p : P) p = pick({0.0, -0.0, nan, empty});
        return P;
    };
    int compared = 0;
    for (Isa isa : telvaro::detail::kEveryIsa) {
        const KernelSet* k = telvaro::detail::kernels_for(isa);
        if (isa == Isa::baseline || !k) continue;
        ++compared;
        const std::string name = telvaro::detail::isa_name(isa);
        // Each kernel of `k` and of the baseline on the same start.
        auto compare = [&](double empty, const std::string& what, auto run) {
            std::vector<double> got = start(empty), want = got;
            run(*k, got.data());
            run(*baseline, want.data());
            expect_same_bits(got, want, (name + " " + what).c_str());
        };
        for (auto [b, e] : {std::pair<std::uint64_t, std::uint64_t>{0, R}, {R / 3, R / 2}}) {
            compare(-inf, "self-join normalized", [&](const KernelSet& s, double* P) {
                s.selfjoin_rows_normalized(T.data(), mean.data(), inv_std.data(), P, n, m, excl,
                                           b, e, scratch.data());
            });
            compare(inf, "self-join raw", [&](const KernelSet& s, double* P) {
                s.selfjoin_rows_raw(T.data(), sumsq.data(), P, n, m, excl, b, e, scratch.data());
            });
            // The series against itself as an AB-join: every pair.
            compare(-inf, "AB-join normalized", [&](const KernelSet& s, double* P) {
                s.abjoin_rows_normalized(T.data(), T.data(), mean.data(), inv_std.data(),
                                         mean.data(), inv_std.data(), P, n, m, b, e,
                                         scratch.data());
            });
            compare(inf, "AB-join raw", [&](const KernelSet& s, double* P) {
                s.abjoin_rows_raw(T.data(), T.data(), sumsq.data(), sumsq.data(), P, n, m, b, e,
                                  scratch.data());
            });
        }
    }
    if (compared == 0) GTEST_SKIP() << "only the baseline kernels run on this machine";
}

INSTANTIATE_TEST_SUITE_P(EveryInstructionSet, Kernels, ::testing::ValuesIn(telvaro::detail::kEveryIsa),
                         [](const auto& info) {
                             return std::string(telvaro::detail::isa_name(info.param));
                         });

// The engine runs the version TELVARO_ISA names (the test command runs this
// suite once per version available), else the fastest available.
TEST(Kernels, ActiveSetIsTheChosenVersion) {
    const Isa active = telvaro::detail::active_isa();
    EXPECT_EQ(&telvaro::detail::active_kernels(), telvaro::detail::kernels_for(active));
    EXPECT_EQ(&telvaro::detail::active_tile_kernels(), telvaro::detail::tile_kernels_for(active));
    const char* forced = std::getenv("TELVARO_ISA");
    if (forced && *forced) {
        EXPECT_STREQ(telvaro::detail::isa_name(active), forced);
    } else {
        for (Isa faster : {Isa::avx512, Isa::avx2_fma, Isa::neon}) {
            if (faster == active) break;
            EXPECT_FALSE(telvaro::detail::isa_available(faster)) << telvaro::detail::isa_name(faster);
        }
    }
    std::printf("kernel version in use: %s\n", telvaro::detail::isa_name(active));
}

}  // namespace
