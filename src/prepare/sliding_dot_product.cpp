// Dot product of a query with every window of a series: a direct form and a
// form by real FFTs of length 2n (long enough that the circular correlation
// does not wrap around).
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include TELVARO_POCKETFFT_HEADER

#include "telvaro/telvaro.h"

namespace {

// out[k] = sum_i T[k + i] * Q[i], fused in the order i = 0 .. m - 1. The FFT
// form uses the same chain for windows it cannot transform.
inline double window_dot(const double* T, const double* Q, std::uint64_t m) {
    double acc = 0.0;
    for (std::uint64_t i = 0; i < m; ++i) acc = std::fma(T[i], Q[i], acc);
    return acc;
}

}  // namespace

void sliding_dot_product_naive(const double* T, const double* Q, double* out,
                               std::uint64_t n, std::uint64_t m) {
    if (m > n) return;
    const std::uint64_t w = n - m + 1;
    for (std::uint64_t j = 0; j < w; ++j) out[j] = 0.0;
    // Query-major so the inner loop streams over contiguous T and out.
    for (std::uint64_t i = 0; i < m; ++i)
        for (std::uint64_t j = 0; j < w; ++j)
            out[j] = std::fma(T[i + j], Q[i], out[j]);
}

void sliding_dot_product_fft(const double* T, const double* Q, double* out,
                             std::uint64_t n, std::uint64_t m) {
    if (m > n) return;
    // 2n must not wrap around before the vectors see it.
    if (n > std::numeric_limits<std::size_t>::max() / 2)
        throw std::length_error("sliding_dot_product_fft: series too long");
    const std::size_t len = static_cast<std::size_t>(2 * n);
    const std::size_t bins = static_cast<std::size_t>(n + 1);

    // A NaN or infinity would spread over every bin of the spectrum. It is
    // transformed as 0 and the windows holding it are computed directly.
    bool has_non_finite = false;
    for (std::uint64_t i = 0; i < n; ++i)
        if (!std::isfinite(T[i])) {
            has_non_finite = true;
            break;
        }

    std::vector<double> series(len, 0.0);
    std::vector<double> query(len, 0.0);
    std::vector<std::complex<double>> series_spectrum(bins);
    std::vector<std::complex<double>> query_spectrum(bins);

    if (has_non_finite) {
        for (std::uint64_t i = 0; i < n; ++i)
            series[i] = std::isfinite(T[i]) ? T[i] : 0.0;
    } else {
        for (std::uint64_t i = 0; i < n; ++i) series[i] = T[i];
    }
    // Reversed query: the convolution then yields the correlation.
    for (std::uint64_t i = 0; i < m; ++i) query[i] = Q[m - 1 - i];

    const pocketfft::shape_t shape{len};
    const pocketfft::stride_t real_stride{sizeof(double)};
    const pocketfft::stride_t complex_stride{sizeof(std::complex<double>)};
    pocketfft::r2c(shape, real_stride, complex_stride, 0, pocketfft::FORWARD,
                   query.data(), query_spectrum.data(), 1.0, 1);
    pocketfft::r2c(shape, real_stride, complex_stride, 0, pocketfft::FORWARD,
                   series.data(), series_spectrum.data(), 1.0, 1);
    // Written out: operator* on std::complex takes a slow NaN-recovery path.
    for (std::size_t b = 0; b < bins; ++b) {
        const std::complex<double> a = query_spectrum[b], c = series_spectrum[b];
        query_spectrum[b] = {a.real() * c.real() - a.imag() * c.imag(),
                             a.real() * c.imag() + a.imag() * c.real()};
    }
    pocketfft::c2r(shape, complex_stride, real_stride, 0, pocketfft::BACKWARD,
                   query_spectrum.data(), query.data(),
                   1.0 / static_cast<double>(len), 1);

    const std::uint64_t windows = n - m + 1;
    for (std::uint64_t k = 0; k < windows; ++k) out[k] = query[k + m - 1];

    if (!has_non_finite) return;
    // last_bad: the latest non-finite position at or before the window's end.
    std::uint64_t last_bad = 0;
    bool seen_bad = false;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (!std::isfinite(T[i])) {
            last_bad = i;
            seen_bad = true;
        }
        if (i + 1 < m) continue;
        const std::uint64_t k = i + 1 - m;
        if (seen_bad && last_bad >= k) out[k] = window_dot(T + k, Q, m);
    }
}

namespace telvaro {

void sliding_dot_product(const double* T, const double* Q, double* out,
                         std::uint64_t n, std::uint64_t m) {
    ::sliding_dot_product_fft(T, Q, out, n, m);
}

}  // namespace telvaro
