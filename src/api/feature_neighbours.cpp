#include "api/feature_neighbours.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "schedule/region_errors.h"

namespace telvaro::detail {

namespace {

std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// A normal deviate (Box-Muller) from splitmix64, the same on every platform.
float normal(std::uint64_t& state) {
    const double u = (static_cast<double>(splitmix(state) >> 11) + 0.5) * 0x1p-53;
    const double v = static_cast<double>(splitmix(state) >> 11) * 0x1p-53;
    return static_cast<float>(std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v));
}

constexpr float kFar = std::numeric_limits<float>::infinity();
constexpr std::int32_t kNone = std::numeric_limits<std::int32_t>::max();

// The features of the block windows, nf per window, and which are valid.
struct Features {
    std::uint64_t nf = 0, count = 0;
    std::vector<float> values;
    std::vector<std::int64_t> window;  // the block's window
    std::vector<std::int32_t> valid;   // blocks whose window is valid
    const float* of(std::int64_t t) const {
        return values.data() + static_cast<std::uint64_t>(t) * kSeedFeatures;
    }
};

Features features_of(const PreparedSeries& s, std::uint64_t f) {
    Features F;
    const std::uint64_t m = s.m, l = s.l;
    F.nf = std::min(kSeedFeatures, m);
    F.count = (l + f - 1) / f;
    F.values.assign(F.count * kSeedFeatures, 0.0f);
    F.window.resize(F.count);
    std::vector<char> ok(F.count, 0);
    const auto count = static_cast<std::int64_t>(F.count);
#pragma omp parallel for schedule(static)
    for (std::int64_t t = 0; t < count; ++t) {
        const std::uint64_t w = std::min(static_cast<std::uint64_t>(t) * f + f / 2, l - 1);
        F.window[static_cast<std::size_t>(t)] = static_cast<std::int64_t>(w);
        const double scale = s.scale[w];
        if (std::isnan(scale)) continue;
        ok[static_cast<std::size_t>(t)] = 1;
        const double* x = s.X.data() + w;
        const double mu = s.mu[w];
        float* out = F.values.data() + static_cast<std::uint64_t>(t) * kSeedFeatures;
        for (std::uint64_t q = 0; q < F.nf; ++q) {
            const std::uint64_t lo = q * m / F.nf, hi = (q + 1) * m / F.nf;
            double sum = 0.0;
            for (std::uint64_t k = lo; k < hi; ++k) sum += x[k] - mu;
            out[q] = static_cast<float>(sum * scale / std::sqrt(static_cast<double>(hi - lo)));
        }
    }
    for (std::uint64_t t = 0; t < F.count; ++t)
        if (ok[t]) F.valid.push_back(static_cast<std::int32_t>(t));
    return F;
}

// Each block's k nearest so far, nearest first (then the smaller block).
class NearLists {
public:
    NearLists(std::uint64_t count, std::uint64_t k)
        : k_(k), dist_(count * k, kFar), index_(count * k, kNone) {}

    void offer(std::int32_t t, float d, std::int32_t c) {
        float* dist = dist_.data() + static_cast<std::uint64_t>(t) * k_;
        std::int32_t* index = index_.data() + static_cast<std::uint64_t>(t) * k_;
        const std::uint64_t last = k_ - 1;
        if (!(d < dist[last] || (d == dist[last] && c < index[last]))) return;
        for (std::uint64_t q = 0; q < k_; ++q)
            if (index[q] == c) return;
        std::uint64_t at = last;
        while (at > 0 && (d < dist[at - 1] || (d == dist[at - 1] && c < index[at - 1]))) {
            dist[at] = dist[at - 1];
            index[at] = index[at - 1];
            --at;
        }
        dist[at] = d;
        index[at] = c;
    }

    // The list of block t will be read soon (it lies anywhere in memory).
    void prefetch(std::int32_t t) const {
        __builtin_prefetch(dist_.data() + static_cast<std::uint64_t>(t) * k_, 1);
        __builtin_prefetch(index_.data() + static_cast<std::uint64_t>(t) * k_, 1);
    }

    const std::int32_t* of(std::int64_t t) const {
        return index_.data() + static_cast<std::uint64_t>(t) * k_;
    }

private:
    std::uint64_t k_;
    std::vector<float> dist_;
    std::vector<std::int32_t> index_;
};

// One tree's leaves: the valid blocks reordered so that each leaf's lie
// together, and where each leaf begins (and the end).
struct Leaves {
    std::vector<std::int32_t> order;
    std::vector<std::uint32_t> begin;
};

// A tree whose nodes of each depth split at the median of one random
// direction: the projections on every depth's direction are computed in one
// pass over the features (the directions side by side, so that the pass
// runs a vector at a time), and each node orders its blocks by its depth's.
Leaves tree_leaves(const Features& F, std::uint64_t tree_seed) {
    Leaves out;
    out.order = F.valid;
    const std::size_t count = out.order.size();
    std::uint64_t state = tree_seed;
    constexpr int kDepths = kSeedDirections;  // deeper nodes reuse them
    float direction[kSeedFeatures * kDepths] = {};
    for (std::uint64_t q = 0; q < F.nf; ++q)
        for (int d = 0; d < kDepths; ++d)
            direction[q * kDepths + static_cast<std::uint64_t>(d)] = normal(state);
    std::vector<float> proj(count * kDepths);
    active_seed_kernels().projections(F.values.data(), out.order.data(), count, F.nf, direction,
                                      proj.data());
    // Positions into proj travel with the blocks; each node orders its
    // positions by a contiguous copy of their keys.
    std::vector<std::uint32_t> at(count);
    for (std::size_t p = 0; p < count; ++p) at[p] = static_cast<std::uint32_t>(p);
    struct Key {
        float key;
        std::uint32_t at;
        bool operator<(const Key& o) const { return key < o.key || (key == o.key && at < o.at); }
    };
    std::vector<Key> keys;
    struct Node {
        std::uint32_t lo, hi;
        int depth;
    };
    std::vector<Node> todo{{0u, static_cast<std::uint32_t>(count), 0}};
    while (!todo.empty()) {
        const Node node = todo.back();
        todo.pop_back();
        if (node.hi - node.lo <= kSeedLeaf) {
            out.begin.push_back(node.lo);
            continue;
        }
        const float* key = proj.data() + static_cast<std::size_t>(node.depth % kDepths) * count;
        keys.resize(node.hi - node.lo);
        for (std::uint32_t p = node.lo; p < node.hi; ++p) keys[p - node.lo] = {key[at[p]], at[p]};
        // Positions are distinct, so the halves do not depend on how
        // nth_element orders equal projections.
        const std::uint32_t half = (node.hi - node.lo) / 2;
        std::nth_element(keys.begin(), keys.begin() + half, keys.end());
        for (std::uint32_t p = node.lo; p < node.hi; ++p) at[p] = keys[p - node.lo].at;
        todo.push_back({node.lo + half, node.hi, node.depth + 1});
        todo.push_back({node.lo, node.lo + half, node.depth + 1});
    }
    std::vector<std::int32_t> blocks(count);
    for (std::size_t p = 0; p < count; ++p) blocks[p] = out.order[at[p]];
    out.order = std::move(blocks);
    std::sort(out.begin.begin(), out.begin.end());
    out.begin.push_back(static_cast<std::uint32_t>(count));
    return out;
}

}  // namespace

std::vector<std::int64_t> feature_neighbours(const PreparedSeries& s, std::uint64_t f,
                                             std::uint64_t k, std::uint64_t excl,
                                             const TileRunControl& control, std::uint64_t seed) {
    if (s.l == 0 || f == 0 || k == 0) return {};
    const Features F = features_of(s, f);
    NearLists lists(F.count, k);
    RegionErrors errors;

    // The trees are built in parallel, then compared one after the other
    // (each leaf in parallel: a leaf writes the lists of its own blocks), so
    // that the lists do not depend on the thread count.
    std::vector<Leaves> trees(kTrees);
    std::vector<char> built(kTrees, 0);
#pragma omp parallel for schedule(dynamic, 1)
    for (int tree = 0; tree < kTrees; ++tree) {
        // The first tree is built whatever the deadline: without it the
        // search has nothing.
        if (control.stopped() || (tree > 0 && control.past())) continue;
        errors.capture([&] {
            trees[static_cast<std::size_t>(tree)] =
                tree_leaves(F, seed * 0x2545f4914f6cdd1dULL + static_cast<std::uint64_t>(tree));
            built[static_cast<std::size_t>(tree)] = 1;
        });
    }
    errors.rethrow();
    int compared = 0;
    for (int tree = 0; tree < kTrees && built[static_cast<std::size_t>(tree)]; ++tree) {
        if (compared > 0 && control.past()) break;
        const Leaves& leaves = trees[static_cast<std::size_t>(tree)];
        const auto count = static_cast<std::int64_t>(leaves.begin.size()) - 1;
#pragma omp parallel for schedule(dynamic, 64)
        for (std::int64_t leaf = 0; leaf < count; ++leaf) {
            const std::uint32_t lo = leaves.begin[static_cast<std::size_t>(leaf)];
            const std::uint32_t hi = leaves.begin[static_cast<std::size_t>(leaf) + 1];
            // The next leaf's features and lists lie anywhere in memory:
            // asked for while this one is compared.
            const std::uint32_t next_end =
                leaf + 1 < count ? leaves.begin[static_cast<std::size_t>(leaf) + 2] : hi;
            for (std::uint32_t p = hi; p < next_end; ++p) {
                const std::int32_t t = leaves.order[p];
                __builtin_prefetch(F.of(t));
                __builtin_prefetch(F.of(t) + kSeedFeatures - 1);
                lists.prefetch(t);
            }
            // The leaf's features transposed: the distances of one block to
            // the others run a vector of blocks at a time, each summing its
            // features in order.
            alignas(64) float xt[kSeedFeatures][kSeedLeaf] = {};
            std::int64_t window[kSeedLeaf];
            const std::uint32_t size = hi - lo;
            for (std::uint32_t p = 0; p < size; ++p) {
                const float* x = F.of(leaves.order[lo + p]);
                for (std::uint64_t q = 0; q < F.nf; ++q) xt[q][p] = x[q];
                window[p] = F.window[static_cast<std::size_t>(leaves.order[lo + p])];
            }
            // Each block's row of distances, offered to its own list only
            // (the others get theirs from their own rows): a list rejects
            // most offers at its last entry.
            alignas(64) float d[kSeedLeaf * kSeedLeaf];
            active_seed_kernels().leaf_distances(&xt[0][0], size, F.nf, d);
            for (std::uint32_t p = 0; p < size; ++p) {
                const std::int32_t a = leaves.order[lo + p];
                for (std::uint32_t r = 0; r < size; ++r)
                    if (static_cast<std::uint64_t>(std::llabs(window[p] - window[r])) > excl)
                        lists.offer(a, d[p * kSeedLeaf + r], leaves.order[lo + r]);
            }
        }
        ++compared;
        trees[static_cast<std::size_t>(tree)] = Leaves{};
    }
    if (compared == 0) return {};

    std::vector<std::int64_t> near(F.count * k, -1);
    for (std::uint64_t t = 0; t < F.count; ++t) {
        const std::int32_t* list = lists.of(static_cast<std::int64_t>(t));
        for (std::uint64_t q = 0; q < k; ++q)
            if (list[q] != kNone) near[t * k + q] = list[q];
    }
    return near;
}

}  // namespace telvaro::detail
