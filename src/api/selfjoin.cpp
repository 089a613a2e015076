/*
 * Computes, for each length-m window of a series, the distance to its nearest other window outside
 * an exclusion zone. A series is first copied with a shift and its window statistics taken; row
 * kernels then keep the best score per window, and the scores become distances at the end. A
 * single series is split by rows across threads, each block filling its own partial profile that
 * is merged afterwards. A batch instead gives whole series to threads, each with its own
 * workspace.
 */
#include <omp.h>


#include "api/drivers.h"
#include "kernels/row_block_kernels.h"
#include "prepare/working_copy.h"
#include "profile/row_block_profile.h"
#include "schedule/region_errors.h"
#include "schedule/row_blocks.h"
#include "schedule/tiles.h"
#include "telvaro/telvaro.h"

namespace telvaro::detail {

namespace {

struct Shape {
    std::uint64_t l, excl, rows;
    // Needs n >= m, or n - m + 1 wraps; both drivers return before this otherwise. A row needs a
    // partner more than excl places later: with l = 7 and excl = 1, rows is 5, and row 4 pairs
    // with window 6. The test on l keeps the unsigned subtraction from wrapping when no pair
    // exists.
    Shape(std::uint64_t n, std::uint64_t m)
        : l(n - m + 1), excl(exclusion_zone(m)), rows(l > excl + 1 ? l - excl - 1 : 0) {}
};

// Everything one series needs besides its output: the working copy, its
// statistics and, for the batch, the kernel's band of dot products. Allocated up front so
// that no allocation fails inside a parallel region.
struct SeriesWorkspace {
    std::vector<double> X, stat_a, stat_b, scratch;
    SeriesWorkspace(std::uint64_t n, std::uint64_t l, bool normalize, bool own_rows)
        : X(make_array(n)),
          stat_a(make_array(l)),
          stat_b(make_array(normalize ? l : 0)),
          scratch(make_array(own_rows ? kBand : 0)) {}

    // Fills X and the statistics; X doubles as scratch for the median.
    void prepare(const double* T, std::uint64_t n, std::uint64_t m, bool normalize) {
        const double shift = center_of(T, n, X.data());
        // Must follow center_of, which leaves scratch data in X, and precede the statistics, which
        // read the shifted values.
        const bool has_nonfinite = shifted_copy(T, n, shift, X.data());
        if (normalize)
            normalized_stats(T, X.data(), n, m, has_nonfinite, stat_a.data(), stat_b.data());
        else
            raw_stats(T, X.data(), n, m, has_nonfinite, stat_a.data());
    }

    // Const, so threads can share one workspace: results go to the caller's profile and the dot
    // products to the caller's rows_scratch.
    void run_rows(const KernelSet& kernels, double* profile, std::uint64_t n, std::uint64_t m,
                  std::uint64_t excl, std::uint64_t begin, std::uint64_t end,
                  double* rows_scratch, bool normalize) const {
        if (normalize)
            kernels.selfjoin_rows_normalized(X.data(), stat_a.data(), stat_b.data(), profile,
                                             n, m, excl, begin, end, rows_scratch);
        else
            kernels.selfjoin_rows_raw(X.data(), stat_a.data(), profile, n, m, excl, begin, end,
                                      rows_scratch);
    }
};

void finish(double* P, std::uint64_t l, std::uint64_t m, bool normalize) {
    if (normalize)
        correlations_to_distances(P, l, m);
    else
        squared_to_distances(P, l);
}

void selfjoin_driver(const double* T, double* P, std::uint64_t n, std::uint64_t m,
                     bool normalize) {
    if (n < m) return;
    const Shape shape(n, m);
    const std::uint64_t l = shape.l;
    SeriesWorkspace ws(n, l, normalize, false);
    ws.prepare(T, n, m, normalize);

    const int C = omp_get_max_threads();
    const std::uint64_t blocks = static_cast<std::uint64_t>(C);
    // Each block has a full-length profile, so no two threads write the same entry. Entries start
    // at the value any real score beats: lowest for correlations, highest for squared distances.
    std::vector<double> partial = make_array(blocks * l, normalize ? kLowest : kHighest);
    std::vector<double> scratch = make_array(blocks * kBand);
    // Chosen before the threads start: a refused TELVARO_ISA throws here.
    const KernelSet& kernels = active_kernels();

#pragma omp parallel for schedule(static)
    // Iterates over blocks, not thread numbers, so every row is still covered if the runtime
    // supplies fewer threads than C.
    for (int c = 0; c < C; ++c) {
        const std::uint64_t begin = selfjoin_block_begin(shape.rows, c, C);
        const std::uint64_t end = selfjoin_block_begin(shape.rows, c + 1, C);
        const std::uint64_t b = static_cast<std::uint64_t>(c);
        ws.run_rows(kernels, partial.data() + b * l, n, m, shape.excl, begin, end,
                    scratch.data() + b * kBand, normalize);
    }

    merge_into_distances(partial.data(), blocks, l, m, normalize, P);
}

}  // namespace

void selfjoin_normalized(const double* T, double* P, std::uint64_t n, std::uint64_t m) {
    selfjoin_driver(T, P, n, m, true);
}

void selfjoin_raw(const double* T, double* P, std::uint64_t n, std::uint64_t m) {
    selfjoin_driver(T, P, n, m, false);
}

namespace {

void selfjoin_batch_driver(const double* T, double* P, std::uint64_t rows,
                           std::uint64_t n, std::uint64_t m, bool normalize) {
    if (n < m || rows == 0) return;
    const Shape shape(n, m);
    const std::uint64_t l = shape.l;
    // One workspace per thread; a series is handled start to end by one thread.
    const int threads = omp_get_max_threads();
    std::vector<SeriesWorkspace> workspaces;
    workspaces.reserve(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t) workspaces.emplace_back(n, l, normalize, true);
    const KernelSet& kernels = active_kernels();

    RegionErrors errors;
#pragma omp parallel
    {
        // The region sets no thread count of its own, so the thread number stays below
        // workspaces.size().
        SeriesWorkspace& ws = workspaces[static_cast<std::size_t>(omp_get_thread_num())];
#pragma omp for schedule(static)
        for (std::uint64_t s = 0; s < rows; ++s) {
            // An exception may not leave an OpenMP region, so errors are held here and rethrown
            // after it.
            errors.capture([&] {
                // Series and profiles lie end to end: with n = 10 and m = 4, series 2 reads T from
                // 20 and writes P from 14.
                double* Ps = P + s * l;
                ws.prepare(T + s * n, n, m, normalize);
                for (std::uint64_t j = 0; j < l; ++j) Ps[j] = normalize ? kLowest : kHighest;
                ws.run_rows(kernels, Ps, n, m, shape.excl, 0, shape.rows, ws.scratch.data(),
                            normalize);
                finish(Ps, l, m, normalize);
            });
        }
    }
    errors.rethrow();
}

}  // namespace

}  // namespace telvaro::detail

namespace telvaro {

// P must hold n - m + 1 values; it is left untouched when n < m.
void selfjoin(const double* T, double* P, std::uint64_t n, std::uint64_t m, bool normalize) {
    if (normalize)
        detail::selfjoin_normalized(T, P, n, m);
    else
        detail::selfjoin_raw(T, P, n, m);
}

void selfjoin_batch(const double* T, double* P, std::uint64_t rows, std::uint64_t n,
                    std::uint64_t m, bool normalize) {
    detail::selfjoin_batch_driver(T, P, rows, n, m, normalize);
}

}  // namespace telvaro
