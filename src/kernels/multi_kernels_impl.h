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

// A squared distance rounded below zero is 0; NaN (a window invalid in the
// channel) is +inf, which sorts last.
inline double clamp_square(double x) { return x > 0.0 ? x : (x <= 0.0 ? 0.0 : kInf); }
inline Vd clamp_square(Vd x) {
    const Vd zero = splat<Vd>(0.0);
    return x > zero ? x : (x <= zero ? zero : splat<Vd>(kInf));
}

inline bool any_lane(bool hit) { return hit; }
inline bool any_lane(Vi hit) {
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

// What a task's pairs share.
struct Walk {
    const MultiTileTask* task;
    double two_m, sqrt_m;
    double* q;  // channel c's running value of band diagonal t: q[c * stride + t]
    std::int64_t stride;
    std::vector<double>* dist;  // channels, for the scalar pairs
};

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

// The distance in channel c of row window i to the column windows from j
// on, from the running values at q (stepped one row down first with
// kAdvance, or started with a direct sum with kStart).
template <class V, bool kRaw, bool kAdvance, bool kStart>
inline V channel_distance(const Walk& g, int c, std::int64_t i, std::int64_t j, double* q) {
    const TileSide& r = g.task->row[c];
    const TileSide& s = g.task->col[c];
    V qv;
    if constexpr (kStart) {
        qv = direct<V>(r, i, s, j, g.task->m);
        put(q, qv);
    } else {
        qv = load<V>(q);
    }
    if constexpr (kAdvance) {
        qv = fma(splat<V>(r.df[i]), load<V>(s.dg + j), fma(load<V>(s.df + j), splat<V>(r.dg[i]), qv));
        put(q, qv);
    }
    V d2;
    if constexpr (kRaw) {
        const V dl = splat<V>(g.sqrt_m * r.mu[i]) - splat<V>(g.sqrt_m) * load<V>(s.mu + j);
        d2 = ((splat<V>(r.scale[i]) + load<V>(s.scale + j)) - (qv + qv)) + dl * dl;
    } else {
        const V rho = (load<V>(s.scale + j) * splat<V>(r.scale[i])) * qv;
        d2 = (splat<V>(1.0) - rho) * splat<V>(g.two_m);
    }
    return root(clamp_square(d2));
}

// Offers the sum of the first k + 1 distances of pair (i, j) to both
// windows' records of dimension k.
inline void offer(const MultiTileTask& T, std::int64_t i, std::int64_t j, int k, double sum) {
    const auto d = static_cast<std::uint64_t>(T.channels);
    const std::uint64_t slots = T.slots;
    double& cl = T.col_limit[k * T.col_limit_stride + j];
    if (sum <= cl) {
        const std::uint64_t at = (static_cast<std::uint64_t>(j) * d + static_cast<std::uint64_t>(k)) * slots;
        if (insert_candidate(T.col_score + at, T.col_index + at, slots, -sum, T.r0 + i))
            cl = multi_limit(T.col_score + at, slots, T.margin[k]);
    }
    double& rl = T.row_limit[static_cast<std::uint64_t>(i) * d + static_cast<std::uint64_t>(k)];
    if (sum <= rl) {
        const std::uint64_t at = (static_cast<std::uint64_t>(i) * d + static_cast<std::uint64_t>(k)) * slots;
        if (insert_candidate(T.row_score + at, T.row_index + at, slots, -sum, T.c0 + j))
            rl = multi_limit(T.row_score + at, slots, T.margin[k]);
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
    double* dist = g.dist->data();
    for (int c = 0; c < d; ++c)
        dist[c] = channel_distance<double, kRaw, kAdvance, kStart>(g, c, i, j, g.q + c * g.stride + t);
    std::sort(dist + r, dist + d);
    double sum = 0.0;
    for (int k = 0; k < d; ++k) {
        sum = sum + (k < r || !T.discords ? dist[k] : dist[d - 1 - (k - r)]);
        offer(T, i, j, k, sum);
    }
}

// kLanes pairs of row i, columns j on (band diagonals t on): whether any of
// them may enter a record.
template <int F, bool kDiscords, bool kRaw, bool kAdvance, bool kStart>
inline bool vector_pairs(const Walk& g, std::int64_t i, std::int64_t j, std::int64_t t) {
    const MultiTileTask& T = *g.task;
    const int d = T.channels, r = T.included;
    const double* row_limit = T.row_limit + static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(d);
    Vd sum = splat<Vd>(0.0);
    Vi hit = Vi{};
    int k = 0;
    auto check = [&] {
        hit |= (sum <= load<Vd>(T.col_limit + k * T.col_limit_stride + j)) |
               (sum <= splat<Vd>(row_limit[k]));
        ++k;
    };
    for (int c = 0; c < r; ++c) {
        sum = sum + channel_distance<Vd, kRaw, kAdvance, kStart>(g, c, i, j, g.q + c * g.stride + t);
        check();
    }
    if constexpr (F > 0) {
        Vd v[F];
        for (int a = 0; a < F; ++a)
            v[a] = channel_distance<Vd, kRaw, kAdvance, kStart>(g, r + a, i, j,
                                                               g.q + (r + a) * g.stride + t);
        sort_values<F>(v);
        for (int a = 0; a < F; ++a) {
            sum = sum + v[kDiscords ? F - 1 - a : a];
            check();
        }
    }
    return any_lane(hit);
}

// Pairs of row i at band diagonals [t, t_end), columns from j on.
template <int F, bool kDiscords, bool kRaw, bool kAdvance, bool kStart>
inline void row_pairs(const Walk& g, std::int64_t i, std::int64_t j, std::int64_t t,
                      std::int64_t t_end) {
    if constexpr (F >= 0) {
        for (; t + kLanes <= t_end; t += kLanes, j += kLanes) {
            if (vector_pairs<F, kDiscords, kRaw, kAdvance, kStart>(g, i, j, t))
                for (int u = 0; u < kLanes; ++u)
                    scalar_pair<kRaw, false, false>(g, i, j + u, t + u);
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
    std::vector<double> dist(static_cast<std::size_t>(T.channels));
    const Walk g{&T, 2.0 * static_cast<double>(T.m), std::sqrt(static_cast<double>(T.m)),
                 T.scratch, kMultiBand + kMultiPad, &dist};
    for (std::int64_t e0 = emin; e0 <= w - 1; e0 += kMultiBand) {
        if (T.stop && T.stop->load(std::memory_order_relaxed)) return;
        const std::int64_t e1 = std::min(e0 + kMultiBand, w);
        const std::int64_t i_begin = std::max<std::int64_t>(0, 1 - e1);
        const std::int64_t i_end = std::min(h, w - e0);
        for (std::int64_t i = i_begin; i < i_end; ++i) {
            const std::int64_t lo = std::max(e0, -i), hi = std::min(e1, w - i);
            if (lo >= hi) continue;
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
