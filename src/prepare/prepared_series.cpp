#include "prepare/prepared_series.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "prepare/working_copy.h"
#include "profile/polish.h"
#include "telvaro/telvaro.h"

namespace telvaro::detail {

TileSide PreparedSeries::side(std::uint64_t first) const {
    TileSide s{};
    s.X = X.data() + first;
    s.scale = scale.data() + first;
    if (arithmetic != Arithmetic::raw_exact) {
        s.norm2 = norm2.data() + first;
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
    Arithmetic arithmetic = Arithmetic::normalized;
    if (!normalize) {
        const bool exact = raw_products_exact(T, n, m, shift.T) &&
                           (!other || raw_products_exact(other, n_other, m, shift.other));
        arithmetic = exact ? Arithmetic::raw_exact : Arithmetic::raw_centred;
    }
    PreparedJoinSeries s;
    s.self = other == nullptr;
    s.cols = prepare_series(T, n, m, arithmetic, shift.T);
    if (other) s.rows = prepare_series(other, n_other, m, arithmetic, shift.other);
    return s;
}

RawGrid raw_grid(const double* T, std::uint64_t n, double shift) {
    RawGrid g;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (!std::isfinite(T[i])) continue;
        const double x = T[i] - shift;
        if (x == 0.0) continue;
        if (x - x != 0.0 || std::fabs(x) > 0x1p52) {
            g.on_grid = false;
            return g;
        }
        int exponent = 0;
        const double fraction = std::frexp(x, &exponent);  // x = fraction * 2^exponent
        auto mantissa = static_cast<std::uint64_t>(std::fabs(std::ldexp(fraction, 53)));
        int trailing = 0;
        while ((mantissa & 1) == 0) mantissa >>= 1, ++trailing;
        g.grid = std::min(g.grid, exponent - 53 + trailing);
        g.largest = std::max(g.largest, std::fabs(x));
    }
    return g;
}

void RawGrid::add(const RawGrid& o) {
    on_grid = on_grid && o.on_grid;
    grid = std::min(grid, o.grid);
    largest = std::max(largest, o.largest);
}

bool raw_grid_exact(const RawGrid& g, std::uint64_t m) {
    if (!g.on_grid) return false;
    if (g.largest == 0.0) return true;
    // Values are integers k * 2^grid with |k| <= K; products and their sums
    // stay below m K^2, exact while that is below 2^53.
    const double K = std::ldexp(g.largest, -g.grid);
    return K * K * static_cast<double>(m) < 0x1p53;
}

bool raw_products_exact(const double* T, std::uint64_t n, std::uint64_t m, double shift) {
    return raw_grid_exact(raw_grid(T, n, shift), m);
}

PreparedSeries prepare_series(const double* T, std::uint64_t n, std::uint64_t m,
                              Arithmetic arithmetic, double shift) {
    PreparedSeries s;
    s.n = n;
    s.m = m;
    s.arithmetic = arithmetic;
    if (n < m || m == 0) return s;
    const std::uint64_t l = s.l = n - m + 1;
    s.X = make_line_array(n);
    s.scale = make_line_array(l);
    const bool has_nonfinite = shifted_copy(T, n, shift, s.X.data());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (arithmetic != Arithmetic::normalized) {
        // The same validity and sums of squares as the row-block joins
        // (unusable values of X become 0).
        raw_stats(T, s.X.data(), n, m, has_nonfinite, s.scale.data());
        if (arithmetic == Arithmetic::raw_exact) return s;
    }
    std::vector<double> inv_std;
    s.mu = make_line_array(l);
    if (arithmetic == Arithmetic::normalized) {
        // Validity as in the row-block joins: NaN inverse deviations mark the
        // invalid windows, and unusable values of X become 0.
        inv_std = make_array(l);
        normalized_stats(T, s.X.data(), n, m, has_nonfinite, s.mu.data(), inv_std.data());
    }
    // Means and deviations of the zeroed copy, finite for every window: the
    // recurrence runs through invalid windows too, and it holds only with the
    // true means of the values it steps over.
    std::vector<double> sd = make_array(l);
    ::compute_mean_std(s.X.data(), s.mu.data(), sd.data(), n, m);
    const double md = static_cast<double>(m), root_m = std::sqrt(md);
    for (std::uint64_t k = 0; k < l; ++k) {
        if (arithmetic == Arithmetic::normalized)
            s.scale[k] = std::isnan(inv_std[k]) ? nan : 1.0 / (sd[k] * root_m);
        else
            s.scale[k] = std::isnan(s.scale[k]) ? nan : md * (sd[k] * sd[k]);
    }
    s.df = make_line_array(l);
    s.dg = make_line_array(l);
    const double* X = s.X.data();
    for (std::uint64_t k = 1; k < l; ++k) {
        s.df[k] = (X[k + m - 1] - X[k - 1]) * 0.5;
        s.dg[k] = (X[k + m - 1] - s.mu[k]) + (X[k - 1] - s.mu[k - 1]);
    }
    s.norm2 = make_line_array(l);
    for (std::uint64_t k = 0; k < l; ++k) s.norm2[k] = md * (sd[k] * sd[k]);
    return s;
}

std::vector<std::uint64_t> unresolved_windows(const PreparedSeries& s) {
    std::vector<std::uint64_t> out;
    if (s.arithmetic == Arithmetic::raw_exact || s.l == 0) return out;
    const double md = static_cast<double>(s.m);
    if (s.arithmetic == Arithmetic::normalized) {
        for (std::uint64_t k = 0; k < s.l; ++k) {
            if (std::isnan(s.scale[k])) continue;
            // The spread from the running sums is good to far better than
            // 2^-10 of the level; where the level is within 2^10 of it there
            // is nothing to look at more closely.
            const double quick = std::sqrt(s.norm2[k] / md);
            if (quick > 0.0 && std::fabs(s.mu[k]) <= 0x1p10 * quick) continue;
            // The true spread (each value centred on a double-double mean),
            // against the level and against the spread the kernels scale by.
            const WindowCentres c = window_centres(s.X.data() + k, 1, s.m);
            const double spread = 1.0 / (c.inv_norm[0] * std::sqrt(md));
            const bool resolved = spread > 0.0 && std::fabs(s.mu[k]) <= 0x1p21 * spread &&
                                  std::fabs(quick - spread) <= 0x1p-20 * spread;
            if (!resolved) out.push_back(k);
        }
        return out;
    }
    std::vector<double> norms;
    norms.reserve(s.l);
    for (std::uint64_t k = 0; k < s.l; ++k)
        if (!std::isnan(s.scale[k])) norms.push_back(s.norm2[k]);
    if (norms.empty()) return out;
    const auto middle = norms.begin() + static_cast<std::ptrdiff_t>(norms.size() / 2);
    std::nth_element(norms.begin(), middle, norms.end());
    const double limit = 0x1p22 * *middle;
    for (std::uint64_t k = 0; k < s.l; ++k)
        if (!std::isnan(s.scale[k]) && s.norm2[k] > limit) out.push_back(k);
    return out;
}

PreparedJoinSeries prepare_for_tiles(const double* T, std::uint64_t n, const double* other,
                                     std::uint64_t n_other, std::uint64_t m, bool normalize) {
    PreparedJoinSeries s = prepare_join(T, n, other, n_other, m, normalize);
    for (PreparedSeries* side : {&s.cols, &s.rows})
        for (const std::uint64_t k : unresolved_windows(*side)) side->scale[k] = unresolved_scale();
    return s;
}

}  // namespace telvaro::detail
