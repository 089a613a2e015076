/*
 * Writes zero to the first n - m + 1 entries of P, none when m > n.
 */
#include "telvaro/telvaro.h"
namespace telvaro {
void selfjoin(const double*, double* P, std::uint64_t n, std::uint64_t m, bool) { for (std::uint64_t i = 0; i + m <= n; ++i) P[i] = 0; }
void selfjoin_batch(const double*, double*, std::uint64_t, std::uint64_t, std::uint64_t, bool) {}
}
