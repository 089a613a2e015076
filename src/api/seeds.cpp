#include "api/seeds.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "api/feature_neighbours.h"
#include "kernels/seed_kernels.h"
#include "prepare/working_copy.h"
#include "profile/records.h"
#include "schedule/region_errors.h"
#include "schedule/tiles.h"

namespace telvaro::detail {

namespace {

// Steps a product follows its diagonal by the recurrence before it is summed
// directly again, so that its rounding stays that of a short run.
constexpr std::uint32_t kRestart = 32;

// The mean-centred product of windows a and b, summed directly.
double direct_product(const PreparedSeries& s, std::int64_t a, std::int64_t b) {
    double product;
    active_seed_kernels().window_products(s.X.data(), s.mu.data(), a, b, 1, s.m, &product);
    return product;
}

// A window's best candidate so far, with its pair's product and how many
// recurrence steps that product has taken since a direct sum.
struct Best {
    double score = kNoScore;
    std::int64_t index = -1;
    double product = 0.0;
    std::uint32_t steps = 0;
};

class SeedRecords {
public:
    SeedRecords(const PreparedSeries& s, JoinRecords& r, std::uint64_t slots)
        : s_(s), r_(r), slots_(slots), best_(s.l) {}

    bool valid(std::int64_t w) const { return !std::isnan(s_.scale[static_cast<std::size_t>(w)]); }

    double score(double product, std::int64_t a, std::int64_t b) const {
        return product * s_.scale[static_cast<std::size_t>(a)] *
               s_.scale[static_cast<std::size_t>(b)];
    }

    // Offers partner b to window a's record of its side (left: b < a),
    // unless b is there already, and keeps a's best.
    void offer(std::int64_t a, std::int64_t b, double score, double product, std::uint32_t steps) {
        const auto at = static_cast<std::size_t>(a) * slots_;
        double* sc = (b < a ? r_.score_a.data() : r_.score_b.data()) + at;
        std::int64_t* ix = (b < a ? r_.index_a.data() : r_.index_b.data()) + at;
        if (beats(score, b, sc[slots_ - 1], ix[slots_ - 1]) &&
            std::find(ix, ix + slots_, b) == ix + slots_)
            insert_candidate(sc, ix, slots_, score, b);
        Best& best = best_[static_cast<std::size_t>(a)];
        if (beats(score, b, best.score, best.index)) best = Best{score, b, product, steps};
    }

    const Best& best(std::int64_t w) const { return best_[static_cast<std::size_t>(w)]; }

private:
    const PreparedSeries& s_;
    JoinRecords& r_;
    std::uint64_t slots_;
    std::vector<Best> best_;
};

}  // namespace

bool seeds_apply(const JoinSpec& spec, std::uint64_t n) {
    if (!(spec.self_join && spec.with_index && spec.normalize) || n < spec.m) return false;
    // Some windows outside each other's exclusion zones.
    return n - spec.m + 1 > 4 * (exclusion_zone(spec.m) + 1);
}

namespace {

// k with its lowest `bits` bits reversed.
std::int64_t bit_reversed(std::int64_t k, int bits) {
    std::int64_t r = 0;
    for (int b = 0; b < bits; ++b) r |= ((k >> b) & 1) << (bits - 1 - b);
    return r;
}

// The diagonals each block of f windows walks: the features are those of
// one window per block, so the block's middle window is measured against
// every partner within half a block of each near block's, and the block
// walks the diagonal of the nearest. A diagonal
// the previous block walked too continues by the recurrence.
class BlockWalker {
public:
    BlockWalker(const PreparedSeries& s, SeedRecords& rec, const std::vector<std::int64_t>& near,
                std::uint64_t k, std::int64_t f, std::int64_t excl)
        : s_(s), rec_(rec), near_(near), k_(k), f_(f), excl_(excl),
          l_(static_cast<std::int64_t>(s.l)) {}

    void start_run() { previous_.clear(); }

    void walk(std::int64_t t) {
        const std::int64_t a0 = t * f_;
        if (a0 >= l_) return;
        choose_diagonals(t, std::min(a0 + f_ / 2, l_ - 1));
        current_.clear();
        std::size_t p = 0;
        for (const std::int64_t diagonal : diagonals_) {
            while (p < previous_.size() && previous_[p].diagonal < diagonal) ++p;
            Run run{diagonal, 0.0, 0, false};
            if (p < previous_.size() && previous_[p].diagonal == diagonal) run = previous_[p];
            for (std::int64_t a = a0; a < std::min(a0 + f_, l_); ++a) step(run, a);
            current_.push_back(run);
        }
        std::swap(previous_, current_);
    }

private:
    struct Run {
        std::int64_t diagonal;
        double product;
        std::uint32_t steps;
        bool open;  // the diagonal's last pair was measured
    };

    void choose_diagonals(std::int64_t t, std::int64_t middle) {
        diagonals_.clear();
        if (!rec_.valid(middle)) return;
        for (std::uint64_t q = 0; q < k_; ++q) {
            const std::int64_t c = near_[static_cast<std::size_t>(t) * k_ + q];
            if (c < 0) continue;
            double best = kNoScore;
            std::int64_t best_diagonal = 0;
            // The partners middle + f (c - t) + d, d in [-f/2, f - f/2), that lie in the series.
            const std::int64_t first = std::max<std::int64_t>(middle + f_ * (c - t) - f_ / 2, 0);
            const std::int64_t end = std::min(middle + f_ * (c - t) + (f_ - f_ / 2), l_);
            if (first >= end) continue;
            products_.resize(static_cast<std::size_t>(end - first));
            active_seed_kernels().window_products(s_.X.data(), s_.mu.data(), middle, first,
                                                  static_cast<std::uint64_t>(end - first), s_.m,
                                                  products_.data());
            for (std::int64_t b = first; b < end; ++b) {
                const std::int64_t diagonal = b - middle;
                if (std::llabs(diagonal) <= excl_ || !rec_.valid(b)) continue;
                const double product = products_[static_cast<std::size_t>(b - first)];
                const double score = rec_.score(product, middle, b);
                rec_.offer(middle, b, score, product, 0);
                if (score > best) best = score, best_diagonal = diagonal;
            }
            if (best > kNoScore) diagonals_.push_back(best_diagonal);
        }
        std::sort(diagonals_.begin(), diagonals_.end());
        diagonals_.erase(std::unique(diagonals_.begin(), diagonals_.end()), diagonals_.end());
    }

    void step(Run& run, std::int64_t a) {
        const std::int64_t b = a + run.diagonal;
        if (b < 0 || b >= l_ || !rec_.valid(a) || !rec_.valid(b)) {
            run.open = false;
            return;
        }
        if (run.open && run.steps < kRestart) {
            run.product += s_.df[static_cast<std::size_t>(a)] * s_.dg[static_cast<std::size_t>(b)] +
                           s_.df[static_cast<std::size_t>(b)] * s_.dg[static_cast<std::size_t>(a)];
            ++run.steps;
        } else {
            run.product = direct_product(s_, a, b);
            run.steps = 0;
        }
        run.open = true;
        rec_.offer(a, b, rec_.score(run.product, a, b), run.product, run.steps);
    }

    const PreparedSeries& s_;
    SeedRecords& rec_;
    const std::vector<std::int64_t>& near_;
    std::uint64_t k_;
    std::int64_t f_, excl_, l_;
    std::vector<Run> previous_, current_;
    std::vector<std::int64_t> diagonals_;
    std::vector<double> products_;
};

// Every block walks its diagonals. Blocks write their own windows' records
// only, so runs of blocks go in parallel, in bit-reversed order: a phase
// cut short has covered the series evenly, and the spread along the
// diagonals reaches the gaps. The first kRunsAlways runs ignore the
// deadline (a budget too short for them would leave the spread nothing to
// spread). Returns false when stopped or out of time.
bool measure_blocks(const PreparedSeries& s, SeedRecords& rec, const std::vector<std::int64_t>& near,
                    std::uint64_t near_count, std::uint64_t lc, std::int64_t f, std::int64_t excl,
                    const TileRunControl& control) {
    constexpr std::int64_t kBlocksPerRun = 16, kRunsAlways = 32;
    const auto blocks = static_cast<std::int64_t>(lc);
    const std::int64_t runs = (blocks + kBlocksPerRun - 1) / kBlocksPerRun;
    int bits = 0;
    while ((std::int64_t{1} << bits) < runs) ++bits;
    std::atomic<bool> out{false};
    RegionErrors errors;
#pragma omp parallel
    {
        BlockWalker walker(s, rec, near, near_count, f, excl);
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t k = 0; k < (std::int64_t{1} << bits); ++k) {
            const std::int64_t run = bit_reversed(k, bits);
            if (run >= runs || out.load(std::memory_order_relaxed)) continue;
            if (control.stopped() || (k >= kRunsAlways && control.past())) {
                out.store(true);
                continue;
            }
            errors.capture([&] {
                walker.start_run();
                const std::int64_t first = run * kBlocksPerRun;
                for (std::int64_t t = first; t < std::min(first + kBlocksPerRun, blocks); ++t)
                    walker.walk(t);
            });
        }
    }
    errors.rethrow();
    return !out.load();
}

// The best candidates spread along their diagonals: forward, window a
// tries the partner after window a - 1's best; backward, the one before
// window a + 1's. Both windows of a pair are offered it. Returns false when
// stopped.
bool spread_along_diagonals(const PreparedSeries& s, SeedRecords& rec, std::int64_t excl,
                            const TileRunControl& control) {
    const auto l = static_cast<std::int64_t>(s.l);
    const double* df = s.df.data();
    const double* dg = s.dg.data();
    auto spread = [&](std::int64_t a, std::int64_t from, std::int64_t shift) {
        const Best& p = rec.best(from);
        if (p.index < 0) return;
        const std::int64_t b = p.index + shift;
        if (b < 0 || b >= l || std::llabs(b - a) <= excl || !rec.valid(a) || !rec.valid(b)) return;
        double product;
        std::uint32_t steps;
        if (p.steps < kRestart) {
            // shift +1: (a, b) follows (a - 1, b - 1); shift -1: (a + 1, b + 1) follows (a, b).
            const std::int64_t i = shift > 0 ? a : a + 1, j = shift > 0 ? b : b + 1;
            const double term = df[i] * dg[j] + df[j] * dg[i];
            product = shift > 0 ? p.product + term : p.product - term;
            steps = p.steps + 1;
        } else {
            product = direct_product(s, a, b);
            steps = 0;
        }
        const double score = rec.score(product, a, b);
        rec.offer(a, b, score, product, steps);
        rec.offer(b, a, score, product, steps);
    };
    for (std::int64_t a = 1; a < l; ++a) {
        if ((a & 8191) == 0 && control.past()) return false;
        spread(a, a - 1, +1);
    }
    for (std::int64_t a = l - 2; a >= 0; --a) {
        if ((a & 8191) == 0 && control.past()) return false;
        spread(a, a + 1, -1);
    }
    return true;
}

}  // namespace

bool seed_selfjoin(const JoinSpec& spec, const PreparedSeries& s, std::uint64_t n,
                   JoinRecords& seeds, const TileRunControl& control, std::uint64_t seed) {
    if (!seeds_apply(spec, n) || s.l == 0) return false;
    using clock = std::chrono::steady_clock;
    const std::uint64_t l = s.l;
    const double threads = static_cast<double>(std::max(1, omp_get_max_threads()));
    // Blocks as short as the search affords in its share of the budget, and
    // few enough to be numbered in 32 bits; the walks take what is left.
    std::uint64_t f = std::max<std::uint64_t>(kShortestBlock, l / (std::uint64_t{1} << 30) + 1);
    TileRunControl search = control;
    if (control.has_deadline) {
        const double seconds =
            std::max(0.0, std::chrono::duration<double>(control.deadline - clock::now()).count());
        const double blocks =
            std::max(1.0, seconds * kSearchShare * threads / kSearchSecondsPerBlock);
        if (blocks * static_cast<double>(f) < static_cast<double>(l))
            f = std::max(f, std::min<std::uint64_t>(kLongestBlock,
                                                    static_cast<std::uint64_t>(std::ceil(
                                                        static_cast<double>(l) / blocks))));
        // The search stops in time to leave the walks theirs.
        const double search_seconds =
            std::min(seconds * kSearchShareAtMost,
                     kEstimateSlack * kSearchSecondsPerBlock *
                         static_cast<double>((l + f - 1) / f) / threads);
        search.deadline = std::min(
            control.deadline,
            clock::now() + std::chrono::duration_cast<clock::duration>(
                               std::chrono::duration<double>(search_seconds)));
    }
    const auto excl = static_cast<std::int64_t>(exclusion_zone(spec.m));
    const std::vector<std::int64_t> near = feature_neighbours(
        s, f, kSeedNeighbours, static_cast<std::uint64_t>(excl), search, seed);
    if (near.empty()) return false;
    SeedRecords rec(s, seeds, seeds.index_a.size() / l);
    measure_blocks(s, rec, near, kSeedNeighbours, (l + f - 1) / f, static_cast<std::int64_t>(f),
                   excl, control);
    // Cheap (two passes over the windows) and what gives every window a
    // candidate when the blocks were cut short: run to the end unless stopped.
    TileRunControl no_deadline = control;
    no_deadline.has_deadline = false;
    spread_along_diagonals(s, rec, excl, no_deadline);
    return true;
}

JoinRecords empty_seed_records(std::uint64_t l) {
    JoinRecords r;
    r.score_a = make_array(l, kNoScore);
    r.score_b = make_array(l, kNoScore);
    r.index_a.assign(l, -1);
    r.index_b.assign(l, -1);
    return r;
}

void merge_seed_records(const JoinSpec& spec, JoinRecords& into, const JoinRecords& seeds,
                        std::uint64_t l) {
    const std::uint64_t slots = record_slots(spec);
    const std::uint64_t seed_slots = l == 0 ? 1 : seeds.index_a.size() / l;
    struct Candidate {
        double score;
        std::int64_t index;
    };
    auto merge_side = [&](std::vector<double>& score, std::vector<std::int64_t>& index,
                          const std::vector<double>& from_score,
                          const std::vector<std::int64_t>& from_index) {
        if (score.empty() || from_score.empty()) return;
        std::vector<Candidate> all;
        for (std::uint64_t w = 0; w < l; ++w) {
            all.clear();
            for (std::uint64_t q = w * slots; q < (w + 1) * slots; ++q)
                if (index[q] >= 0) all.push_back({score[q], index[q]});
            for (std::uint64_t q = w * seed_slots; q < (w + 1) * seed_slots; ++q)
                if (from_index[q] >= 0) all.push_back({from_score[q], from_index[q]});
            std::sort(all.begin(), all.end(), [](const Candidate& x, const Candidate& y) {
                return beats(x.score, x.index, y.score, y.index);
            });
            std::uint64_t out = w * slots;
            for (std::size_t k = 0; k < all.size() && out < (w + 1) * slots; ++k) {
                bool seen = false;
                for (std::uint64_t q = w * slots; q < out; ++q)
                    seen = seen || index[q] == all[k].index;
                if (seen) continue;
                score[out] = all[k].score;
                index[out++] = all[k].index;
            }
            for (; out < (w + 1) * slots; ++out) score[out] = kNoScore, index[out] = -1;
        }
    };
    merge_side(into.score_a, into.index_a, seeds.score_a, seeds.index_a);
    merge_side(into.score_b, into.index_b, seeds.score_b, seeds.index_b);
}

}  // namespace telvaro::detail
