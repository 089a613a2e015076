#include "api/tile_runs.h"

#include <omp.h>

#include <algorithm>
#include <limits>

#include "prepare/working_copy.h"
#include "profile/records.h"
#include "schedule/region_errors.h"

namespace telvaro::detail {

TileSide WindowView::side(std::uint64_t window) const {
    const std::uint64_t k = window - first;
    TileSide s{};
    s.X = at_first.X + k;
    s.scale = at_first.scale + k;
    if (at_first.mu) {
        s.mu = at_first.mu + k;
        s.df = at_first.df + k;
        s.dg = at_first.dg + k;
    }
    return s;
}

WindowView view_of(const PreparedSeries& series) {
    WindowView v;
    v.count = series.l;
    v.at_first = series.side(0);
    return v;
}

SideRecords row_side_of(const JoinSpec& spec, JoinRecords& records) {
    if (!spec.self_join) return {};
    if (spec.with_index) return {records.score_b.data(), records.index_b.data(), 0};
    return {records.score_a.data(), nullptr, 0};
}

SideRecords col_side_of(const JoinSpec& spec, JoinRecords& records) {
    return {records.score_a.data(), spec.with_index ? records.index_a.data() : nullptr, 0};
}

void reset(JoinRecords& records) {
    std::fill(records.score_a.begin(), records.score_a.end(), kNoScore);
    std::fill(records.score_b.begin(), records.score_b.end(), kNoScore);
    std::fill(records.index_a.begin(), records.index_a.end(), -1);
    std::fill(records.index_b.begin(), records.index_b.end(), -1);
}

StripeLocks::StripeLocks(std::uint64_t lo, std::uint64_t hi, std::uint64_t stripe)
    : lo_(lo), stripe_(stripe), locks_((hi > lo ? hi - lo : 0) / stripe + 1) {}

std::vector<std::unique_lock<std::mutex>> StripeLocks::lock(std::uint64_t first,
                                                             std::uint64_t count) {
    std::vector<std::unique_lock<std::mutex>> held;
    if (count == 0) return held;
    const std::uint64_t k0 = (first - lo_) / stripe_, k1 = (first + count - 1 - lo_) / stripe_;
    held.reserve(k1 - k0 + 1);
    for (std::uint64_t k = k0; k <= k1; ++k) held.emplace_back(locks_[k]);
    return held;
}

TileScratch::TileScratch(std::int64_t side)
    : band(make_array(kTileBand)),
      row_score(make_array(static_cast<std::uint64_t>(side))),
      col_score(make_array(static_cast<std::uint64_t>(side))),
      row_index(static_cast<std::size_t>(side)),
      col_index(static_cast<std::size_t>(side)) {}

void run_tile(const JoinSpec& spec, const Tile& tile, const WindowView& rows,
              const WindowView& cols, SideRecords row_to, SideRecords col_to, TileScratch& s,
              StripeLocks* locks, const std::atomic<bool>* stop) {
    const std::int64_t h = tile.r1 - tile.r0, w = tile.c1 - tile.c0;
    const bool row_side = row_to.score != nullptr;
    const bool with_index = spec.with_index;
    std::fill_n(s.col_score.begin(), w, kNoScore);
    std::fill_n(s.col_index.begin(), w, -1);
    if (row_side) {
        std::fill_n(s.row_score.begin(), h, kNoScore);
        std::fill_n(s.row_index.begin(), h, -1);
    }
    TileTask task{};
    task.row = rows.side(static_cast<std::uint64_t>(tile.r0));
    task.col = cols.side(static_cast<std::uint64_t>(tile.c0));
    task.h = h;
    task.w = w;
    task.r0 = tile.r0;
    task.c0 = tile.c0;
    task.emin = tile.dmin == kNoDiagonalBound ? kNoDiagonalBound : tile.dmin - (tile.c0 - tile.r0);
    task.m = spec.m;
    task.row_score = row_side ? s.row_score.data() : nullptr;
    task.row_index = with_index && row_side ? s.row_index.data() : nullptr;
    task.col_score = s.col_score.data();
    task.col_index = with_index ? s.col_index.data() : nullptr;
    task.stop = stop;
    active_tile_kernels().tile[spec.normalize][with_index](task, s.band.data());
    if (stop && stop->load(std::memory_order_relaxed)) return;

    auto merge = [&](const SideRecords& to, std::int64_t first, const double* score,
                     const std::int64_t* index, std::int64_t count) {
        const auto at = static_cast<std::uint64_t>(first);
        const auto n = static_cast<std::uint64_t>(count);
        std::vector<std::unique_lock<std::mutex>> held;
        if (locks) held = locks->lock(at, n);
        double* into = to.score + (at - to.first);
        if (with_index)
            merge_records(into, to.index + (at - to.first), score, index, n);
        else
            merge_scores(into, score, n);
    };
    merge(col_to, tile.c0, s.col_score.data(), s.col_index.data(), w);
    if (row_side) merge(row_to, tile.r0, s.row_score.data(), s.row_index.data(), h);
}

void run_tile_list(const JoinSpec& spec, const Tile* tiles, const std::size_t* order,
                   std::size_t count, const WindowView& rows, const WindowView& cols,
                   SideRecords row_to, SideRecords col_to, int threads,
                   const TileRunControl& control) {
    if (count == 0) return;
    std::int64_t side = 1;
    for (std::size_t k = 0; k < count; ++k)
        side = std::max({side, tiles[k].r1 - tiles[k].r0, tiles[k].c1 - tiles[k].c0});
    const int team = threads > 0 ? threads : omp_get_max_threads();
    std::vector<TileScratch> scratch;
    scratch.reserve(static_cast<std::size_t>(team));
    for (int t = 0; t < team; ++t) scratch.emplace_back(side);
    const std::uint64_t lo = std::min(rows.first, cols.first);
    const std::uint64_t hi = std::max(rows.first + rows.count, cols.first + cols.count);
    StripeLocks locks(lo, hi, static_cast<std::uint64_t>(tile_side(spec.m)));
    RegionErrors errors;
    const auto stopped = [&] {
        return (control.stop && control.stop->load(std::memory_order_relaxed)) ||
               (control.has_deadline && std::chrono::steady_clock::now() >= control.deadline);
    };
    const auto n = static_cast<std::int64_t>(count);
#pragma omp parallel num_threads(team)
    {
        TileScratch& s = scratch[static_cast<std::size_t>(omp_get_thread_num())];
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t k = 0; k < n; ++k) {
            if (stopped()) continue;
            const auto at = static_cast<std::size_t>(k);
            const Tile& tile = tiles[order ? order[at] : at];
            errors.capture([&] {
                run_tile(spec, tile, rows, cols, row_to, col_to, s, &locks, control.stop);
                if (control.stop && control.stop->load(std::memory_order_relaxed)) return;
                if (control.pairs_done)
                    control.pairs_done->fetch_add(tile.pairs, std::memory_order_relaxed);
                if (control.tiles_done)
                    control.tiles_done->fetch_add(1, std::memory_order_relaxed);
            });
        }
    }
    errors.rethrow();
}

void finish_into(const JoinSpec& spec, const JoinRecords& rec, std::uint64_t l, double* P,
                 std::int64_t* I, double* left_P, std::int64_t* left_I, double* right_P,
                 std::int64_t* right_I) {
    const std::uint64_t m = spec.m;
    const bool normalize = spec.normalize;
    if (!(spec.self_join && spec.with_index)) {
        scores_to_distances(rec.score_a.data(), P, l, m, normalize);
        if (spec.with_index) std::copy_n(rec.index_a.begin(), l, I);
        return;
    }
    // Left and right; the nearer one is the neighbour, the left one on a tie.
    for (std::uint64_t k = 0; k < l; ++k) {
        const bool right = rec.score_b[k] > rec.score_a[k];
        P[k] = score_to_distance(right ? rec.score_b[k] : rec.score_a[k], m, normalize);
        I[k] = right ? rec.index_b[k] : rec.index_a[k];
    }
    scores_to_distances(rec.score_a.data(), left_P, l, m, normalize);
    scores_to_distances(rec.score_b.data(), right_P, l, m, normalize);
    if (left_I) std::copy_n(rec.index_a.begin(), l, left_I);
    if (right_I) std::copy_n(rec.index_b.begin(), l, right_I);
}

ProfileResult finish(const JoinSpec& spec, JoinRecords&& records, std::uint64_t l) {
    ProfileResult r;
    r.P = make_array(l);
    if (spec.with_index) r.I.assign(l, -1);
    const bool sides = spec.self_join && spec.with_index;
    if (sides) {
        r.left_P = make_array(l);
        r.right_P = make_array(l);
    }
    finish_into(spec, records, l, r.P.data(), r.I.data(), r.left_P.data(), nullptr,
                r.right_P.data(), nullptr);
    if (sides) {
        r.left_I = std::move(records.index_a);
        r.right_I = std::move(records.index_b);
    }
    records = JoinRecords();
    return r;
}

}  // namespace telvaro::detail
