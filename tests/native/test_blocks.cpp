#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "telvaro/telvaro.h"

namespace {

using Series = std::vector<double>;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const double kSentinel = -12345.678;

struct Stats {
    Series mean, std, sumsq;
};

// Outputs are given two spare slots filled with a sentinel, which must survive.
Stats window_stats(const Series& T, std::uint64_t m) {
    const std::size_t l = T.size() >= m ? T.size() - m + 1 : 0;
    Stats s{Series(l + 2, kSentinel), Series(l + 2, kSentinel), Series(l + 2, kSentinel)};
    compute_mean_std(T.data(), s.mean.data(), s.std.data(), T.size(), m);
    compute_squared_sum(T.data(), s.sumsq.data(), T.size(), m);
    for (Series* out : {&s.mean, &s.std, &s.sumsq}) {
        EXPECT_EQ((*out)[l], kSentinel);
        EXPECT_EQ((*out)[l + 1], kSentinel);
        out->resize(l);
    }
    return s;
}

Series dot_naive(const Series& T, const Series& Q) {
    const std::size_t l = T.size() >= Q.size() ? T.size() - Q.size() + 1 : 0;
    Series out(l + 1, kSentinel);
    sliding_dot_product_naive(T.data(), Q.data(), out.data(), T.size(), Q.size());
    EXPECT_EQ(out[l], kSentinel);
    out.resize(l);
    return out;
}

Series dot_fft(const Series& T, const Series& Q) {
    const std::size_t l = T.size() >= Q.size() ? T.size() - Q.size() + 1 : 0;
    Series out(l + 1, kSentinel);
    telvaro::sliding_dot_product(T.data(), Q.data(), out.data(), T.size(), Q.size());
    EXPECT_EQ(out[l], kSentinel);
    out.resize(l);
    return out;
}

Series random_walk(std::size_t n, double offset, std::uint32_t seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> step(0.0, 1.0);
    Series T(n);
    double level = 0.0;
    for (double& x : T) {
        level += step(gen);
        x = offset + level;
    }
    return T;
}

double ulp(double x) {
    x = std::fabs(x);
    return std::nextafter(x, kInf) - x;
}

// Reference statistics of one window in 80-bit long double, two-pass. With
// windows of at most a few hundred values its error stays about 2^-11 of the
// tolerances below, so it serves as exact here.
struct Reference {
    double mean, std, sumsq, max_abs;
};

Reference reference(const double* x, std::uint64_t m) {
    long double sum = 0, sumsq = 0, max_abs = 0;
    for (std::uint64_t i = 0; i < m; ++i) {
        sum += x[i];
        sumsq += static_cast<long double>(x[i]) * x[i];
        max_abs = std::max(max_abs, std::fabs(static_cast<long double>(x[i])));
    }
    const long double mean = sum / m;
    long double dev = 0;
    for (std::uint64_t i = 0; i < m; ++i) dev += (x[i] - mean) * (x[i] - mean);
    return {static_cast<double>(mean), static_cast<double>(std::sqrt(dev / m)),
            static_cast<double>(sumsq), static_cast<double>(max_abs)};
}

// The accuracy promised for finite windows: mean within 4 ulps of the
// window's largest magnitude, std within 1e-12 relative plus those 4 ulps,
// sum of squares within 1e-12 relative.
void expect_accurate(const Series& T, std::uint64_t m, const Stats& s, std::size_t k) {
    const Reference r = reference(T.data() + k, m);
    const double ulps = 4 * ulp(r.max_abs);
    EXPECT_NEAR(s.mean[k], r.mean, ulps) << "window " << k << " m " << m;
    EXPECT_NEAR(s.std[k], r.std, 1e-12 * r.std + ulps) << "window " << k << " m " << m;
    EXPECT_NEAR(s.sumsq[k], r.sumsq, 1e-12 * r.sumsq) << "window " << k << " m " << m;
}

bool contains_non_finite(const Series& T, std::size_t k, std::uint64_t m) {
    return std::any_of(T.begin() + k, T.begin() + k + m,
                       [](double x) { return !std::isfinite(x); });
}

TEST(WindowStats, SpecifiedExamples) {
    const Series T{1, 2, 3, 4};
    const Stats two = window_stats(T, 2);
    EXPECT_EQ(two.mean, (Series{1.5, 2.5, 3.5}));
    EXPECT_EQ(two.std, (Series{0.5, 0.5, 0.5}));
    EXPECT_EQ(two.sumsq, (Series{5, 13, 25}));
    const Stats four = window_stats(T, 4);  // m = n: one window
    EXPECT_EQ(four.mean, Series{2.5});
    EXPECT_EQ(four.std, Series{1.118033988749895});
    EXPECT_EQ(four.sumsq, Series{30});
}

TEST(WindowStats, SingleValueWindows) {
    const Series T{1e16, 1, 2, -3.5, 1e-300};
    const Stats s = window_stats(T, 1);
    EXPECT_EQ(s.mean, T);
    EXPECT_EQ(s.std, Series(T.size(), 0.0));
    for (std::size_t k = 0; k < T.size(); ++k) EXPECT_EQ(s.sumsq[k], T[k] * T[k]);
}

TEST(WindowStats, NoWindowsWritesNothing) {
    // window_stats checks that the sentinels survive.
    EXPECT_TRUE(window_stats(Series{1, 2, 3}, 4).mean.empty());
    EXPECT_TRUE(window_stats(Series{}, 1).mean.empty());
}

// Cases where differences of running sums fail: cancellation against an
// earlier large value, rounding residue in a constant window, the spread
// lost below the level, and a NaN poisoning everything after it.
TEST(WindowStats, CasesThatBreakRunningSums) {
    Stats s = window_stats({1e16, 1, 2}, 1);
    EXPECT_EQ(s.mean, (Series{1e16, 1, 2}));

    s = window_stats(Series(6, 0.1), 3);
    EXPECT_EQ(s.mean, Series(4, 0.1));
    EXPECT_EQ(s.std, Series(4, 0.0));

    s = window_stats({100000001, 100000002, 100000003, 100000004}, 2);
    EXPECT_EQ(s.mean, (Series{100000001.5, 100000002.5, 100000003.5}));
    EXPECT_EQ(s.std, Series(3, 0.5));

    s = window_stats({1, 2, 3, kNaN, 1, 1, 1, 2}, 2);
    EXPECT_EQ(s.mean[1], 2.5);
    for (std::size_t k : {2, 3}) {
        EXPECT_TRUE(std::isnan(s.mean[k]));
        EXPECT_TRUE(std::isnan(s.std[k]));
        EXPECT_TRUE(std::isnan(s.sumsq[k]));
    }
    EXPECT_EQ(std::vector<double>(s.mean.begin() + 4, s.mean.end()), (Series{1, 1, 1.5}));
    EXPECT_EQ(std::vector<double>(s.std.begin() + 4, s.std.end()), (Series{0, 0, 0.5}));
    EXPECT_EQ(std::vector<double>(s.sumsq.begin() + 4, s.sumsq.end()), (Series{2, 2, 5}));
}

TEST(WindowStats, AccurateOnRandomWalks) {
    for (double offset : {0.0, 1e3, 1e5, 1e7, 1e8}) {
        const Series T = random_walk(300, offset, 7);
        for (std::uint64_t m : {1, 2, 3, 7, 64, 100, 299, 300}) {
            const Stats s = window_stats(T, m);
            for (std::size_t k = 0; k < s.mean.size(); ++k) expect_accurate(T, m, s, k);
        }
    }
}

TEST(WindowStats, ConstantRunsAreExact) {
    // Values and sizes where the rounding of the double-double variance
    // leaves a residue (about 1e-16 to 1e-5 here) unless runs are recognised.
    const std::vector<std::pair<double, std::uint64_t>> cases{
        {0.1, 3}, {1.257302210933933, 14}, {-232.50307746388344, 3},
        {130400004513.01372, 37}, {1e8 + 0.3, 4}};
    for (auto [value, m] : cases) {
        Series T = random_walk(2 * m + 20, 0.0, 3);
        std::fill_n(T.begin() + 10, m + 2, value);  // three windows lie inside
        const Stats s = window_stats(T, m);
        for (std::size_t k = 10; k < 13; ++k) {
            EXPECT_EQ(s.mean[k], value) << k << " m " << m;
            EXPECT_EQ(s.std[k], 0.0) << k << " m " << m;
        }
        EXPECT_NE(s.std[9], 0.0);
        EXPECT_NE(s.std[13], 0.0);
    }
}

TEST(WindowStats, NonFiniteValuesStayInTheirWindows) {
    Series T = random_walk(60, 1e5, 11);
    T[10] = kNaN;
    T[30] = kInf;
    T[45] = kInf;
    T[47] = -kInf;
    const std::uint64_t m = 5;
    const Stats s = window_stats(T, m);
    for (std::size_t k = 0; k < s.mean.size(); ++k) {
        if (!contains_non_finite(T, k, m)) {
            expect_accurate(T, m, s, k);
            continue;
        }
        // What plain IEEE sums give: NaN, or +-inf when every infinity
        // has the same sign.
        bool nan = false, plus = false, minus = false;
        for (std::size_t i = k; i < k + m; ++i) {
            nan |= std::isnan(T[i]);
            plus |= T[i] == kInf;
            minus |= T[i] == -kInf;
        }
        EXPECT_TRUE(std::isnan(s.std[k])) << k;
        if (nan || (plus && minus)) {
            EXPECT_TRUE(std::isnan(s.mean[k])) << k;
        } else {
            EXPECT_EQ(s.mean[k], plus ? kInf : -kInf) << k;
        }
        if (nan) {
            EXPECT_TRUE(std::isnan(s.sumsq[k])) << k;
        } else {
            EXPECT_EQ(s.sumsq[k], kInf) << k;
        }
    }
}

TEST(WindowStats, QuietDataAfterASpike) {
    std::mt19937_64 gen(5);
    std::uniform_real_distribution<double> quiet(-1e-3, 1e-3);
    Series T(200);
    for (double& x : T) x = quiet(gen);
    T[3] = 1e6;
    for (std::uint64_t m : {4, 16, 50}) {
        const Stats s = window_stats(T, m);
        for (std::size_t k = 0; k < s.mean.size(); ++k) expect_accurate(T, m, s, k);
    }
    // A value whose square overflows spoils only the windows holding it.
    T[100] = 1e200;
    const std::uint64_t m = 8;
    const Stats s = window_stats(T, m);
    for (std::size_t k = 0; k < s.mean.size(); ++k) {
        if (k + m <= 100 || k > 100) expect_accurate(T, m, s, k);
        else EXPECT_EQ(s.sumsq[k], kInf) << k;
    }
}

TEST(WindowStats, SquaredSumMatchesMeanAndStd) {
    // sumsq / m = mean^2 + std^2, up to the rounding of each output.
    const Series T = random_walk(500, 1e3, 13);
    for (std::uint64_t m : {1, 10, 128, 500}) {
        const Stats s = window_stats(T, m);
        for (std::size_t k = 0; k < s.mean.size(); ++k) {
            const double moment = s.sumsq[k] / static_cast<double>(m);
            EXPECT_NEAR(moment, s.mean[k] * s.mean[k] + s.std[k] * s.std[k], 1e-14 * moment);
        }
    }
}

TEST(WindowStats, Deterministic) {
    const Series T = random_walk(10000, 1e7, 17);
    const Stats a = window_stats(T, 333), b = window_stats(T, 333);
    EXPECT_EQ(0, std::memcmp(a.std.data(), b.std.data(), a.std.size() * sizeof(double)));
    EXPECT_EQ(0, std::memcmp(a.mean.data(), b.mean.data(), a.mean.size() * sizeof(double)));
}

TEST(SlidingDotProduct, NaiveIsExactOnSmallIntegers) {
    EXPECT_EQ(dot_naive({1, 2, 3, 4}, {1, 1}), (Series{3, 5, 7}));
    EXPECT_EQ(dot_naive({1, 2, 3, 4}, {2, -1, 3, 1}), Series{13});
    EXPECT_EQ(dot_fft({1, 2, 3, 4}, {1, 1}), (Series{3, 5, 7}));  // errors far below 0.5
}

TEST(SlidingDotProduct, NoWindowsWritesNothing) {
    // The helpers check that the sentinel after the last window survives.
    const Series T{1, 2, 3};
    const Series Q{1, 1, 1, 1};
    EXPECT_TRUE(dot_naive(T, Q).empty());
    EXPECT_TRUE(dot_fft(T, Q).empty());
}

TEST(SlidingDotProduct, FftAgreesWithNaive) {
    // Each output is bounded by |T| |Q| (Cauchy-Schwarz) and the transforms
    // add errors of about u log2(2n) times that; 1e-13 leaves ample room
    // while a shifted or dropped term would be off by O(1) of it.
    std::mt19937_64 gen(19);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (std::size_t n : {1, 2, 5, 64, 1000, 1031}) {
        const Series T = random_walk(n, 1e3, static_cast<std::uint32_t>(n));
        for (std::size_t m : {std::size_t{1}, (n + 2) / 3, n}) {
            Series Q(m);
            for (double& q : Q) q = normal(gen);
            double nt = 0, nq = 0;
            for (double x : T) nt += x * x;
            for (double q : Q) nq += q * q;
            const double tol = 1e-13 * std::sqrt(nt) * std::sqrt(nq);
            const Series a = dot_fft(T, Q), b = dot_naive(T, Q);
            ASSERT_EQ(a.size(), n - m + 1);
            for (std::size_t k = 0; k < a.size(); ++k)
                EXPECT_NEAR(a[k], b[k], tol) << "n " << n << " m " << m << " k " << k;
        }
    }
}

TEST(SlidingDotProduct, NonFiniteSeriesValuesStayInTheirWindows) {
    Series T = random_walk(100, 0.0, 23);
    T[20] = kNaN;
    T[50] = kInf;
    T[51] = -kInf;
    T[99] = kNaN;
    const Series Q{0.5, -1.0, 2.0, 0.25, 1.5, 3.0, -0.75};
    const Series a = dot_fft(T, Q), b = dot_naive(T, Q);
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (contains_non_finite(T, k, Q.size())) {
            // Computed directly, by the naive form's chain: the same value.
            EXPECT_FALSE(std::isfinite(a[k])) << k;
            EXPECT_TRUE(a[k] == b[k] || (std::isnan(a[k]) && std::isnan(b[k]))) << k;
        } else {
            EXPECT_NEAR(a[k], b[k], 1e-9) << k;  // |T| |Q| is below 1e4 here
        }
    }

    Series single_inf(10, 1.0);
    single_inf[4] = kInf;
    const Series c = dot_fft(single_inf, {1.0, 2.0});
    EXPECT_EQ(c[3], kInf);
    EXPECT_EQ(c[4], kInf);
    for (std::size_t k : {0, 1, 2, 5, 6, 7, 8}) EXPECT_NEAR(c[k], 3.0, 1e-14) << k;
}

TEST(SlidingDotProduct, NonFiniteQueryReachesEveryWindow) {
    const Series T = random_walk(50, 0.0, 29);
    for (double bad : {kNaN, kInf}) {
        for (double x : dot_fft(T, {1.0, bad, 2.0})) EXPECT_FALSE(std::isfinite(x));
    }
}

}  // namespace
