/*
 * Runs a window-against-window join tile by tile and turns the records it gathers into distances
 * and partner indices. run_tile_list() gives each thread its own scratch; run_tile() copies
 * earlier records in as thresholds, lets a kernel score the tile into that scratch and merges the
 * result back under striped locks. Larger scores are better, and index -1 marks an empty entry.
 * measure_unresolved() offers directly measured pairs to the same records, so it belongs before
 * the finish functions, which for joins with indices measure the surviving candidates again and
 * order them by distance.
 */
#include "api/tile_runs.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "prepare/working_copy.h"
#include "profile/polish.h"
#include "profile/records.h"
#include "schedule/accuracy.h"
#include "schedule/region_errors.h"
#include "schedule/tiles.h"

namespace telvaro::detail {

// Moves the pointers of window `first` on to `window`: with first = 100, window 103 lies 3 entries
// in. The subtraction is unsigned, so a window before `first` would wrap to a huge offset. Without
// mu the statistics pointers are left as initialised, since advancing null pointers would make
// them look present.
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

// An empty result, with its null score, tells run_tile() to skip the rows, as in a join of two
// series. With indices a self-join keeps rows in b and columns in a; without them both roles raise
// the same score_a, so each window ends with one maximum over both sides.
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

// One mutex for each `stripe` windows of [lo, hi), plus one, so that a partial last stripe or an
// empty range still has a lock. With lo = 0, hi = 1000 and stripe = 256 this makes 3 + 1 locks,
// and window 999 uses lock 3. The stripe must not be zero.
StripeLocks::StripeLocks(std::uint64_t lo, std::uint64_t hi, std::uint64_t stripe)
    : lo_(lo), stripe_(stripe), locks_((hi > lo ? hi - lo : 0) / stripe + 1) {}

// Holds every stripe that [first, first + count) touches until the returned vector is destroyed.
// With lo = 0 and stripe = 256, windows 200 to 299 take locks 0 and 1. Taking them in ascending
// order keeps two threads with overlapping ranges from deadlocking.
std::vector<std::unique_lock<std::mutex>> StripeLocks::lock(std::uint64_t first,
                                                             std::uint64_t count) {
    std::vector<std::unique_lock<std::mutex>> held;
    // An empty range has no last window: the `count - 1` below would reach back before `first`.
    if (count == 0) return held;
    const std::uint64_t k0 = (first - lo_) / stripe_, k1 = (first + count - 1 - lo_) / stripe_;
    held.reserve(k1 - k0 + 1);
    for (std::uint64_t k = k0; k <= k1; ++k) held.emplace_back(locks_[k]);
    return held;
}

// `side` must be at least the longest side of any tile this scratch serves, as all four record
// sets are allocated once at that size. row and col gather the whole tile; part_row and part_col
// hold one part of a split tile until it is merged.
TileScratch::TileScratch(std::int64_t side, std::uint64_t slots_)
    : slots(slots_),
      band(make_line_array(kTileScratch)),
      row(side, slots_),
      col(side, slots_),
      part_row(side, slots_),
      part_col(side, slots_) {
    parts.reserve(64);
}

// With one slot, score and index are the records themselves and the slot arrays stay empty. With
// more, the candidates live in the slot arrays, `slots` in a row for each window, and score holds
// the window's entry threshold instead.
TileScratch::Records::Records(std::int64_t side, std::uint64_t slots)
    : score(make_line_array(static_cast<std::uint64_t>(side))),
      index(static_cast<std::size_t>(side)),
      slot_score(slots > 1 ? make_line_array(static_cast<std::uint64_t>(side) * slots)
                           : LineArray<double>()),
      slot_index(slots > 1 ? static_cast<std::size_t>(side) * slots : 0) {}

// Empties the first `count` windows only; entries beyond them keep values from earlier tiles and
// must not be read.
void TileScratch::Records::clear(std::int64_t count, std::uint64_t slots) {
    std::fill_n(score.begin(), count, kNoScore);
    std::fill_n(index.begin(), count, -1);
    if (slots > 1) {
        std::fill_n(slot_score.begin(), count * static_cast<std::int64_t>(slots), kNoScore);
        std::fill_n(slot_index.begin(), count * static_cast<std::int64_t>(slots), -1);
    }
}

namespace {

// The `count` windows' records from `first` on, as merge_slots() and
// merge_scores() read them.
struct Entries {
    double* score;
    std::int64_t* index;
};
// The offset counts entries, not windows: with 4 slots, window 5 starts at entry 20.
Entries entries_of(TileScratch::Records& r, std::uint64_t slots, std::uint64_t first) {
    if (slots > 1) return {r.slot_score.data() + first * slots, r.slot_index.data() + first * slots};
    return {r.score.data() + first, r.index.data() + first};
}

// Without indices `slots` is ignored and one score per window is merged, so score-only joins must
// run with a single slot.
void merge_entries(bool with_index, std::uint64_t slots, double* into_score,
                   std::int64_t* into_index, const double* score, const std::int64_t* index,
                   std::uint64_t count) {
    if (with_index)
        merge_slots(into_score, into_index, score, index, count, slots);
    else
        merge_scores(into_score, score, count);
}

}  // namespace

// How far a score may lie below the bar and still stay a candidate. In the normalized case two
// errors of 2^-30 add up to 2^-29, a quarter of the 2^-27 returned. An infinite margin moves the
// bar to minus infinity, which turns the filter off.
double candidate_margin(Arithmetic arithmetic) {
    switch (arithmetic) {
        case Arithmetic::raw_exact:
            return 0.0;  // no rounding: only exact ties
        case Arithmetic::normalized:
            // Correlations of windows the tiles resolve are good to about
            // 2^-30 each (schedule/accuracy.h, unresolved_windows()); a
            // difference of two, with room to spare.
            return 0x1p-27;
        case Arithmetic::raw_centred:
        default:
            // Minus squared distances carry rounding relative to the
            // windows' norms, which differ from pair to pair: every kept
            // candidate counts.
            return std::numeric_limits<double>::infinity();
    }
}

// Seeds the scratch, runs the kernel on the tile or its parts, then merges into row_to and col_to.
// Tile bounds are window numbers of the whole series; subtracting each side's `first` gives the
// place in its records. `locks` may be null only while no other thread touches those records, and
// `s` must belong to this call alone.
void run_tile(const JoinSpec& spec, const Tile& tile, const WindowView& rows,
              const WindowView& cols, SideRecords row_to, SideRecords col_to, TileScratch& s,
              StripeLocks* locks, const std::atomic<bool>* stop) {
    const std::int64_t h = tile.r1 - tile.r0, w = tile.c1 - tile.c0;
    const bool row_side = row_to.score != nullptr;
    const bool with_index = spec.with_index;
    const std::uint64_t slots = s.slots;
    const double margin = candidate_margin(rows.arithmetic);
    // With one slot the columns start empty and only the rows are seeded; with several, the copy
    // below overwrites the cleared slots and thresholds.
    s.col.clear(w, slots);
    if (slots > 1) {
        // Several candidates: the columns too start from what earlier tiles
        // found, so that few of the tile's scores pass their thresholds (a
        // record met twice counts once in the merge).
        const auto at = static_cast<std::uint64_t>(tile.c0);
        // Other threads may be merging into these windows, so scores and indices are copied under
        // the locks to stay matching pairs. The locks end with this block, before the rows are
        // locked: holding one range while waiting for another could deadlock. Several slots
        // presume a join with indices, as col_to.index is read unconditionally.
        std::vector<std::unique_lock<std::mutex>> held;
        if (locks) held = locks->lock(at, static_cast<std::uint64_t>(w));
        const std::uint64_t from = (at - col_to.first) * slots;
        std::copy_n(col_to.score + from, static_cast<std::uint64_t>(w) * slots,
                    s.col.slot_score.data());
        std::copy_n(col_to.index + from, static_cast<std::uint64_t>(w) * slots,
                    s.col.slot_index.data());
        for (std::int64_t c = 0; c < w; ++c)
            s.col.score[c] = entry_threshold(
                s.col.slot_score.data() + static_cast<std::uint64_t>(c) * slots, spec.k, slots,
                margin);
    }
    if (row_side) {
        // The rows start from what earlier tiles found for them, so that the
        // kernel takes a closer look at a row (its best column, or its best
        // score) only when the tile beats (or ties) that. The merge is a
        // maximum under a total order, so what a tile starts from never
        // changes the joined result.
        const auto at = static_cast<std::uint64_t>(tile.r0);
        const std::uint64_t from = (at - row_to.first) * slots;
        const auto count = static_cast<std::uint64_t>(h) * slots;
        std::vector<std::unique_lock<std::mutex>> held;
        if (locks) held = locks->lock(at, static_cast<std::uint64_t>(h));
        const Entries into = entries_of(s.row, slots, 0);
        std::copy_n(row_to.score + from, count, into.score);
        if (with_index) std::copy_n(row_to.index + from, count, into.index);
        // Several candidates: each row's threshold is its last one.
        if (slots > 1)
            for (std::int64_t r = 0; r < h; ++r)
                s.row.score[r] = entry_threshold(
                    s.row.slot_score.data() + static_cast<std::uint64_t>(r) * slots, spec.k,
                    slots, margin);
    }
    // The kernel's records for a part of the tile; parts merge into the
    // tile's records in any order, since the merge decides ties by index.
    auto run_part = [&](const Tile& part, TileScratch::Records& row_rec,
                        TileScratch::Records& col_rec) {
        TileTask task{};
        task.row = rows.side(static_cast<std::uint64_t>(part.r0));
        task.col = cols.side(static_cast<std::uint64_t>(part.c0));
        task.h = part.r1 - part.r0;
        task.w = part.c1 - part.c0;
        task.r0 = part.r0;
        task.c0 = part.c0;
        // Kernels count from the part's own corner, so the bound on column minus row is shifted by
        // the corner's diagonal: with r0 = 100, c0 = 164 and dmin = 70, emin is 70 - 64 = 6. The
        // marker for no bound must pass through unshifted, or it would turn into an ordinary
        // bound.
        task.emin =
            part.dmin == kNoDiagonalBound ? kNoDiagonalBound : part.dmin - (part.c0 - part.r0);
        task.m = spec.m;
        task.row_score = row_side ? row_rec.score.data() : nullptr;
        task.row_index = with_index && row_side ? row_rec.index.data() : nullptr;
        task.col_score = col_rec.score.data();
        task.col_index = with_index ? col_rec.index.data() : nullptr;
        task.stop = stop;
        task.slots = static_cast<std::int64_t>(slots);
        task.keep = static_cast<std::int64_t>(spec.k);
        task.margin = margin;
        if (slots > 1) {
            task.row_slot_score = row_rec.slot_score.data();
            task.row_slot_index = row_rec.slot_index.data();
            task.col_slot_score = col_rec.slot_score.data();
            task.col_slot_index = col_rec.slot_index.data();
        }
        // The table is indexed by arithmetic and by whether indices are kept. Only the rows'
        // arithmetic is looked at, so both views must have been prepared with the same one.
        active_tile_kernels().tile[static_cast<int>(rows.arithmetic)][with_index](
            task, s.band.data());
    };
    split_for_accuracy(rows, cols, tile, s.parts);
    // A single part that covers the tile can run straight into the seeded tile records, which
    // saves a clear and a merge. Otherwise each part fills its own records and is merged at its
    // offset within the tile.
    const bool whole = s.parts.size() == 1 && s.parts[0].r0 == tile.r0 &&
                       s.parts[0].r1 == tile.r1 && s.parts[0].c0 == tile.c0 &&
                       s.parts[0].c1 == tile.c1;
    if (whole) {
        run_part(tile, s.row, s.col);
    } else {
        for (const Tile& part : s.parts) {
            const std::int64_t ph = part.r1 - part.r0, pw = part.c1 - part.c0;
            // The part buffers are shared by all parts, so without clearing, the scores of the
            // previous part would be credited to this part's windows.
            s.part_col.clear(pw, slots);
            s.part_row.clear(ph, slots);
            run_part(part, s.part_row, s.part_col);
            const auto dc = static_cast<std::uint64_t>(part.c0 - tile.c0);
            const auto dr = static_cast<std::uint64_t>(part.r0 - tile.r0);
            const Entries tc = entries_of(s.col, slots, dc), pc = entries_of(s.part_col, slots, 0);
            merge_entries(with_index, slots, tc.score, tc.index, pc.score, pc.index,
                          static_cast<std::uint64_t>(pw));
            if (row_side) {
                const Entries tr = entries_of(s.row, slots, dr),
                              pr = entries_of(s.part_row, slots, 0);
                merge_entries(with_index, slots, tr.score, tr.index, pr.score, pr.index,
                              static_cast<std::uint64_t>(ph));
            }
        }
    }
    // A stopped kernel may have left the tile half done, so its records are dropped and the shared
    // ones stay as they were.
    if (stop && stop->load(std::memory_order_relaxed)) return;

    // The shared records may have improved since they were copied in, so this merges rather than
    // writes back. Each call releases its locks on return, so the column and row ranges are never
    // held together.
    auto merge = [&](const SideRecords& to, std::int64_t first, TileScratch::Records& rec,
                     std::int64_t count) {
        const auto at = static_cast<std::uint64_t>(first);
        const auto n = static_cast<std::uint64_t>(count);
        std::vector<std::unique_lock<std::mutex>> held;
        if (locks) held = locks->lock(at, n);
        const std::uint64_t offset = (at - to.first) * slots;
        const Entries from = entries_of(rec, slots, 0);
        merge_entries(with_index, slots, to.score + offset,
                      with_index ? to.index + offset : nullptr, from.score, from.index, n);
    };
    merge(col_to, tile.c0, s.col, w);
    if (row_side) merge(row_to, tile.r0, s.row, h);
}

// Runs `count` tiles on a team of threads; threads <= 0 takes OpenMP's default. A null `order`
// means list order. Entries of `order` must lie below `count`, because the scratch is sized from
// the first `count` tiles and a longer tile from beyond them would overrun it.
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
    for (int t = 0; t < team; ++t) scratch.emplace_back(side, record_slots(spec));
    // In a self-join a window can be a row of one tile and a column of another, so both roles must
    // map to the same locks. One set therefore spans the rows and the columns together.
    const std::uint64_t lo = std::min(rows.first, cols.first);
    const std::uint64_t hi = std::max(rows.first + rows.count, cols.first + cols.count);
    StripeLocks locks(lo, hi, static_cast<std::uint64_t>(tile_side(spec.m)));
    RegionErrors errors;
    const auto n = static_cast<std::int64_t>(count);
#pragma omp parallel num_threads(team)
    {
        TileScratch& s = scratch[static_cast<std::size_t>(omp_get_thread_num())];
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t k = 0; k < n; ++k) {
            // An OpenMP loop cannot be left with break, so the remaining tiles are passed over one
            // by one.
            if (control.past()) continue;
            const auto at = static_cast<std::size_t>(k);
            const Tile& tile = tiles[order ? order[at] : at];
            // An exception must not leave an OpenMP region, or the program would terminate; it is
            // captured here and thrown again after the threads have joined.
            errors.capture([&] {
                run_tile(spec, tile, rows, cols, row_to, col_to, s, &locks, control.stop);
                // A stopped tile may have been dropped by run_tile(), so it must not count as
                // progress.
                if (control.stopped()) return;
                if (control.pairs_done)
                    control.pairs_done->fetch_add(tile.pairs, std::memory_order_relaxed);
                if (control.tiles_done)
                    control.tiles_done->fetch_add(1, std::memory_order_relaxed);
            });
        }
    }
    errors.rethrow();
}

// Scores each unresolved window against all valid partners directly from the values and offers the
// results to the records. A null `other` means a self-join. The cost is one full distance row per
// unresolved window, and a join without any returns early. `other_records`, if given, takes the
// results for the windows of `other`.
void measure_unresolved(const JoinSpec& spec, JoinRecords& records, JoinRecords* other_records,
                        const double* T, std::uint64_t n, const double* other,
                        std::uint64_t n_other) {
    const bool self = other == nullptr;
    const std::uint64_t m = spec.m;
    if (n < m || (!self && n_other < m)) return;
    const PreparedJoinSeries s = prepare_join(T, n, other, n_other, m, spec.normalize);
    const PreparedSeries& t_side = s.cols;
    const PreparedSeries& o_side = s.rows_of();
    const std::vector<std::uint64_t> bad_t = unresolved_windows(t_side);
    const std::vector<std::uint64_t> bad_o = self ? std::vector<std::uint64_t>{}
                                                  : unresolved_windows(o_side);
    if (bad_t.empty() && bad_o.empty()) return;
    const double* O = self ? T : other;
    const std::uint64_t l_t = t_side.l, l_o = o_side.l;
    std::vector<std::uint8_t> t_bad(l_t, 0), o_bad(l_o, 0);
    for (const std::uint64_t k : bad_t) t_bad[k] = 1;
    for (const std::uint64_t k : bad_o) o_bad[k] = 1;
    const std::uint64_t slots = record_slots(spec);
    const std::uint64_t excl = self ? exclusion_zone(m) : 0;
    auto score_of = [&](double d) { return distance_score(d, m, spec.normalize); };
    // A self-join's records with indices keep left (a) and right (b)
    // neighbours apart; the others hold every partner in a.
    auto offer = [&](JoinRecords& r, std::uint64_t w, std::uint64_t partner, double score) {
        const bool right = self && spec.with_index && partner > w;
        std::vector<double>& sc = right ? r.score_b : r.score_a;
        if (!spec.with_index) {
            sc[w] = score > sc[w] ? score : sc[w];
            return;
        }
        std::vector<std::int64_t>& ix = right ? r.index_b : r.index_a;
        insert_candidate(sc.data() + w * slots, ix.data() + w * slots, slots, score,
                         static_cast<std::int64_t>(partner));
    };
    // Window `b` of `from` against every valid window of `against` (count
    // windows): the distances straight from the values, as the polish.
    std::vector<double> d;
    std::vector<std::uint8_t> valid;
    auto row = [&](const double* from, std::uint64_t b, const double* against,
                   const PreparedSeries& against_side) {
        const std::uint64_t count = against_side.l;
        d.assign(count, 0.0);
        valid.resize(count);
        // A NaN scale marks a window that cannot take part; the loops below skip its distance.
        for (std::uint64_t j = 0; j < count; ++j) valid[j] = !std::isnan(against_side.scale[j]);
        distance_row(from, b, against, valid.data(), d.data(), count, m, spec.normalize);
    };
    // Each pair once: a pair of two unresolved windows from the row of the
    // window whose record it enters.
    for (const std::uint64_t b : bad_t) {
        row(T, b, O, o_side);
        for (std::uint64_t j = 0; j < l_o; ++j) {
            // The larger number comes first in the subtraction because the values are unsigned.
            // For b = 10, j = 7 and a zone of 4, the gap of 3 is excluded as a trivial match.
            if (!valid[j] || (self && (j > b ? j - b : b - j) <= excl)) continue;
            const double score = score_of(d[j]);
            offer(records, b, j, score);
            // If windows 5 and 90 are both unresolved, row 5 offers 90 to window 5 and row 90
            // offers 5 to window 90. Offering both ways from each row would enter the pair twice
            // and could use up two slots.
            if (self && !t_bad[j]) offer(records, j, b, score);
            if (!self && other_records && !o_bad[j]) offer(*other_records, j, b, score);
        }
    }
    // Runs only for two series, as bad_o is empty in a self-join. A column that is itself
    // unresolved already met this row in the loop above, so only the other side's record still
    // needs the pair.
    for (const std::uint64_t r : bad_o) {
        row(O, r, T, t_side);
        for (std::uint64_t c = 0; c < l_t; ++c) {
            if (!valid[c]) continue;
            const double score = score_of(d[c]);
            if (!t_bad[c]) offer(records, c, r, score);
            if (other_records) offer(*other_records, r, c, score);
        }
    }
}

// Walks two lists sorted from best to worst as a merge would, and returns the k-th score taken.
// For k = 3, {0.9, 0.5} and {0.8, 0.7} give 0.9, 0.8, then 0.7. With one list, a k beyond its
// slots yields kNoScore; with two, k must not exceed 2 * slots.
double kth_score(const double* sa, const double* sb, std::uint64_t k, std::uint64_t slots) {
    const bool sides = sb != nullptr;
    double kth = kNoScore;
    for (std::uint64_t a = 0, b = 0, taken = 0; taken < k; ++taken) {
        const bool from_a = !sides || (a < slots && (b >= slots || sa[a] >= sb[b]));
        kth = from_a ? (a < slots ? sa[a++] : kNoScore) : sb[b++];
    }
    return kth;
}

namespace {

// Ordering by distance and then by smaller index makes the result independent of the order in
// which threads found the candidates.
struct Candidate {
    double distance;
    std::int64_t index;
    bool operator<(const Candidate& o) const {
        return distance < o.distance || (distance == o.distance && index < o.index);
    }
};

// Only the candidates within the margin of the k-th best score of both
// sides together (for P and I), or of the best of their own side (for the
// sides' profiles), could be among the nearest: the others of one window
// are marked unmeasured (index -1 in these copies, ia and ib; sb and ib
// null without sides).
void drop_unneeded(const double* sa, const double* sb, std::int64_t* ia, std::int64_t* ib,
                   std::uint64_t k, std::uint64_t slots, double margin) {
    const bool sides = sb != nullptr;
    const double kth = kth_score(sa, sb, k, slots);
    auto keep = [&](const double* sc, std::int64_t* ix) {
        // sc[0] is the best score of this side. With a k-th score of 0.9 and a side whose best is
        // 0.4, the bar drops to 0.4 less the margin; a bar at 0.9 would leave that side's own
        // output empty.
        const double bar = std::min(kth, sc[0]) - margin;
        // The negated test also drops a NaN score, which `sc[s] < bar` would keep.
        for (std::uint64_t s = 0; s < slots; ++s)
            if (!(sc[s] >= bar)) ix[s] = -1;
    };
    keep(sa, ia);
    if (sides) keep(sb, ib);
}

// One window's result from its measured candidates (distances da, db of
// the candidates ia, ib; -1 unmeasured; db and ib null without sides):
// the k nearest into P and I (k entries), and with sides the nearest of
// each side (the left and right outputs; index outputs may be null).
void rank_window(const double* da, const std::int64_t* ia, const double* db,
                 const std::int64_t* ib, std::uint64_t k, std::uint64_t slots,
                 std::vector<Candidate>& all, double* P, std::int64_t* I, double* left_P,
                 std::int64_t* left_I, double* right_P, std::int64_t* right_I) {
    const double inf = std::numeric_limits<double>::infinity();
    auto take = [&](const double* d, const std::int64_t* ix) {
        // Unmeasured candidates are -1 here and sort last (unused
        // slots are -1 from there on too).
        Candidate best{inf, -1};
        for (std::uint64_t s = 0; s < slots; ++s) {
            if (ix[s] < 0) continue;
            const Candidate one{d[s], ix[s]};
            all.push_back(one);
            if (one < best) best = one;
        }
        return best;
    };
    all.clear();
    const Candidate left = take(da, ia);
    if (db) {
        const Candidate right = take(db, ib);
        *left_P = left.distance;
        *right_P = right.distance;
        if (left_I) *left_I = left.index;
        if (right_I) *right_I = right.index;
    }
    // A window may have fewer than k measured candidates: with k = 3 and two of them, the third
    // entry becomes infinity with index -1. Sorting only the kept front is enough, since the rest
    // is never read.
    const std::uint64_t kept = std::min<std::uint64_t>(k, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(kept), all.end());
    for (std::uint64_t s = 0; s < k; ++s) {
        P[s] = s < kept ? all[s].distance : inf;
        I[s] = s < kept ? all[s].index : -1;
    }
}

}  // namespace

// Writes the results of all `l` windows: k entries each in P and I, one each in the side outputs.
// Without indices the scores are simply converted and only P is written. A self-join with indices
// needs left_P and right_P, while left_I and right_I may be null. `slots` must match the layout of
// `rec`; 0 takes the default for `spec`.
void finish_into(const JoinSpec& spec, const JoinRecords& rec, std::uint64_t l,
                 const double* T, const double* other, double* P, std::int64_t* I,
                 double* left_P, std::int64_t* left_I, double* right_P, std::int64_t* right_I,
                 std::uint64_t slots) {
    const std::uint64_t m = spec.m;
    const bool normalize = spec.normalize;
    if (!spec.with_index) {
        scores_to_distances(rec.score_a.data(), P, l, m, normalize);
        return;
    }
    // Every candidate is measured again directly from the two windows and
    // the candidates are ordered by those distances (the smaller index on a
    // tie): the kernels' scores only chose them.
    if (slots == 0) slots = record_slots(spec);
    const std::uint64_t k = spec.k;
    const bool sides = spec.self_join;
    const double inf = std::numeric_limits<double>::infinity();
    const auto windows = static_cast<std::int64_t>(l);
    // (Raw joins measure every kept candidate: exact raw scores keep few.)
    const double margin = normalize ? candidate_margin(Arithmetic::normalized) : inf;
    // drop_unneeded() marks entries with -1, so it works on copies and the caller's records stay
    // as they are.
    std::vector<std::int64_t> need_a(rec.index_a.begin(), rec.index_a.end()), need_b;
    if (sides) need_b.assign(rec.index_b.begin(), rec.index_b.end());
    if (margin < inf) {
#pragma omp parallel for schedule(static)
        for (std::int64_t w = 0; w < windows; ++w) {
            const auto at = static_cast<std::uint64_t>(w) * slots;
            drop_unneeded(rec.score_a.data() + at, sides ? rec.score_b.data() + at : nullptr,
                          need_a.data() + at, sides ? need_b.data() + at : nullptr, k, slots,
                          margin);
        }
    }
    const WindowCentres centres =
        normalize && sides ? window_centres(T, l, m) : WindowCentres{};  // once for both sides
    const WindowCentres* c = normalize && sides ? &centres : nullptr;
    std::vector<double> dist_a = make_array(l * slots), dist_b;
    polish_candidates(T, other, need_a.data(), dist_a.data(), l, slots, m, normalize, c);
    if (sides) {
        dist_b = make_array(l * slots);
        polish_candidates(T, T, need_b.data(), dist_b.data(), l, slots, m, normalize, c);
    }
#pragma omp parallel
    {
        // Each thread reuses one list; its capacity of 2 * slots covers both sides of a window, so
        // ranking needs no further allocation.
        std::vector<Candidate> all;
        all.reserve(2 * slots);
#pragma omp for schedule(static)
        for (std::int64_t w = 0; w < windows; ++w) {
            const auto at = static_cast<std::uint64_t>(w) * slots;
            const auto u = static_cast<std::uint64_t>(w);
            rank_window(dist_a.data() + at, need_a.data() + at,
                        sides ? dist_b.data() + at : nullptr, sides ? need_b.data() + at : nullptr,
                        k, slots, all, P + u * k, I + u * k, sides ? left_P + u : nullptr,
                        left_I ? left_I + u : nullptr, sides ? right_P + u : nullptr,
                        right_I ? right_I + u : nullptr);
        }
    }
}

// Does the work of finish_into() for the listed windows of a self-join with indices. Outputs are
// addressed by window number, not by place in the list, so they must be full-length arrays, and
// the index outputs must not be null here. A window listed twice could be written by two threads
// at once.
void finish_self_windows(const JoinSpec& spec, const JoinRecords& rec,
                         const std::uint64_t* windows, std::uint64_t count, const double* T,
                         const WindowCentres* centres, double* P, std::int64_t* I,
                         double* left_P, std::int64_t* left_I, double* right_P,
                         std::int64_t* right_I, std::uint64_t slots) {
    if (slots == 0) slots = record_slots(spec);
    const std::uint64_t m = spec.m, k = spec.k;
    const bool normalize = spec.normalize;
    const double margin = normalize ? candidate_margin(Arithmetic::normalized)
                                    : std::numeric_limits<double>::infinity();
    const auto n = static_cast<std::int64_t>(count);
    // Each thread's scratch, and the windows [from, to) of the list.
    auto finish_some = [&](std::int64_t from, std::int64_t to) {
        std::vector<Candidate> all;
        all.reserve(2 * slots);
        // Left candidates fill the first `slots` entries and right ones the next, so one pass
        // serves both sides.
        std::vector<std::int64_t> need(2 * slots), firsts(2 * slots), partners(2 * slots);
        std::vector<double> dist(2 * slots), measured(2 * slots);
        for (std::int64_t e = from; e < to; ++e) {
            const std::uint64_t w = windows[e], at = w * slots;
            std::copy_n(rec.index_a.data() + at, slots, need.data());
            std::copy_n(rec.index_b.data() + at, slots, need.data() + slots);
            if (normalize)
                drop_unneeded(rec.score_a.data() + at, rec.score_b.data() + at, need.data(),
                              need.data() + slots, k, slots, margin);
            // Each pair window first, as polish_candidates measures it.
            std::uint64_t count_needed = 0;
            // Packs the needed partners together for one call. With 2 slots, need = {7, -1, -1,
            // 12} becomes partners = {7, 12}.
            for (std::uint64_t s = 0; s < 2 * slots; ++s)
                if (need[s] >= 0) {
                    firsts[count_needed] = static_cast<std::int64_t>(w);
                    partners[count_needed++] = need[s];
                }
            polish_pairs(T, firsts.data(), partners.data(), measured.data(), count_needed, m,
                         normalize, centres);
            // Spreads the packed distances back in the same order, q moving on only at needed
            // entries: the example above gives {d7, infinity, infinity, d12}.
            for (std::uint64_t s = 0, q = 0; s < 2 * slots; ++s)
                dist[s] = need[s] >= 0 ? measured[q++] : std::numeric_limits<double>::infinity();
            rank_window(dist.data(), need.data(), dist.data() + slots, need.data() + slots, k,
                        slots, all, P + w * k, I + w * k, left_P + w, left_I + w, right_P + w,
                        right_I + w);
        }
    };
    // A stream's few windows without a parallel region, whose start and
    // end cost more than they do.
    if (n <= 64) {
        finish_some(0, n);
        return;
    }
#pragma omp parallel
    {
        const std::int64_t team = omp_get_num_threads(), t = omp_get_thread_num();
        // Neighbouring threads compute the same boundary, so the ranges neither overlap nor leave
        // gaps: 100 windows on 3 threads split into [0, 33), [33, 66) and [66, 100).
        finish_some(n * t / team, n * (t + 1) / team);
    }
}

// Allocates the outputs that the join calls for and fills them through finish_into(). The caller's
// records are consumed.
ProfileResult finish(const JoinSpec& spec, JoinRecords&& records, std::uint64_t l,
                     const double* T, const double* other) {
    ProfileResult r;
    const std::uint64_t k = spec.with_index ? spec.k : 1;
    r.P = make_array(l * k);
    if (spec.with_index) r.I.assign(l * k, -1);
    // Side outputs need indices as well: a score-only self-join has both sides already mixed in
    // score_a.
    const bool sides = spec.self_join && spec.with_index;
    if (sides) {
        r.left_P = make_array(l);
        r.right_P = make_array(l);
        r.left_I.assign(l, -1);
        r.right_I.assign(l, -1);
    }
    finish_into(spec, records, l, T, other, r.P.data(), r.I.data(), r.left_P.data(),
                r.left_I.data(), r.right_P.data(), r.right_I.data());
    // An rvalue reference does not free anything by itself; the assignment empties the caller's
    // records now rather than at the end of their lifetime.
    records = JoinRecords();
    return r;
}

}  // namespace telvaro::detail
