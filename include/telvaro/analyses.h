#pragma once
// Steps of the analyses built on a profile (snippets, chains) that are too
// sequential or too fine-grained for array passes. Plain C++; no Python.

#include <cstdint>
#include <vector>

#include "telvaro/export.h"

namespace telvaro {

// The order statistic of joint profiles (MPdist of a piece and a window).
// `scores` holds, for rows r in [0, count + j - 1) and pieces p in
// [0, pieces), the j values scores[(r * pieces + p) * j + a]: how far
// subsequence a of piece p lies from subsequence r of the series (any
// monotone measure; NaN counts as +inf). The joint profile of piece p and
// window w has 2 j values: for each a the minimum over the rows w .. w +
// j - 1 (piece to window), and for each of those rows the minimum over a
// (window to piece). out[w * pieces + p] is its value at position k from
// the smallest (k at most 2 j - 1); when that is +inf, the largest finite
// value, or +inf when there is none.
TELVARO_API void joint_profile_order_statistic(const double* scores, std::uint64_t count,
                                               std::uint64_t pieces, std::uint64_t j,
                                               std::uint64_t k, double* out);

// The time-series chain anchored at window `start` of a self-join with l
// windows: start, then each window's right neighbour while that one's left
// neighbour is the window before it. start < l.
TELVARO_API std::vector<std::int64_t> chain_from(const std::int64_t* left_I,
                                                 const std::int64_t* right_I, std::uint64_t l,
                                                 std::uint64_t start);

}  // namespace telvaro
