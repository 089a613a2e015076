/*
 * Builds the shifted, finite copy of a series that the joins work on, plus per-window statistics
 * in which NaN marks an unusable window. A caller picks a shift with center_of, fills X with
 * shifted_copy, then passes X, the original T and the returned flag to normalized_stats or
 * raw_stats. Both of these may still change X, so it is ready for dot products only after they
 * return.
 */
#include "prepare/working_copy.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "telvaro/telvaro.h"

namespace telvaro::detail {

std::vector<double> make_array(std::uint64_t count, double value) {
    // 2^61 doubles take 2^64 bytes, one more than a 64-bit size can hold.
    if (count >= (std::uint64_t{1} << 61)) throw std::length_error("vector");
    return std::vector<double>(count, value);
}

LineArray<double> make_line_array(std::uint64_t count, double value) {
    if (count >= (std::uint64_t{1} << 61)) throw std::length_error("vector");
    return LineArray<double>(count, value);
}

namespace {

// Reorders `values`, so callers pass a scratch copy. An even count takes the upper middle value:
// 1, 2, 3, 10 gives 3.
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
    // With m = 3 and a bad value at 4, next_clean becomes 5 and windows 2, 3 and 4 are marked;
    // window 5 is not.
    std::uint64_t next_clean = 0;  // first window start after the last bad value
    for (std::uint64_t i = 0; i < n; ++i) {
        if (!std::isfinite(T[i])) next_clean = i + 1;
        if (i + 1 >= m) {
            const std::uint64_t k = i + 1 - m;
            if (k < next_clean) mark(k);
        }
    }
}

// Values of X too large for windows of m values become NaN, so that the
// window statistics mark exactly the windows holding them as invalid (a NaN
// reaches only its own windows there). Returns whether there was any.
bool mark_too_large(double* X, std::uint64_t n, std::uint64_t m) {
    // A square that overflows to infinity also exceeds the limit, so it needs no test of its own.
    const double limit = max_square(m);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    bool any = false;
    for (std::uint64_t i = 0; i < n; ++i)
        if (X[i] * X[i] > limit) {
            X[i] = nan;
            any = true;
        }
    return any;
}

// The kernels get 0 in place of the marked values, like non-finite ones.
void zero_marked(double* X, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i)
        if (std::isnan(X[i])) X[i] = 0.0;
}

}  // namespace

double max_square(std::uint64_t m) { return DBL_MAX / 32 / static_cast<double>(m); }

double center_of(const double* T, std::uint64_t n, double* scratch) {
    return rounded_median(scratch, copy_finite(T, n, scratch));
}

// `scratch` needs room for n1 + n2 values, since the second series is packed right behind the
// finite values of the first.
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
        X[i] = finite ? T[i] - shift : 0.0;
    }
    return has_nonfinite;
}

void normalized_stats(const double* T, double* X, std::uint64_t n,
                      std::uint64_t m, bool has_nonfinite, double* mean,
                      double* inv_std) {
    if (n < m) return;
    const std::uint64_t l = n - m + 1;
    // The marks must be in X while the statistics run and gone afterwards, when the dot products
    // read it.
    const bool too_large = mark_too_large(X, n, m);
    ::compute_mean_std(X, mean, inv_std, n, m);
    if (too_large) zero_marked(X, n);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::uint64_t k = 0; k < l; ++k) {
        // Until here inv_std holds the standard deviation. A zero gives an infinite reciprocal,
        // which `usable` discards; a NaN fails the >= test.
        const double inv = 1.0 / inv_std[k];
        const bool usable = inv_std[k] >= kMinStd && std::isfinite(mean[k]);
        inv_std[k] = usable ? inv : nan;
    }
    // X holds 0 at these positions, so its statistics look valid; only T still shows where they
    // were.
    if (has_nonfinite)
        for_each_nonfinite_window(T, n, m, [&](std::uint64_t k) { inv_std[k] = nan; });
}

void raw_stats(const double* T, double* X, std::uint64_t n, std::uint64_t m,
               bool has_nonfinite, double* sumsq) {
    if (n < m) return;
    // Windows with a marked value get their NaN from the sum itself, which zeroing X later does
    // not undo.
    const bool too_large = mark_too_large(X, n, m);
    ::compute_squared_sum(X, sumsq, n, m);
    if (too_large) zero_marked(X, n);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (has_nonfinite)
        for_each_nonfinite_window(T, n, m, [&](std::uint64_t k) { sumsq[k] = nan; });
}

}  // namespace telvaro::detail
