// The growing self-join behind telvaro::ProfileStream.
//
// The state holds what a tiled self-join holds at its end: the working
// copy and window terms, the records (left neighbours in side a, right
// ones in side b) and the finished profile. New windows get their column
// of the distance matrix against every earlier window: one column at a
// time by the mean-centred recurrence from the previous column (O(windows)
// per value), many at once as tiles. Their candidates merge into the
// records under the tiled joins' rules (record_slots, entry_threshold,
// insert_candidate), and the windows whose records changed are finished
// again through the same per-window rule as finish_into. The scores only
// choose candidates: every reported distance is measured again directly
// from the original values, and candidates within the scores' rounding of
// the k-th best are all measured, so the profile equals the batch join's
// bit for bit although the scores' own bits differ.
//
// The recurrence restarts with a direct sum on the grid the tiles use
// (global window positions that are multiples of tile_side(m), for rows
// and for columns) and wherever the accuracy bound of schedule/accuracy.h
// fails for a block of rows since its last restart, so that its rounding
// stays within the candidate margin as the tiles' does.
#include "telvaro/stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "api/tile_runs.h"
#include "prepare/prepared_series.h"
#include "prepare/working_copy.h"
#include "profile/polish.h"
#include "profile/records.h"
#include "schedule/accuracy.h"
#include "schedule/tiles.h"

namespace telvaro {

using detail::Arithmetic;
using detail::LineArray;
using detail::SideSums;

namespace {

// New windows at least this many run as tiles; fewer, column by column.
constexpr std::uint64_t kTileChunk = 128;
// Rows of a column scored at a time (their pair values still in the cache).
constexpr std::uint64_t kBlock = 256;
// Neighbours a bounded history's records keep per window beyond the k
// reported (and the extra candidates every record keeps).
constexpr std::uint64_t kExtraLeft = 8;

}  // namespace

namespace {
struct ColumnTerms;
}  // namespace

struct ProfileStream::State {
    // `spec` is the join reported; `rspec` the one the records are kept
    // for: with a bounded history, kExtraLeft more neighbours per window,
    // so that a window's left record still holds its nearest kept
    // neighbours after a few have left (see trim()).
    JoinSpec spec, rspec;
    std::uint64_t slots = 0, max_length = 0, dropped = 0, dmin = 0;
    std::int64_t side = 0;
    // Every array below is indexed by position since the last compaction:
    // the first `lead` values (and windows) have left the history but are
    // still stored, so that a value leaving moves nothing; compact() moves
    // them out once they are a fair part of the arrays (amortized O(1) per
    // value). Indices in the records and profiles are such positions too;
    // the kept windows are [lead, l()).
    std::uint64_t lead = 0;
    std::vector<double> T;

    // Working copy and window terms (see PreparedSeries), for the shift
    // and arithmetic chosen when the state was last built from scratch.
    bool built = false;
    double shift = 0.0;
    Arithmetic arithmetic = Arithmetic::normalized;
    detail::RawGrid grid;            // raw_exact: the values' grid so far
    double raw_reference = 0.0;      // raw_centred: median squared norm
    std::uint64_t reference_at = 0;  // windows when it was taken
    LineArray<double> X, mu, df, dg, scale, norm2;
    std::vector<std::uint8_t> unresolved;
    std::vector<std::uint64_t> unresolved_list;  // increasing

    JoinRecords rec;
    std::vector<double> right_bar;  // entry threshold of each right record
    // Per window, a bound on the score of every earlier window its left
    // record does not hold: the record's entry threshold when it was made.
    std::vector<double> left_ceiling;
    detail::WindowCentres centres;  // normalized: of every window
    std::vector<double> P, left_P, right_P;
    std::vector<std::int64_t> I, left_I, right_I;

    // The last column's pair values: C(i, j) at col[off + i] for the rows
    // i of window j = column_of; the next column updates them in place one
    // place lower.
    std::vector<double> col;
    std::int64_t off = 0;
    bool column_valid = false;
    std::uint64_t column_of = 0;
    // Per block of `side` rows (global positions), the accuracy bound's
    // sums of its rows and of the columns since its last restart.
    struct Block {
        SideSums rows, cols;
    };
    std::vector<Block> blocks;
    std::uint64_t first_block = 0;  // global block of blocks[0]
    std::uint64_t rows_counted = 0;  // rows (windows) added to blocks so far

    std::vector<std::pair<std::uint64_t, std::uint64_t>> restarts;  // column()'s scratch
    std::vector<std::uint8_t> dirty_flag;
    std::vector<std::uint64_t> dirty;
    // The windows whose left records lose a candidate when values leave,
    // found without a pass over every window: each window (a global
    // position, position + dropped - lead, unchanged by compaction) is
    // listed under its left record's oldest candidate, bucket g % size for
    // global position g (2 max_length buckets: no two positions that can be
    // listed at once share one). Entries of records made again since are
    // stale and are passed over.
    std::vector<std::vector<std::uint64_t>> oldest_left;

    std::uint64_t l() const { return T.size() >= spec.m ? T.size() - spec.m + 1 : 0; }
    std::uint64_t kept_windows() const { return l() - lead; }
    std::uint64_t base() const { return dropped - lead; }  // global position of position 0
    detail::TileSide side_at(std::uint64_t w) const {
        detail::TileSide s{};
        s.X = X.data() + w;
        s.scale = scale.data() + w;
        if (arithmetic != Arithmetic::raw_exact) {
            s.mu = mu.data() + w;
            s.df = df.data() + w;
            s.dg = dg.data() + w;
            s.norm2 = norm2.data() + w;
        }
        return s;
    }
    detail::WindowView view() const {
        detail::WindowView v;
        v.first = 0;
        v.count = l();
        v.arithmetic = arithmetic;
        v.at_first = side_at(0);
        return v;
    }
    void mark(std::uint64_t w) {
        if (!dirty_flag[w]) {
            dirty_flag[w] = 1;
            dirty.push_back(w);
        }
    }

    void rebuild(int threads);
    void add_terms(std::uint64_t l_old);
    void grow_records(std::uint64_t l_old);
    void refresh_bar(std::uint64_t w);
    void take_raw_reference();
    void take_ceiling(std::uint64_t w);
    bool counts(std::uint64_t w, double score) const;
    void offer_pair(std::uint64_t i, std::uint64_t j, double score);
    void measure_unresolved_of(std::uint64_t j);
    double direct(std::uint64_t i, std::uint64_t j) const;
    ColumnTerms terms_of(std::uint64_t j) const;
    void column(std::uint64_t j);
    void tiles(std::uint64_t a, std::uint64_t b, int threads);
    void finish_dirty();
    void finish_all();
    // Drops the first `count` values; false when the windows to measure
    // again would take longer than building the state afresh (rebuild()).
    bool trim(std::uint64_t count);
    void compact();
    void remeasure_left(std::uint64_t w);
    void watch_left(std::uint64_t w);
};

namespace {

bool unresolved_scale_of(double s) { return std::isnan(s) && std::signbit(s); }

// The column's loops are compiled twice where the loader can choose at
// run time: for AVX2 and for the baseline. They hold no fused operation,
// so both give the same bits.
#if defined(TELVARO_X86_DISPATCH) && defined(__linux__) && defined(__GNUC__)
#define TELVARO_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TELVARO_AVX2_CLONES
#endif

// What one column's pair values and scores are made of (see TileSide).
struct ColumnTerms {
    Arithmetic arithmetic = Arithmetic::normalized;
    std::uint64_t m = 0;
    const double* X = nullptr;
    const double* scale = nullptr;
    const double* f = nullptr;  // df, dg, mu: centred arithmetics
    const double* g = nullptr;
    const double* mu = nullptr;
    double sj = 0, xl = 0, xe = 0, dfj = 0, dgj = 0, root_m = 0, rmj = 0;
};

// Rows [from, to) of the column one step down their diagonals, in place.
TELVARO_AVX2_CLONES void step_block(const ColumnTerms& t, double* C, std::uint64_t from,
                                    std::uint64_t to) {
    if (t.arithmetic == Arithmetic::raw_exact) {
        const double* X = t.X;
        const std::uint64_t m = t.m;
        const double xl = t.xl, xe = t.xe;
        for (std::uint64_t i = from; i < to; ++i) C[i] = (C[i] - X[i - 1] * xl) + X[i + m - 1] * xe;
        return;
    }
    const double* f = t.f;
    const double* g = t.g;
    const double dfj = t.dfj, dgj = t.dgj;
    for (std::uint64_t i = from; i < to; ++i) C[i] = C[i] + f[i] * dgj + dfj * g[i];
}

// Scores of rows [i0, i0 + count) from their pair values.
TELVARO_AVX2_CLONES void score_block(const ColumnTerms& t, const double* C, std::uint64_t i0,
                                     std::uint64_t count, double* score) {
    const double* Ci = C + i0;
    const double* si = t.scale + i0;
    const double sj = t.sj;
    if (t.arithmetic == Arithmetic::normalized) {
        for (std::uint64_t k = 0; k < count; ++k) score[k] = Ci[k] * sj * si[k];
    } else if (t.arithmetic == Arithmetic::raw_exact) {
        for (std::uint64_t k = 0; k < count; ++k) score[k] = 2.0 * Ci[k] - si[k] - sj;
    } else {
        const double* mi = t.mu + i0;
        const double root_m = t.root_m, rmj = t.rmj;
        for (std::uint64_t k = 0; k < count; ++k) {
            const double d = root_m * mi[k] - rmj;
            score[k] = 2.0 * Ci[k] - si[k] - sj - d * d;
        }
    }
}

// Whether any of `count` scores reaches `bar` or its own entry of `bars`
// (comparisons only, so the same answer on every instruction set).
TELVARO_AVX2_CLONES bool any_past(const double* score, const double* bars, double bar, std::uint64_t count) {
    // Vectors of the compiler's own (SSE2, NEON, ...), as plain loops of
    // comparisons and an early exit are not vectorized.
    using v2d = double __attribute__((vector_size(16)));
    using v2i = std::int64_t __attribute__((vector_size(16)));
    const v2d b = {bar, bar};
    v2i hit = {0, 0};
    std::uint64_t t = 0;
    for (; t + 2 <= count; t += 2) {
        v2d s, r;
        std::memcpy(&s, score + t, sizeof s);
        std::memcpy(&r, bars + t, sizeof r);
        hit |= (s >= b) | (s >= r);
    }
    bool any = (hit[0] | hit[1]) != 0;
    for (; t < count; ++t) any = any || score[t] >= bar || score[t] >= bars[t];
    return any;
}

// Pair values of rows [i0, i0 + count) with window `b` by direct sums, as
// State::direct() sums them (the same terms in the same order, so the same
// bits), rows side by side so that the loop is vectorized.
TELVARO_AVX2_CLONES void direct_block(const double* X, const double* mu, std::uint64_t m,
                                      const double* b, double mb, std::uint64_t i0,
                                      std::uint64_t count, double* out) {
    for (std::uint64_t k = 0; k < count; ++k) out[k] = 0.0;
    const double* x = X + i0;
    // Four terms per pass over the rows, still added one after another.
    std::uint64_t t = 0;
    if (mu == nullptr) {
        for (; t + 4 <= m; t += 4) {
            const double b0 = b[t], b1 = b[t + 1], b2 = b[t + 2], b3 = b[t + 3];
            const double* xt = x + t;
            for (std::uint64_t k = 0; k < count; ++k)
                out[k] = (((out[k] + xt[k] * b0) + xt[k + 1] * b1) + xt[k + 2] * b2) +
                         xt[k + 3] * b3;
        }
        for (; t < m; ++t) {
            const double bt = b[t];
            for (std::uint64_t k = 0; k < count; ++k) out[k] += x[k + t] * bt;
        }
        return;
    }
    const double* mi = mu + i0;
    for (; t + 4 <= m; t += 4) {
        const double b0 = b[t] - mb, b1 = b[t + 1] - mb, b2 = b[t + 2] - mb, b3 = b[t + 3] - mb;
        const double* xt = x + t;
        for (std::uint64_t k = 0; k < count; ++k) {
            const double c = mi[k];
            out[k] = (((out[k] + (xt[k] - c) * b0) + (xt[k + 1] - c) * b1) + (xt[k + 2] - c) * b2) +
                     (xt[k + 3] - c) * b3;
        }
    }
    for (; t < m; ++t) {
        const double bt = b[t] - mb;
        for (std::uint64_t k = 0; k < count; ++k) out[k] += (x[k + t] - mi[k]) * bt;
    }
}

template <class V>
void erase_front(V& v, std::uint64_t count) {
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(count, v.size())));
}

}  // namespace

// The state of a batch join of the values kept: the same preparation,
// tiles, direct measurements and finish as ProfileJob::self_join.
void ProfileStream::State::rebuild(int threads) {
    erase_front(T, lead);
    lead = 0;
    oldest_left.clear();
    const std::uint64_t n = T.size(), m = spec.m, L = l();
    built = L > 0;
    column_valid = false;
    blocks.clear();
    first_block = dropped / static_cast<std::uint64_t>(side);
    rows_counted = 0;
    rec = empty_join_records(rspec, L);
    P.assign(L * spec.k, std::numeric_limits<double>::infinity());
    I.assign(L * spec.k, -1);
    left_P.assign(L, std::numeric_limits<double>::infinity());
    right_P.assign(L, std::numeric_limits<double>::infinity());
    left_I.assign(L, -1);
    right_I.assign(L, -1);
    dirty_flag.assign(L, 0);
    dirty.clear();
    unresolved.assign(L, 0);
    unresolved_list.clear();
    if (!built) return;
    shift = detail::series_shift(T.data(), n);
    detail::PreparedJoinSeries s = detail::prepare_for_tiles(T.data(), n, nullptr, 0, m,
                                                             spec.normalize);
    detail::PreparedSeries& c = s.cols;
    arithmetic = c.arithmetic;
    X = std::move(c.X);
    mu = std::move(c.mu);
    df = std::move(c.df);
    dg = std::move(c.dg);
    scale = std::move(c.scale);
    norm2 = std::move(c.norm2);
    for (std::uint64_t w = 0; w < L; ++w)
        if (unresolved_scale_of(scale[w])) {
            unresolved[w] = 1;
            unresolved_list.push_back(w);
        }
    if (arithmetic == Arithmetic::raw_exact) grid = detail::raw_grid(T.data(), n, shift);
    reference_at = 0;
    if (arithmetic == Arithmetic::raw_centred) take_raw_reference();
    std::vector<detail::Tile> tiles;
    detail::add_selfjoin_tiles(tiles, 0, L, m);
    const detail::WindowView v = view();
    detail::run_tile_list(rspec, tiles.data(), nullptr, tiles.size(), v, v,
                          detail::row_side_of(rspec, rec), detail::col_side_of(rspec, rec),
                          threads, detail::TileRunControl{});
    detail::measure_unresolved(rspec, rec, nullptr, T.data(), n, nullptr, 0);
    centres = spec.normalize ? detail::window_centres(T.data(), L, m) : detail::WindowCentres{};
    right_bar.resize(L);
    left_ceiling.resize(L);
    for (std::uint64_t w = 0; w < L; ++w) {
        refresh_bar(w);
        take_ceiling(w);
        watch_left(w);
    }
    finish_all();
}

// Registers window w's left record, as it is now, in oldest_left.
void ProfileStream::State::watch_left(std::uint64_t w) {
    if (max_length == 0) return;  // nothing ever leaves
    const std::int64_t* ia = rec.index_a.data() + w * slots;
    std::int64_t oldest = -1;
    for (std::uint64_t s = 0; s < slots; ++s)
        if (ia[s] >= 0 && (oldest < 0 || ia[s] < oldest)) oldest = ia[s];
    if (oldest < 0) return;
    if (oldest_left.empty()) oldest_left.resize(2 * max_length);
    const std::uint64_t g = static_cast<std::uint64_t>(oldest) + base();
    oldest_left[g % oldest_left.size()].push_back(w + base());
}

// The median squared norm of the valid windows (unresolved_windows()'s
// reference in the raw_centred mode), with the window count it is of.
void ProfileStream::State::take_raw_reference() {
    const std::uint64_t L = l();
    std::vector<double> norms;
    for (std::uint64_t w = lead; w < L; ++w)
        if (!std::isnan(scale[w]) || unresolved[w]) norms.push_back(norm2[w]);
    if (norms.empty()) return;
    auto mid = norms.begin() + static_cast<std::ptrdiff_t>(norms.size() / 2);
    std::nth_element(norms.begin(), mid, norms.end());
    raw_reference = *mid;
    reference_at = L - lead;
}

void ProfileStream::State::refresh_bar(std::uint64_t w) {
    right_bar[w] = detail::entry_threshold(rec.score_b.data() + w * slots, rspec.k, slots,
                                           detail::candidate_margin(arithmetic));
}

// Once window w's left record is complete: candidates it refused scored
// below its entry threshold then, no higher than now, and those it pushed
// out no higher than its last slot.
void ProfileStream::State::take_ceiling(std::uint64_t w) {
    left_ceiling[w] = detail::entry_threshold(rec.score_a.data() + w * slots, rspec.k, slots,
                                              detail::candidate_margin(arithmetic));
}

// Window terms of windows [l_old, l()) with the state's shift and
// arithmetic: the window statistics are taken from the block of m windows
// the first new one lies in, as a preparation of the whole series takes them.
void ProfileStream::State::add_terms(std::uint64_t l_old) {
    const std::uint64_t n = T.size(), m = spec.m, L = l();
    const std::uint64_t n_old = X.size();
    const std::uint64_t b = l_old / m * m;
    detail::PreparedSeries s = detail::prepare_series(T.data() + b, n - b, m, arithmetic, shift);
    for (std::uint64_t p = n_old; p < n; ++p) X.push_back(s.X[p - b]);
    const bool centred = arithmetic != Arithmetic::raw_exact;
    for (std::uint64_t w = l_old; w < L; ++w) {
        scale.push_back(s.scale[w - b]);
        if (centred) {
            mu.push_back(s.mu[w - b]);
            norm2.push_back(s.norm2[w - b]);
        }
    }
    if (centred) {
        df.resize(L, 0.0);
        dg.resize(L, 0.0);
        for (std::uint64_t k = std::max<std::uint64_t>(l_old, 1); k < L; ++k) {
            df[k] = (X[k + m - 1] - X[k - 1]) * 0.5;
            dg[k] = (X[k + m - 1] - mu[k]) + (X[k - 1] - mu[k - 1]);
        }
    }
    unresolved.resize(L, 0);
    auto set_unresolved = [&](std::uint64_t w) {
        unresolved[w] = 1;
        unresolved_list.push_back(w);
        scale[w] = detail::unresolved_scale();
    };
    if (arithmetic == Arithmetic::normalized) {
        for (const std::uint64_t k : detail::unresolved_windows(s))
            if (k + b >= l_old) set_unresolved(k + b);
    } else if (arithmetic == Arithmetic::raw_centred) {
        // Against the median squared norm of the windows so far, taken
        // again whenever their count has doubled.
        if (L - lead >= 2 * reference_at) take_raw_reference();
        const double limit = 0x1p22 * raw_reference;
        for (std::uint64_t w = l_old; w < L; ++w)
            if (!std::isnan(scale[w]) && norm2[w] > limit) set_unresolved(w);
    }
    if (spec.normalize) {
        const detail::WindowCentres c = detail::window_centres(T.data() + l_old, L - l_old, m);
        centres.hi.insert(centres.hi.end(), c.hi.begin(), c.hi.end());
        centres.lo.insert(centres.lo.end(), c.lo.begin(), c.lo.end());
        centres.inv_norm.insert(centres.inv_norm.end(), c.inv_norm.begin(), c.inv_norm.end());
    }
}

void ProfileStream::State::grow_records(std::uint64_t l_old) {
    const std::uint64_t L = l();
    const double inf = std::numeric_limits<double>::infinity();
    rec.score_a.resize(L * slots, detail::kNoScore);
    rec.score_b.resize(L * slots, detail::kNoScore);
    rec.index_a.resize(L * slots, -1);
    rec.index_b.resize(L * slots, -1);
    right_bar.resize(L, detail::kNoScore);
    left_ceiling.resize(L, detail::kNoScore);
    for (std::uint64_t w = l_old; w < L; ++w) refresh_bar(w);
    P.resize(L * spec.k, inf);
    I.resize(L * spec.k, -1);
    left_P.resize(L, inf);
    right_P.resize(L, inf);
    left_I.resize(L, -1);
    right_I.resize(L, -1);
    dirty_flag.resize(L, 0);
}

// Whether a candidate of window w's records that scored `score` is one the
// window's finish measures (finish_into: within the margin of its k-th best
// of both sides and of its best on that side): a record gaining one below
// that gives the same profile. Raw joins measure every candidate.
bool ProfileStream::State::counts(std::uint64_t w, double score) const {
    if (!spec.normalize) return true;
    const double* sa = rec.score_a.data() + w * slots;
    const double* sb = rec.score_b.data() + w * slots;
    const double kth = detail::kth_score(sa, sb, spec.k, slots);
    return !(score < std::min(kth, sb[0]) - detail::candidate_margin(Arithmetic::normalized));
}

// Pair (i, j), i < j, into j's left record and i's right one.
void ProfileStream::State::offer_pair(std::uint64_t i, std::uint64_t j, double score) {
    detail::insert_candidate(rec.score_a.data() + j * slots, rec.index_a.data() + j * slots, slots,
                             score, static_cast<std::int64_t>(i));
    if (detail::insert_candidate(rec.score_b.data() + i * slots, rec.index_b.data() + i * slots,
                                 slots, score, static_cast<std::int64_t>(j))) {
        refresh_bar(i);
        mark(i);
    }
}

// The pairs of window j with earlier windows that the scores cannot
// resolve (either side unresolved), measured directly as
// measure_unresolved measures them.
void ProfileStream::State::measure_unresolved_of(std::uint64_t j) {
    if (j < lead + dmin || detail::is_invalid_scale(scale[j])) return;
    const std::uint64_t rows = j - dmin + 1, m = spec.m;
    const detail::WindowCentres* c = spec.normalize ? &centres : nullptr;
    std::vector<std::int64_t> a, b;
    if (unresolved[j]) {
        for (std::uint64_t i = lead; i < rows; ++i)
            if (!detail::is_invalid_scale(scale[i])) a.push_back(static_cast<std::int64_t>(i));
    } else {
        for (auto at = std::lower_bound(unresolved_list.begin(), unresolved_list.end(), lead);
             at != unresolved_list.end() && *at < rows; ++at)
            a.push_back(static_cast<std::int64_t>(*at));
    }
    if (a.empty()) return;
    b.assign(a.size(), static_cast<std::int64_t>(j));
    std::vector<double> d(a.size());
    detail::polish_pairs(T.data(), b.data(), a.data(), d.data(), a.size(), m, spec.normalize, c);
    for (std::size_t e = 0; e < a.size(); ++e)
        offer_pair(static_cast<std::uint64_t>(a[e]), j, detail::distance_score(d[e], m, spec.normalize));
}

// A pair value by a direct sum: the mean-centred covariance, or raw_exact
// the dot product (exact).
double ProfileStream::State::direct(std::uint64_t i, std::uint64_t j) const {
    const std::uint64_t m = spec.m;
    const double* a = X.data() + i;
    const double* b = X.data() + j;
    double c = 0.0;
    if (arithmetic == Arithmetic::raw_exact) {
        for (std::uint64_t t = 0; t < m; ++t) c += a[t] * b[t];
        return c;
    }
    const double ma = mu[i], mb = mu[j];
    for (std::uint64_t t = 0; t < m; ++t) c += (a[t] - ma) * (b[t] - mb);
    return c;
}

// What window j's column is computed from (j >= 1).
ColumnTerms ProfileStream::State::terms_of(std::uint64_t j) const {
    ColumnTerms terms;
    terms.arithmetic = arithmetic;
    terms.m = spec.m;
    terms.X = X.data();
    terms.scale = scale.data();
    terms.sj = scale[j];
    terms.xl = X[j - 1];
    terms.xe = X[j + spec.m - 1];
    if (arithmetic != Arithmetic::raw_exact) {
        terms.f = df.data();
        terms.g = dg.data();
        terms.mu = mu.data();
        terms.dfj = df[j];
        terms.dgj = dg[j];
        terms.root_m = std::sqrt(static_cast<double>(spec.m));
        terms.rmj = terms.root_m * mu[j];
    }
    return terms;
}

// Column j (every earlier window i <= j - dmin) into the records.
void ProfileStream::State::column(std::uint64_t j) {
    if (j < lead + dmin) return;
    const std::uint64_t rows = j - dmin + 1;
    const auto S = static_cast<std::uint64_t>(side);
    const std::uint64_t gj = j + base();
    const bool exact = arithmetic == Arithmetic::raw_exact;
    // Room for the column one place lower.
    if (!column_valid || column_of + 1 != j || off < 1 ||
        static_cast<std::uint64_t>(off) + rows > col.size()) {
        const bool keep = column_valid && column_of + 1 == j;
        std::vector<double> fresh(2 * rows + 1024, 0.0);
        const std::int64_t new_off = static_cast<std::int64_t>(fresh.size() - rows - 1) + 1;
        if (keep)
            std::copy_n(col.data() + off, rows - 1, fresh.data() + new_off);
        col.swap(fresh);
        off = new_off;
        column_valid = keep;
    }
    --off;
    double* C = col.data() + off;  // C[i] holds C(i - 1, j - 1) for i >= 1
    // Row blocks: rows added since the last column.
    for (rows_counted = std::max(rows_counted, lead); rows_counted < rows; ++rows_counted) {
        const std::uint64_t g = rows_counted + base();
        const std::uint64_t b = g / S - first_block;
        if (b >= blocks.size()) blocks.resize(b + 1);
        if (!exact) blocks[b].rows.add(side_at(0), static_cast<std::int64_t>(rows_counted));
    }
    const bool full = !column_valid || gj % S == 0;
    // Rows whose pair value starts afresh with a direct sum, as increasing
    // ranges: every row of a full column; otherwise the first row kept, the rows on the
    // tiles' grid (the first of each block) and, centred, the blocks whose
    // rows and columns since their last restart no longer bound the
    // rounding within the tolerance.
    restarts.clear();
    if (full) {
        restarts.push_back({lead, rows});
        for (Block& blk : blocks) blk.cols = SideSums{};
    }
    if (!exact) {
        const detail::TileSide cs = side_at(0);
        for (std::uint64_t b = 0; b < blocks.size(); ++b) {
            Block& blk = blocks[b];
            blk.cols.add(cs, static_cast<std::int64_t>(j));
            if (full) continue;
            const std::uint64_t g0 = (b + first_block) * S;
            const std::uint64_t lo = g0 > dropped ? g0 - base() : lead;
            const std::uint64_t hi = std::min(rows, g0 + S - base());
            const bool accurate = std::isinf(blk.rows.least_norm2) ||
                                  std::isinf(blk.cols.least_norm2) ||
                                  detail::recurrence_accurate(blk.rows, blk.cols);
            if (accurate) {
                if (g0 >= dropped) restarts.push_back({lo, lo + 1});
                continue;
            }
            restarts.push_back({lo, hi});
            blk.cols = SideSums{};
            blk.cols.add(cs, static_cast<std::int64_t>(j));
        }
    }
    if (restarts.empty() || restarts.front().first > lead)
        restarts.insert(restarts.begin(), {lead, lead + 1});
    column_valid = true;
    column_of = j;

    // Pair values and scores block by block (each block's values still in
    // the cache for its scores), offered to j's left record and the earlier
    // windows' right ones past their thresholds.
    const double margin = detail::candidate_margin(arithmetic);
    double* la = rec.score_a.data() + j * slots;
    std::int64_t* li = rec.index_a.data() + j * slots;
    double left_bar = detail::entry_threshold(la, rspec.k, slots, margin);
    const ColumnTerms terms = terms_of(j);
    double score[kBlock];
    std::size_t next_restart = 0;
    for (std::uint64_t i0 = lead; i0 < rows; i0 += kBlock) {
        const std::uint64_t count = std::min(kBlock, rows - i0);
        const std::uint64_t i1 = i0 + count;
        if (!full) step_block(terms, C, std::max<std::uint64_t>(i0, lead + 1), i1);
        while (next_restart < restarts.size() && restarts[next_restart].first < i1) {
            auto& r = restarts[next_restart];
            const std::uint64_t hi = std::min(r.second, i1);
            for (std::uint64_t i = std::max(r.first, i0); i < hi; ++i) C[i] = direct(i, j);
            if (r.second > i1) break;
            ++next_restart;
        }
        score_block(terms, C, i0, count, score);
        const double* bar = right_bar.data() + i0;
        // Most blocks hold no score past a threshold: a branch-free pass
        // finds those (a NaN score passes none).
        if (!any_past(score, bar, left_bar, count)) continue;
        for (std::uint64_t t = 0; t < count; ++t) {
            const double sc = score[t];
            if (!(sc >= left_bar) && !(sc >= bar[t])) continue;
            const std::uint64_t i = i0 + t;
            if (sc >= left_bar &&
                detail::insert_candidate(la, li, slots, sc, static_cast<std::int64_t>(i)))
                left_bar = detail::entry_threshold(la, rspec.k, slots, margin);
            if (sc >= bar[t] &&
                detail::insert_candidate(rec.score_b.data() + i * slots,
                                         rec.index_b.data() + i * slots, slots, sc,
                                         static_cast<std::int64_t>(j))) {
                refresh_bar(i);
                if (counts(i, sc)) mark(i);
            }
        }
    }
}

// New windows [a, b) as tiles: every earlier window against them.
void ProfileStream::State::tiles(std::uint64_t a, std::uint64_t b, int threads) {
    std::vector<detail::Tile> list;
    const auto A = static_cast<std::int64_t>(a), B = static_cast<std::int64_t>(b);
    const auto D = static_cast<std::int64_t>(dmin);
    for (std::int64_t r0 = 0; r0 < B; r0 += side) {
        const std::int64_t r1 = std::min(r0 + side, B);
        for (std::int64_t c0 = A; c0 < B; c0 += side) {
            const std::int64_t c1 = std::min(c0 + side, B);
            if (c1 - 1 - r0 < D) continue;
            list.push_back({0, r0, r1, c0, c1, D, detail::pairs_in(r0, r1, c0, c1, D)});
        }
    }
    const detail::WindowView v = view();
    detail::run_tile_list(rspec, list.data(), nullptr, list.size(), v, v,
                          detail::row_side_of(rspec, rec), detail::col_side_of(rspec, rec),
                          threads, detail::TileRunControl{});
    for (std::uint64_t w = 0; w < b; ++w) refresh_bar(w);
    column_valid = false;
}

void ProfileStream::State::finish_all() {
    const std::uint64_t L = l();
    detail::finish_into(spec, rec, L, T.data(), T.data(), P.data(), I.data(), left_P.data(),
                        left_I.data(), right_P.data(), right_I.data(), slots);
    for (const std::uint64_t w : dirty) dirty_flag[w] = 0;
    dirty.clear();
}

void ProfileStream::State::finish_dirty() {
    detail::finish_self_windows(spec, rec, dirty.data(), dirty.size(), T.data(),
                                spec.normalize ? &centres : nullptr, P.data(), I.data(),
                                left_P.data(), left_I.data(), right_P.data(), right_I.data(),
                                slots);
    for (const std::uint64_t w : dirty) dirty_flag[w] = 0;
    dirty.clear();
}

ProfileStream::ProfileStream(std::uint64_t m, bool normalize, std::uint64_t k,
                             std::uint64_t max_length)
    : state_(std::make_unique<State>()) {
    if (m < 1) throw std::invalid_argument("window size m must be at least 1");
    if (k < 1) throw std::invalid_argument("the number of neighbours k must be at least 1");
    if (max_length != 0 && max_length < m)
        throw std::invalid_argument("max_length must be at least m");
    State& st = *state_;
    st.spec = JoinSpec{m, normalize, true, true, k};
    st.rspec = st.spec;
    if (max_length != 0) st.rspec.k = k + kExtraLeft;
    st.slots = record_slots(st.rspec);
    st.max_length = max_length;
    st.dmin = detail::exclusion_zone(m) + 1;
    st.side = detail::tile_side(m);
}

ProfileStream::ProfileStream(ProfileStream&&) noexcept = default;
ProfileStream& ProfileStream::operator=(ProfileStream&&) noexcept = default;
ProfileStream::~ProfileStream() = default;

void ProfileStream::append(const double* values, std::uint64_t count, int threads) {
    State& st = *state_;
    if (count == 0) return;
    // With a bounded history only the last max_length values can stay.
    if (st.max_length != 0 && count > st.max_length) {
        const std::uint64_t skip = count - st.max_length;
        st.dropped += st.T.size() - st.lead + skip;
        st.T.clear();
        st.lead = 0;
        st.built = false;
        values += skip;
        count = st.max_length;
    }
    // Many values run as tiles, which read the arrays from position 0.
    const bool chunk = count >= kTileChunk;
    if (chunk && st.built) st.compact();
    const std::uint64_t l_old = st.l();
    st.T.insert(st.T.end(), values, values + count);
    const std::uint64_t kept = st.T.size() - st.lead;
    const std::uint64_t over =
        st.max_length != 0 && kept > st.max_length ? kept - st.max_length : 0;
    if (!st.built) {
        st.dropped += over;
        st.lead += over;
        st.rebuild(threads);
        return;
    }
    if (st.arithmetic == Arithmetic::raw_exact) {
        st.grid.add(detail::raw_grid(values, count, st.shift));
        if (!detail::raw_grid_exact(st.grid, st.spec.m)) {
            // The batch join of these values no longer runs in exact
            // arithmetic: the state is built afresh as it builds it.
            st.dropped += over;
            st.lead += over;
            st.rebuild(threads);
            return;
        }
    }
    const std::uint64_t L = st.l();
    st.add_terms(l_old);
    st.grow_records(l_old);
    if (L - l_old >= kTileChunk) {
        st.tiles(l_old, L, threads);
        for (std::uint64_t j = l_old; j < L; ++j) st.measure_unresolved_of(j);
        for (std::uint64_t j = l_old; j < L; ++j) {
            st.take_ceiling(j);
            st.watch_left(j);
        }
        if (over && !st.trim(over)) return st.rebuild(threads);
        st.compact();
        st.finish_all();
        return;
    }
    for (std::uint64_t j = l_old; j < L; ++j) {
        st.column(j);
        st.measure_unresolved_of(j);
        st.take_ceiling(j);
        st.watch_left(j);
        st.mark(j);
    }
    if (over && !st.trim(over)) return st.rebuild(threads);
    // Moving the values that left out costs O(windows x candidates): once
    // they are a quarter of the windows kept, so that each value leaving
    // moves a bounded number of entries on average.
    if (st.lead != 0 && 4 * st.lead >= st.kept_windows()) st.compact();
    st.finish_dirty();
}

// The first `count` values (and windows) leave the history; they stay
// stored until compact(). The windows whose left records lose candidates
// that could matter are measured again against the windows kept.
bool ProfileStream::State::trim(std::uint64_t count) {
    const std::uint64_t old_lead = lead;
    lead += count;
    dropped += count;
    for (std::uint64_t w = old_lead; w < lead; ++w) dirty_flag[w] = 0;
    dirty.erase(std::remove_if(dirty.begin(), dirty.end(),
                               [&](std::uint64_t w) { return w < lead; }),
                dirty.end());
    while (!blocks.empty() && (first_block + 1) * static_cast<std::uint64_t>(side) <= dropped) {
        blocks.erase(blocks.begin());
        ++first_block;
    }
    const std::uint64_t now = kept_windows();
    const double margin = detail::candidate_margin(arithmetic);
    const auto first_kept = static_cast<std::int64_t>(lead);
    std::vector<std::uint64_t> again, lost;
    // The windows whose oldest left candidate has left, by oldest_left.
    if (!oldest_left.empty())
        for (std::uint64_t g = dropped - count; g < dropped; ++g) {
            std::vector<std::uint64_t>& bucket = oldest_left[g % oldest_left.size()];
            for (const std::uint64_t gw : bucket)
                if (gw >= dropped) lost.push_back(gw - base());  // not itself gone
            // A bucket that held many (as after a new join, whose windows'
            // oldest candidates lie near the start) gives its memory back.
            if (bucket.capacity() > 16)
                std::vector<std::uint64_t>().swap(bucket);
            else
                bucket.clear();
        }
    std::sort(lost.begin(), lost.end());
    lost.erase(std::unique(lost.begin(), lost.end()), lost.end());
    for (const std::uint64_t w : lost) {
        double* sa = rec.score_a.data() + w * slots;
        std::int64_t* ia = rec.index_a.data() + w * slots;
        const double* sb = rec.score_b.data() + w * slots;
        bool gone = false;
        for (std::uint64_t s = 0; s < slots; ++s) gone = gone || (ia[s] >= 0 && ia[s] < first_kept);
        if (!gone) continue;  // a stale entry: the record was made again since
        std::uint64_t to = 0;
        for (std::uint64_t s = 0; s < slots; ++s) {
            if (ia[s] >= first_kept) {
                sa[to] = sa[s];
                ia[to++] = ia[s];
            }
        }
        for (; to < slots; ++to) {
            sa[to] = detail::kNoScore;
            ia[to] = -1;
        }
        // A window's finished profile is its nearest kept windows, whatever
        // else its records hold: it changes only if it names one that left.
        const std::int64_t* Iw = I.data() + w * spec.k;
        bool named = left_I[w] >= 0 && left_I[w] < first_kept;
        for (std::uint64_t q = 0; q < spec.k; ++q) named = named || (Iw[q] >= 0 && Iw[q] < first_kept);
        if (named) mark(w);
        watch_left(w);
        // Every kept window the record does not hold scores at most the
        // ceiling: the window is measured again only when one of them could
        // lie within the margin of its nearest, where finish_into measures
        // candidates (as its k-th best of both sides and best left take it).
        const double kth = detail::kth_score(sa, sb, spec.k, slots);
        const double bar = std::min(kth, sa[0]) - margin;
        if (!(left_ceiling[w] < bar)) {
            again.push_back(w);
            mark(w);
        }
    }
    // Measuring a window again costs m operations per earlier window; the
    // tiles of a whole join about one per pair.
    if (again.size() * spec.m * 2 > now) return false;
    for (const std::uint64_t w : again) remeasure_left(w);
    return true;
}

// Moves the values and windows that have left out of every array: indices
// move down by as many.
void ProfileStream::State::compact() {
    const std::uint64_t gone = lead;
    if (gone == 0) return;
    const auto shift_by = static_cast<std::int64_t>(gone);
    erase_front(T, gone);
    erase_front(X, gone);
    for (auto* v : {&mu, &df, &dg, &scale, &norm2}) erase_front(*v, gone);
    erase_front(unresolved, gone);
    erase_front(right_bar, gone);
    erase_front(left_ceiling, gone);
    if (spec.normalize) {
        erase_front(centres.hi, gone);
        erase_front(centres.lo, gone);
        erase_front(centres.inv_norm, gone);
    }
    for (auto* v : {&rec.score_a, &rec.score_b}) erase_front(*v, gone * slots);
    for (auto* v : {&rec.index_a, &rec.index_b}) erase_front(*v, gone * slots);
    erase_front(P, gone * spec.k);
    erase_front(I, gone * spec.k);
    for (auto* v : {&left_P, &right_P}) erase_front(*v, gone);
    for (auto* v : {&left_I, &right_I}) erase_front(*v, gone);
    // The records of the windows kept name kept windows only (trim()); a
    // finished index may still name one that left when its window is
    // about to be finished again.
    for (auto* v : {&I, &left_I, &right_I, &rec.index_a, &rec.index_b})
        for (std::int64_t& x : *v)
            if (x >= 0) x -= shift_by;
    for (std::uint64_t& w : dirty) w -= gone;
    erase_front(dirty_flag, gone);
    std::vector<std::uint64_t> still;
    for (const std::uint64_t w : unresolved_list)
        if (w >= gone) still.push_back(w - gone);
    unresolved_list.swap(still);
    off += shift_by;
    if (column_valid) column_of -= gone;
    rows_counted = rows_counted > gone ? rows_counted - gone : 0;
    lead = 0;
}

// Window w's left record made afresh from every window kept before it, as
// its column made it: scores of direct sums (O(m) per window, rows side by
// side), the unresolved windows measured.
void ProfileStream::State::remeasure_left(std::uint64_t w) {
    double* sa = rec.score_a.data() + w * slots;
    std::int64_t* ia = rec.index_a.data() + w * slots;
    std::fill_n(sa, slots, detail::kNoScore);
    std::fill_n(ia, slots, -1);
    if (w >= lead + dmin && !detail::is_invalid_scale(scale[w])) {
        const std::uint64_t rows = w - dmin + 1;
        std::vector<std::int64_t> window, partner;
        if (unresolved[w]) {
            for (std::uint64_t i = lead; i < rows; ++i)
                if (!detail::is_invalid_scale(scale[i]))
                    partner.push_back(static_cast<std::int64_t>(i));
        } else {
            const ColumnTerms terms = terms_of(w);
            const bool exact = arithmetic == Arithmetic::raw_exact;
            const double margin = detail::candidate_margin(arithmetic);
            double bar = detail::entry_threshold(sa, rspec.k, slots, margin);
            std::vector<double> C(rows);
            double score[kBlock];
            for (std::uint64_t i0 = lead; i0 < rows; i0 += kBlock) {
                const std::uint64_t count = std::min(kBlock, rows - i0);
                direct_block(X.data(), exact ? nullptr : mu.data(), spec.m, X.data() + w,
                             exact ? 0.0 : mu[w], i0, count, C.data() + i0);
                score_block(terms, C.data(), i0, count, score);
                for (std::uint64_t t = 0; t < count; ++t)
                    if (score[t] >= bar &&
                        detail::insert_candidate(sa, ia, slots, score[t],
                                                 static_cast<std::int64_t>(i0 + t)))
                        bar = detail::entry_threshold(sa, rspec.k, slots, margin);
            }
            for (auto at = std::lower_bound(unresolved_list.begin(), unresolved_list.end(), lead);
                 at != unresolved_list.end() && *at < rows; ++at)
                partner.push_back(static_cast<std::int64_t>(*at));
        }
        window.assign(partner.size(), static_cast<std::int64_t>(w));
        std::vector<double> d(partner.size());
        detail::polish_pairs(T.data(), window.data(), partner.data(), d.data(), partner.size(),
                             spec.m, spec.normalize, spec.normalize ? &centres : nullptr);
        for (std::size_t e = 0; e < partner.size(); ++e)
            detail::insert_candidate(sa, ia, slots,
                                     detail::distance_score(d[e], spec.m, spec.normalize),
                                     partner[e]);
    }
    take_ceiling(w);
    watch_left(w);
}

std::uint64_t ProfileStream::m() const noexcept { return state_->spec.m; }
std::uint64_t ProfileStream::k() const noexcept { return state_->spec.k; }
bool ProfileStream::normalize() const noexcept { return state_->spec.normalize; }
std::uint64_t ProfileStream::max_length() const noexcept { return state_->max_length; }
std::uint64_t ProfileStream::length() const noexcept { return state_->T.size() - state_->lead; }
std::uint64_t ProfileStream::windows() const noexcept { return state_->kept_windows(); }
std::uint64_t ProfileStream::dropped() const noexcept { return state_->dropped; }

std::vector<double> ProfileStream::values() const {
    const State& st = *state_;
    return std::vector<double>(st.T.begin() + static_cast<std::ptrdiff_t>(st.lead), st.T.end());
}

namespace {

// The entries of `v` from `first` on, indices made positions in the values
// kept (-1 stays -1).
std::vector<std::int64_t> indices_from(const std::vector<std::int64_t>& v, std::uint64_t first,
                                       std::uint64_t lead) {
    std::vector<std::int64_t> out(v.begin() + static_cast<std::ptrdiff_t>(first), v.end());
    const auto by = static_cast<std::int64_t>(lead);
    if (by != 0)
        for (std::int64_t& x : out)
            if (x >= 0) x -= by;
    return out;
}

template <class V>
V tail_of(const V& v, std::uint64_t first) {
    return V(v.begin() + static_cast<std::ptrdiff_t>(first), v.end());
}

}  // namespace

ProfileResult ProfileStream::result() const {
    const State& st = *state_;
    const std::uint64_t lead = st.lead, k = st.spec.k;
    ProfileResult r;
    r.P = tail_of(st.P, lead * k);
    r.I = indices_from(st.I, lead * k, lead);
    r.left_P = tail_of(st.left_P, lead);
    r.left_I = indices_from(st.left_I, lead, lead);
    r.right_P = tail_of(st.right_P, lead);
    r.right_I = indices_from(st.right_I, lead, lead);
    return r;
}

std::vector<double> ProfileStream::left_distances(std::uint64_t first) const {
    const State& st = *state_;
    first = std::min<std::uint64_t>(first, st.kept_windows());
    return tail_of(st.left_P, st.lead + first);
}

std::vector<double> ProfileStream::right_arc_counts() const {
    const State& st = *state_;
    const std::uint64_t lead = st.lead, l = st.kept_windows();
    // +1 where an arc starts, -1 where it has ended (right_I[i] > i, within
    // the windows), then running sums, in integers (a floating-point sum
    // would wait on each addition's latency).
    std::vector<std::int64_t> change(l, 0);
    const std::int64_t* right = st.right_I.data() + lead;
    const auto first = static_cast<std::int64_t>(lead);
    for (std::uint64_t i = 0; i < l; ++i) {
        const std::int64_t to = right[i];
        if (to < 0) continue;
        ++change[i];
        --change[static_cast<std::uint64_t>(to - first)];
    }
    std::vector<double> counts(l);
    std::int64_t running = 0;
    for (std::uint64_t x = 0; x < l; ++x) counts[x] = static_cast<double>(running += change[x]);
    return counts;
}

}  // namespace telvaro
