// The tiled join in pieces (telvaro/distributed.h): thin checks around the
// preparation, tiles, tile runs, merge and finish that ProfileJob uses.
#include "telvaro/distributed.h"

#include <stdexcept>
#include <string>

#include "api/tile_runs.h"
#include "prepare/prepared_series.h"
#include "prepare/working_copy.h"
#include "profile/records.h"
#include "schedule/tiles.h"

namespace telvaro {

namespace {

// Every array is copied with assign, so the result owns its storage and stays valid after s, often
// part of a temporary, is gone.
PreparedWindows to_windows(const detail::PreparedSeries& s) {
    PreparedWindows w;
    w.n = s.n;
    w.m = s.m;
    w.l = s.l;
    w.arithmetic = s.arithmetic;
    w.X.assign(s.X.begin(), s.X.end());
    w.mu.assign(s.mu.begin(), s.mu.end());
    w.df.assign(s.df.begin(), s.df.end());
    w.dg.assign(s.dg.begin(), s.dg.end());
    w.scale.assign(s.scale.begin(), s.scale.end());
    w.norm2.assign(s.norm2.begin(), s.norm2.end());
    return w;
}

// A window of zero values would break the window arithmetic, where a series of n values has n - m
// + 1 windows, so the public functions that take m reject it first.
void check_m(std::uint64_t m) {
    if (m == 0) throw std::invalid_argument("window size m must be at least 1");
}

// The slice as the kernels read it, after checking that it carries the
// arrays of its mode.
detail::WindowView view_of_slice(const JoinSpec& spec, const WindowSlice& s, const char* what) {
    // raw_exact is the one arithmetic that works without means, so such a slice needs only X and
    // scale.
    const bool centred = s.arithmetic != Arithmetic::raw_exact;
    if ((s.arithmetic == Arithmetic::normalized) != spec.normalize)
        throw std::invalid_argument(std::string(what) + " slice: its arithmetic is not the join's mode");
    // An empty slice may carry null arrays, because no window of it is read.
    if (s.count > 0 &&
        (!s.X || !s.scale || (centred && (!s.mu || !s.df || !s.dg || !s.norm2))))
        throw std::invalid_argument(std::string(what) + " slice lacks arrays its mode needs");
    detail::WindowView v;
    v.first = s.first;
    v.count = s.count;
    v.arithmetic = s.arithmetic;
    // For raw_exact the centred arrays are passed as null even if the caller filled them in.
    v.at_first = {s.X, centred ? s.mu : nullptr, centred ? s.df : nullptr,
                  centred ? s.dg : nullptr, s.scale, centred ? s.norm2 : nullptr};
    return v;
}

// Tests a half-open range against the slice. The sign test comes first, since a negative lo would
// turn into a huge unsigned number. With first = 100 and count = 50, the range 100..150 passes and
// 100..151 does not; an empty range at either end passes too.
bool within(std::int64_t lo, std::int64_t hi, const WindowSlice& s) {
    return lo >= 0 && lo <= hi && static_cast<std::uint64_t>(lo) >= s.first &&
           static_cast<std::uint64_t>(hi) <= s.first + s.count;
}

void check_side(const JoinSpec& spec, const WindowRecords& r, std::uint64_t l, const char* what) {
    const std::uint64_t slots = record_slots(spec);
    // r.first <= l must be tested before l - r.first, which would otherwise wrap around. With l =
    // 1000 and first = 900, at most 100 windows of slots fit.
    const bool fits = r.first <= l && r.score.size() % slots == 0 &&
                      r.score.size() / slots <= l - r.first;
    const bool indexed = spec.with_index ? r.index.size() == r.score.size() : r.index.empty();
    if (!fits || !indexed)
        throw std::invalid_argument(std::string(what) +
                                    " records do not fit the join's windows or its kind");
}

// The window count of a join's records, checked against the join's kind.
std::uint64_t check_records(const JoinSpec& spec, const JoinRecords& r) {
    const std::uint64_t slots = record_slots(spec), entries = r.score_a.size();
    // Only an indexed self-join keeps a second side; every other kind must leave score_b and
    // index_b empty.
    const bool two_sides = spec.self_join && spec.with_index;
    const bool ok = entries % slots == 0 && r.index_a.size() == (spec.with_index ? entries : 0) &&
                    r.score_b.size() == (two_sides ? entries : 0) &&
                    r.index_b.size() == (two_sides ? entries : 0);
    if (!ok) throw std::invalid_argument("the join's records do not match its kind");
    return entries / slots;
}

// Moves from's window numbers to into's by the difference of their first windows, times the slots
// per window: 900 against 0 with 5 slots starts at entry 4500. The bounds are not tested here, so
// check_side has to run first.
void merge_side(const JoinSpec& spec, const detail::SideRecords& into, const WindowRecords& from) {
    const std::uint64_t slots = record_slots(spec);
    const std::uint64_t at = (from.first - into.first) * slots;
    if (spec.with_index)
        detail::merge_slots(into.score + at, into.index + at, from.score.data(),
                            from.index.data(), from.score.size() / slots, slots);
    else
        detail::merge_scores(into.score + at, from.score.data(), from.score.size());
}

// The smallest j - i of the pairs a join evaluates.
std::int64_t diagonal_bound(const JoinSpec& spec) {
    // The zone itself is still excluded, hence the + 1: a zone of 25 makes 26 the nearest pair. An
    // AB-join compares two different series and has no such limit.
    return spec.self_join ? static_cast<std::int64_t>(detail::exclusion_zone(spec.m)) + 1
                          : detail::kNoDiagonalBound;
}

WindowRecords empty_window_records(const JoinSpec& spec, std::uint64_t first,
                                   std::uint64_t count) {
    WindowRecords r;
    r.first = first;
    const std::uint64_t entries = count * record_slots(spec);
    // kNoScore and -1 mark slots that no pair has filled. Without an index r.index stays empty, as
    // check_side demands.
    r.score = detail::make_array(entries, detail::kNoScore);
    if (spec.with_index) r.index.assign(entries, -1);
    return r;
}

}  // namespace

PreparedJoin prepare_self_join(const double* T, std::uint64_t n, std::uint64_t m,
                               bool normalize) {
    check_m(m);
    PreparedJoin p;
    // A series shorter than one window gives an empty result, not an error.
    if (n < m) return p;
    // Only cols is filled, as rows and columns of a self-join are the same windows.
    p.cols = to_windows(detail::prepare_for_tiles(T, n, nullptr, 0, m, normalize).cols);
    return p;
}

PreparedJoin prepare_ab_join(const double* T, std::uint64_t n, const double* other,
                             std::uint64_t n_other, std::uint64_t m, bool normalize) {
    check_m(m);
    PreparedJoin p;
    if (n < m || n_other < m) return p;
    detail::PreparedJoinSeries s = detail::prepare_for_tiles(T, n, other, n_other, m, normalize);
    p.rows = to_windows(s.rows);
    p.cols = to_windows(s.cols);
    return p;
}

std::int64_t join_tile_side(std::uint64_t m) {
    check_m(m);
    return detail::tile_side(m);
}

std::vector<TileRange> join_tiles(const JoinSpec& spec, std::uint64_t row_windows,
                                  std::uint64_t col_windows, const TileArea& area) {
    check_m(spec.m);
    const detail::GridPart part{area.r0, area.r1, area.c0, area.c1};
    std::vector<detail::Tile> tiles;
    if (spec.self_join) {
        // The tiles are laid out from col_windows alone, so a different row count would otherwise
        // go unnoticed.
        if (row_windows != col_windows)
            throw std::invalid_argument("a self-join has as many row windows as column windows");
        detail::add_selfjoin_tiles(tiles, 0, col_windows, spec.m, part);
    } else {
        detail::add_abjoin_tiles(tiles, 0, row_windows, col_windows, spec.m, part);
    }
    std::vector<TileRange> out;
    out.reserve(tiles.size());
    // The diagonal bound is not handed out; run_tiles derives it again from spec.
    for (const detail::Tile& t : tiles) out.push_back({t.r0, t.r1, t.c0, t.c1, t.pairs});
    return out;
}

std::uint64_t join_pairs(const JoinSpec& spec, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                         std::int64_t c1) {
    check_m(spec.m);
    constexpr std::int64_t kMostWindows = std::int64_t{1} << 52;
    if (r0 < 0 || c0 < 0 || r1 < r0 || c1 < c0 || r1 > kMostWindows || c1 > kMostWindows)
        throw std::invalid_argument("join_pairs needs 0 <= r0 <= r1 and 0 <= c0 <= c1");
    // For a self-join with a zone of 3, rows 0..10 and columns 0..10 hold 21 pairs: 6 + 5 + 4 + 3
    // + 2 + 1 on diagonals 4 to 9.
    return detail::pairs_in(r0, r1, c0, c1, diagonal_bound(spec));
}

TileRecords run_tiles(const JoinSpec& spec, const TileRange* tiles, std::size_t count,
                      const WindowSlice& rows, const WindowSlice& cols, int threads) {
    check_m(spec.m);
    const detail::WindowView row_view = view_of_slice(spec, rows, "row");
    const detail::WindowView col_view = view_of_slice(spec, cols, "column");
    // A raw join admits more than one arithmetic, so passing view_of_slice twice does not prove
    // that the two slices agree.
    if (rows.arithmetic != cols.arithmetic)
        throw std::invalid_argument("the row and column slices have different arithmetics");
    // The exclusion zone comes from the join's kind, never from the caller.
    const std::int64_t dmin = diagonal_bound(spec);
    std::vector<detail::Tile> list;
    list.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        const TileRange& t = tiles[k];
        // All tiles are checked before the first one runs, so a bad tile throws before any work is
        // done.
        if (!within(t.r0, t.r1, rows) || !within(t.c0, t.c1, cols))
            throw std::invalid_argument("tile " + std::to_string(k) + " (rows " +
                                        std::to_string(t.r0) + ".." + std::to_string(t.r1) +
                                        ", columns " + std::to_string(t.c0) + ".." +
                                        std::to_string(t.c1) + ") lies outside the slices");
        // The pair count is computed afresh, so the caller's t.pairs has no effect.
        list.push_back({0, t.r0, t.r1, t.c0, t.c1, dmin,
                        detail::pairs_in(t.r0, t.r1, t.c0, t.c1, dmin)});
    }
    TileRecords out;
    // The records span the whole slice, not just the tiles; windows that no tile reaches keep
    // their empty marks.
    out.cols = empty_window_records(spec, cols.first, cols.count);
    if (spec.self_join) out.rows = empty_window_records(spec, rows.first, rows.count);
    // These pointers lead into out's vectors, which must not be resized until run_tile_list
    // returns.
    const detail::SideRecords row_to =
        spec.self_join ? detail::SideRecords{out.rows.score.data(),
                                             spec.with_index ? out.rows.index.data() : nullptr,
                                             rows.first}
                       : detail::SideRecords{};
    const detail::SideRecords col_to{
        out.cols.score.data(), spec.with_index ? out.cols.index.data() : nullptr, cols.first};
    detail::run_tile_list(spec, list.data(), nullptr, list.size(), row_view, col_view, row_to,
                          col_to, threads, detail::TileRunControl{});
    return out;
}

std::uint64_t record_slots(const JoinSpec& spec) {
    // This is the factor between window counts and array lengths throughout. An indexed join holds
    // more candidates than the k asked for; otherwise one best score per window is enough.
    return spec.with_index ? spec.k + detail::kExtraCandidates : 1;
}

JoinRecords empty_join_records(const JoinSpec& spec, std::uint64_t l) {
    // The same rule as in check_records, which must accept what is built here.
    const bool two_sides = spec.self_join && spec.with_index;
    JoinRecords r;
    const std::uint64_t entries = l * record_slots(spec);
    r.score_a = detail::make_array(entries, detail::kNoScore);
    r.score_b = detail::make_array(two_sides ? entries : 0, detail::kNoScore);
    r.index_a.assign(spec.with_index ? entries : 0, -1);
    r.index_b.assign(two_sides ? entries : 0, -1);
    return r;
}

void merge_tile_records(const JoinSpec& spec, JoinRecords& into, const TileRecords& from) {
    // The checks all come before the first merge, so records that do not fit leave into unchanged.
    const std::uint64_t l = check_records(spec, into);
    check_side(spec, from.cols, l, "column");
    if (!spec.self_join && !from.rows.score.empty())
        throw std::invalid_argument("an AB-join has no row records");
    check_side(spec, from.rows, l, "row");
    merge_side(spec, detail::col_side_of(spec, into), from.cols);
    if (spec.self_join) merge_side(spec, detail::row_side_of(spec, into), from.rows);
}

void measure_unresolved(const JoinSpec& spec, JoinRecords& records, const double* T,
                        std::uint64_t n, const double* other, std::uint64_t n_other) {
    const std::uint64_t l = check_records(spec, records);
    // Without windows there is nothing to measure, and the length test below would not hold for a
    // series shorter than m.
    if (l == 0) return;
    // The length must match the records exactly: 901 windows of m = 100 need n = 1000.
    if (!T || n != l + spec.m - 1 || (!spec.self_join && !other))
        throw std::invalid_argument("measure_unresolved needs the join's series");
    detail::measure_unresolved(spec, records, nullptr, T, n, spec.self_join ? nullptr : other,
                               spec.self_join ? 0 : n_other);
}

ProfileResult finish_join(const JoinSpec& spec, JoinRecords&& records, const double* T,
                          const double* other) {
    const std::uint64_t l = check_records(spec, records);
    // The values are needed only where indexed records exist, so a join of scores alone, or one
    // without windows, may pass null.
    if (spec.with_index && l > 0 && (!T || (!spec.self_join && !other)))
        throw std::invalid_argument("finish_join needs the series' values to polish the distances");
    // The records are handed over by move, so the caller should not use them afterwards. A
    // self-join passes T as both series and ignores other.
    return detail::finish(spec, std::move(records), l, T, spec.self_join ? T : other);
}

}  // namespace telvaro
