#include "prepare/prepared_series.h"

#include <cmath>
#include <limits>

#include "prepare/working_copy.h"
#include "telvaro/telvaro.h"

namespace telvaro::detail {

TileSide PreparedSeries::side(std::uint64_t first) const {
    TileSide s{};
    s.X = X.data() + first;
    s.scale = scale.data() + first;
    if (normalize) {
        s.mu = mu.data() + first;
        s.df = df.data() + first;
        s.dg = dg.data() + first;
    }
    return s;
}

double series_shift(const double* T, std::uint64_t n) {
    std::vector<double> scratch = make_array(n);
    return center_of(T, n, scratch.data());
}

double series_shift(const double* T1, std::uint64_t n1, const double* T2, std::uint64_t n2) {
    std::vector<double> scratch = make_array(n1 + n2);
    return center_of(T1, n1, T2, n2, scratch.data());
}

PreparedSeries prepare_series(const double* T, std::uint64_t n, std::uint64_t m,
                              bool normalize, double shift) {
    PreparedSeries s;
    s.n = n;
    s.m = m;
    s.normalize = normalize;
    if (n < m || m == 0) return s;
    const std::uint64_t l = s.l = n - m + 1;
    s.X = make_array(n);
    s.scale = make_array(l);
    const bool has_nonfinite = shifted_copy(T, n, shift, s.X.data());
    if (!normalize) {
        // The same validity and sums of squares as the row-block joins.
        raw_stats(T, s.X.data(), n, m, has_nonfinite, s.scale.data());
        return s;
    }
    // Validity as in the row-block joins (NaN inverse deviations mark the
    // invalid windows; unusable values of X become 0) ...
    std::vector<double> inv_std = make_array(l);
    s.mu = make_array(l);
    normalized_stats(T, s.X.data(), n, m, has_nonfinite, s.mu.data(), inv_std.data());
    // ... then means and deviations of the zeroed copy, finite for every
    // window: the recurrence runs through invalid windows too, and it holds
    // only with the true means of the values it steps over.
    std::vector<double> sd = make_array(l);
    ::compute_mean_std(s.X.data(), s.mu.data(), sd.data(), n, m);
    const double root_m = std::sqrt(static_cast<double>(m));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::uint64_t k = 0; k < l; ++k)
        s.scale[k] = std::isnan(inv_std[k]) ? nan : 1.0 / (sd[k] * root_m);
    s.df = make_array(l);
    s.dg = make_array(l);
    const double* X = s.X.data();
    for (std::uint64_t k = 1; k < l; ++k) {
        s.df[k] = (X[k + m - 1] - X[k - 1]) * 0.5;
        s.dg[k] = (X[k + m - 1] - s.mu[k]) + (X[k - 1] - s.mu[k - 1]);
    }
    return s;
}

}  // namespace telvaro::detail
