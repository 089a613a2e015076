/*
 * Places self-join block boundaries by a closed formula, without counting pairs.
 */
#include "schedule/row_blocks.h"

#include <cmath>

namespace telvaro::detail {

std::uint64_t selfjoin_block_begin(std::uint64_t R, int c, int C) {
    if (c >= C) return R;
    const double Rd = static_cast<double>(R);
    // For R = 100, C = 4, c = 3: s = sqrt(0.25) = 0.5, first row 50.
    const double s = std::sqrt(1.0 - static_cast<double>(c) / static_cast<double>(C));
    return static_cast<std::uint64_t>(std::fma(-s, Rd, Rd));
}

}  // namespace telvaro::detail
