#pragma once
// A tiled join in pieces, for running its tiles in other processes or on
// other machines: the client prepares the series, lists the tiles and hands
// each group of tiles only the windows those tiles read; a worker runs them
// into records for its windows; the client merges the records and finishes
// them into distances. telvaro::ProfileJob is built from the same pieces,
// so a join put together from them has the same bits as ProfileJob's.
// Plain C++; no Python.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "telvaro/export.h"
#include "telvaro/profile.h"

namespace telvaro {

// How a join computes its pair values: raw joins run in exact arithmetic
// when every dot product of the series' windows is exact in double (small
// integers, say), otherwise mean-centred like the z-normalized ones.
enum class Arithmetic : std::uint8_t { raw_exact = 0, raw_centred = 1, normalized = 2 };

// What kind of join the pieces belong to.
struct JoinSpec {
    std::uint64_t m = 0;
    bool normalize = true;
    bool self_join = true;
    bool with_index = true;
    // Neighbours reported per window (with indices).
    std::uint64_t k = 1;
};

// Candidates the records keep per window: with indices more than the k
// reported, so that the final recomputation orders by exact distances the
// candidates whose scores lie within rounding of each other; one without.
TELVARO_API std::uint64_t record_slots(const JoinSpec& spec);

// The per-window arrays of one prepared series: the working copy X (n
// values) and, per window (l = n - m + 1), the terms the kernels read and
// the windows' squared norms that decide where tiles restart. mu, df, dg
// and norm2 are empty for Arithmetic::raw_exact; a NaN scale marks an
// invalid window.
struct PreparedWindows {
    std::uint64_t n = 0, m = 0, l = 0;
    Arithmetic arithmetic = Arithmetic::normalized;
    std::vector<double> X, mu, df, dg, scale, norm2;
};

// The series of a join as the kernels see it. A self-join has one series
// (`cols`; `rows` stays empty and the tiles read `cols` for both); an AB-join
// of T against `other` scans the windows of `other` (rows) for each window
// of T (columns). The shifts are the ones ProfileJob applies.
struct PreparedJoin {
    PreparedWindows rows, cols;
};
TELVARO_API PreparedJoin prepare_self_join(const double* T, std::uint64_t n, std::uint64_t m,
                                           bool normalize);
TELVARO_API PreparedJoin prepare_ab_join(const double* T, std::uint64_t n, const double* other,
                                         std::uint64_t n_other, std::uint64_t m, bool normalize);

// A tile: row windows [r0, r1) x column windows [c0, c1); `pairs` is the
// number of pairs it evaluates (a self-join leaves out its exclusion zone).
struct TileRange {
    std::int64_t r0, r1, c0, c1;
    std::uint64_t pairs;
};

// A part of the tile grid: the tiles whose first row window lies in
// [r0, r1) and first column window in [c0, c1).
struct TileArea {
    std::int64_t r0 = 0, r1 = INT64_MAX, c0 = 0, c1 = INT64_MAX;
};

// The join's fixed grid of tiles (it depends on the window counts and m
// only), or the part of it in `area`. A self-join passes its window count
// twice.
TELVARO_API std::vector<TileRange> join_tiles(const JoinSpec& spec, std::uint64_t row_windows,
                                              std::uint64_t col_windows,
                                              const TileArea& area = TileArea{});
// The grid's step: tiles start at multiples of it and are at most this
// many windows on a side.
TELVARO_API std::int64_t join_tile_side(std::uint64_t m);
// Pairs the join evaluates among row windows [r0, r1) x column windows
// [c0, c1): the pairs of the tiles that cover that rectangle.
TELVARO_API std::uint64_t join_pairs(const JoinSpec& spec, std::int64_t r0, std::int64_t r1,
                                     std::int64_t c0, std::int64_t c1);

// Consecutive windows [first, first + count) of a prepared series: X holds
// their count + m - 1 values (X[first] on), the other arrays count entries
// (window `first` on); mu, df, dg and norm2 are null for raw_exact. Both
// slices of a run must have their series' arithmetic.
struct WindowSlice {
    std::uint64_t first = 0, count = 0;
    Arithmetic arithmetic = Arithmetic::normalized;
    const double* X = nullptr;
    const double* mu = nullptr;
    const double* df = nullptr;
    const double* dg = nullptr;
    const double* scale = nullptr;
    const double* norm2 = nullptr;
};

// Records of a range of windows: record_slots(spec) candidates per window
// (window-major), best first. Scores are "larger is nearer" (the
// correlation in the normalized mode, minus the squared distance in the raw
// one; -inf without a partner) and indices are global (-1 without a
// partner; empty when the join has none).
struct WindowRecords {
    std::uint64_t first = 0;
    std::vector<double> score;
    std::vector<std::int64_t> index;
};

// What a group of tiles found: the row side (a self-join's partners to the
// right of each row window; empty for an AB-join) over the row slice's
// windows and the column side over the column slice's windows.
struct TileRecords {
    WindowRecords rows, cols;
};

// Runs `count` tiles, which must lie within the two slices, on `threads`
// OpenMP threads (0: the OpenMP default) and merges what they find. Results
// match ProfileJob's bit for bit when the tiles come from join_tiles().
// Throws std::invalid_argument for a tile outside the slices or a slice
// without the arrays its mode needs.
TELVARO_API TileRecords run_tiles(const JoinSpec& spec, const TileRange* tiles, std::size_t count,
                                  const WindowSlice& rows, const WindowSlice& cols, int threads = 0);

// Records of a whole join. `a` holds the column sides (the AB-join's
// profile, the left profile of a self-join with indices, or the whole
// distance-only self-join profile), `b` the row sides of a self-join with
// indices (its right profile); l x record_slots(spec) entries each where
// present.
struct JoinRecords {
    std::vector<double> score_a, score_b;
    std::vector<std::int64_t> index_a, index_b;
};
// Records of l windows that nothing has been merged into yet.
TELVARO_API JoinRecords empty_join_records(const JoinSpec& spec, std::uint64_t l);
// Merges the records of a group of tiles: the larger score wins, at equal
// scores the smaller index, so the order of merges never changes a result.
// Throws std::invalid_argument when `from` reaches past the join's windows.
TELVARO_API void merge_tile_records(const JoinSpec& spec, JoinRecords& into,
                                    const TileRecords& from);
// The windows whose scores the kernels cannot resolve (nearly constant
// stretches against their level; raw windows many orders larger than the
// rest), which the prepared series leave out of the tiles, measured
// directly against every window of the other side into the records, as
// ProfileJob does. Call once, after the tiles' records are merged and
// before finish_join. Throws std::invalid_argument when T (n values) is
// not the series of the records.
TELVARO_API void measure_unresolved(const JoinSpec& spec, JoinRecords& records, const double* T,
                                    std::uint64_t n, const double* other, std::uint64_t n_other);
// Scores -> distances: the result ProfileJob::take_result() gives. With
// indices, every distance is recomputed directly from the windows of the
// original series T (n values) and `other` (AB-join; null for a self-join).
TELVARO_API ProfileResult finish_join(const JoinSpec& spec, JoinRecords&& records,
                                      const double* T, const double* other);

}  // namespace telvaro
