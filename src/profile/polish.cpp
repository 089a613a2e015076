#include "profile/polish.h"

#include <cmath>
#include <limits>

// The per-window functions are compiled twice where the loader can choose
// at run time: with FMA instructions, taken where the processor has them
// (std::fma is otherwise a library call per term), and without. std::fma is
// exact either way, so both give the same bits.
#if defined(TELVARO_X86_DISPATCH) && defined(__linux__) && defined(__GNUC__)
#define TELVARO_FMA_CLONES __attribute__((target_clones("fma", "default")))
#else
#define TELVARO_FMA_CLONES
#endif

namespace telvaro::detail {

namespace {

// A window's mean as a double-double (Neumaier's sum, then one correction
// step of the division by m) and the inverse norm of its centred values.
struct Centre {
    double hi, lo, inv_norm;
};

// Four interleaved sums of non-negative terms, added at the end: as
// accurate as one sum, with a quarter of its dependency chain.
// (Always inlined, so that it takes the instruction set of its caller.)
template <class Term>
__attribute__((always_inline)) inline double sum_of_squares(std::uint64_t m, Term term) {
    double S[4] = {0, 0, 0, 0};
    std::uint64_t t = 0;
    for (; t + 4 <= m; t += 4)
        for (std::uint64_t r = 0; r < 4; ++r) {
            const double d = term(t + r);
            S[r] = std::fma(d, d, S[r]);
        }
    double sum = (S[0] + S[1]) + (S[2] + S[3]);
    for (; t < m; ++t) {
        const double d = term(t);
        sum = std::fma(d, d, sum);
    }
    return sum;
}

TELVARO_FMA_CLONES Centre centre_of(const double* x, std::uint64_t m) {
    double sum = 0.0, carry = 0.0;
    for (std::uint64_t t = 0; t < m; ++t) {
        const double s = sum + x[t];
        carry += std::fabs(sum) >= std::fabs(x[t]) ? (sum - s) + x[t] : (x[t] - s) + sum;
        sum = s;
    }
    const double md = static_cast<double>(m);
    const double hi = sum / md;
    const double lo = (std::fma(-hi, md, sum) + carry) / md;
    const double ss = sum_of_squares(m, [&](std::uint64_t t) { return (x[t] - hi) - lo; });
    return {hi, lo, 1.0 / std::sqrt(ss)};
}

TELVARO_FMA_CLONES double normalized_distance(const double* a, const Centre& ca, const double* b,
                                              const Centre& cb, std::uint64_t m) {
    const double sum = sum_of_squares(m, [&](std::uint64_t t) {
        return ((a[t] - ca.hi) - ca.lo) * ca.inv_norm - ((b[t] - cb.hi) - cb.lo) * cb.inv_norm;
    });
    return std::sqrt(static_cast<double>(m) * sum);
}

TELVARO_FMA_CLONES double raw_distance(const double* a, const double* b, std::uint64_t m) {
    return std::sqrt(sum_of_squares(m, [&](std::uint64_t t) { return a[t] - b[t]; }));
}

}  // namespace

WindowCentres window_centres(const double* T, std::uint64_t windows, std::uint64_t m) {
    WindowCentres c;
    c.hi.resize(windows);
    c.lo.resize(windows);
    c.inv_norm.resize(windows);
    const std::int64_t n = static_cast<std::int64_t>(windows);
    auto one_window = [&](std::int64_t k) {
        const Centre one = centre_of(T + k, m);
        c.hi[static_cast<std::size_t>(k)] = one.hi;
        c.lo[static_cast<std::size_t>(k)] = one.lo;
        c.inv_norm[static_cast<std::size_t>(k)] = one.inv_norm;
    };
    // A few windows (a stream's new ones) without a parallel region, whose
    // start and end cost more than they do.
    if (n <= 64) {
        for (std::int64_t k = 0; k < n; ++k) one_window(k);
        return c;
    }
#pragma omp parallel for schedule(static)
    for (std::int64_t k = 0; k < n; ++k) one_window(k);
    return c;
}

void polish_distances(const double* T, const double* other, const std::int64_t* index,
                      double* P, std::uint64_t count, std::uint64_t m, bool normalize,
                      const WindowCentres* centres) {
    polish_candidates(T, other, index, P, count, 1, m, normalize, centres);
}

void distance_row(const double* Q, std::uint64_t query, const double* series,
                  const std::uint8_t* valid, double* out, std::uint64_t count, std::uint64_t m,
                  bool normalize) {
    const double inf = std::numeric_limits<double>::infinity();
    const Centre cq = normalize ? centre_of(Q + query, m) : Centre{};
    const auto n = static_cast<std::int64_t>(count);
#pragma omp parallel for schedule(static)
    for (std::int64_t j = 0; j < n; ++j) {
        if (!valid[j])
            out[j] = inf;
        else if (normalize)
            out[j] = normalized_distance(series + j, centre_of(series + j, m), Q + query, cq, m);
        else
            out[j] = raw_distance(series + j, Q + query, m);
    }
}

void polish_candidates(const double* T, const double* other, const std::int64_t* index,
                       double* P, std::uint64_t windows, std::uint64_t slots, std::uint64_t m,
                       bool normalize, const WindowCentres* centres) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::int64_t n = static_cast<std::int64_t>(windows * slots);
    const auto per = static_cast<std::int64_t>(slots);
    auto centre_at = [&](const double* series, std::int64_t k) {
        const auto at = static_cast<std::size_t>(k);
        return centres ? Centre{centres->hi[at], centres->lo[at], centres->inv_norm[at]}
                       : centre_of(series + k, m);
    };
    const bool other_centred = centres && other == T;
#pragma omp parallel for schedule(static)
    for (std::int64_t e = 0; e < n; ++e) {
        const std::int64_t k = e / per;  // the window of T
        const std::int64_t j = index[e];
        if (j < 0) {
            P[e] = inf;
        } else if (normalize) {
            const Centre cj = other_centred ? centre_at(other, j) : centre_of(other + j, m);
            P[e] = normalized_distance(T + k, centre_at(T, k), other + j, cj, m);
        } else {
            P[e] = raw_distance(T + k, other + j, m);
        }
    }
}

void polish_pairs(const double* T, const std::int64_t* rows, const std::int64_t* cols,
                  double* out, std::uint64_t count, std::uint64_t m, bool normalize,
                  const WindowCentres* centres) {
    const std::int64_t n = static_cast<std::int64_t>(count);
    auto one_pair = [&](std::int64_t k) {
        const auto i = static_cast<std::size_t>(rows[k]), j = static_cast<std::size_t>(cols[k]);
        if (normalize) {
            const Centre ci{centres->hi[i], centres->lo[i], centres->inv_norm[i]};
            const Centre cj{centres->hi[j], centres->lo[j], centres->inv_norm[j]};
            out[k] = normalized_distance(T + i, ci, T + j, cj, m);
        } else {
            out[k] = raw_distance(T + i, T + j, m);
        }
    };
    // A few pairs without a parallel region, whose start and end cost more.
    if (n <= 256) {
        for (std::int64_t k = 0; k < n; ++k) one_pair(k);
        return;
    }
#pragma omp parallel for schedule(static)
    for (std::int64_t k = 0; k < n; ++k) one_pair(k);
}

}  // namespace telvaro::detail
