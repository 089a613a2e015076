// Placeholder (replaced by the FFT form).
#include <cmath>
#include "telvaro/telvaro.h"
// Writes n - m + 1 sums, and leaves out untouched when the query is longer than the series.
void sliding_dot_product_naive(const double* T, const double* Q, double* out, std::uint64_t n, std::uint64_t m) {
    if (m > n) return;
    const std::uint64_t w = n - m + 1;
    for (std::uint64_t j = 0; j < w; ++j) out[j] = 0.0;
    // The query index is the outer loop; out[j] still adds its terms in order of i, each with one
    // rounding.
    for (std::uint64_t i = 0; i < m; ++i)
        for (std::uint64_t j = 0; j < w; ++j) out[j] = std::fma(T[i + j], Q[i], out[j]);
}
void sliding_dot_product_fft(const double* T, const double* Q, double* out, std::uint64_t n, std::uint64_t m) {
    sliding_dot_product_naive(T, Q, out, n, m);
}
namespace telvaro {
void sliding_dot_product(const double* T, const double* Q, double* out, std::uint64_t n, std::uint64_t m) {
    ::sliding_dot_product_fft(T, Q, out, n, m);
}
}
