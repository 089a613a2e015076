#pragma once
// Public interface of the telvaro matrix-profile engine. Plain C++; no Python.
//
// Conventions shared by every array function:
//  - inputs are read-only float64 pointers, then caller-owned outputs, then
//    unsigned 64-bit counts (number of series, lengths, window size m), then
//    `normalize`;
//  - window k covers values k .. k + m - 1; a series of n values has
//    l = n - m + 1 windows and every per-window output holds l values;
//  - arguments are not checked: callers keep 1 <= m <= n;
//  - failures are standard exceptions (std::bad_alloc, std::length_error).

#include <cstdint>

#include "telvaro/export.h"

// Window statistics.
TELVARO_API void compute_mean_std(const double* T, double* mean, double* std,
                                  std::uint64_t n, std::uint64_t m);
TELVARO_API void compute_squared_sum(const double* T, double* sumsq,
                                     std::uint64_t n, std::uint64_t m);

// Dot product of Q (m values) with every window of T (n values).
TELVARO_API void sliding_dot_product_fft(const double* T, const double* Q,
                                         double* out, std::uint64_t n,
                                         std::uint64_t m);
TELVARO_API void sliding_dot_product_naive(const double* T, const double* Q,
                                           double* out, std::uint64_t n,
                                           std::uint64_t m);

namespace telvaro {

// Backend lifecycle. The CPU backend has one device, 0.
TELVARO_API void initialize();
TELVARO_API void finalize();
TELVARO_API int get_device_count();
TELVARO_API void use_device(int device);
TELVARO_API int get_current_device();

TELVARO_API void compute_mean_std(const double* T, double* mean, double* std,
                                  std::uint64_t n, std::uint64_t m);
TELVARO_API void sliding_dot_product(const double* T, const double* Q,
                                     double* out, std::uint64_t n,
                                     std::uint64_t m);

// Matrix profile of T against itself, exclusion zone ceil(m / 4).
TELVARO_API void selfjoin(const double* T, double* P, std::uint64_t n,
                          std::uint64_t m, bool normalize);

// Self-join of every row of a row-major rows x n array; P is rows x l.
TELVARO_API void selfjoin_batch(const double* T, double* P, std::uint64_t rows,
                                std::uint64_t n, std::uint64_t m,
                                bool normalize);

// Matrix profile of the windows of T1 against the windows of T2.
TELVARO_API void abjoin(const double* T1, const double* T2, double* out,
                        std::uint64_t n1, std::uint64_t n2, std::uint64_t m,
                        bool normalize);

}  // namespace telvaro
