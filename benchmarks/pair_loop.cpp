// The bare loop of a z-normalized self-join on AVX2: per pair only the
// arithmetic every exact kernel of this kind needs (the mean-centred
// recurrence, two fused multiply-adds; the score, two multiplications;
// the row's running maximum; a comparison with the column's record), and
// none of what a whole profile adds (neighbour indices, bands' edges, the
// diagonals' first values, records of several candidates, the final
// recomputation). What it reaches bounds what any kernel with these
// operations can reach on the machine; benchmarks/results.md sets it beside
// matrix_profile and the peers, timed in the same run. x86-64 with AVX2:
//
//     g++ -O2 -mavx2 -mfma -ffp-contract=off benchmarks/pair_loop.cpp -o /tmp/pair_loop
//     /tmp/pair_loop
//
// Lanes are diagonals and a vector walks `rows` rows before the next vector
// (its running values stay in registers; each row reads its own column
// terms), over bands of 512 diagonals of a series of 2^17 windows. Cycles
// are counted against a chain of dependent integer multiplications (3
// cycles each), timed before and after, so the figures hold at whatever
// clock the core runs.
#include <immintrin.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double clock_hz() {
    constexpr long kRounds = 50000000;
    long x = 3;
    const double start = now();
    for (long i = 0; i < kRounds; ++i)
        asm volatile("imul %0, %0\n imul %0, %0\n imul %0, %0\n imul %0, %0" : "+r"(x));
    return 12.0 * kRounds / (now() - start);
}

constexpr std::int64_t kBand = 512;
long g_hits = 0;  // comparisons a record lost: none here (the records start full)

// Rows [0, rows_total) of diagonals [d0, d0 + kBand), `R` rows per vector.
template <int R>
__attribute__((noinline)) void band(const double* df, const double* dg, const double* scale,
                                    double* q, const double* col_score, double* row_score,
                                    std::int64_t rows_total, std::int64_t d0) {
    for (std::int64_t i = 0; i + R <= rows_total; i += R) {
        __m256d a[R], b[R], s[R], best[R];
        for (int r = 0; r < R; ++r) {
            a[r] = _mm256_set1_pd(df[i + r]);
            b[r] = _mm256_set1_pd(dg[i + r]);
            s[r] = _mm256_set1_pd(scale[i + r]);
            best[r] = _mm256_set1_pd(-INFINITY);
        }
        // Column of diagonal t in row i + r: i + r + 1 + d0 + t.
        const std::int64_t c = i + 1 + d0;
#pragma GCC unroll 2
        for (std::int64_t t = 0; t < kBand; t += 4) {
            __m256d x = _mm256_load_pd(q + t);
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                const std::int64_t at = c + r + t;
                x = _mm256_fmadd_pd(a[r], _mm256_loadu_pd(dg + at),
                                    _mm256_fmadd_pd(_mm256_loadu_pd(df + at), b[r], x));
                const __m256d score =
                    _mm256_mul_pd(_mm256_mul_pd(_mm256_loadu_pd(scale + at), s[r]), x);
                best[r] = _mm256_max_pd(score, best[r]);
                const __m256d wins =
                    _mm256_cmp_pd(score, _mm256_loadu_pd(col_score + at), _CMP_GE_OQ);
                if (__builtin_expect(_mm256_movemask_pd(wins) != 0, 0)) ++g_hits;
            }
            _mm256_store_pd(q + t, x);
        }
        for (int r = 0; r < R; ++r) {
            alignas(32) double lanes[4];
            _mm256_store_pd(lanes, best[r]);
            for (double v : lanes) row_score[i + r] = v > row_score[i + r] ? v : row_score[i + r];
        }
    }
}

template <int R>
double pairs_per_second(const std::vector<double>& df, const std::vector<double>& dg,
                        const std::vector<double>& scale, const std::vector<double>& col_score,
                        std::vector<double>& row_score, double* q, std::int64_t rows) {
    double best = 0.0;
    for (int run = 0; run < 3; ++run) {
        const double start = now();
        double pairs = 0.0;
        for (std::int64_t d0 = 0; d0 < 4 * kBand; d0 += kBand) {
            band<R>(df.data(), dg.data(), scale.data(), q, col_score.data(), row_score.data(),
                    rows, d0);
            pairs += static_cast<double>(rows / R * R) * kBand;
        }
        const double rate = pairs / (now() - start);
        best = rate > best ? rate : best;
    }
    return best;
}

}  // namespace

int main() {
    constexpr std::int64_t n = 1 << 17;
    const std::int64_t rows = n - 5 * kBand;
    std::mt19937_64 rng(1);
    std::normal_distribution<double> normal;
    std::vector<double> df(n), dg(n), scale(n), col_score(n, INFINITY), row_score(n, -INFINITY);
    for (std::int64_t k = 0; k < n; ++k) {
        df[k] = normal(rng);
        dg[k] = normal(rng);
        scale[k] = 0.1 + 1e-3 * normal(rng);
    }
    alignas(32) static double q[kBand];
    for (double& v : q) v = 0.0;

    const double before = clock_hz();
    const double rate[3] = {pairs_per_second<1>(df, dg, scale, col_score, row_score, q, rows),
                            pairs_per_second<2>(df, dg, scale, col_score, row_score, q, rows),
                            pairs_per_second<3>(df, dg, scale, col_score, row_score, q, rows)};
    const double after = clock_hz();
    const double hz = 0.5 * (before + after);
    std::printf("clock: %.2f GHz before, %.2f GHz after\n", before * 1e-9, after * 1e-9);
    for (int r = 0; r < 3; ++r)
        std::printf("rows per vector %d: %.3g pairs/s, %.2f pairs per cycle\n", r + 1, rate[r],
                    rate[r] / hz);
    return g_hits == 0 ? 0 : 1;
}
