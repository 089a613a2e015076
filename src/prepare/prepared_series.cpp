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

JoinShifts join_shifts(const double* T, std::uint64_t n, const double* other,
                       std::uint64_t n_other, bool normalize) {
    JoinShifts s;
    if (!other) {
        s.T = s.other = series_shift(T, n);
    } else if (normalize) {
        s.T = series_shift(T, n);
        s.other = series_shift(other, n_other);
    } else {
        s.T = s.other = series_shift(T, n, other, n_other);
    }
    return s;
}

PreparedJoinSeries prepare_join(const double* T, std::uint64_t n, const double* other,
                                std::uint64_t n_other, std::uint64_t m, bool normalize) {
    const JoinShifts shift = join_shifts(T, n, other, n_other, normalize);
    PreparedJoinSeries s;
    s.self = other == nullptr;
    s.cols = prepare_series(T, n, m, normalize, shift.T);
    if (other) s.rows = prepare_series(other, n_other, m, normalize, shift.other);
    return s;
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
