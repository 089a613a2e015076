// The tiled joins behind telvaro::ProfileJob, and the single-window
// functions that share their rules (validity, exclusion zone, distance).
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>
#include <random>
#include <stdexcept>

#include "kernels/tile_kernels.h"
#include "prepare/prepared_series.h"
#include "prepare/working_copy.h"
#include "profile/polish.h"
#include "profile/records.h"
#include "schedule/accuracy.h"
#include "schedule/region_errors.h"
#include "schedule/tiles.h"
#include "telvaro/profile.h"

namespace telvaro {

using detail::PreparedSeries;
using detail::Tile;

namespace {

// Records of one join: `a` gathers column sides (the left profile of a
// self-join with indices, the AB-join's profile, or the whole distance-only
// self-join profile), `b` the row sides of a self-join with indices (its
// right profile).
struct Records {
    std::vector<double> score_a, score_b;
    std::vector<std::int64_t> index_a, index_b;

    Records() = default;
    Records(std::uint64_t l, bool with_index, bool two_sides)
        : score_a(detail::make_array(l, detail::kNoScore)),
          score_b(detail::make_array(two_sides ? l : 0, detail::kNoScore)),
          index_a(with_index ? l : 0, -1),
          index_b(two_sides ? l : 0, -1) {}

    void reset() {
        std::fill(score_a.begin(), score_a.end(), detail::kNoScore);
        std::fill(score_b.begin(), score_b.end(), detail::kNoScore);
        std::fill(index_a.begin(), index_a.end(), -1);
        std::fill(index_b.begin(), index_b.end(), -1);
    }
};

// Per-thread memory of the tiles: the kernel's scratch and one tile's row
// and column records.
struct TileScratch {
    std::vector<double> band, row_score, col_score, part_row_score, part_col_score;
    std::vector<std::int64_t> row_index, col_index, part_row_index, part_col_index;
    std::vector<Tile> parts;
    explicit TileScratch(std::int64_t side)
        : band(detail::make_array(2 * detail::kTileBand)),
          row_score(detail::make_array(static_cast<std::uint64_t>(side))),
          col_score(detail::make_array(static_cast<std::uint64_t>(side))),
          part_row_score(detail::make_array(static_cast<std::uint64_t>(side))),
          part_col_score(detail::make_array(static_cast<std::uint64_t>(side))),
          row_index(static_cast<std::size_t>(side)),
          col_index(static_cast<std::size_t>(side)),
          part_row_index(static_cast<std::size_t>(side)),
          part_col_index(static_cast<std::size_t>(side)) {
        parts.reserve(64);
    }
};

std::uint64_t window_count(std::uint64_t n, std::uint64_t m) { return n >= m ? n - m + 1 : 0; }

// Raw joins are exact where they can be (see detail::Arithmetic).
detail::Arithmetic arithmetic_for(bool normalize, bool raw_exact) {
    if (normalize) return detail::Arithmetic::normalized;
    return raw_exact ? detail::Arithmetic::raw_exact : detail::Arithmetic::raw_centred;
}

}  // namespace

struct ProfileJob::State {
    bool normalize = true, with_index = true, self = true, is_batch = false;
    std::uint64_t m = 0, n = 0, rows = 1, l = 0;
    std::vector<double> batch_values;     // batch: the copied input, rows x n
    // The original values of a single join's series, for the final polish.
    std::vector<double> values, other_values;
    PreparedSeries row_series, col_series; // single join; self-join: col_series only
    Records records;                        // single join
    ProfileResult batch_result;            // batch: written series by series
    std::vector<Tile> tiles;               // single join, or one series of a batch
    std::int64_t side = 0;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> tiles_done{0};
    std::uint64_t total = 0;
    bool ran = false;
    bool taken = false;  // take_result() released the records

    const PreparedSeries& rows_of() const { return self ? col_series : row_series; }
    bool two_sides() const { return self && with_index; }

    // Runs `tile` into thread scratch `s` and merges it into `rec` (under
    // `lock_for`, a function of the stripe, or unlocked when null).
    template <typename LockFor>
    void run_tile(const Tile& tile, const PreparedSeries& row_windows, const PreparedSeries& cols,
                  Records& rec, TileScratch& s, LockFor lock_for) {
        const std::int64_t h = tile.r1 - tile.r0, w = tile.c1 - tile.c0;
        const bool row_side = self;
        std::fill_n(s.col_score.begin(), w, detail::kNoScore);
        std::fill_n(s.col_index.begin(), w, -1);
        if (row_side) {
            std::fill_n(s.row_score.begin(), h, detail::kNoScore);
            std::fill_n(s.row_index.begin(), h, -1);
        }
        // The kernel's records for a part of the tile; parts merge into the
        // tile's records (in any order: the merge decides ties by index).
        auto run_part = [&](const Tile& part, double* row_score, std::int64_t* row_index,
                            double* col_score, std::int64_t* col_index) {
            detail::TileTask task{};
            task.row = row_windows.side(static_cast<std::uint64_t>(part.r0));
            task.col = cols.side(static_cast<std::uint64_t>(part.c0));
            task.h = part.r1 - part.r0;
            task.w = part.c1 - part.c0;
            task.r0 = part.r0;
            task.c0 = part.c0;
            task.emin = part.dmin == detail::kNoDiagonalBound ? detail::kNoDiagonalBound
                                                             : part.dmin - (part.c0 - part.r0);
            task.m = m;
            task.row_score = row_side ? row_score : nullptr;
            task.row_index = with_index && row_side ? row_index : nullptr;
            task.col_score = col_score;
            task.col_index = with_index ? col_index : nullptr;
            task.stop = &stop;
            detail::active_tile_kernels()
                .tile[static_cast<int>(row_windows.arithmetic)][with_index](task, s.band.data());
        };
        detail::split_for_accuracy(row_windows, cols, tile, s.parts);
        if (s.parts.size() == 1 && s.parts[0].r0 == tile.r0 && s.parts[0].r1 == tile.r1 &&
            s.parts[0].c0 == tile.c0 && s.parts[0].c1 == tile.c1) {
            run_part(tile, s.row_score.data(), s.row_index.data(), s.col_score.data(),
                     s.col_index.data());
        } else {
            for (const Tile& part : s.parts) {
                const std::int64_t ph = part.r1 - part.r0, pw = part.c1 - part.c0;
                std::fill_n(s.part_col_score.begin(), pw, detail::kNoScore);
                std::fill_n(s.part_col_index.begin(), pw, -1);
                std::fill_n(s.part_row_score.begin(), ph, detail::kNoScore);
                std::fill_n(s.part_row_index.begin(), ph, -1);
                run_part(part, s.part_row_score.data(), s.part_row_index.data(),
                         s.part_col_score.data(), s.part_col_index.data());
                const auto dc = static_cast<std::size_t>(part.c0 - tile.c0);
                const auto dr = static_cast<std::size_t>(part.r0 - tile.r0);
                if (with_index) {
                    detail::merge_records(s.col_score.data() + dc, s.col_index.data() + dc,
                                          s.part_col_score.data(), s.part_col_index.data(),
                                          static_cast<std::uint64_t>(pw));
                    if (row_side)
                        detail::merge_records(s.row_score.data() + dr, s.row_index.data() + dr,
                                              s.part_row_score.data(), s.part_row_index.data(),
                                              static_cast<std::uint64_t>(ph));
                } else {
                    detail::merge_scores(s.col_score.data() + dc, s.part_col_score.data(),
                                         static_cast<std::uint64_t>(pw));
                    if (row_side)
                        detail::merge_scores(s.row_score.data() + dr, s.part_row_score.data(),
                                             static_cast<std::uint64_t>(ph));
                }
            }
        }
        if (stop.load(std::memory_order_relaxed)) return;

        const auto r0 = static_cast<std::uint64_t>(tile.r0);
        const auto c0 = static_cast<std::uint64_t>(tile.c0);
        const auto hu = static_cast<std::uint64_t>(h), wu = static_cast<std::uint64_t>(w);
        auto merge = [&](std::uint64_t first, const double* score, const std::int64_t* index,
                         std::uint64_t count, bool into_b) {
            double* into_score = (into_b ? rec.score_b : rec.score_a).data() + first;
            if (with_index)
                detail::merge_records(into_score, (into_b ? rec.index_b : rec.index_a).data() + first,
                                      score, index, count);
            else
                detail::merge_scores(into_score, score, count);
        };
        {
            [[maybe_unused]] auto guard = lock_for(c0);
            merge(c0, s.col_score.data(), s.col_index.data(), wu, false);
        }
        if (row_side) {
            [[maybe_unused]] auto guard = lock_for(r0);
            merge(r0, s.row_score.data(), s.row_index.data(), hu, two_sides());
        }
    }
};

namespace {

// No lock: one thread owns the records.
struct NoLock {};

// Distances (and indices) from a join's records into P and I (and, for a
// self-join with indices, the left and right profiles). With indices, every
// distance is polished: recomputed directly from the two windows of T (and
// `other`, for an AB-join).
struct Outputs {
    double* P;
    std::int64_t* I;
    double *left_P, *right_P;
    std::int64_t *left_I, *right_I;
};

void finish_records(Records& rec, std::uint64_t l, std::uint64_t m, bool normalize,
                    bool with_index, bool two_sides, const double* T, const double* other,
                    const Outputs& out) {
    if (!with_index) {
        detail::scores_to_distances(rec.score_a.data(), out.P, l, m, normalize);
        return;
    }
    if (!two_sides) {
        detail::polish_distances(T, other, rec.index_a.data(), out.P, l, m, normalize);
        std::copy(rec.index_a.begin(), rec.index_a.end(), out.I);
        return;
    }
    detail::polish_distances(T, T, rec.index_a.data(), out.left_P, l, m, normalize);
    detail::polish_distances(T, T, rec.index_b.data(), out.right_P, l, m, normalize);
    std::copy(rec.index_a.begin(), rec.index_a.end(), out.left_I);
    std::copy(rec.index_b.begin(), rec.index_b.end(), out.right_I);
    // The nearer side is the neighbour; the left one on a tie.
    for (std::uint64_t k = 0; k < l; ++k) {
        const bool right = out.right_P[k] < out.left_P[k];
        out.P[k] = right ? out.right_P[k] : out.left_P[k];
        out.I[k] = right ? out.right_I[k] : out.left_I[k];
    }
}

}  // namespace

ProfileJob::ProfileJob(std::unique_ptr<State> state) : state_(std::move(state)) {}
ProfileJob::ProfileJob(ProfileJob&&) noexcept = default;
ProfileJob& ProfileJob::operator=(ProfileJob&&) noexcept = default;
ProfileJob::~ProfileJob() = default;

namespace {

std::unique_ptr<ProfileJob::State> new_state(std::uint64_t n, std::uint64_t m, bool normalize,
                                             bool with_index, bool self) {
    auto st = std::make_unique<ProfileJob::State>();
    st->normalize = normalize;
    st->with_index = with_index;
    st->self = self;
    st->m = m;
    st->n = n;
    st->l = window_count(n, m);
    st->side = detail::tile_side(m);
    return st;
}

}  // namespace

ProfileJob ProfileJob::self_join(const double* T, std::uint64_t n, std::uint64_t m,
                                 bool normalize, bool with_index) {
    auto st = new_state(n, m, normalize, with_index, true);
    if (st->l > 0) {
        if (with_index) st->values.assign(T, T + n);
        const double shift = detail::series_shift(T, n);
        st->col_series = detail::prepare_series(
            T, n, m, arithmetic_for(normalize, detail::raw_products_exact(T, n, m, shift)), shift);
        detail::add_selfjoin_tiles(st->tiles, 0, st->l, m);
    }
    st->records = Records(st->l, with_index, with_index);
    for (const Tile& t : st->tiles) st->total += t.pairs;
    return ProfileJob(std::move(st));
}

ProfileJob ProfileJob::ab_join(const double* T, std::uint64_t n, const double* other,
                               std::uint64_t n_other, std::uint64_t m, bool normalize,
                               bool with_index) {
    auto st = new_state(n, m, normalize, with_index, false);
    const std::uint64_t l_other = window_count(n_other, m);
    if (st->l > 0 && l_other > 0) {
        // Normalized distances do not change when each series moves by its
        // own constant, raw ones only when both move by the same.
        double shift = 0, shift_other = 0;
        if (normalize) {
            shift = detail::series_shift(T, n);
            shift_other = detail::series_shift(other, n_other);
        } else {
            shift = shift_other = detail::series_shift(T, n, other, n_other);
        }
        const detail::Arithmetic arithmetic = arithmetic_for(
            normalize, detail::raw_products_exact(T, n, m, shift) &&
                           detail::raw_products_exact(other, n_other, m, shift_other));
        st->col_series = detail::prepare_series(T, n, m, arithmetic, shift);
        st->row_series = detail::prepare_series(other, n_other, m, arithmetic, shift_other);
        if (with_index) {
            st->values.assign(T, T + n);
            st->other_values.assign(other, other + n_other);
        }
        detail::add_abjoin_tiles(st->tiles, 0, l_other, st->l, m);
    }
    st->records = Records(st->l, with_index, false);
    for (const Tile& t : st->tiles) st->total += t.pairs;
    return ProfileJob(std::move(st));
}

ProfileJob ProfileJob::batch(const double* T, std::uint64_t rows, std::uint64_t n,
                             std::uint64_t m, bool normalize, bool with_index) {
    auto st = new_state(n, m, normalize, with_index, true);
    st->rows = rows;
    st->is_batch = true;
    st->batch_values = detail::make_array(rows * n);
    if (rows * n > 0) std::memcpy(st->batch_values.data(), T, rows * n * sizeof(double));
    if (st->l > 0) detail::add_selfjoin_tiles(st->tiles, 0, st->l, m);
    const std::uint64_t count = rows * st->l;
    ProfileResult& r = st->batch_result;
    r.P = detail::make_array(count, std::numeric_limits<double>::infinity());
    if (with_index) {
        r.I.assign(count, -1);
        r.left_P = detail::make_array(count, std::numeric_limits<double>::infinity());
        r.right_P = detail::make_array(count, std::numeric_limits<double>::infinity());
        r.left_I.assign(count, -1);
        r.right_I.assign(count, -1);
    }
    std::uint64_t per_series = 0;
    for (const Tile& t : st->tiles) per_series += t.pairs;
    st->total = per_series * rows;
    return ProfileJob(std::move(st));
}

void ProfileJob::cancel() noexcept { state_->stop.store(true); }
bool ProfileJob::cancelled() const noexcept { return state_->stop.load(); }
std::uint64_t ProfileJob::pairs_done() const noexcept { return state_->done.load(); }
std::uint64_t ProfileJob::pairs_total() const noexcept { return state_->total; }
bool ProfileJob::complete() const noexcept {
    const State& st = *state_;
    return st.ran && !st.stop.load() && st.tiles_done.load() == st.tiles.size() * st.rows;
}

bool ProfileJob::with_index() const noexcept { return state_->with_index; }
bool ProfileJob::self_join() const noexcept { return state_->self; }
bool ProfileJob::is_batch() const noexcept { return state_->is_batch; }
std::uint64_t ProfileJob::rows() const noexcept { return state_->rows; }
std::uint64_t ProfileJob::windows() const noexcept { return state_->l; }

void ProfileJob::run(double max_seconds, std::uint64_t seed) {
    State& st = *state_;
    if (st.taken) throw std::logic_error("ProfileJob::run: the result was already taken");
    if (st.ran) return;
    st.ran = true;
    using clock = std::chrono::steady_clock;
    const bool budget = max_seconds > 0;
    const auto deadline =
        clock::now() + std::chrono::duration_cast<clock::duration>(
                           std::chrono::duration<double>(budget ? max_seconds : 0.0));
    auto out_of_time = [&] { return budget && clock::now() >= deadline; };

    const int threads = omp_get_max_threads();
    std::vector<TileScratch> scratch;
    scratch.reserve(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t) scratch.emplace_back(st.side);
    detail::RegionErrors errors;

    if (!st.is_batch) {
        // One join: tiles in parallel, merged into shared records under one
        // lock per stripe of windows.
        std::vector<std::size_t> order(st.tiles.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        if (budget) std::shuffle(order.begin(), order.end(), std::mt19937_64(seed));
        const std::uint64_t stripes = st.l / static_cast<std::uint64_t>(st.side) + 1;
        std::vector<std::mutex> locks(stripes);
        auto lock_for = [&](std::uint64_t first) {
            return std::lock_guard<std::mutex>(locks[first / static_cast<std::uint64_t>(st.side)]);
        };
        const PreparedSeries& rows = st.rows_of();
        const std::int64_t count = static_cast<std::int64_t>(order.size());
#pragma omp parallel
        {
            TileScratch& s = scratch[static_cast<std::size_t>(omp_get_thread_num())];
#pragma omp for schedule(dynamic, 1)
            for (std::int64_t k = 0; k < count; ++k) {
                if (st.stop.load(std::memory_order_relaxed) || out_of_time()) continue;
                const Tile& tile = st.tiles[order[static_cast<std::size_t>(k)]];
                errors.capture([&] {
                    st.run_tile(tile, rows, st.col_series, st.records, s, lock_for);
                    if (!st.stop.load(std::memory_order_relaxed)) {
                        st.done.fetch_add(tile.pairs, std::memory_order_relaxed);
                        st.tiles_done.fetch_add(1, std::memory_order_relaxed);
                    }
                });
            }
        }
        errors.rethrow();
        return;
    }

    // A batch: whole series per thread, each series' tiles in a fixed order.
    const std::int64_t rows = static_cast<std::int64_t>(st.rows);
    const std::uint64_t l = st.l;
#pragma omp parallel
    {
        TileScratch& s = scratch[static_cast<std::size_t>(omp_get_thread_num())];
        Records rec;
        PreparedSeries series;
        errors.capture([&] { rec = Records(l, st.with_index, st.with_index); });
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t r = 0; r < rows; ++r) {
            if (st.stop.load(std::memory_order_relaxed) || out_of_time() || l == 0) continue;
            errors.capture([&] {
                const double* T = st.batch_values.data() + static_cast<std::uint64_t>(r) * st.n;
                const double shift = detail::series_shift(T, st.n);
                series = detail::prepare_series(
                    T, st.n, st.m,
                    arithmetic_for(st.normalize, detail::raw_products_exact(T, st.n, st.m, shift)),
                    shift);
                rec.reset();
                for (const Tile& tile : st.tiles) {
                    if (st.stop.load(std::memory_order_relaxed) || out_of_time()) return;
                    st.run_tile(tile, series, series, rec, s, [](std::uint64_t) { return NoLock{}; });
                    if (st.stop.load(std::memory_order_relaxed)) return;
                    st.done.fetch_add(tile.pairs, std::memory_order_relaxed);
                    st.tiles_done.fetch_add(1, std::memory_order_relaxed);
                }
                ProfileResult& out = st.batch_result;
                const std::uint64_t at = static_cast<std::uint64_t>(r) * l;
                const bool idx = st.with_index;
                finish_records(rec, l, st.m, st.normalize, idx, idx, T, T,
                               {out.P.data() + at, idx ? out.I.data() + at : nullptr,
                                idx ? out.left_P.data() + at : nullptr,
                                idx ? out.right_P.data() + at : nullptr,
                                idx ? out.left_I.data() + at : nullptr,
                                idx ? out.right_I.data() + at : nullptr});
            });
        }
    }
    errors.rethrow();
}

ProfileResult ProfileJob::take_result() {
    State& st = *state_;
    if (st.taken) throw std::logic_error("ProfileJob::take_result: the result was already taken");
    st.taken = true;
    if (st.is_batch) return std::move(st.batch_result);
    ProfileResult r;
    const std::uint64_t l = st.l;
    const bool sides = st.two_sides();
    r.P = detail::make_array(l);
    if (st.with_index) r.I.assign(l, -1);
    if (sides) {
        r.left_P = detail::make_array(l);
        r.right_P = detail::make_array(l);
        r.left_I.assign(l, -1);
        r.right_I.assign(l, -1);
    }
    finish_records(st.records, l, st.m, st.normalize, st.with_index, sides, st.values.data(),
                   st.self ? st.values.data() : st.other_values.data(),
                   {r.P.data(), r.I.data(), r.left_P.data(), r.right_P.data(), r.left_I.data(),
                    r.right_I.data()});
    st.records = Records();
    return r;
}

std::uint64_t exclusion_zone(std::uint64_t m) { return detail::exclusion_zone(m); }

void valid_windows(const double* T, std::uint8_t* valid, std::uint64_t n, std::uint64_t m,
                   bool normalize) {
    const PreparedSeries s = detail::prepare_series(
        T, n, m, normalize ? detail::Arithmetic::normalized : detail::Arithmetic::raw_exact,
        detail::series_shift(T, n));
    for (std::uint64_t k = 0; k < s.l; ++k) valid[k] = !std::isnan(s.scale[k]);
}

void distance_profile(const double* T, std::uint64_t n, std::uint64_t index, const double* other,
                      std::uint64_t n_other, double* out, std::uint64_t m, bool normalize,
                      bool self_join) {
    if (n < m || n_other < m) return;
    double shift = 0, shift_other = 0;
    if (self_join) {
        shift = shift_other = detail::series_shift(T, n);
    } else if (normalize) {
        shift = detail::series_shift(T, n);
        shift_other = detail::series_shift(other, n_other);
    } else {
        shift = shift_other = detail::series_shift(T, n, other, n_other);
    }
    // Each distance straight from the two windows, as the polish of the
    // joins computes it, for the valid windows; +inf for the others.
    const detail::Arithmetic arithmetic =
        normalize ? detail::Arithmetic::normalized : detail::Arithmetic::raw_exact;
    const PreparedSeries row = detail::prepare_series(T, n, m, arithmetic, shift);
    const PreparedSeries col = self_join ? PreparedSeries()
                                         : detail::prepare_series(other, n_other, m, arithmetic,
                                                                  shift_other);
    const PreparedSeries& cols = self_join ? row : col;
    const double* values = self_join ? T : other;
    const bool query_valid = !std::isnan(row.scale[index]);
    std::vector<std::int64_t> partner(cols.l);
    for (std::uint64_t j = 0; j < cols.l; ++j)
        partner[j] = query_valid && !std::isnan(cols.scale[j]) ? static_cast<std::int64_t>(index) : -1;
    detail::polish_distances(values, T, partner.data(), out, cols.l, m, normalize);
    if (self_join) {
        const std::uint64_t excl = detail::exclusion_zone(m);
        const std::uint64_t lo = index > excl ? index - excl : 0;
        const std::uint64_t hi = std::min(cols.l, index + excl + 1);
        std::fill(out + lo, out + hi, std::numeric_limits<double>::infinity());
    }
}

}  // namespace telvaro
