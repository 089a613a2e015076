/*
 * Declares the self-join and AB-join entry points, each in a normalized and a raw form, which take
 * plain arrays with their lengths and return results through the caller's output array.
 */
#pragma once
// Internal drivers behind telvaro::selfjoin and telvaro::abjoin.

#include <cstdint>

namespace telvaro::detail {

void selfjoin_normalized(const double* T, double* P, std::uint64_t n, std::uint64_t m);
void selfjoin_raw(const double* T, double* P, std::uint64_t n, std::uint64_t m);
void abjoin_normalized(const double* T1, const double* T2, double* out,
                       std::uint64_t n1, std::uint64_t n2, std::uint64_t m);
void abjoin_raw(const double* T1, const double* T2, double* out, std::uint64_t n1,
                std::uint64_t n2, std::uint64_t m);

}  // namespace telvaro::detail
