#pragma once
// The fixed schedule of the low-level joins: C contiguous row blocks, one
// partial profile each, C read from the OpenMP runtime once per call.

#include <cstdint>

namespace telvaro::detail {

// First row of self-join block `c` of C over R rows (square-root rule, so
// that blocks hold about equal numbers of pairs); block c ends where c + 1
// begins, the last block at R.
std::uint64_t selfjoin_block_begin(std::uint64_t R, int c, int C);

// First row (window of T2) of AB-join block b of C: floor(b * l2 / C).
inline std::uint64_t abjoin_block_begin(std::uint64_t l2, std::uint64_t b, std::uint64_t C) {
    return b * l2 / C;
}

}  // namespace telvaro::detail
