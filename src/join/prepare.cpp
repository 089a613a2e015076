/*
 * Turns raw series into shifted copies and per-window statistics, and turns finished join scores
 * into distances. A centre from center_of() can serve as the shift of shifted_copy(), whose output
 * X and returned flag then feed normalized_stats() or raw_stats(). Those compute from X and go
 * back to T only to find non-finite values. NaN in inv_std or sumsq marks a window as unusable.
 */
#include "join/prepare.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "telvaro/telvaro.h"

namespace telvaro::detail {

std::vector<double> make_array(std::uint64_t count, double value) {
    // 2^61 doubles of 8 bytes would take 2^64 bytes, more than a 64-bit size can hold.
    if (count >= (std::uint64_t{1} << 61)) throw std::length_error("vector");
    return std::vector<double>(count, value);
}

namespace {

// Reorders values, which must hold no NaN for nth_element to order them. An even count takes the
// upper middle: 1, 2, 3, 4 gives 3.
double rounded_median(double* values, std::uint64_t count) {
    if (count == 0) return 0.0;
    double* middle = values + count / 2;
    std::nth_element(values, middle, values + count);
    const double median = *middle;
    if (std::fabs(median) < 1.0) return 0.0;
    return std::nearbyint(median);
}

std::uint64_t copy_finite(const double* T, std::uint64_t n, double* out) {
    std::uint64_t count = 0;
    for (std::uint64_t i = 0; i < n; ++i)
        if (std::isfinite(T[i])) out[count++] = T[i];
    return count;
}

// Calls mark(k) for every window k that contains a non-finite value of T.
template <typename Mark>
void for_each_nonfinite_window(const double* T, std::uint64_t n, std::uint64_t m,
                               Mark mark) {
    // With m = 3 and a bad value at index 2, next_clean becomes 3, so windows 0, 1 and 2 are
    // marked and window 3 is not.
    std::uint64_t next_clean = 0;  // first window start after the last bad value
    for (std::uint64_t i = 0; i < n; ++i) {
        if (!std::isfinite(T[i])) next_clean = i + 1;
        if (i + 1 >= m) {
            const std::uint64_t k = i + 1 - m;
            if (k < next_clean) mark(k);
        }
    }
}

}  // namespace

double center_of(const double* T, std::uint64_t n, double* scratch) {
    return rounded_median(scratch, copy_finite(T, n, scratch));
}

// Takes one median over both series pooled; scratch needs room for n1 + n2 values.
double center_of(const double* T1, std::uint64_t n1, const double* T2,
                 std::uint64_t n2, double* scratch) {
    std::uint64_t count = copy_finite(T1, n1, scratch);
    count += copy_finite(T2, n2, scratch + count);
    return rounded_median(scratch, count);
}

bool shifted_copy(const double* T, std::uint64_t n, double shift, double* X) {
    bool has_nonfinite = false;
    for (std::uint64_t i = 0; i < n; ++i) {
        const bool finite = std::isfinite(T[i]);
        has_nonfinite |= !finite;
        // The zero keeps window sums over X finite, so the returned flag is what tells later steps
        // to look for bad windows in T.
        X[i] = finite ? T[i] - shift : 0.0;
    }
    return has_nonfinite;
}

void normalized_stats(const double* T, const double* X, std::uint64_t n,
                      std::uint64_t m, bool has_nonfinite, double* mean,
                      double* inv_std) {
    if (n < m) return;
    const std::uint64_t l = n - m + 1;
    ::compute_mean_std(X, mean, inv_std, n, m);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::uint64_t k = 0; k < l; ++k) {
        const double inv = 1.0 / inv_std[k];
        // inv_std holds the deviation until here. A zero deviation gives an infinite inverse and
        // an infinite one gives 0; both are rejected.
        const bool usable = std::isfinite(inv) && std::isfinite(mean[k]) && inv > 0.0;
        inv_std[k] = usable ? inv : nan;
    }
    // Must follow the loop above, since the zeros in X can give such a window ordinary-looking
    // statistics.
    if (has_nonfinite)
        for_each_nonfinite_window(T, n, m, [&](std::uint64_t k) { inv_std[k] = nan; });
}

void raw_stats(const double* T, const double* X, std::uint64_t n, std::uint64_t m,
               bool has_nonfinite, double* sumsq) {
    if (n < m) return;
    const std::uint64_t l = n - m + 1;
    ::compute_squared_sum(X, sumsq, n, m);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // |a|^2 - 2 a.b + |b|^2 stays finite when each sum is at most DBL_MAX / 4.
    const double limit = DBL_MAX / 4;
    // The negated comparison also catches a NaN sum.
    for (std::uint64_t k = 0; k < l; ++k)
        if (!(sumsq[k] <= limit)) sumsq[k] = nan;
    if (has_nonfinite)
        for_each_nonfinite_window(T, n, m, [&](std::uint64_t k) { sumsq[k] = nan; });
}

void correlations_to_distances(double* P, std::uint64_t l, std::uint64_t m) {
    const double inv_m = 1.0 / static_cast<double>(m);
    const double two_m = static_cast<double>(m) + static_cast<double>(m);
    const double inf = std::numeric_limits<double>::infinity();
    for (std::uint64_t j = 0; j < l; ++j) {
        // P[j] is m times the correlation: m = 4 and P[j] = 2 give 8 - 8 * 0.5 = 4, so distance 2.
        // Rounding can push the radicand just below 0, hence the clamp.
        const double radicand = std::fma(-two_m, P[j] * inv_m, two_m);
        P[j] = P[j] == kLowest ? inf : std::sqrt(std::max(radicand, 0.0));
    }
}

// Works in place; entries still at kHighest become infinity.
void squared_to_distances(double* P, std::uint64_t l) {
    const double inf = std::numeric_limits<double>::infinity();
    for (std::uint64_t j = 0; j < l; ++j)
        P[j] = P[j] == kHighest ? inf : std::sqrt(std::max(P[j], 0.0));
}

}  // namespace telvaro::detail
