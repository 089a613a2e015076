// Mean, population standard deviation and sum of squares of every window.
//
// Each window sum is built only from additions of the window's own values:
// the series is cut into aligned blocks of m positions, and window k (in
// block q = k / m) is the suffix of block q starting at k plus the prefix of
// block q + 1 ending at k + m - 1. Suffix sums are accumulated right to left
// and prefix sums left to right, so the cost is O(n) for any m, a NaN or an
// infinity reaches only the windows that contain it, and nothing is ever
// subtracted (running-sum differences lose everything below the largest
// value seen so far). Sums are kept in double-double so that the variance,
// Q/m - mean^2, survives the cancellation when the spread is small against
// the level.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "telvaro/telvaro.h"

namespace {

// Unevaluated sum hi + lo with |lo| <= ulp(hi) / 2.
struct DD {
    double hi;
    double lo;
};

// a + b = s + e exactly, for any finite a, b.
inline DD two_sum(double a, double b) {
    const double s = a + b;
    const double bb = s - a;
    const double e = (a - (s - bb)) + (b - bb);
    return {s, e};
}

// Same as two_sum when |a| >= |b| or a == 0.
inline DD fast_two_sum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}

// Once a sum is infinite or NaN its error term is NaN; dropping it keeps the
// high part equal to the plain floating-point sum (inf stays inf).
inline DD renormalize(DD s) {
    if (!std::isfinite(s.hi)) return {s.hi, 0.0};
    return fast_two_sum(s.hi, s.lo);
}

// Adds one double; the error of this step is at most about u^2 |acc|.
inline DD add(DD acc, double x) {
    DD s = two_sum(acc.hi, x);
    s.lo += acc.lo;
    return renormalize(s);
}

// x^2 is exactly p + e; both parts go in so the square loses nothing.
inline DD add_square(DD acc, double x) {
    const double p = x * x;
    const double e = std::fma(x, x, -p);
    DD s = two_sum(acc.hi, p);
    s.lo += acc.lo + e;
    return renormalize(s);
}

// Double-double sum with both low parts added exactly, so that a suffix and
// a prefix of very different size combine without losing the smaller one.
inline DD add(DD a, DD b) {
    DD s = two_sum(a.hi, b.hi);
    if (!std::isfinite(s.hi)) return {s.hi, 0.0};
    const DD t = two_sum(a.lo, b.lo);
    s.lo += t.hi;
    s = fast_two_sum(s.hi, s.lo);
    s.lo += t.lo;
    return fast_two_sum(s.hi, s.lo);
}

inline DD negate(DD a) { return {-a.hi, -a.lo}; }

// a / d, given inv = 1 / d rounded. q1 is within an ulp or two of hi / d, so
// the remainder hi - q1 * d from fma is exact or nearly, and the correction
// r / d only needs a few correct bits: the result keeps double-double
// accuracy while multiplying instead of dividing (this runs per window).
inline DD divide(DD a, double d, double inv) {
    const double q1 = a.hi * inv;
    const double r = std::fma(-q1, d, a.hi) + a.lo;
    return fast_two_sum(q1, r * inv);
}

inline DD square(DD a) {
    const double p = a.hi * a.hi;
    double e = std::fma(a.hi, a.hi, -p);
    e += 2.0 * a.hi * a.lo;
    return fast_two_sum(p, e);
}

struct WindowSums {
    DD sum;
    DD sumsq;
};

// Calls emit(k, sums) for every window k = 0 .. n - m, in decreasing k within
// each block. With WithSum false only the sums of squares are formed.
template <bool WithSum, typename Emit>
void for_each_window(const double* T, std::uint64_t n, std::uint64_t m,
                     Emit&& emit) {
    if (n < m) return;
    const std::uint64_t l = n - m + 1;
    // Prefix sums of the next block, one per window of the current block.
    std::vector<WindowSums> prefix(static_cast<std::size_t>(m < l ? m : l));
    const DD zero{0.0, 0.0};

    for (std::uint64_t start = 0; start < l; start += m) {
        const std::uint64_t count = (l - start < m) ? l - start : m;
        const double* next = T + start + m;  // first value of the next block

        // prefix[j] sums next[0 .. j - 1]; window start + j uses it.
        WindowSums running{zero, zero};
        prefix[0] = running;
        for (std::uint64_t j = 1; j < count; ++j) {
            const double x = next[j - 1];
            if constexpr (WithSum) running.sum = add(running.sum, x);
            running.sumsq = add_square(running.sumsq, x);
            prefix[j] = running;
        }

        // Suffix of this block, walked from its last position down to start;
        // positions at or after start + count belong to every window here.
        WindowSums suffix{zero, zero};
        for (std::uint64_t j = m; j-- > 0;) {
            const double x = T[start + j];
            if constexpr (WithSum) suffix.sum = add(suffix.sum, x);
            suffix.sumsq = add_square(suffix.sumsq, x);
            if (j < count) {
                WindowSums total{zero, zero};
                if constexpr (WithSum) total.sum = add(suffix.sum, prefix[j].sum);
                total.sumsq = add(suffix.sumsq, prefix[j].sumsq);
                emit(start + j, total);
            }
        }
    }
}

}  // namespace

void compute_mean_std(const double* T, double* mean, double* std,
                      std::uint64_t n, std::uint64_t m) {
    if (n < m) return;
    const double md = static_cast<double>(m);
    const double nan = std::nan("");
    const double inv = 1.0 / md;

    for_each_window<true>(T, n, m, [&](std::uint64_t k, const WindowSums& w) {
        if (!std::isfinite(w.sum.hi)) {
            // The window holds a NaN or an infinity (or its sum overflows):
            // the plain sum decides.
            mean[k] = w.sum.hi / md;
            std[k] = nan;
            return;
        }
        const DD mu = divide(w.sum, md, inv);
        mean[k] = mu.hi;
        if (!std::isfinite(w.sumsq.hi)) {  // a square overflowed
            std[k] = nan;
            return;
        }
        const DD var = add(divide(w.sumsq, md, inv), negate(square(mu)));
        // Rounding can leave a tiny negative residue where the spread is 0.
        if (var.hi > 0.0) std[k] = std::sqrt(var.hi);
        else std[k] = std::isnan(var.hi) ? nan : 0.0;
    });

    // Windows lying inside one run of equal finite values get that value and
    // a spread of exactly 0, whatever the rounding above did.
    std::uint64_t run_start = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (i == 0 || !(T[i] == T[i - 1]) || !std::isfinite(T[i])) run_start = i;
        if (i + 1 < m || !std::isfinite(T[i])) continue;
        const std::uint64_t k = i + 1 - m;
        if (run_start <= k) {
            mean[k] = T[k];
            std[k] = 0.0;
        }
    }
}

void compute_squared_sum(const double* T, double* sumsq, std::uint64_t n,
                         std::uint64_t m) {
    for_each_window<false>(T, n, m, [&](std::uint64_t k, const WindowSums& w) {
        sumsq[k] = w.sumsq.hi;
    });
}

namespace telvaro {

void compute_mean_std(const double* T, double* mean, double* std,
                      std::uint64_t n, std::uint64_t m) {
    ::compute_mean_std(T, mean, std, n, m);
}

}  // namespace telvaro
