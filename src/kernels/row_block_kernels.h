#pragma once
// Kernels of the fixed row-block joins. Each folds the pair values of one block of rows into
// one partial profile; `scratch` holds kBand doubles owned by the caller (the
// dot products of one band of diagonals, with a few padding values on both
// sides), so that nothing is allocated inside a parallel region.
//
// Invalid windows carry NaN statistics: every pair with one is NaN and loses
// in the profile's maxNum / minNum.

#include <cstdint>

#include "kernels/isa.h"

namespace telvaro::detail {

// Scratch of one kernel call, in doubles: a band of diagonals walked together
// and its padding. The band's slices of the series, statistics and profile
// stay in L1.
inline constexpr std::uint64_t kBand = 512;

// Self-join rows [row_begin, row_end) of the upper triangle: every column
// j >= i + excl + 1 updates profile[j] and profile[i].
using SelfJoinNormalizedFn = void (*)(const double* T, const double* mean,
                                      const double* inv_std, double* profile, std::uint64_t n,
                                      std::uint64_t m, std::uint64_t excl,
                                      std::uint64_t row_begin, std::uint64_t row_end,
                                      double* scratch);
using SelfJoinRawFn = void (*)(const double* T, const double* sumsq, double* profile,
                               std::uint64_t n, std::uint64_t m, std::uint64_t excl,
                               std::uint64_t row_begin, std::uint64_t row_end,
                               double* scratch);
// AB-join rows [row_begin, row_end): windows of T2 against every window of
// T1; only the profile of T1's windows is updated.
using AbJoinNormalizedFn = void (*)(const double* T1, const double* T2, const double* mu1,
                                    const double* inv_sigma1, const double* mu2,
                                    const double* inv_sigma2, double* P, std::uint64_t n1,
                                    std::uint64_t m, std::uint64_t row_begin,
                                    std::uint64_t row_end, double* scratch);
using AbJoinRawFn = void (*)(const double* T1, const double* T2, const double* sq1,
                             const double* sq2, double* P, std::uint64_t n1, std::uint64_t m,
                             std::uint64_t row_begin, std::uint64_t row_end, double* scratch);
// Dot product of a[0..m) and b[0..m) with eight interleaved accumulators:
// S_r sums the terms with k mod 8 = r of the first 8 * floor(m / 8) terms,
// combined as ((S0 + S2) + (S4 + S6)) + ((S1 + S3) + (S5 + S7)); the last
// m mod 8 terms are added one at a time. Every term is a fused multiply-add.
using DotProductFn = double (*)(const double* a, const double* b, std::uint64_t m);

// One compiled version of every kernel.
struct KernelSet {
    SelfJoinNormalizedFn selfjoin_rows_normalized;
    SelfJoinRawFn selfjoin_rows_raw;
    AbJoinNormalizedFn abjoin_rows_normalized;
    AbJoinRawFn abjoin_rows_raw;
    DotProductFn dot_product_8;
};

// The version for `isa`, or null when it is not built or this CPU lacks it.
const KernelSet* kernels_for(Isa isa);
// The best version this CPU runs, chosen once.
const KernelSet& active_kernels();

}  // namespace telvaro::detail
