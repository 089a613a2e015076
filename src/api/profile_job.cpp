// The tiled joins behind telvaro::ProfileJob, and the single-window
// functions that share their rules (validity, exclusion zone, distance).
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "api/seeds.h"
#include "api/tile_runs.h"
#include "kernels/tile_kernels.h"
#include "prepare/prepared_series.h"
#include "prepare/working_copy.h"
#include "profile/polish.h"
#include "profile/records.h"
#include "schedule/region_errors.h"
#include "schedule/tiles.h"
#include "telvaro/distributed.h"
#include "telvaro/profile.h"

namespace telvaro {

using detail::PreparedSeries;
using detail::Tile;

namespace {

// The comparison guards the unsigned subtraction: n = 3 with m = 5 would wrap to a huge count
// instead of giving 0. With n = 10 and m = 4 there are 7 windows, starting at 0 to 6.
std::uint64_t window_count(std::uint64_t n, std::uint64_t m) { return n >= m ? n - m + 1 : 0; }

}  // namespace

// One state serves single joins and batches, and is_batch decides which members are in use. The
// atomics are written while run() works and can be read or set through the job's methods
// meanwhile; the plain members have no such protection.
struct ProfileJob::State {
    JoinSpec spec;
    bool is_batch = false;
    // rows stays 1 for a single join, so complete() can multiply by it in both cases.
    std::uint64_t n = 0, rows = 1, l = 0;
    std::vector<double> batch_values;  // batch: the copied input, rows x n
    detail::PreparedJoinSeries series;  // single join
    JoinRecords records;                // single join
    JoinRecords other_records;          // AB-join with both sides: the windows of `other`
    bool both_sides = false;
    std::uint64_t l_other = 0;
    ProfileResult batch_result;         // batch: written series by series
    std::vector<Tile> tiles;            // single join, or one series of a batch
    std::int64_t side = 0;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> tiles_done{0};
    // Fixed by the factory functions before the job is handed out and not changed by run(), so it
    // needs no atomic.
    std::uint64_t total = 0;
    bool ran = false;
    bool taken = false;  // take_result() released the records
    // The original values of a single join's series, for the final polish.
    std::vector<double> values, other_values;
    // A budgeted self-join's candidates found before its tiles
    // (api/seeds.h), added to the records only when the tiles did not all
    // run, so that a finished run is the same as one without a budget.
    JoinRecords seeds;
    // Holds what seed_selfjoin() returned; take_result() merges the seeds only when it is true.
    bool seeded = false;
};

ProfileJob::ProfileJob(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A moved-from job has no state left, so it may only be assigned to or destroyed: the other
// methods dereference state_ without a check.
ProfileJob::ProfileJob(ProfileJob&&) noexcept = default;
ProfileJob& ProfileJob::operator=(ProfileJob&&) noexcept = default;
ProfileJob::~ProfileJob() = default;

namespace {

// Shared start of the three factories. k is unsigned, so the check rejects exactly 0.
std::unique_ptr<ProfileJob::State> new_state(std::uint64_t n, std::uint64_t m, bool normalize,
                                             bool with_index, bool self, std::uint64_t k) {
    if (k < 1) throw std::invalid_argument("the number of neighbours k must be at least 1");
    auto st = std::make_unique<ProfileJob::State>();
    // Without indices the requested k is dropped: k = 5 is stored as 1, and arrays sized from
    // spec.k then hold one value per window.
    st->spec = JoinSpec{m, normalize, self, with_index, with_index ? k : 1};
    st->n = n;
    st->l = window_count(n, m);
    st->side = detail::tile_side(m);
    return st;
}

}  // namespace

// A series shorter than m leaves l at 0, with no tiles and with values empty. run() then has an
// empty tile list, and take_result() reads the empty values as nothing to measure.
ProfileJob ProfileJob::self_join(const double* T, std::uint64_t n, std::uint64_t m,
                                 bool normalize, bool with_index, std::uint64_t k) {
    auto st = new_state(n, m, normalize, with_index, true, k);
    if (st->l > 0) {
        st->values.assign(T, T + n);
        st->series = detail::prepare_for_tiles(T, n, nullptr, 0, m, normalize);
        detail::add_selfjoin_tiles(st->tiles, 0, st->l, m);
    }
    st->records = empty_join_records(st->spec, st->l);
    for (const Tile& t : st->tiles) st->total += t.pairs;
    return ProfileJob(std::move(st));
}

// The windows of T are the tiles' columns and those of `other` their rows. If either series is
// shorter than m, nothing is prepared and there are no tiles, but the records are still made for
// each side's own number of windows.
ProfileJob ProfileJob::ab_join(const double* T, std::uint64_t n, const double* other,
                               std::uint64_t n_other, std::uint64_t m, bool normalize,
                               bool with_index, bool both_sides, std::uint64_t k) {
    auto st = new_state(n, m, normalize, with_index, false, k);
    const std::uint64_t l_other = window_count(n_other, m);
    st->both_sides = both_sides;
    st->l_other = l_other;
    if (st->l > 0 && l_other > 0) {
        st->values.assign(T, T + n);
        st->other_values.assign(other, other + n_other);
        st->series = detail::prepare_for_tiles(T, n, other, n_other, m, normalize);
        detail::add_abjoin_tiles(st->tiles, 0, l_other, st->l, m);
    }
    st->records = empty_join_records(st->spec, st->l);
    // The tiles' rows are the windows of `other`: their records, kept
    // apart, hold the BA-join.
    if (both_sides) st->other_records = empty_join_records(st->spec, l_other);
    for (const Tile& t : st->tiles) st->total += t.pairs;
    return ProfileJob(std::move(st));
}

// All series share n and m, so one tile list made for a single series serves every row, and each
// series is prepared only when run() reaches it.
ProfileJob ProfileJob::batch(const double* T, std::uint64_t rows, std::uint64_t n,
                             std::uint64_t m, bool normalize, bool with_index,
                             std::uint64_t k) {
    auto st = new_state(n, m, normalize, with_index, true, k);
    st->rows = rows;
    st->is_batch = true;
    st->batch_values = detail::make_array(rows * n);
    // The test keeps memcpy from being called for an empty batch, where T may be null: a null
    // pointer is not allowed there even for zero bytes.
    if (rows * n > 0) std::memcpy(st->batch_values.data(), T, rows * n * sizeof(double));
    if (st->l > 0) detail::add_selfjoin_tiles(st->tiles, 0, st->l, m);
    const std::uint64_t count = rows * st->l, per = st->spec.k;
    ProfileResult& r = st->batch_result;
    // Infinity here and -1 in the index arrays stand for no neighbour. A series that run() skips
    // or abandons keeps these values.
    r.P = detail::make_array(count * per, std::numeric_limits<double>::infinity());
    if (with_index) {
        r.I.assign(count * per, -1);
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

// Only raises the flag and does not wait; run() notices it as it goes. Nothing lowers the flag
// again, so a job cancelled before run() stays cancelled.
void ProfileJob::cancel() noexcept { state_->stop.store(true); }
bool ProfileJob::cancelled() const noexcept { return state_->stop.load(); }
std::uint64_t ProfileJob::pairs_done() const noexcept { return state_->done.load(); }
std::uint64_t ProfileJob::pairs_total() const noexcept { return state_->total; }
// All three conditions matter. A batch of 3 rows with 4 tiles each needs 12 tiles done; a job
// without tiles is complete once it has run, as 0 equals 0; a cancel that arrives after the last
// tile still makes this false.
bool ProfileJob::complete() const noexcept {
    const State& st = *state_;
    return st.ran && !st.stop.load() && st.tiles_done.load() == st.tiles.size() * st.rows;
}

bool ProfileJob::with_index() const noexcept { return state_->spec.with_index; }
std::uint64_t ProfileJob::neighbours() const noexcept { return state_->spec.k; }
bool ProfileJob::self_join() const noexcept { return state_->spec.self_join; }
bool ProfileJob::is_batch() const noexcept { return state_->is_batch; }
std::uint64_t ProfileJob::rows() const noexcept { return state_->rows; }
std::uint64_t ProfileJob::windows() const noexcept { return state_->l; }

// A max_seconds of zero or less means no time limit. ran is set before any work, so a second call
// returns at once even if the first was cut short or threw; a job cannot be resumed.
void ProfileJob::run(double max_seconds, std::uint64_t seed) {
    State& st = *state_;
    if (st.taken) throw std::logic_error("ProfileJob::run: the result was already taken");
    if (st.ran) return;
    st.ran = true;
    using clock = std::chrono::steady_clock;
    const bool budget = max_seconds > 0;
    detail::TileRunControl control;
    control.stop = &st.stop;
    control.pairs_done = &st.done;
    control.tiles_done = &st.tiles_done;
    control.has_deadline = budget;
    // The clock starts before the seeding, so seeds and tiles draw on the same budget. Without a
    // budget this is merely the current time, and has_deadline must be checked before it is used.
    control.deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                          std::chrono::duration<double>(budget ? max_seconds : 0.0));
    const JoinSpec& spec = st.spec;

    if (!st.is_batch) {
        // One join: tiles in parallel, merged into shared records.
        std::vector<std::size_t> order(st.tiles.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        if (budget) {
            if (max_seconds >= detail::kMinSeedSeconds && detail::seeds_apply(spec, st.n) &&
                st.l > 0) {
                // One slot per window and side whatever spec.k is: seed_selfjoin() derives its
                // slot count from index_a.size() / l, which is 1 here.
                st.seeds = detail::empty_seed_records(st.l);
                // The seeding's first runs of blocks and its final spread ignore the deadline, so
                // on a tight budget the tiles may start with little or no time left.
                st.seeded = detail::seed_selfjoin(spec, st.series.cols, st.n,
                                                  st.seeds, control, seed);
            }
            // The rounds replace the plain list order and are flattened one after another; the
            // entries are still positions in st.tiles.
            order.clear();
            for (const auto& round : detail::budget_rounds(st.tiles, st.side, seed))
                order.insert(order.end(), round.begin(), round.end());
        }
        // With both sides wanted, the tiles' rows are windows of `other` and go to other_records,
        // treated as a column side of their own. Otherwise both sides are taken from st.records.
        detail::run_tile_list(spec, st.tiles.data(), order.data(), order.size(),
                              detail::view_of(st.series.rows_of()),
                              detail::view_of(st.series.cols),
                              st.both_sides ? detail::col_side_of(spec, st.other_records)
                                            : detail::row_side_of(spec, st.records),
                              detail::col_side_of(spec, st.records), 0, control);
        return;
    }

    // A batch: whole series per thread, each series' tiles in a fixed order.
    auto out_of_time = [&] { return budget && clock::now() >= control.deadline; };
    const int threads = omp_get_max_threads();
    // One scratch per possible thread, made before the parallel region, so that threads pick
    // theirs by number without locking.
    std::vector<detail::TileScratch> scratch;
    scratch.reserve(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t) scratch.emplace_back(st.side, record_slots(spec));
    // An exception must not leave an OpenMP region, so work that may throw goes through capture()
    // and the error is raised again after the region.
    detail::RegionErrors errors;
    const std::int64_t rows = static_cast<std::int64_t>(st.rows);
    const std::uint64_t l = st.l;
#pragma omp parallel
    {
        detail::TileScratch& s = scratch[static_cast<std::size_t>(omp_get_thread_num())];
        // Private to the thread and reused for each series it takes, which is why it is reset
        // before the tiles.
        JoinRecords rec;
        errors.capture([&] { rec = empty_join_records(spec, l); });
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t r = 0; r < rows; ++r) {
            // An OpenMP loop cannot be left with break, so after a stop or the deadline the
            // remaining rows are passed over one by one.
            if (st.stop.load(std::memory_order_relaxed) || out_of_time() || l == 0) continue;
            errors.capture([&] {
                const double* T = st.batch_values.data() + static_cast<std::uint64_t>(r) * st.n;
                const detail::PreparedJoinSeries series =
                    detail::prepare_for_tiles(T, st.n, nullptr, 0, spec.m, spec.normalize);
                const detail::WindowView view = detail::view_of(series.cols);
                detail::reset(rec);
                for (const Tile& tile : st.tiles) {
                    // Returning here skips finish_into(), so a series cut short leaves its part of
                    // the result at the preset values, although its finished tiles stay counted in
                    // the progress.
                    if (st.stop.load(std::memory_order_relaxed) || out_of_time()) return;
                    detail::run_tile(spec, tile, view, view, detail::row_side_of(spec, rec),
                                     detail::col_side_of(spec, rec), s, nullptr, &st.stop);
                    // run_tile() is given the stop flag and may come back early, so a tile is not
                    // counted once the flag is up.
                    if (st.stop.load(std::memory_order_relaxed)) return;
                    st.done.fetch_add(tile.pairs, std::memory_order_relaxed);
                    st.tiles_done.fetch_add(1, std::memory_order_relaxed);
                }
                detail::measure_unresolved(spec, rec, nullptr, T, st.n, nullptr, 0);
                ProfileResult& out = st.batch_result;
                const std::uint64_t at = static_cast<std::uint64_t>(r) * l;
                const bool index = spec.with_index;
                detail::finish_into(spec, rec, l, T, T, out.P.data() + at * spec.k,
                                    index ? out.I.data() + at * spec.k : nullptr,
                                    index ? out.left_P.data() + at : nullptr,
                                    index ? out.left_I.data() + at : nullptr,
                                    index ? out.right_P.data() + at : nullptr,
                                    index ? out.right_I.data() + at : nullptr);
            });
        }
    }
    errors.rethrow();
}

// Works once, because the records are moved out. A job that was cut short or never run can still
// be taken and gives what was found so far.
ProfileResult ProfileJob::take_result() {
    State& st = *state_;
    if (st.taken) throw std::logic_error("ProfileJob::take_result: the result was already taken");
    st.taken = true;
    if (st.is_batch) return std::move(st.batch_result);
    // Must come before the measuring and finishing below, so that the seeds' candidates go through
    // them like those of the tiles.
    if (st.seeded && !complete()) detail::merge_seed_records(st.spec, st.records, st.seeds, st.l);
    st.seeds = JoinRecords{};
    if (!st.values.empty())
        detail::measure_unresolved(st.spec, st.records,
                                   st.both_sides ? &st.other_records : nullptr, st.values.data(),
                                   st.n, st.spec.self_join ? nullptr : st.other_values.data(),
                                   st.other_values.size());
    ProfileResult r =
        detail::finish(st.spec, std::move(st.records), st.l, st.values.data(),
                       st.spec.self_join ? st.values.data() : st.other_values.data());
    if (st.both_sides) {
        ProfileResult o = detail::finish(st.spec, std::move(st.other_records), st.l_other,
                                         st.other_values.data(), st.values.data());
        r.other_P = std::move(o.P);
        r.other_I = std::move(o.I);
    }
    return r;
}

std::uint64_t exclusion_zone(std::uint64_t m) { return detail::exclusion_zone(m); }

// A window is invalid when its prepared scale is NaN. The caller provides one entry per window,
// set to 1 or 0.
void valid_windows(const double* T, std::uint8_t* valid, std::uint64_t n, std::uint64_t m,
                   bool normalize) {
    const PreparedSeries s = detail::prepare_join(T, n, nullptr, 0, m, normalize).cols;
    for (std::uint64_t k = 0; k < s.l; ++k) valid[k] = !std::isnan(s.scale[k]);
}

// out needs one entry per window of the partner series and is left untouched on the early return.
// index must be a window of T, as it is not checked. n_other is tested for a self-join too, so it
// must be at least m there as well.
void distance_profile(const double* T, std::uint64_t n, std::uint64_t index, const double* other,
                      std::uint64_t n_other, double* out, std::uint64_t m, bool normalize,
                      bool self_join) {
    if (n < m || n_other < m) return;
    // Each distance straight from the two windows, as the polish of the
    // joins computes it, for the valid windows; +inf for the others.
    const detail::PreparedJoinSeries series =
        detail::prepare_join(T, n, self_join ? nullptr : other, n_other, m, normalize);
    const PreparedSeries& rows = series.cols;  // the query's series
    const PreparedSeries& cols = self_join ? series.cols : series.rows;
    const double* values = self_join ? T : other;
    const bool query_valid = !std::isnan(rows.scale[index]);
    std::vector<std::uint8_t> valid(cols.l);
    // An invalid query window makes every entry invalid.
    for (std::uint64_t j = 0; j < cols.l; ++j) valid[j] = query_valid && !std::isnan(cols.scale[j]);
    detail::distance_row(T, index, values, valid.data(), out, cols.l, m, normalize);
    if (self_join) {
        const std::uint64_t excl = detail::exclusion_zone(m);
        // The zone reaches excl windows to both sides, and hi is exclusive. With index 10 and excl
        // 4, entries 6 to 14 become infinite; with index 2 the unsigned subtraction would wrap, so
        // lo is 0 and entries 0 to 6 are filled. This must follow distance_row(), which writes the
        // whole row.
        const std::uint64_t lo = index > excl ? index - excl : 0;
        const std::uint64_t hi = std::min(cols.l, index + excl + 1);
        std::fill(out + lo, out + hi, std::numeric_limits<double>::infinity());
    }
}

}  // namespace telvaro
