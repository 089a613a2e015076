/*
 * Computes a multi-channel self-join: for each window and each count of channels, the partner
 * window with the smallest mean distance. The constructor prepares every channel and cuts the
 * window pairs into tiles; run, or run_tiles with merge_records, works through tiles on several
 * threads and keeps a few best candidates per record. take_result then adds the windows the
 * kernels cannot resolve, measures the candidates again from the values and reports the best, so
 * it comes last and works once. Threads share the score and index arrays under stripe locks, and
 * an atomic stop flag that the tile loops poll.
 */
#include "telvaro/multi.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

#include "api/tile_runs.h"
#include "kernels/multi_kernels.h"
#include "prepare/prepared_series.h"
#include "prepare/working_copy.h"
#include "profile/polish.h"
#include "profile/records.h"
#include "schedule/accuracy.h"
#include "schedule/region_errors.h"
#include "schedule/tiles.h"
#include "telvaro/profile.h"

namespace telvaro {

using detail::Tile;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A window's candidates per dimension: the one reported and the extra ones
// the final recomputation orders by exact values (profile/records.h).
constexpr std::uint64_t kSlots = 1 + detail::kExtraCandidates;

// The ordered distances of one pair (`dist` in the kernels' channel order:
// the included channels first) summed up to each dimension into `sums`.
void ordered_sums(double* dist, int channels, int included, bool discords, double* sums) {
    std::sort(dist + included, dist + channels);
    double sum = 0.0;
    for (int k = 0; k < channels; ++k) {
        sum = sum + (k < included || !discords ? dist[k] : dist[channels - 1 - (k - included)]);
        sums[k] = sum;
    }
}

}  // namespace

// Filled once by the constructor; afterwards only the records (score, index), the counters and the
// flags change, which lets the threads read everything else without locks. It lives on the heap
// behind state_, so the pointers in `views` survive a move of the job.
struct MultiProfileJob::State {
    MultiSpec spec;
    std::uint64_t d = 0, n = 0, l = 0, excl = 0;
    int included = 0;
    std::vector<std::uint64_t> order;  // the kernels' channel c is channel order[c]
    std::vector<double> values;        // channels x n, in the kernels' order
    std::vector<detail::PreparedSeries> series;
    std::vector<detail::WindowView> views;
    std::vector<std::vector<double>> kernel_scale, kernel_penalty;  // normalized, per channel
    // Keeps 1 for valid windows that go to `direct`, although their scale is overwritten: the
    // direct and final measurements still need to know that the window has a distance in this
    // channel.
    std::vector<std::vector<std::uint8_t>> valid;  // per channel, per window
    std::vector<std::uint64_t> direct;  // windows measured directly (unresolved in a channel)
    std::vector<double> margin;          // per dimension, in sums of distances
    // Minus the sum of distances, so larger is nearer; slot 0 holds the best. Slot q of window w
    // and dimension k is at (w d + k) kSlots + q, in `index` too.
    std::vector<double> score;           // l x d x kSlots
    // The partner window of each score; -1 marks an empty slot.
    std::vector<std::int64_t> index;
    std::vector<Tile> tiles;
    std::int64_t side = 0;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> done{0}, tiles_done{0};
    std::uint64_t total = 0;
    bool ran = false, taken = false;

    // Takes the kernels' channel number, not the caller's; order[c] leads back to the latter.
    const double* channel(std::uint64_t c) const { return values.data() + c * n; }
};

namespace {

// Per thread: one tile's records, their limits, and the kernels' memory.
struct MultiScratch {
    // The buffers keep their memory from tile to tile and are resized at the start of each. Row
    // and column records are separate copies even where a tile near the diagonal has the same
    // windows on both sides; the merge brings them together.
    std::vector<double> row_score, col_score, row_limit, col_limit, row_room2, col_room2, band;
    std::vector<std::int64_t> row_index, col_index;
    std::vector<Tile> parts;
    std::vector<detail::TileSide> row_sides, col_sides;
    std::vector<const double*> row_scale, row_penalty, col_scale, col_penalty;
};

// Works on private copies of the tile's records so that the locks are held only while copying in
// and merging back, not during the kernels. Order matters: the records come first, since the
// limits are derived from them, then each part of the tile runs against the same copies, and the
// merge comes last.
void run_multi_tile(const MultiProfileJob::State& st, const Tile& tile, double* score,
                    std::int64_t* index, MultiScratch& s, detail::StripeLocks& locks,
                    const std::atomic<bool>* stop) {
    const std::uint64_t d = st.d;
    const auto h = static_cast<std::uint64_t>(tile.r1 - tile.r0);
    const auto w = static_cast<std::uint64_t>(tile.c1 - tile.c0);
    const auto r0 = static_cast<std::uint64_t>(tile.r0), c0 = static_cast<std::uint64_t>(tile.c0);
    const std::uint64_t per = d * kSlots;
    s.row_score.resize(h * per);
    s.row_index.resize(h * per);
    s.col_score.resize(w * per);
    s.col_index.resize(w * per);
    s.row_limit.resize(h * d);
    s.col_limit.resize(w * d);
    s.band.assign(d * static_cast<std::uint64_t>(detail::kMultiBand + detail::kMultiPad), 0.0);
    // The tile starts from what earlier tiles found for its windows, so that
    // few of its pairs pass the records' limits (a candidate met twice
    // counts once in the merge).
    auto copy_in = [&](std::uint64_t first, std::uint64_t count, double* to_score,
                       std::int64_t* to_index) {
        // Another thread may be merging into the same windows, since tiles share rows and columns;
        // the lock keeps each score together with its index. It is released when the lambda
        // returns, so no thread holds two ranges at once.
        auto held = locks.lock(first, count);
        std::copy_n(score + first * per, count * per, to_score);
        std::copy_n(index + first * per, count * per, to_index);
    };
    copy_in(r0, h, s.row_score.data(), s.row_index.data());
    copy_in(c0, w, s.col_score.data(), s.col_index.data());
    s.row_room2.resize(h * d);
    s.col_room2.resize(w * d);
    // Row limits lie window by window, at i d + k.
    for (std::uint64_t i = 0; i < h; ++i)
        for (std::uint64_t k = 0; k < d; ++k) {
            const double limit =
                detail::multi_limit(s.row_score.data() + (i * d + k) * kSlots, kSlots, st.margin[k]);
            s.row_limit[i * d + k] = limit;
            s.row_room2[i * d + k] = detail::multi_room_squared(limit, !st.spec.normalize);
        }
    // Column limits lie dimension by dimension, at k w + j, so that neighbouring columns of one
    // dimension are adjacent in memory. With d = 3 and w = 100, column 7 in dimension 2 is at 207,
    // where a row 7 would have it at 23. The kernel gets w as the stride.
    for (std::uint64_t j = 0; j < w; ++j)
        for (std::uint64_t k = 0; k < d; ++k) {
            const double limit =
                detail::multi_limit(s.col_score.data() + (j * d + k) * kSlots, kSlots, st.margin[k]);
            s.col_limit[k * w + j] = limit;
            s.col_room2[k * w + j] = detail::multi_room_squared(limit, !st.spec.normalize);
        }

    // The parts together replace the tile; each gets its own starting sides below, while records
    // and limits stay those of the whole tile.
    detail::split_for_accuracy(st.views.data(), st.views.data(), d, tile, s.parts);
    s.row_sides.resize(d);
    s.col_sides.resize(d);
    for (auto* terms : {&s.row_scale, &s.row_penalty, &s.col_scale, &s.col_penalty})
        terms->assign(d, nullptr);
    const bool normalized = st.spec.normalize;
    const detail::MultiKernelSet& kernels = detail::active_multi_kernels();
    for (const Tile& part : s.parts) {
        for (std::uint64_t c = 0; c < d; ++c) {
            s.row_sides[c] = st.views[c].side(static_cast<std::uint64_t>(part.r0));
            s.col_sides[c] = st.views[c].side(static_cast<std::uint64_t>(part.c0));
            // Without normalization kernel_scale and kernel_penalty have no entries, so the four
            // term pointers must stay null here.
            if (!normalized) continue;
            s.row_scale[c] = st.kernel_scale[c].data() + part.r0;
            s.row_penalty[c] = st.kernel_penalty[c].data() + part.r0;
            s.col_scale[c] = st.kernel_scale[c].data() + part.c0;
            s.col_penalty[c] = st.kernel_penalty[c].data() + part.c0;
        }
        // Offsets of the part inside the tile, needed because the record and limit buffers begin
        // at the tile's first row and column, not the part's.
        const auto dr = static_cast<std::uint64_t>(part.r0 - tile.r0);
        const auto dc = static_cast<std::uint64_t>(part.c0 - tile.c0);
        detail::MultiTileTask task{};
        task.row = s.row_sides.data();
        task.col = s.col_sides.data();
        task.row_scale = s.row_scale.data();
        task.row_penalty = s.row_penalty.data();
        task.col_scale = s.col_scale.data();
        task.col_penalty = s.col_penalty.data();
        task.channels = static_cast<int>(d);
        task.included = st.included;
        task.raw = !st.spec.normalize;
        task.discords = st.spec.discords;
        task.h = part.r1 - part.r0;
        task.w = part.c1 - part.c0;
        task.r0 = part.r0;
        task.c0 = part.c0;
        // dmin counts column minus row in window numbers of the series; the task counts both from
        // the part's corner, so the difference of the corners comes off. With dmin = 20, r0 = 100
        // and c0 = 110 the local bound is 10. The no-bound marker is passed on unchanged, since
        // shifting it would turn it into an ordinary bound.
        task.emin = part.dmin == detail::kNoDiagonalBound ? detail::kNoDiagonalBound
                                                           : part.dmin - (part.c0 - part.r0);
        task.m = st.spec.m;
        task.slots = kSlots;
        task.row_score = s.row_score.data() + dr * per;
        task.row_index = s.row_index.data() + dr * per;
        task.row_limit = s.row_limit.data() + dr * d;
        task.col_score = s.col_score.data() + dc * per;
        task.col_index = s.col_index.data() + dc * per;
        task.col_limit = s.col_limit.data() + dc;
        // The stride is the width of the tile even when the part is narrower, as the limits were
        // laid out for the whole tile.
        task.col_limit_stride = static_cast<std::int64_t>(w);
        task.row_room2 = s.row_room2.data() + dr * d;
        task.col_room2 = s.col_room2.data() + dc;
        task.margin = st.margin.data();
        task.stop = stop;
        task.scratch = s.band.data();
        kernels.tile(task);
    }
    // A stopped tile is dropped whole: its partial records are not merged, and run_order does not
    // count it.
    if (stop && stop->load(std::memory_order_relaxed)) return;
    auto merge = [&](std::uint64_t first, std::uint64_t count, const double* from_score,
                     const std::int64_t* from_index) {
        // Merging, not copying back: other threads may have improved these records since copy_in,
        // and overwriting them would lose their candidates.
        auto held = locks.lock(first, count);
        detail::merge_slots(score + first * per, index + first * per, from_score, from_index,
                            count * d, kSlots);
    };
    merge(c0, w, s.col_score.data(), s.col_index.data());
    merge(r0, h, s.row_score.data(), s.row_index.data());
}

void offer(double* score, std::int64_t* index, std::uint64_t window, std::uint64_t d,
           const double* sums, std::int64_t partner) {
    for (std::uint64_t k = 0; k < d; ++k) {
        // Skips infinite sums, and NaN as well because the comparison is negated, so a pair
        // without a distance never takes up a slot. Lower dimensions of the same pair may still be
        // finite and are offered.
        if (!(sums[k] < kInf)) continue;
        const std::uint64_t at = (window * d + k) * kSlots;
        detail::insert_candidate(score + at, index + at, kSlots, -sums[k], partner);
    }
}

// The windows left out of the tiles, measured directly against every
// window in every channel; each pair enters the records of both windows
// (of the measured one only when both are measured).
void measure_direct(MultiProfileJob::State& st) {
    if (st.direct.empty()) return;
    const std::uint64_t d = st.d, l = st.l, m = st.spec.m;
    std::vector<std::uint8_t> is_direct(l, 0);
    for (const std::uint64_t b : st.direct) is_direct[b] = 1;
    std::vector<std::vector<double>> rows(d, std::vector<double>(l));
    std::vector<double> dist(d), sums(d);
    for (const std::uint64_t b : st.direct) {
        for (std::uint64_t c = 0; c < d; ++c) {
            // A window that is invalid in one channel can still have neighbours in fewer
            // dimensions. With three channels, none included and no discords, one infinite
            // distance sorts last: the sums over one and two channels stay finite and only the
            // third is lost.
            if (st.valid[c][b])
                detail::distance_row(st.channel(c), b, st.channel(c), st.valid[c].data(),
                                     rows[c].data(), l, m, st.spec.normalize);
            else
                std::fill(rows[c].begin(), rows[c].end(), kInf);
        }
        for (std::uint64_t j = 0; j < l; ++j) {
            // The numbers are unsigned, so the larger one must come first in the subtraction; a
            // difference equal to excl is still excluded.
            if ((j > b ? j - b : b - j) <= st.excl) continue;
            for (std::uint64_t c = 0; c < d; ++c) dist[c] = rows[c][j];
            ordered_sums(dist.data(), static_cast<int>(d), st.included, st.spec.discords,
                         sums.data());
            offer(st.score.data(), st.index.data(), b, d, sums.data(), static_cast<std::int64_t>(j));
            // When both windows are direct, the pair is met once from each side. With windows 3
            // and 50 direct, b = 3 gives 50 to window 3, and b = 50 gives 3 to window 50; offering
            // both ways each time would repeat the work.
            if (!is_direct[j])
                offer(st.score.data(), st.index.data(), j, d, sums.data(),
                      static_cast<std::int64_t>(b));
        }
    }
}

// Records -> the profile: every candidate within the margin of its
// record's best is measured again in every channel directly from the
// original values, and the best exact mean is reported.
MultiResult finish_multi(const MultiProfileJob::State& st) {
    const std::uint64_t d = st.d, l = st.l, m = st.spec.m;
    const std::uint64_t C = d * kSlots;  // distinct candidates per window, at most
    MultiResult out;
    out.channels = d;
    out.l = l;
    out.P = detail::make_array(d * l, kInf);
    out.I.assign(d * l, -1);
    if (l == 0) return out;
    const auto windows = static_cast<std::int64_t>(l);
    std::vector<std::int64_t> cand(l * C, -1);
#pragma omp parallel for schedule(static)
    for (std::int64_t w = 0; w < windows; ++w) {
        const auto uw = static_cast<std::uint64_t>(w);
        std::int64_t* at = cand.data() + uw * C;
        std::uint64_t count = 0;
        for (std::uint64_t k = 0; k < d; ++k) {
            const double* sc = st.score.data() + (uw * d + k) * kSlots;
            const std::int64_t* ix = st.index.data() + (uw * d + k) * kSlots;
            // Scores are negative sums, so the margin is subtracted to reach worse ones: with a
            // best of -10 and a margin of 0.5, scores down to -10.5 are kept. Raw joins have an
            // infinite margin and keep every filled slot.
            const double bar = sc[0] - st.margin[k];
            // Distinct partners are packed at the front of the window's C places and the remaining
            // ones stay -1, which ends the loop over p further down.
            for (std::uint64_t s = 0; s < kSlots; ++s)
                if (ix[s] >= 0 && sc[s] >= bar && std::find(at, at + count, ix[s]) == at + count)
                    at[count++] = ix[s];
        }
    }
    std::vector<std::vector<double>> dist(d);
    std::vector<std::int64_t> need(l * C);
    for (std::uint64_t c = 0; c < d; ++c) {
        const std::vector<std::uint8_t>& valid = st.valid[c];
        for (std::uint64_t e = 0; e < l * C; ++e) {
            const std::int64_t j = cand[e];
            // e / C is the window that owns place e: with C = 8, place 19 belongs to window 2. A
            // pair is measured in this channel only if both windows are valid in it.
            need[e] = j >= 0 && valid[e / C] && valid[static_cast<std::uint64_t>(j)] ? j : -1;
        }
        dist[c] = detail::make_array(l * C);
        const double* T = st.channel(c);
        const detail::WindowCentres centres =
            st.spec.normalize ? detail::window_centres(T, l, m) : detail::WindowCentres{};
        detail::polish_candidates(T, T, need.data(), dist[c].data(), l, C, m, st.spec.normalize,
                                  st.spec.normalize ? &centres : nullptr);
    }
#pragma omp parallel
    {
        std::vector<double> one(d), sums(d * C);
#pragma omp for schedule(static)
        for (std::int64_t w = 0; w < windows; ++w) {
            const auto uw = static_cast<std::uint64_t>(w);
            const std::int64_t* at = cand.data() + uw * C;
            // All of a candidate's channel distances are summed once here; row p of `sums` then
            // serves every dimension.
            for (std::uint64_t p = 0; p < C && at[p] >= 0; ++p) {
                for (std::uint64_t c = 0; c < d; ++c) one[c] = dist[c][uw * C + p];
                ordered_sums(one.data(), static_cast<int>(d), st.included, st.spec.discords,
                             sums.data() + p * d);
            }
            for (std::uint64_t k = 0; k < d; ++k) {
                const double* sc = st.score.data() + (uw * d + k) * kSlots;
                const std::int64_t* ix = st.index.data() + (uw * d + k) * kSlots;
                const double bar = sc[0] - st.margin[k];
                double best = kInf;
                std::int64_t best_j = -1;
                for (std::uint64_t s = 0; s < kSlots; ++s) {
                    // This has to be the same test as in the gathering pass. It guarantees that
                    // the search below finds the partner; a looser test could give p = C and read
                    // past the sums.
                    if (ix[s] < 0 || !(sc[s] >= bar)) continue;
                    const std::uint64_t p = static_cast<std::uint64_t>(
                        std::find(at, at + C, ix[s]) - at);
                    // Entry k sums k + 1 channels, so sums 5 and 8 give means 5 and 4.
                    const double mean = sums[p * d + k] / static_cast<double>(k + 1);
                    // Equal means go to the smaller window number, so the result does not depend
                    // on the order in which threads filled the slots. The best_j >= 0 check keeps
                    // an infinite mean from matching the starting value of `best`.
                    if (mean < best || (mean == best && best_j >= 0 && ix[s] < best_j)) {
                        best = mean;
                        best_j = ix[s];
                    }
                }
                if (best < kInf) {
                    out.P[k * l + uw] = best;
                    out.I[k * l + uw] = best_j;
                }
            }
        }
    }
    return out;
}

}  // namespace

namespace {
// Declared here because run_tiles and run call it before its definition.
void run_order(MultiProfileJob::State& st, const std::vector<std::size_t>& order, bool budget,
               std::chrono::steady_clock::time_point deadline);
}  // namespace

// T holds the channels one after another, n values each. They are copied, so T need not outlive
// the constructor. The arguments m, n and the channel count are checked before anything is derived
// from them: m > n would make the window count n - m + 1 wrap around.
MultiProfileJob::MultiProfileJob(const double* T, std::uint64_t channels, std::uint64_t n,
                                 const MultiSpec& spec)
    : state_(std::make_unique<State>()) {
    State& st = *state_;
    const std::uint64_t m = spec.m;
    if (channels < 1) throw std::invalid_argument("the series needs at least one channel");
    if (m < 1 || m > n) throw std::invalid_argument("window size m must satisfy 1 <= m <= n");
    st.spec = spec;
    st.d = channels;
    st.n = n;
    st.l = n - m + 1;
    st.excl = exclusion_zone(m);
    std::vector<std::uint8_t> taken(channels, 0);
    for (const std::uint64_t c : spec.include) {
        if (c >= channels)
            throw std::invalid_argument("include: channel " + std::to_string(c) +
                                        " out of range");
        if (taken[c]) throw std::invalid_argument("include: channel " + std::to_string(c) +
                                                  " named twice");
        // Included channels keep the order in which they were named, and the others follow in
        // rising order: include {2} of four channels gives 2, 0, 1, 3.
        taken[c] = 1;
        st.order.push_back(c);
    }
    st.included = static_cast<int>(st.order.size());
    for (std::uint64_t c = 0; c < channels; ++c)
        if (!taken[c]) st.order.push_back(c);
    st.values = detail::make_array(channels * n);
    for (std::uint64_t c = 0; c < channels; ++c)
        std::copy_n(T + st.order[c] * n, n, st.values.data() + c * n);

    const detail::Arithmetic arithmetic =
        spec.normalize ? detail::Arithmetic::normalized : detail::Arithmetic::raw_centred;
    std::vector<std::uint8_t> is_direct(st.l, 0);
    st.valid.resize(channels);
    for (std::uint64_t c = 0; c < channels; ++c) {
        const double* X = st.channel(c);
        st.series.push_back(
            detail::prepare_series(X, n, m, arithmetic, detail::series_shift(X, n)));
        const detail::PreparedSeries& s = st.series.back();
        for (const std::uint64_t w : detail::unresolved_windows(s)) is_direct[w] = 1;
        // Valid windows as the joins take them (valid_windows): a number as
        // their scale, before the unresolved ones are marked below.
        st.valid[c].resize(st.l);
        for (std::uint64_t w = 0; w < st.l; ++w) st.valid[c][w] = !std::isnan(s.scale[w]);
    }
    // A window the kernels cannot resolve in one channel is left out of the
    // tiles in all of them (its distances are measured directly), so that
    // every pair's channels come from one place.
    for (std::uint64_t w = 0; w < st.l; ++w) {
        if (!is_direct[w]) continue;
        st.direct.push_back(w);
        for (detail::PreparedSeries& s : st.series)
            if (!detail::is_invalid_scale(s.scale[w])) s.scale[w] = detail::unresolved_scale();
    }
    // Views and kernel terms are taken only now, since both come from the scales just marked, and
    // since growing `series` in the loop above could have moved its elements.
    for (const detail::PreparedSeries& s : st.series) {
        st.views.push_back(detail::view_of(s));
        if (!spec.normalize) continue;
        st.kernel_scale.emplace_back(st.l);
        st.kernel_penalty.emplace_back(st.l);
        detail::prepare_multi_terms(s.scale.data(), st.l, m, st.kernel_scale.back().data(),
                                    st.kernel_penalty.back().data());
    }
    // Normalized: the kernels' correlations are good to the one-channel
    // margin (tile_runs.h, candidate_margin), so each distance to
    // sqrt(2 m margin), plus the single-precision square root's rounding
    // (2^-23 of a distance of at most 2 sqrt(m)), and a sum of k to k times
    // that. Raw: every kept candidate counts, as in the one-channel raw
    // joins.
    const double root_m = std::sqrt(static_cast<double>(m));
    // The rounding term is doubled: 2^-23 of 2 sqrt(m) is 2^-22 sqrt(m), and 2^-21 sqrt(m) is
    // added.
    const double per_channel =
        spec.normalize
            ? std::sqrt(2.0 * static_cast<double>(m) *
                        detail::candidate_margin(detail::Arithmetic::normalized)) +
                  0x1p-21 * root_m
            : kInf;
    for (std::uint64_t k = 0; k < channels; ++k)
        st.margin.push_back(per_channel * static_cast<double>(k + 1));
    st.score.assign(st.l * channels * kSlots, detail::kNoScore);
    st.index.assign(st.l * channels * kSlots, -1);
    st.side = detail::tile_side(m);
    detail::add_selfjoin_tiles(st.tiles, 0, st.l, m);
    for (const Tile& t : st.tiles) st.total += t.pairs;
}

// A moved-from job has no state, so it may only be destroyed or assigned to.
MultiProfileJob::MultiProfileJob(MultiProfileJob&&) noexcept = default;
MultiProfileJob& MultiProfileJob::operator=(MultiProfileJob&&) noexcept = default;
MultiProfileJob::~MultiProfileJob() = default;

// Only sets the flag, so it may be called from another thread while the job runs. Nothing clears
// the flag again: later runs of tiles on this job skip all of them.
void MultiProfileJob::cancel() noexcept { state_->stop.store(true); }
std::uint64_t MultiProfileJob::pairs_done() const noexcept { return state_->done.load(); }
std::uint64_t MultiProfileJob::pairs_total() const noexcept { return state_->total; }
// run_tiles leaves `ran` unset, so a job that has only run tile ranges is not complete until
// merge_records declares it so. A job without tiles is complete once run was called.
bool MultiProfileJob::complete() const noexcept {
    const State& st = *state_;
    return st.ran && !st.stop.load() && st.tiles_done.load() == st.tiles.size();
}
std::uint64_t MultiProfileJob::channels() const noexcept { return state_->d; }
std::uint64_t MultiProfileJob::windows() const noexcept { return state_->l; }

std::uint64_t MultiProfileJob::tile_count() const noexcept { return state_->tiles.size(); }

// Lets a join be divided by tile numbers: each job runs a range, and the records are joined with
// merge_records. There is no deadline.
void MultiProfileJob::run_tiles(std::uint64_t first, std::uint64_t count) {
    State& st = *state_;
    if (st.taken) throw std::logic_error("MultiProfileJob::run_tiles: the result was already taken");
    // Comparing count with what remains avoids the overflow of first + count. With 10 tiles, first
    // = 8 and count = 3 is refused as only 2 remain; first = 10 with count = 0 passes.
    if (first > st.tiles.size() || count > st.tiles.size() - first)
        throw std::invalid_argument("MultiProfileJob::run_tiles: tiles out of range");
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), static_cast<std::size_t>(first));
    run_order(st, order, false, {});
}

// Copies of the records as the tiles left them. Pairs of the direct windows are not among them, as
// those are measured in take_result.
std::vector<double> MultiProfileJob::record_scores() const { return state_->score; }
std::vector<std::int64_t> MultiProfileJob::record_indices() const { return state_->index; }

// Only the sizes are compared, so the caller must see to it that the records come from the same
// series and settings. Several sets may be merged one after another.
void MultiProfileJob::merge_records(const std::vector<double>& scores,
                                    const std::vector<std::int64_t>& indices) {
    State& st = *state_;
    if (st.taken) throw std::logic_error("MultiProfileJob::merge_records: the result was already taken");
    if (scores.size() != st.score.size() || indices.size() != st.index.size())
        throw std::invalid_argument("MultiProfileJob::merge_records: records of another join");
    detail::merge_slots(st.score.data(), st.index.data(), scores.data(), indices.data(),
                        st.l * st.d, kSlots);
    // The job now counts as fully run: the counters are set, not added to, and a later run returns
    // at once. The caller therefore answers for the merged records covering all tiles.
    st.done.store(st.total);
    st.tiles_done.store(st.tiles.size());
    st.ran = true;
}

void MultiProfileJob::run(double max_seconds, std::uint64_t seed) {
    State& st = *state_;
    if (st.taken) throw std::logic_error("MultiProfileJob::run: the result was already taken");
    // A second call does nothing, even if the first was cut short by its deadline.
    if (st.ran) return;
    st.ran = true;
    if (st.tiles.empty()) return;
    using clock = std::chrono::steady_clock;
    // Zero or a negative time means no limit; `seed` then has no effect, as the tiles go in their
    // stored order.
    const bool budget = max_seconds > 0;
    // Fixed before the tiles are ordered, so that the ordering counts against the budget.
    const clock::time_point deadline =
        clock::now() + std::chrono::duration_cast<clock::duration>(
                           std::chrono::duration<double>(budget ? max_seconds : 0.0));
    std::vector<std::size_t> order(st.tiles.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (budget) {
        order.clear();
        // The rounds are joined in sequence, so a run that ends early has worked on the earliest
        // rounds.
        for (const auto& round : detail::budget_rounds(st.tiles, st.side, seed))
            order.insert(order.end(), round.begin(), round.end());
    }
    run_order(st, order, budget, deadline);
}

namespace {

void run_order(MultiProfileJob::State& st, const std::vector<std::size_t>& order, bool budget,
               std::chrono::steady_clock::time_point deadline) {
    using clock = std::chrono::steady_clock;
    // The team size is read once and also requested for the region, so that each thread number has
    // its own scratch entry.
    const int team = omp_get_max_threads();
    std::vector<MultiScratch> scratch(static_cast<std::size_t>(team));
    detail::StripeLocks locks(0, st.l, static_cast<std::uint64_t>(st.side));
    detail::RegionErrors errors;
    const auto count = static_cast<std::int64_t>(order.size());
#pragma omp parallel num_threads(team)
    {
        MultiScratch& s = scratch[static_cast<std::size_t>(omp_get_thread_num())];
#pragma omp for schedule(dynamic, 1)
        // Tiles are handed out one at a time in list order, which keeps the order of the budget
        // rounds; fixed blocks per thread would start in the middle of the list.
        for (std::int64_t k = 0; k < count; ++k) {
            // An OpenMP loop cannot be left early, so the remaining iterations pass through
            // without work. The deadline is looked at only between tiles: a tile already started
            // runs to its end.
            if (st.stop.load(std::memory_order_relaxed) || (budget && clock::now() >= deadline))
                continue;
            const Tile& tile = st.tiles[order[static_cast<std::size_t>(k)]];
            // An exception must not leave an OpenMP region, so each tile runs inside the capture
            // and errors are raised again after the region.
            errors.capture([&] {
                run_multi_tile(st, tile, st.score.data(), st.index.data(), s, locks, &st.stop);
                // Leaves only the lambda. Without this check a tile dropped by the stop flag would
                // be counted as done.
                if (st.stop.load(std::memory_order_relaxed)) return;
                st.done.fetch_add(tile.pairs, std::memory_order_relaxed);
                st.tiles_done.fetch_add(1, std::memory_order_relaxed);
            });
        }
    }
    errors.rethrow();
}

}  // namespace

// May be called after a cancelled or timed-out run and then reports the best of the tiles merged
// so far. The direct windows are measured in any case, outside the time budget.
MultiResult MultiProfileJob::take_result() {
    State& st = *state_;
    if (st.taken)
        throw std::logic_error("MultiProfileJob::take_result: the result was already taken");
    // Set before the work, so a call that throws midway cannot be repeated on records already
    // changed.
    st.taken = true;
    measure_direct(st);
    MultiResult r = finish_multi(st);
    st.score = {};
    st.index = {};
    return r;
}

}  // namespace telvaro
