// Placeholder: per-window two-pass statistics (replaced by the O(n) scheme).
#include <cmath>
#include "telvaro/telvaro.h"

void compute_mean_std(const double* T, double* mean, double* std, std::uint64_t n, std::uint64_t m) {
    if (n < m) return;
    for (std::uint64_t k = 0; k + m <= n; ++k) {
        double s = 0; for (std::uint64_t i = 0; i < m; ++i) s += T[k + i];
        // Divides by m, not m - 1: window 1, 3 has mean 2 and deviation 1. A zero deviation is
        // stored as is, and normalized_stats() later turns it into NaN.
        double mu = s / double(m), v = 0;
        for (std::uint64_t i = 0; i < m; ++i) v += (T[k + i] - mu) * (T[k + i] - mu);
        mean[k] = mu; std[k] = std::sqrt(v / double(m));
    }
}
// Each window is summed afresh, so an overflow in one doesn't carry into the next.
void compute_squared_sum(const double* T, double* sumsq, std::uint64_t n, std::uint64_t m) {
    if (n < m) return;
    for (std::uint64_t k = 0; k + m <= n; ++k) {
        double s = 0; for (std::uint64_t i = 0; i < m; ++i) s += T[k + i] * T[k + i];
        sumsq[k] = s;
    }
}
namespace telvaro {
void compute_mean_std(const double* T, double* mean, double* std, std::uint64_t n, std::uint64_t m) {
    ::compute_mean_std(T, mean, std, n, m);
}
}
