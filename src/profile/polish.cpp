#include "profile/polish.h"

#include <omp.h>

#include <cmath>
#include <limits>
#include <vector>

namespace telvaro::detail {

namespace {

// The window's values minus their mean, with the mean as a double-double
// (Neumaier's sum, then one correction step of the division by m).
void centred(const double* x, std::uint64_t m, double* out) {
    double sum = 0.0, carry = 0.0;
    for (std::uint64_t t = 0; t < m; ++t) {
        const double s = sum + x[t];
        carry += std::fabs(sum) >= std::fabs(x[t]) ? (sum - s) + x[t] : (x[t] - s) + sum;
        sum = s;
    }
    const double md = static_cast<double>(m);
    const double hi = sum / md;
    const double lo = (std::fma(-hi, md, sum) + carry) / md;
    for (std::uint64_t t = 0; t < m; ++t) out[t] = (x[t] - hi) - lo;
}

double inverse_norm(const double* c, std::uint64_t m) {
    double ss = 0.0;
    for (std::uint64_t t = 0; t < m; ++t) ss = std::fma(c[t], c[t], ss);
    return 1.0 / std::sqrt(ss);
}

double normalized_distance(const double* a, const double* b, std::uint64_t m, double* ca,
                           double* cb) {
    centred(a, m, ca);
    centred(b, m, cb);
    const double ia = inverse_norm(ca, m), ib = inverse_norm(cb, m);
    double sum = 0.0;
    for (std::uint64_t t = 0; t < m; ++t) {
        const double d = ca[t] * ia - cb[t] * ib;
        sum = std::fma(d, d, sum);
    }
    return std::sqrt(static_cast<double>(m) * sum);
}

double raw_distance(const double* a, const double* b, std::uint64_t m) {
    double sum = 0.0;
    for (std::uint64_t t = 0; t < m; ++t) {
        const double d = a[t] - b[t];
        sum = std::fma(d, d, sum);
    }
    return std::sqrt(sum);
}

}  // namespace

void polish_distances(const double* T, const double* other, const std::int64_t* index,
                      double* P, std::uint64_t count, std::uint64_t m, bool normalize) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::int64_t n = static_cast<std::int64_t>(count);
    // Scratch for two centred windows per thread, allocated before the region.
    const std::size_t per_thread = normalize ? 2 * m : 0;
    std::vector<double> scratch(per_thread * static_cast<std::size_t>(omp_get_max_threads()));
#pragma omp parallel
    {
        double* ca = scratch.data() + per_thread * static_cast<std::size_t>(omp_get_thread_num());
#pragma omp for schedule(static)
        for (std::int64_t k = 0; k < n; ++k) {
            const std::int64_t j = index[k];
            if (j < 0)
                P[k] = inf;
            else if (normalize)
                P[k] = normalized_distance(T + k, other + j, m, ca, ca + m);
            else
                P[k] = raw_distance(T + k, other + j, m);
        }
    }
}

}  // namespace telvaro::detail
