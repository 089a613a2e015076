#include "api/tile_runs.h"

#include <omp.h>

#include <algorithm>
#include <limits>

#include "prepare/working_copy.h"
#include "profile/polish.h"
#include "profile/records.h"
#include "schedule/accuracy.h"
#include "schedule/region_errors.h"

namespace telvaro::detail {

TileSide WindowView::side(std::uint64_t window) const {
    const std::uint64_t k = window - first;
    TileSide s{};
    s.X = at_first.X + k;
    s.scale = at_first.scale + k;
    if (at_first.mu) {
        s.norm2 = at_first.norm2 + k;
        s.mu = at_first.mu + k;
        s.df = at_first.df + k;
        s.dg = at_first.dg + k;
    }
    return s;
}

WindowView view_of(const PreparedSeries& series) {
    WindowView v;
    v.count = series.l;
    v.arithmetic = series.arithmetic;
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
    : band(make_line_array(kTileScratch)),
      row_score(make_line_array(static_cast<std::uint64_t>(side))),
      col_score(make_line_array(static_cast<std::uint64_t>(side))),
      part_row_score(make_line_array(static_cast<std::uint64_t>(side))),
      part_col_score(make_line_array(static_cast<std::uint64_t>(side))),
      row_index(static_cast<std::size_t>(side)),
      col_index(static_cast<std::size_t>(side)),
      part_row_index(static_cast<std::size_t>(side)),
      part_col_index(static_cast<std::size_t>(side)) {
    parts.reserve(64);
}

void run_tile(const JoinSpec& spec, const Tile& tile, const WindowView& rows,
              const WindowView& cols, SideRecords row_to, SideRecords col_to, TileScratch& s,
              StripeLocks* locks, const std::atomic<bool>* stop) {
    const std::int64_t h = tile.r1 - tile.r0, w = tile.c1 - tile.c0;
    const bool row_side = row_to.score != nullptr;
    const bool with_index = spec.with_index;
    std::fill_n(s.col_score.begin(), w, kNoScore);
    std::fill_n(s.col_index.begin(), w, -1);
    if (row_side) {
        // The rows start from what earlier tiles found for them, so that the
        // kernel takes a closer look at a row (its best column, or its best
        // score) only when the tile beats (or ties) that. The merge is a
        // maximum under a total order, so what a tile starts from never
        // changes the joined result.
        const auto at = static_cast<std::uint64_t>(tile.r0);
        std::vector<std::unique_lock<std::mutex>> held;
        if (locks) held = locks->lock(at, static_cast<std::uint64_t>(h));
        std::copy_n(row_to.score + (at - row_to.first), h, s.row_score.begin());
        if (with_index) std::copy_n(row_to.index + (at - row_to.first), h, s.row_index.begin());
    }
    // The kernel's records for a part of the tile; parts merge into the
    // tile's records in any order, since the merge decides ties by index.
    auto run_part = [&](const Tile& part, double* row_score, std::int64_t* row_index,
                        double* col_score, std::int64_t* col_index) {
        TileTask task{};
        task.row = rows.side(static_cast<std::uint64_t>(part.r0));
        task.col = cols.side(static_cast<std::uint64_t>(part.c0));
        task.h = part.r1 - part.r0;
        task.w = part.c1 - part.c0;
        task.r0 = part.r0;
        task.c0 = part.c0;
        task.emin =
            part.dmin == kNoDiagonalBound ? kNoDiagonalBound : part.dmin - (part.c0 - part.r0);
        task.m = spec.m;
        task.row_score = row_side ? row_score : nullptr;
        task.row_index = with_index && row_side ? row_index : nullptr;
        task.col_score = col_score;
        task.col_index = with_index ? col_index : nullptr;
        task.stop = stop;
        active_tile_kernels().tile[static_cast<int>(rows.arithmetic)][with_index](
            task, s.band.data());
    };
    split_for_accuracy(rows, cols, tile, s.parts);
    const bool whole = s.parts.size() == 1 && s.parts[0].r0 == tile.r0 &&
                       s.parts[0].r1 == tile.r1 && s.parts[0].c0 == tile.c0 &&
                       s.parts[0].c1 == tile.c1;
    if (whole) {
        run_part(tile, s.row_score.data(), s.row_index.data(), s.col_score.data(),
                 s.col_index.data());
    } else {
        for (const Tile& part : s.parts) {
            const std::int64_t ph = part.r1 - part.r0, pw = part.c1 - part.c0;
            std::fill_n(s.part_col_score.begin(), pw, kNoScore);
            std::fill_n(s.part_col_index.begin(), pw, -1);
            std::fill_n(s.part_row_score.begin(), ph, kNoScore);
            std::fill_n(s.part_row_index.begin(), ph, -1);
            run_part(part, s.part_row_score.data(), s.part_row_index.data(),
                     s.part_col_score.data(), s.part_col_index.data());
            const auto dc = static_cast<std::size_t>(part.c0 - tile.c0);
            const auto dr = static_cast<std::size_t>(part.r0 - tile.r0);
            const auto uw = static_cast<std::uint64_t>(pw), uh = static_cast<std::uint64_t>(ph);
            if (with_index) {
                merge_records(s.col_score.data() + dc, s.col_index.data() + dc,
                              s.part_col_score.data(), s.part_col_index.data(), uw);
                if (row_side)
                    merge_records(s.row_score.data() + dr, s.row_index.data() + dr,
                                  s.part_row_score.data(), s.part_row_index.data(), uh);
            } else {
                merge_scores(s.col_score.data() + dc, s.part_col_score.data(), uw);
                if (row_side) merge_scores(s.row_score.data() + dr, s.part_row_score.data(), uh);
            }
        }
    }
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

void finish_into(const JoinSpec& spec, const JoinRecords& rec, std::uint64_t l,
                 const double* T, const double* other, double* P, std::int64_t* I,
                 double* left_P, std::int64_t* left_I, double* right_P, std::int64_t* right_I) {
    const std::uint64_t m = spec.m;
    const bool normalize = spec.normalize;
    if (!spec.with_index) {
        scores_to_distances(rec.score_a.data(), P, l, m, normalize);
        return;
    }
    if (!spec.self_join) {
        polish_distances(T, other, rec.index_a.data(), P, l, m, normalize);
        std::copy_n(rec.index_a.begin(), l, I);
        return;
    }
    // Each window centred once for both sides.
    const WindowCentres centres = normalize ? window_centres(T, l, m) : WindowCentres{};
    const WindowCentres* c = normalize ? &centres : nullptr;
    polish_distances(T, T, rec.index_a.data(), left_P, l, m, normalize, c);
    polish_distances(T, T, rec.index_b.data(), right_P, l, m, normalize, c);
    if (left_I) std::copy_n(rec.index_a.begin(), l, left_I);
    if (right_I) std::copy_n(rec.index_b.begin(), l, right_I);
    // The nearer side is the neighbour; the left one on a tie.
    for (std::uint64_t k = 0; k < l; ++k) {
        const bool right = right_P[k] < left_P[k];
        P[k] = right ? right_P[k] : left_P[k];
        I[k] = right ? rec.index_b[k] : rec.index_a[k];
    }
}

ProfileResult finish(const JoinSpec& spec, JoinRecords&& records, std::uint64_t l,
                     const double* T, const double* other) {
    ProfileResult r;
    r.P = make_array(l);
    if (spec.with_index) r.I.assign(l, -1);
    const bool sides = spec.self_join && spec.with_index;
    if (sides) {
        r.left_P = make_array(l);
        r.right_P = make_array(l);
    }
    finish_into(spec, records, l, T, other, r.P.data(), r.I.data(), r.left_P.data(), nullptr,
                r.right_P.data(), nullptr);
    if (sides) {
        r.left_I = std::move(records.index_a);
        r.right_I = std::move(records.index_b);
    }
    records = JoinRecords();
    return r;
}

}  // namespace telvaro::detail
