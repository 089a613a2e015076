/*
 * Computes, for each window of T1, the distance to its nearest window of T2. Both series are
 * copied with a shift and reduced to per-window statistics, then blocks of T2's windows are
 * scanned in parallel, each into its own partial profile over T1's windows. A final merge turns
 * the partial profiles into the distances in `out`. The public entry point only picks the mode;
 * both modes share one driver.
 */
#include <omp.h>

#include <algorithm>

#include "api/drivers.h"
#include "kernels/row_block_kernels.h"
#include "prepare/working_copy.h"
#include "profile/row_block_profile.h"
#include "schedule/row_blocks.h"
#include "telvaro/telvaro.h"

namespace telvaro::detail {

namespace {

void abjoin_driver(const double* T1, const double* T2, double* out, std::uint64_t n1,
                   std::uint64_t n2, std::uint64_t m, bool normalize) {
    // Leaves `out` untouched. Without this return the unsigned window counts would wrap: n1 = 3
    // with m = 5 gives 2^64 - 1 windows.
    if (n1 < m || n2 < m) return;
    const std::uint64_t l1 = n1 - m + 1, l2 = n2 - m + 1;

    // Working copies shifted towards zero: the normalized distance does not
    // change when each series moves by its own constant, the raw one when
    // both move by the same constant.
    std::vector<double> X1 = make_array(n1), X2 = make_array(n2);
    std::vector<double> stat1a = make_array(l1), stat1b = make_array(normalize ? l1 : 0);
    std::vector<double> stat2a = make_array(l2), stat2b = make_array(normalize ? l2 : 0);
    {
        // Normalized mode centres the series one after the other and reuses the buffer; raw mode
        // takes one centre over both. For lengths 1000 and 600 that is 1000 or 1600 values.
        std::vector<double> median_scratch = make_array(normalize ? std::max(n1, n2) : n1 + n2);
        double shift1, shift2;
        if (normalize) {
            shift1 = center_of(T1, n1, median_scratch.data());
            shift2 = center_of(T2, n2, median_scratch.data());
        } else {
            shift1 = shift2 = center_of(T1, n1, T2, n2, median_scratch.data());
        }
        // The copies must precede the statistics, which read both the shifted values and the
        // returned flag.
        const bool bad1 = shifted_copy(T1, n1, shift1, X1.data());
        const bool bad2 = shifted_copy(T2, n2, shift2, X2.data());
        if (normalize) {
            normalized_stats(T1, X1.data(), n1, m, bad1, stat1a.data(), stat1b.data());
            normalized_stats(T2, X2.data(), n2, m, bad2, stat2a.data(), stat2b.data());
        } else {
            raw_stats(T1, X1.data(), n1, m, bad1, stat1a.data());
            raw_stats(T2, X2.data(), n2, m, bad2, stat2a.data());
        }
    }

    const int C = omp_get_max_threads();
    const std::uint64_t blocks = static_cast<std::uint64_t>(C);
    // One row of l1 entries per block, so no two iterations write the same entry: with l1 = 1000,
    // block 2 owns entries 2000 to 2999.
    std::vector<double> partial = make_array(blocks * l1, normalize ? kLowest : kHighest);
    std::vector<double> scratch = make_array(blocks * kBand);
    const KernelSet& kernels = active_kernels();

#pragma omp parallel for schedule(static)
    // Iterates over blocks, not threads, so every block is still scanned if OpenMP grants fewer
    // than C threads.
    for (int c = 0; c < C; ++c) {
        const std::uint64_t b = static_cast<std::uint64_t>(c);
        const std::uint64_t begin = abjoin_block_begin(l2, b, blocks);
        const std::uint64_t end = abjoin_block_begin(l2, b + 1, blocks);
        double* P = partial.data() + b * l1;
        double* rows_scratch = scratch.data() + b * kBand;
        if (normalize)
            kernels.abjoin_rows_normalized(X1.data(), X2.data(), stat1a.data(), stat1b.data(),
                                   stat2a.data(), stat2b.data(), P, n1, m, begin, end,
                                   rows_scratch);
        else
            kernels.abjoin_rows_raw(X1.data(), X2.data(), stat1a.data(), stat2a.data(), P, n1, m,
                            begin, end, rows_scratch);
    }

    merge_into_distances(partial.data(), blocks, l1, m, normalize, out);
}

}  // namespace

void abjoin_normalized(const double* T1, const double* T2, double* out, std::uint64_t n1,
                       std::uint64_t n2, std::uint64_t m) {
    abjoin_driver(T1, T2, out, n1, n2, m, true);
}

void abjoin_raw(const double* T1, const double* T2, double* out, std::uint64_t n1,
                std::uint64_t n2, std::uint64_t m) {
    abjoin_driver(T1, T2, out, n1, n2, m, false);
}

}  // namespace telvaro::detail

namespace telvaro {

// The join is not symmetric: `out` needs n1 - m + 1 values, one per window of T1.
void abjoin(const double* T1, const double* T2, double* out, std::uint64_t n1,
            std::uint64_t n2, std::uint64_t m, bool normalize) {
    if (normalize)
        detail::abjoin_normalized(T1, T2, out, n1, n2, m);
    else
        detail::abjoin_raw(T1, T2, out, n1, n2, m);
}

}  // namespace telvaro
