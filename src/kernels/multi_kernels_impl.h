// Multi-dimensional tile kernels, included once per instruction set by
// multi_isa_<name>.cpp inside its own namespace (TELVARO_ISA). As in the
// one-channel kernels, contraction is off, every fused operation is an
// explicit std::fma and no sum is reordered; sorting and minima are exact.
// So every lane gets the operations of the scalar code, and every
// instruction set the same bits.
//
// Lanes are diagonals of the tile (consecutive columns of a row), never
// channels: each channel's running values lie in a band of diagonals, and
// a pair's d distances are sorted in registers by a sorting network.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernels/multi_kernels.h"
#include "kernels/simd.h"
#include "profile/records.h"

#ifndef TELVARO_ISA
#error "define TELVARO_ISA before including multi_kernels_impl.h"
#endif

namespace telvaro::detail::TELVARO_ISA {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

inline void put(double* p, double v) { *p = v; }
inline void put(double* p, Vd v) { store(p, v); }

inline double root(double x) { return std::sqrt(x); }
inline Vd root(Vd x) {
#if defined(__AVX512F__)
    // (The zero-masked form with every lane kept: GCC 12 warns about the
    // plain one's undefined pass-through.)
    return _mm512_maskz_sqrt_pd(0xFF, x);
#elif defined(__AVX2__) && defined(__FMA__)
    return _mm256_sqrt_pd(x);
#elif defined(TELVARO_NEON_INTRINSICS)
    return vsqrtq_f64(x);
#elif defined(__SSE2__)
    return _mm_sqrt_pd(x);
#else
    Vd r;
    for (int k = 0; k < kLanes; ++k) r[k] = std::sqrt(x[k]);
    return r;
#endif
}

// The square root in single precision, where the distances are bounded
// (z-normalized: at most 2 sqrt(m)): a correctly rounded operation on every
// instruction set, with twice the lanes of the double one (two channels go
// through one instruction) and at a fraction of its cost; its rounding
// (2^-23 of the distance) is far below the recurrence's that the records'
// margin allows for. Only candidates are chosen by it.
inline double narrow_root(double x) {
    return static_cast<double>(std::sqrt(static_cast<float>(x)));
}
// narrow_root of every lane of a and b.
inline void narrow_roots(Vd& a, Vd& b) {
#if defined(__AVX512F__)
    using F8 = float __attribute__((vector_size(32)));
    using F16 = float __attribute__((vector_size(64)));
    const F16 f = __builtin_shufflevector(__builtin_convertvector(a, F8),
                                          __builtin_convertvector(b, F8), 0, 1, 2, 3, 4, 5, 6,
                                          7, 8, 9, 10, 11, 12, 13, 14, 15);
    // (The zero-masked form with every lane kept: GCC 12 warns about the
    // plain one's undefined pass-through.)
    const F16 r = _mm512_maskz_sqrt_ps(0xFFFF, f);
    a = __builtin_convertvector(__builtin_shufflevector(r, r, 0, 1, 2, 3, 4, 5, 6, 7), Vd);
    b = __builtin_convertvector(__builtin_shufflevector(r, r, 8, 9, 10, 11, 12, 13, 14, 15), Vd);
#elif defined(__AVX2__) && defined(__FMA__)
    const __m256 r = _mm256_sqrt_ps(_mm256_set_m128(_mm256_cvtpd_ps(b), _mm256_cvtpd_ps(a)));
    a = _mm256_cvtps_pd(_mm256_castps256_ps128(r));
    b = _mm256_cvtps_pd(_mm256_extractf128_ps(r, 1));
#elif defined(TELVARO_NEON_INTRINSICS)
    const float32x4_t r = vsqrtq_f32(vcombine_f32(vcvt_f32_f64(a), vcvt_f32_f64(b)));
    a = vcvt_f64_f32(vget_low_f32(r));
    b = vcvt_high_f64_f32(r);
#elif defined(__SSE2__)
    const __m128 r = _mm_sqrt_ps(_mm_movelh_ps(_mm_cvtpd_ps(a), _mm_cvtpd_ps(b)));
    a = _mm_cvtps_pd(r);
    b = _mm_cvtps_pd(_mm_movehl_ps(r, r));
#else
    for (int k = 0; k < kLanes; ++k) {
        a[k] = narrow_root(a[k]);
        b[k] = narrow_root(b[k]);
    }
#endif
}
inline Vd narrow_root(Vd a) {
    Vd b = a;
    narrow_roots(a, b);
    return a;
}

// A squared distance rounded below zero is 0; NaN (a window invalid in the
// channel) is +inf, which sorts last.
inline double clamp_square(double x) { return x > 0.0 ? x : (x <= 0.0 ? 0.0 : kInf); }
inline Vd clamp_square(Vd x) {
    const Vd zero = splat<Vd>(0.0);
    return x > zero ? x : (x <= zero ? zero : splat<Vd>(kInf));
}

inline bool any_lane(Vi hit) {
#if defined(__AVX512F__)
    const __m512i v = reinterpret_cast<__m512i>(hit);
    return _mm512_test_epi64_mask(v, v) != 0;
#elif defined(__AVX2__) && defined(__FMA__)
    return _mm256_movemask_pd(reinterpret_cast<__m256d>(hit)) != 0;
#endif
    bool found = false;
    for (int k = 0; k < kLanes; ++k) found |= hit[k] != 0;
    return found;
}

// Sorting networks for up to eight values, checked below by the 0-1
// principle: a network that sorts every sequence of zeros and ones sorts
// every sequence.
struct Exchange {
    int a, b;
};
constexpr int kMaxNetwork = 8;
constexpr std::array<Exchange, 19> kNetworks[kMaxNetwork + 1] = {
    {},
    {},
    {{{0, 1}}},
    {{{0, 2}, {0, 1}, {1, 2}}},
    {{{0, 1}, {2, 3}, {0, 2}, {1, 3}, {1, 2}}},
    {{{0, 3}, {1, 4}, {0, 2}, {1, 3}, {0, 1}, {2, 4}, {1, 2}, {3, 4}, {2, 3}}},
    {{{0, 5}, {1, 3}, {2, 4}, {1, 2}, {3, 4}, {0, 3}, {2, 5}, {0, 1}, {2, 3}, {4, 5}, {1, 2},
      {3, 4}}},
    {{{0, 6}, {2, 3}, {4, 5}, {0, 2}, {1, 4}, {3, 6}, {0, 1}, {2, 5}, {3, 4}, {1, 2}, {4, 6},
      {2, 3}, {4, 5}, {1, 2}, {3, 4}, {5, 6}}},
    {{{0, 2}, {1, 3}, {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}, {0, 1}, {2, 3}, {4, 5},
      {6, 7}, {2, 4}, {3, 5}, {1, 4}, {3, 6}, {1, 2}, {3, 4}, {5, 6}}}};
constexpr int kNetworkSize[kMaxNetwork + 1] = {0, 0, 1, 3, 5, 9, 12, 16, 19};

constexpr bool network_sorts(int n) {
    for (int bits = 0; bits < (1 << n); ++bits) {
        int v[kMaxNetwork] = {};
        for (int k = 0; k < n; ++k) v[k] = (bits >> k) & 1;
        for (int e = 0; e < kNetworkSize[n]; ++e) {
            const Exchange x = kNetworks[n][e];
            const int lo = v[x.a] < v[x.b] ? v[x.a] : v[x.b];
            const int hi = v[x.a] < v[x.b] ? v[x.b] : v[x.a];
            v[x.a] = lo;
            v[x.b] = hi;
        }
        for (int k = 1; k < n; ++k)
            if (v[k - 1] > v[k]) return false;
    }
    return true;
}
static_assert(network_sorts(2) && network_sorts(3) && network_sorts(4) && network_sorts(5) &&
                  network_sorts(6) && network_sorts(7) && network_sorts(8),
              "a sorting network does not sort");

template <int F, class V>
inline void sort_values(V (&v)[F > 0 ? F : 1]) {
    if constexpr (F >= 2) {
        for (int e = 0; e < kNetworkSize[F]; ++e) {
            const Exchange x = kNetworks[F][e];
            const V lo = smaller(v[x.a], v[x.b]);
            const V hi = larger(v[x.a], v[x.b]);
            v[x.a] = lo;
            v[x.b] = hi;
        }
    }
}

// The terms a channel's columns contribute (from the task's first column
// window on), and those of the row being walked.
struct ColumnTerms {
    const double *df, *dg, *scale;
    const double* extra;  // raw: the means; normalized: the penalties
};
struct RowTerms {
    double df, dg, scale;
    double extra;  // raw: sqrt(m) times the mean; normalized: 2 m plus the penalty
};

// What a task's pairs share.
struct Walk {
    const MultiTileTask* task;
    double two_m, sqrt_m;
    double* q;  // channel c's running value of band diagonal t: q[c * stride + t]
    std::int64_t stride;
    const ColumnTerms* col;  // per channel
    RowTerms* row;           // per channel, of the current row
    double* dist;            // per channel, for the scalar pairs
    double* block;           // a block's squared distances (block_squares)
};

template <bool kRaw>
void set_row(const Walk& g, std::int64_t i) {
    const MultiTileTask& T = *g.task;
    for (int c = 0; c < T.channels; ++c) {
        const TileSide& r = T.row[c];
        if constexpr (kRaw)
            g.row[c] = {r.df[i], r.dg[i], r.scale[i], g.sqrt_m * r.mu[i]};
        else
            g.row[c] = {r.df[i], r.dg[i], T.row_scale[c][i], g.two_m + T.row_penalty[c][i]};
    }
}

// The covariance of row window i with the columns' windows from j on, each
// summed in index order.
template <class V>
inline V direct(const TileSide& r, std::int64_t i, const TileSide& s, std::int64_t j,
                std::uint64_t m) {
    const double* xr = r.X + i;
    const double mu_r = r.mu[i];
    const V mu_c = load<V>(s.mu + j);
    V acc = splat<V>(0.0);
    for (std::uint64_t k = 0; k < m; ++k)
        acc = fma(splat<V>(xr[k] - mu_r), load<V>(s.X + j + static_cast<std::int64_t>(k)) - mu_c,
                  acc);
    return acc;
}

// The squared distance in channel c of the current row window i to the
// column windows from j on, from the running values at q (stepped one row
// down first with kAdvance, or started with a direct sum with kStart).
template <class V, bool kRaw, bool kAdvance, bool kStart>
inline V channel_square(const Walk& g, int c, std::int64_t i, std::int64_t j, double* q) {
    const RowTerms& r = g.row[c];
    const ColumnTerms& s = g.col[c];
    V qv;
    if constexpr (kStart) {
        qv = direct<V>(g.task->row[c], i, g.task->col[c], j, g.task->m);
        put(q, qv);
    } else {
        qv = load<V>(q);
    }
    if constexpr (kAdvance) {
        qv = fma(splat<V>(r.df), load<V>(s.dg + j), fma(load<V>(s.df + j), splat<V>(r.dg), qv));
        put(q, qv);
    }
    if constexpr (kRaw) {
        const V dl = splat<V>(r.extra) - splat<V>(g.sqrt_m) * load<V>(s.extra + j);
        return clamp_square(((splat<V>(r.scale) + load<V>(s.scale + j)) - (qv + qv)) + dl * dl);
    } else {
        // 2 m (1 - rho), or +inf past a penalty; rounded below zero, 0.
        const V rho = (load<V>(s.scale + j) * splat<V>(r.scale)) * qv;
        return larger(splat<V>(0.0), (splat<V>(r.extra) + load<V>(s.extra + j)) - rho);
    }
}

template <bool kRaw, class V>
inline V distance_of(V d2) {
    if constexpr (kRaw)
        return root(d2);
    else
        return narrow_root(d2);
}

// Offers the sum of the first k + 1 distances of pair (i, j) to both
// windows' records of dimension k.
inline void offer(const MultiTileTask& T, std::int64_t i, std::int64_t j, int k, double sum) {
    const auto d = static_cast<std::uint64_t>(T.channels);
    const std::uint64_t slots = T.slots;
    const std::int64_t c_at = k * T.col_limit_stride + j;
    double& cl = T.col_limit[c_at];
    if (sum <= cl) {
        const std::uint64_t at = (static_cast<std::uint64_t>(j) * d + static_cast<std::uint64_t>(k)) * slots;
        if (insert_candidate(T.col_score + at, T.col_index + at, slots, -sum, T.r0 + i)) {
            cl = multi_limit(T.col_score + at, slots, T.margin[k]);
            T.col_room2[c_at] = multi_room_squared(cl, T.raw);
        }
    }
    const std::uint64_t r_at = static_cast<std::uint64_t>(i) * d + static_cast<std::uint64_t>(k);
    double& rl = T.row_limit[r_at];
    if (sum <= rl) {
        const std::uint64_t at = r_at * slots;
        if (insert_candidate(T.row_score + at, T.row_index + at, slots, -sum, T.c0 + j)) {
            rl = multi_limit(T.row_score + at, slots, T.margin[k]);
            T.row_room2[r_at] = multi_room_squared(rl, T.raw);
        }
    }
}

// One pair, with any number of channels: the path of the last columns of
// a row, of the diagonals that start in the first column, and of the lanes
// of a vector that may enter a record (recomputed from its running values:
// the same operations, so the same distances).
template <bool kRaw, bool kAdvance, bool kStart>
inline void scalar_pair(const Walk& g, std::int64_t i, std::int64_t j, std::int64_t t) {
    const MultiTileTask& T = *g.task;
    const int d = T.channels, r = T.included;
    double* dist = g.dist;
    for (int c = 0; c < d; ++c)
        dist[c] = distance_of<kRaw>(
            channel_square<double, kRaw, kAdvance, kStart>(g, c, i, j, g.q + c * g.stride + t));
    std::sort(dist + r, dist + d);
    double sum = 0.0;
    for (int k = 0; k < d; ++k) {
        sum = sum + (k < r || !T.discords ? dist[k] : dist[d - 1 - (k - r)]);
        offer(T, i, j, k, sum);
    }
}

// Vectors of pairs a block takes: their squared distances are computed
// channel by channel first (short independent chains, which the processor
// overlaps), then ordered and compared with the records.
inline constexpr std::int64_t kBlockVectors = 16;

// The squared distances of `count` vectors of pairs of row i from column j
// (band diagonal t) on, channel by channel, into
// squares[c * kBlockVectors * kLanes + ...].
template <bool kRaw, bool kAdvance, bool kStart>
inline void block_squares(const Walk& g, std::int64_t i, std::int64_t j, std::int64_t t,
                          std::int64_t count, double* squares) {
    constexpr std::int64_t kStride = kBlockVectors * kLanes;
    for (int c = 0; c < g.task->channels; ++c) {
        if constexpr (kStart || !kAdvance) {
            for (std::int64_t b = 0; b < count; ++b)
                store(squares + c * kStride + b * kLanes,
                      channel_square<Vd, kRaw, kAdvance, kStart>(
                          g, c, i, j + b * kLanes, g.q + c * g.stride + t + b * kLanes));
            continue;
        }
        // The operations of channel_square, with the terms in registers and
        // the arrays read through pointers that nothing else writes.
        const RowTerms r = g.row[c];
        const ColumnTerms s = g.col[c];
        const double* __restrict df = s.df + j;
        const double* __restrict dg = s.dg + j;
        const double* __restrict scale = s.scale + j;
        const double* __restrict extra = s.extra + j;
        double* __restrict q = g.q + c * g.stride + t;
        double* __restrict out = squares + c * kStride;
        const Vd r_df = splat<Vd>(r.df), r_dg = splat<Vd>(r.dg), r_scale = splat<Vd>(r.scale),
                 r_extra = splat<Vd>(r.extra), zero = splat<Vd>(0.0),
                 sqrt_m = splat<Vd>(g.sqrt_m);
        for (std::int64_t u = 0; u < count * kLanes; u += kLanes) {
            const Vd qv = fma(r_df, load<Vd>(dg + u), fma(load<Vd>(df + u), r_dg, load<Vd>(q + u)));
            store(q + u, qv);
            if constexpr (kRaw) {
                const Vd dl = r_extra - sqrt_m * load<Vd>(extra + u);
                store(out + u,
                      clamp_square(((r_scale + load<Vd>(scale + u)) - (qv + qv)) + dl * dl));
            } else {
                const Vd rho = (load<Vd>(scale + u) * r_scale) * qv;
                store(out + u, larger(zero, (r_extra + load<Vd>(extra + u)) - rho));
            }
        }
    }
}

// The lanes of one vector of a block (row i, columns from j on) that may
// enter a record, from its squared distances.
//
// Most pairs are far from every record: they are ruled out without a square
// root. For k distances with squares a_c, the largest a_max, the sum S_k is
// at least (sum a_c) / sqrt(a_max) (each distance is at least
// a_c / sqrt(a_max)), so it can reach a limit L only if
// (sum a_c)^2 <= L^2 a_max. The test allows for the roots' rounding (single
// precision: 2^-22 of the sum, and 2^-74 per distance below its smallest
// normal number) and the sums' (multi_room_squared), and raw, where a NaN
// may come up (inf * 0), it rules nothing out then: so it never rules out
// a pair that the exact test below admits, and the records come out the
// same as without it.
//
// v: the free channels' squares; included(c): the included channel c's.
template <int F, bool kDiscords, bool kRaw, class Included>
__attribute__((always_inline)) inline Vi hits_of(const Walk& g, std::int64_t i, std::int64_t j,
                                                 Vd (&v)[F > 0 ? F : 1], Included included) {
    const MultiTileTask& T = *g.task;
    const int d = T.channels, r = T.included;
    const auto row = static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(d);
    sort_values<F>(v);  // the order of the squares is that of the distances
    Vd sum = splat<Vd>(0.0), largest = splat<Vd>(0.0);
    Vi hit = Vi{};
    int k = 0;
    auto bound = [&](Vd x2, Vd most) {
        sum = k == 0 ? x2 : sum + x2;
        const Vd room2 = larger(load<Vd>(T.col_room2 + k * T.col_limit_stride + j),
                                splat<Vd>(T.row_room2[row + static_cast<std::uint64_t>(k)]));
        if constexpr (kRaw)
            hit |= ~(sum * sum > room2 * most);
        else
            hit |= sum * sum <= room2 * most;
        ++k;
    };
    for (int c = 0; c < r; ++c) {
        const Vd x2 = included(c);
        largest = larger(largest, x2);
        bound(x2, largest);
    }
    // The free squares are sorted: the largest so far is the last one taken
    // (the first, farthest first).
    for (int a = 0; a < F; ++a) {
        const Vd x2 = v[kDiscords ? F - 1 - a : a];
        const Vd free_most = kDiscords ? v[F - 1] : x2;
        bound(x2, r == 0 ? free_most : larger(largest, free_most));
    }
    if (!any_lane(hit)) return hit;
    // The exact test: 0 + x is x, so the first sum is the first distance, as
    // in scalar_pair. A lane may enter a record when its sum reaches the
    // column's limit or the row's: the larger of the two.
    hit = Vi{};
    k = 0;
    auto add = [&](Vd x) {
        sum = k == 0 ? x : sum + x;
        hit |= sum <= larger(load<Vd>(T.col_limit + k * T.col_limit_stride + j),
                             splat<Vd>(T.row_limit[row + static_cast<std::uint64_t>(k)]));
        ++k;
    };
    for (int c = 0; c < r; ++c) add(distance_of<kRaw>(included(c)));
    if constexpr (F > 0) {
        if constexpr (kRaw) {
            for (int a = 0; a < F; ++a) v[a] = root(v[a]);
        } else {
            for (int a = 0; a + 1 < F; a += 2) narrow_roots(v[a], v[a + 1]);
            if constexpr (F % 2 == 1) v[F - 1] = narrow_root(v[F - 1]);
        }
        for (int a = 0; a < F; ++a) add(v[kDiscords ? F - 1 - a : a]);
    }
    return hit;
}

// The lanes that may enter a record, of vector b of a block (row i, columns
// from j on), from its squared distances.
template <int F, bool kDiscords, bool kRaw>
inline Vi block_hits(const Walk& g, std::int64_t i, std::int64_t j, const double* squares) {
    constexpr std::int64_t kStride = kBlockVectors * kLanes;
    const int r = g.task->included;
    Vd v[F > 0 ? F : 1];
    for (int a = 0; a < F; ++a) v[a] = load<Vd>(squares + (r + a) * kStride);
    return hits_of<F, kDiscords, kRaw>(g, i, j, v,
                                       [&](int c) { return load<Vd>(squares + c * kStride); });
}

// Pairs whose lanes `hit`: each offered to the records (the scalar path,
// from the running values).
template <bool kRaw>
__attribute__((noinline)) void offer_lanes(const Walk& g, std::int64_t i, std::int64_t j,
                                           std::int64_t t, Vi hit) {
    for (int u = 0; u < kLanes; ++u)
        if (hit[u]) scalar_pair<kRaw, false, false>(g, i, j + u, t + u);
}

// The common case, rows past a band's first without included channels: the
// F channels' squares stay in registers from the recurrence to the tests.
// Returns where the vectors end.
template <int F, bool kDiscords, bool kRaw>
inline std::int64_t row_vectors(const Walk& g, std::int64_t i, std::int64_t& j, std::int64_t t,
                                std::int64_t t_end) {
    const double *df[F], *dg[F], *scale[F], *extra[F];
    double* q[F];
    for (int c = 0; c < F; ++c) {
        const ColumnTerms& s = g.col[c];
        df[c] = s.df;
        dg[c] = s.dg;
        scale[c] = s.scale;
        extra[c] = s.extra;
        q[c] = g.q + c * g.stride;
    }
    const RowTerms* r = g.row;
    const Vd zero = splat<Vd>(0.0), sqrt_m = splat<Vd>(g.sqrt_m);
    for (; t + kLanes <= t_end; t += kLanes, j += kLanes) {
        Vd v[F];
        for (int c = 0; c < F; ++c) {
            // The operations of channel_square.
            const Vd qv = fma(splat<Vd>(r[c].df), load<Vd>(dg[c] + j),
                              fma(load<Vd>(df[c] + j), splat<Vd>(r[c].dg), load<Vd>(q[c] + t)));
            store(q[c] + t, qv);
            if constexpr (kRaw) {
                const Vd dl = splat<Vd>(r[c].extra) - sqrt_m * load<Vd>(extra[c] + j);
                v[c] = clamp_square(((splat<Vd>(r[c].scale) + load<Vd>(scale[c] + j)) - (qv + qv)) +
                                    dl * dl);
            } else {
                const Vd rho = (load<Vd>(scale[c] + j) * splat<Vd>(r[c].scale)) * qv;
                v[c] = larger(zero, (splat<Vd>(r[c].extra) + load<Vd>(extra[c] + j)) - rho);
            }
        }
        const Vi hit = hits_of<F, kDiscords, kRaw>(g, i, j, v, [](int) { return Vd{}; });
        if (any_lane(hit)) offer_lanes<kRaw>(g, i, j, t, hit);
    }
    return t;
}

// Pairs of row i at band diagonals [t, t_end), columns from j on.
template <int F, bool kDiscords, bool kRaw, bool kAdvance, bool kStart>
inline void row_pairs(const Walk& g, std::int64_t i, std::int64_t j, std::int64_t t,
                      std::int64_t t_end) {
    if constexpr (F > 0 && kAdvance && !kStart) {
        if (g.task->included == 0) t = row_vectors<F, kDiscords, kRaw>(g, i, j, t, t_end);
    }
    if constexpr (F >= 0) {
        while (t + kLanes <= t_end) {
            const std::int64_t count = std::min(kBlockVectors, (t_end - t) / kLanes);
            block_squares<kRaw, kAdvance, kStart>(g, i, j, t, count, g.block);
            for (std::int64_t b = 0; b < count; ++b, t += kLanes, j += kLanes) {
                const Vi hit = block_hits<F, kDiscords, kRaw>(g, i, j, g.block + b * kLanes);
                if (any_lane(hit)) offer_lanes<kRaw>(g, i, j, t, hit);
            }
        }
    }
    for (; t < t_end; ++t, ++j) scalar_pair<kRaw, kAdvance, kStart>(g, i, j, t);
}

// F: channels sorted by the network (the free ones), -1 for more than
// kMaxNetwork (every pair then takes the scalar path).
template <int F, bool kDiscords, bool kRaw>
void multi_tile(const MultiTileTask& T) {
    const std::int64_t h = T.h, w = T.w;
    const std::int64_t emin = std::max(T.emin, -(h - 1));
    if (h <= 0 || w <= 0 || emin > w - 1) return;
    const auto d = static_cast<std::size_t>(T.channels);
    std::vector<double> dist(d);
    std::vector<ColumnTerms> cols(d);
    std::vector<RowTerms> rows(d);
    std::vector<double> block(d * kBlockVectors * kLanes);
    for (std::size_t c = 0; c < d; ++c)
        cols[c] = kRaw ? ColumnTerms{T.col[c].df, T.col[c].dg, T.col[c].scale, T.col[c].mu}
                       : ColumnTerms{T.col[c].df, T.col[c].dg, T.col_scale[c], T.col_penalty[c]};
    const Walk g{&T,         2.0 * static_cast<double>(T.m), std::sqrt(static_cast<double>(T.m)),
                 T.scratch,  kMultiBand + kMultiPad,         cols.data(),
                 rows.data(), dist.data(),                   block.data()};
    for (std::int64_t e0 = emin; e0 <= w - 1; e0 += kMultiBand) {
        if (T.stop && T.stop->load(std::memory_order_relaxed)) return;
        const std::int64_t e1 = std::min(e0 + kMultiBand, w);
        const std::int64_t i_begin = std::max<std::int64_t>(0, 1 - e1);
        const std::int64_t i_end = std::min(h, w - e0);
        for (std::int64_t i = i_begin; i < i_end; ++i) {
            const std::int64_t lo = std::max(e0, -i), hi = std::min(e1, w - i);
            if (lo >= hi) continue;
            set_row<kRaw>(g, i);
            std::int64_t t = lo - e0, j = i + lo;
            const std::int64_t t_end = hi - e0;
            if (i == 0) {  // every diagonal of the band starts here
                row_pairs<F, kDiscords, kRaw, false, true>(g, i, j, t, t_end);
                continue;
            }
            if (j == 0) {  // a diagonal enters through the first column
                scalar_pair<kRaw, false, true>(g, i, j, t);
                ++t, ++j;
            }
            row_pairs<F, kDiscords, kRaw, true, false>(g, i, j, t, t_end);
        }
    }
}

template <bool kDiscords, bool kRaw>
void tile_with(const MultiTileTask& T) {
    switch (T.channels - T.included) {
        case 0: return multi_tile<0, kDiscords, kRaw>(T);
        case 1: return multi_tile<1, kDiscords, kRaw>(T);
        case 2: return multi_tile<2, kDiscords, kRaw>(T);
        case 3: return multi_tile<3, kDiscords, kRaw>(T);
        case 4: return multi_tile<4, kDiscords, kRaw>(T);
        case 5: return multi_tile<5, kDiscords, kRaw>(T);
        case 6: return multi_tile<6, kDiscords, kRaw>(T);
        case 7: return multi_tile<7, kDiscords, kRaw>(T);
        case 8: return multi_tile<8, kDiscords, kRaw>(T);
        default: return multi_tile<-1, kDiscords, kRaw>(T);
    }
}

void tile_entry(const MultiTileTask& T) {
    if (T.discords)
        return T.raw ? tile_with<true, true>(T) : tile_with<true, false>(T);
    return T.raw ? tile_with<false, true>(T) : tile_with<false, false>(T);
}

}  // namespace

extern const MultiKernelSet multi_kernel_set;
const MultiKernelSet multi_kernel_set = {tile_entry};

}  // namespace telvaro::detail::TELVARO_ISA
