// The pruned discord search (see telvaro/discords.h).
#include "telvaro/discords.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <queue>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>
#include <cstring>

#include "api/tile_runs.h"
#include "prepare/prepared_series.h"
#include "schedule/accuracy.h"
#include "profile/polish.h"
#include "schedule/tiles.h"

// The scan loops are compiled twice where the loader can choose at run time:
// with AVX2, taken where the processor has it, and without. No fused
// operations and no reassociation, so both give the same bits.
#if defined(TELVARO_X86_DISPATCH) && defined(__linux__) && defined(__GNUC__)
#define TELVARO_SCAN_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TELVARO_SCAN_CLONES
#endif

namespace telvaro {

using detail::PreparedSeries;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Rows walked together along their diagonals: each diagonal of a task starts
// with a direct sum (m terms) and then takes one step per row.
constexpr std::int64_t kBlockRows = 256;
// Open rows closer than this are walked in one block with the rows between.
constexpr std::int64_t kBlockGap = 64;
// Lags one task walks at a time (its running values stay in cache).
constexpr std::int64_t kLagChunk = 512;
// Tasks computed between two looks at the clock and the cancel flag.
constexpr std::size_t kWaveTasks = 1024;
// The band every window looks at first, in lags on each side (at least).
constexpr std::int64_t kFirstBand = 512;
// The band widens by this factor each stage.
constexpr std::int64_t kBandGrowth = 4;

enum Status : std::uint8_t { open = 0, ruled_out = 1, known = 2, invalid = 3 };

struct Task {
    std::int64_t r0, r1;  // rows [r0, r1)
    std::int64_t b, D;    // columns j = i + b + o, o in [0, D)
};

// The centred dot product of windows i and j of the working copy.
double direct_cov(const PreparedSeries& s, std::int64_t i, std::int64_t j) {
    const double* a = s.X.data() + i;
    const double* c = s.X.data() + j;
    const double ma = s.mu[static_cast<std::size_t>(i)], mc = s.mu[static_cast<std::size_t>(j)];
    double sum = 0.0;
    for (std::uint64_t t = 0; t < s.m; ++t) sum += (a[t] - ma) * (c[t] - mc);
    return sum;
}

// The centred dot products of window i with windows jb + o, o in [lo, hi),
// summed in the order of direct_cov (so with the same bits), for many
// windows at once.
TELVARO_SCAN_CLONES void start_diagonals(double* cov, std::int64_t lo, std::int64_t hi,
                                         const double* X, const double* mu, std::int64_t i,
                                         std::int64_t jb, std::uint64_t m) {
    const double* xj = X + jb;
    const double* mj = mu + jb;
    for (std::int64_t o = lo; o < hi; ++o) cov[o] = 0.0;
    for (std::uint64_t t = 0; t < m; ++t) {
        const double a = X[static_cast<std::uint64_t>(i) + t] - mu[i];
        const double* x = xj + t;
        for (std::int64_t o = lo; o < hi; ++o) cov[o] = cov[o] + a * (x[o] - mj[o]);
    }
}

// The largest of s[lo, hi) (-inf if none; NaN never wins), four lanes at a
// time (a vector of the compiler's, which every instruction set lowers).
TELVARO_SCAN_CLONES double largest(const double* s, std::int64_t lo, std::int64_t hi) {
    typedef double Lanes __attribute__((vector_size(32)));
    Lanes top = {-kInf, -kInf, -kInf, -kInf};
    std::int64_t o = lo;
    for (; o + 4 <= hi; o += 4) {
        Lanes x;
        std::memcpy(&x, s + o, sizeof x);
        top = x > top ? x : top;
    }
    double out = -kInf;
    for (int r = 0; r < 4; ++r) out = top[r] > out ? top[r] : out;
    for (; o < hi; ++o) out = s[o] > out ? s[o] : out;
    return out;
}

// The first o in [lo, hi) with s[o] == value (there is one), four lanes at
// a time.
TELVARO_SCAN_CLONES std::int64_t first_equal(const double* s, std::int64_t lo, std::int64_t hi,
                                             double value) {
    typedef double Lanes __attribute__((vector_size(32)));
    const Lanes v = {value, value, value, value};
    std::int64_t o = lo;
    for (; o + 4 <= hi; o += 4) {
        Lanes x;
        std::memcpy(&x, s + o, sizeof x);
        const auto hit = x == v;
        if (hit[0] | hit[1] | hit[2] | hit[3]) break;
    }
    for (; o < hi; ++o)
        if (s[o] == value) return o;
    return hi;
}

// One row's step along its task's diagonals: the running covariances move
// on by one row (with `advance` false they were just started and stay), and
// the row's scores come out in `score`.
TELVARO_SCAN_CLONES void step_row(double* __restrict cov, double* __restrict score,
                                  std::int64_t lo, std::int64_t hi, std::int64_t i,
                                  std::int64_t jb, const double* __restrict df,
                                  const double* __restrict dg, const double* __restrict scale,
                                  const double* __restrict mu, bool normalize, double root_m,
                                  bool advance) {
    // df[0] = dg[0] = 0: a diagonal that just started adds exactly nothing.
    const double dfi = advance ? df[i] : 0.0, dgi = advance ? dg[i] : 0.0;
    const double si = scale[i], mi = root_m * mu[i];
    const double* __restrict dfj = df + jb;
    const double* __restrict dgj = dg + jb;
    const double* __restrict sj = scale + jb;
    const double* __restrict mj = mu + jb;
    if (normalize) {
        for (std::int64_t o = lo; o < hi; ++o) {
            const double c = cov[o] + (dfi * dgj[o] + dfj[o] * dgi);
            cov[o] = c;
            score[o] = c * si * sj[o];
        }
    } else {
        for (std::int64_t o = lo; o < hi; ++o) {
            const double c = cov[o] + (dfi * dgj[o] + dfj[o] * dgi);
            cov[o] = c;
            const double dm = mi - root_m * mj[o];
            score[o] = ((2.0 * c - si) - sj[o]) - dm * dm;
        }
    }
}

// Each column's best row so far: col_score[o] and col_row[o] take row i's
// score[o] where it is larger (an earlier, smaller row keeps a tie).
TELVARO_SCAN_CLONES void keep_columns(const double* __restrict score, double* __restrict col_score,
                                      std::int64_t* __restrict col_row, std::int64_t lo,
                                      std::int64_t hi, std::int64_t i) {
    for (std::int64_t o = lo; o < hi; ++o) {
        const bool better = score[o] > col_score[o];
        col_score[o] = better ? score[o] : col_score[o];
        col_row[o] = better ? i : col_row[o];
    }
}

// Takes the best score of score[lo, hi) (the smallest column among equals)
// when it beats `best`.
void keep_best(const double* score, std::int64_t lo, std::int64_t hi, std::int64_t jb,
               double& best, std::int64_t& best_j) {
    const double top = largest(score, lo, hi);
    if (!(top > best)) return;
    best = top;
    best_j = jb + first_equal(score, lo, hi, top);
}

// How many o in [lo, hi) have s[o] + slope * t[o] >= cut (t null: slope 0).
TELVARO_SCAN_CLONES std::int64_t count_at_least(const double* s, const double* t, double slope,
                                                std::int64_t lo, std::int64_t hi, double cut) {
    std::int64_t count = 0;
    if (t)
        for (std::int64_t o = lo; o < hi; ++o) count += s[o] + slope * t[o] >= cut;
    else
        for (std::int64_t o = lo; o < hi; ++o) count += s[o] >= cut;
    return count;
}

// The first band's running dot products of a growing search's newest
// window, per lag chunk: the next window starts from them.
struct Carry {
    std::int64_t row = -1, start = -1, b = 0, D = 0;
    std::vector<double> cov;
};

// A pair whose score came within rounding of the best score of window w:
// it may be the nearer of the two, and is measured too.
struct Near {
    std::int64_t w, other;
    double score;
};

// The scores' rounding allowance: normalized scores are correlations, good
// to about 2^-30 each (the joins' candidate margin covers two with room to
// spare); raw ones are minus squared distances, good to about 2^-30 of the
// windows' squared norms about their means (scale), allowed 2^-28 of them.
constexpr double kNearCorrelation = 0x1p-27;
constexpr double kNearNorm = 0x1p-28;

}  // namespace

struct DiscordSearch::State {
    std::vector<double> T;
    std::uint64_t n = 0, m = 0;
    std::int64_t l = 0, excl = 0;
    bool normalize = true, left = false;
    std::uint64_t k = 0;
    PreparedSeries s;
    detail::WindowView view;  // of s, for the accuracy bound
    detail::WindowCentres centres;
    // Upper bound of each window's nearest-neighbour distance (a directly
    // computed distance to U_j), exact once the window is known.
    std::vector<double> U;
    std::vector<std::int64_t> U_j;
    std::vector<std::uint8_t> status, stage;
    // Band edges: stage s looks at lags (edge[s - 1], edge[s]], edge[-1] = excl.
    std::vector<std::int64_t> edge;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> settled{0};
    bool proven = false;
    bool started = false;
    double give_up = 0.0;
    bool gave_up = false;
    std::int64_t open_after_first_band = -1;
    std::chrono::steady_clock::time_point deadline{};
    bool timed = false;

    // Best of one stage, per row.
    std::vector<double> stage_best;
    std::vector<std::int64_t> stage_j;

    // The open windows (increasing); the known ones with a finite distance,
    // largest first (ties: smaller index); the ruled-out ones by their bound,
    // largest on top, for opening them again when the threshold falls.
    std::vector<std::int64_t> open_rows;
    std::set<std::pair<double, std::int64_t>> known_order;  // (-U, i)
    std::priority_queue<std::pair<double, std::int64_t>> ruled;  // (U, i)
    // A growing (left) search: whether the series has its working copy yet,
    // and the smallest-index neighbour of each window reported so far (a
    // left distance never changes, nor does that neighbour).
    bool prepared = false;
    double shift = 0.0;
    // Per lag chunk of the first band, the running values C(row, row + b + o)
    // of the newest window's diagonals, walked since window `start`.
    std::vector<Carry> carries;
    // The discords after the last extend() and how often they changed.
    std::vector<std::int64_t> last_picks;
    std::uint64_t top_version = 0;
    std::uint64_t count_known = 0, count_ruled = 0;
    mutable std::unordered_map<std::int64_t, std::int64_t> first_neighbor;

    bool out_of_time() {
        if (stop.load(std::memory_order_relaxed)) return true;
        if (timed && std::chrono::steady_clock::now() >= deadline) {
            stop = true;
            return true;
        }
        return false;
    }

    std::int64_t lag_lo(int stage_index) const { return stage_index == 0 ? excl + 1 : edge[stage_index - 1] + 1; }
    std::int64_t lag_hi(int stage_index) const { return edge[stage_index]; }
    int stages() const { return static_cast<int>(edge.size()); }

    // The allowance for rounding: a neighbour rules a window out only when
    // its direct distance is below tau by more than the joins' accuracy
    // bound (1e-9 sqrt(2m), relative to the distances in the raw mode).
    double margin(double tau) const {
        return 1e-9 * (std::sqrt(2.0 * static_cast<double>(m)) + std::fabs(tau));
    }

    // With col_best (a right band only), also each column's best row:
    // column c0 + r0 + b + x at x, for x < (r1 - r0) + D - 1.
    // The allowance below window w's best score (with partner `best`) for
    // a score of w and `other` (see kNearNorm).
    double near_margin(std::int64_t w, std::int64_t other, std::int64_t best) const {
        if (normalize) return kNearCorrelation;
        const double* sc = s.scale.data();
        return kNearNorm * ((2.0 * sc[w] + sc[other]) + sc[best]);
    }

    // Also collects in `near` the pairs whose scores come within rounding
    // of a row's best. (A column's best row is not checked so: see advance().)
    // With `carry`, the task's diagonals go on from the carried row (with
    // `carried`) and the last row's values are carried on.
    void run_task(const Task& t, double* out_best, std::int64_t* out_j, double* col_best,
                  std::int64_t* col_row, std::vector<double>& cov, std::vector<double>& score,
                  std::vector<Near>& near, Carry* carry, bool carried) const {
        const double root_m = std::sqrt(static_cast<double>(m));
        const double* df = s.df.data();
        const double* dg = s.dg.data();
        const double* scale = s.scale.data();
        const double* mu = s.mu.data();
        if (carried) std::copy(carry->cov.begin(), carry->cov.end(), cov.begin());
        std::int64_t prev_lo = 0;
        for (std::int64_t i = t.r0; i < t.r1; ++i) {
            const std::int64_t jb = i + t.b;
            const std::int64_t lo = std::max<std::int64_t>(0, -jb);
            const std::int64_t hi = std::min<std::int64_t>(t.D, l - jb);
            double best = -kInf;
            std::int64_t best_j = -1;
            if (lo < hi) {
                const bool first = i == t.r0 && !carried;
                // Diagonals that start at this row (all of them on the first
                // row; on a left band, the one entering at column 0).
                const std::int64_t fresh_hi = first ? hi : std::min(hi, prev_lo);
                if (first)
                    start_diagonals(cov.data(), lo, hi, s.X.data(), s.mu.data(), i, jb, m);
                else
                    for (std::int64_t o = lo; o < fresh_hi; ++o) cov[o] = direct_cov(s, i, jb + o);
                // The others step on; the fresh ones are current already.
                if (fresh_hi > lo && !first) {
                    step_row(cov.data(), score.data(), lo, fresh_hi, i, jb, df, dg, scale, mu,
                             normalize, root_m, false);
                    step_row(cov.data(), score.data(), fresh_hi, hi, i, jb, df, dg, scale, mu,
                             normalize, root_m, true);
                } else {
                    step_row(cov.data(), score.data(), lo, hi, i, jb, df, dg, scale, mu,
                             normalize, root_m, !first);
                }
                keep_best(score.data(), lo, hi, jb, best, best_j);
                const double* sj = normalize ? nullptr : scale + jb;
                if (best_j >= 0) {
                    // Other columns within rounding of the row's best.
                    const double cut = normalize ? best - kNearCorrelation
                                                 : best - kNearNorm * (2.0 * scale[i] + scale[best_j]);
                    if (count_at_least(score.data(), sj, kNearNorm, lo, hi, cut) > 1)
                        for (std::int64_t o = lo; o < hi; ++o)
                            if (jb + o != best_j &&
                                score[o] + (sj ? kNearNorm * sj[o] : 0.0) >= cut)
                                near.push_back({i, jb + o, score[o]});
                }
                if (col_best)
                    keep_columns(score.data(), col_best + (i - t.r0), col_row + (i - t.r0), lo,
                                 hi, i);
            }
            prev_lo = lo;
            out_best[i - t.r0] = best;
            out_j[i - t.r0] = best_j;
        }
        if (carry) {
            carry->start = carried ? carry->start : t.r0;
            carry->row = t.r1 - 1;
            carry->b = t.b;
            carry->D = t.D;
            carry->cov.assign(cov.begin(), cov.begin() + t.D);
        }
    }

    // The carry a task of the first band goes on from, and whether it can:
    // it ends at the newest window, every row sees its whole band, and
    // walking on from the carried row keeps the rows since the diagonals'
    // start within a block whose recurrence is accurate.
    Carry* carry_for(const Task& t, bool& carried) {
        carried = false;
        if (!left || t.r1 != l || t.r0 + t.b < 0) return nullptr;
        const std::int64_t c0 = -t.b - t.D + 1;
        Carry& c = carries[static_cast<std::size_t>((c0 - lag_lo(0)) / kLagChunk)];
        if (c.row == t.r0 - 1 && c.b == t.b && c.D == t.D && t.r1 - c.start <= kBlockRows) {
            const std::int64_t c1 = std::min<std::int64_t>(l, t.r1 - 1 + t.b + t.D);
            detail::Tile tile{0, c.start, t.r1, c.start + t.b, c1, detail::kNoDiagonalBound, 0};
            std::vector<detail::Tile> parts;
            detail::split_for_accuracy(view, view, tile, parts);
            carried = parts.size() == 1 && parts[0].r0 == tile.r0 && parts[0].r1 == tile.r1 &&
                      parts[0].c0 == tile.c0 && parts[0].c1 == tile.c1;
        }
        return &c;
    }

    // The tasks of stage `si` for `rows` (sorted): blocks of nearby rows,
    // each side, the stage's lags in chunks.
    // Adds task t, or, where the recurrence along its diagonals could lose
    // accuracy (a spike, a near-constant stretch: the joins' own rounding
    // bound, schedule/accuracy.h), its halves by rows, down to single rows,
    // whose diagonals all start with a direct sum. Tasks without a valid
    // window on one side are left out.
    void add_accurate(const Task& t, std::vector<Task>& tasks) const {
        const std::int64_t c0 = std::max<std::int64_t>(0, t.r0 + t.b);
        const std::int64_t c1 = std::min<std::int64_t>(l, t.r1 - 1 + t.b + t.D);
        if (c0 >= c1) return;
        detail::Tile tile{0, t.r0, t.r1, c0, c1, detail::kNoDiagonalBound, 0};
        std::vector<detail::Tile> parts;
        detail::split_for_accuracy(view, view, tile, parts);
        if (parts.empty()) return;
        const bool whole = parts.size() == 1 && parts[0].r0 == t.r0 && parts[0].r1 == t.r1 &&
                           parts[0].c0 == c0 && parts[0].c1 == c1;
        if (whole || t.r1 - t.r0 == 1) {
            tasks.push_back(t);
            return;
        }
        const std::int64_t mid = t.r0 + (t.r1 - t.r0) / 2;
        add_accurate({t.r0, mid, t.b, t.D}, tasks);
        add_accurate({mid, t.r1, t.b, t.D}, tasks);
    }

    // With `columns`, right bands only: the rows' left neighbours then come
    // from the columns of the bands of the rows before them. With
    // `left_only`, left bands only.
    std::vector<Task> tasks_for(int si, const std::vector<std::int64_t>& rows, bool columns,
                                bool left_only) const {
        std::vector<Task> tasks;
        const std::int64_t d0 = lag_lo(si), d1 = lag_hi(si);
        if (d0 > d1) return tasks;
        std::size_t a = 0;
        while (a < rows.size()) {
            std::size_t b = a + 1;
            while (b < rows.size() && rows[b] - rows[b - 1] <= kBlockGap &&
                   rows[b] + 1 - rows[a] <= kBlockRows)
                ++b;
            const std::int64_t r0 = rows[a], r1 = rows[b - 1] + 1;
            // No lag beyond what either side of the block can use.
            const std::int64_t top = std::min(d1, std::max(left ? -1 : l - 1 - r0, r1 - 1));
            for (std::int64_t c0 = d0; c0 <= top; c0 += kLagChunk) {
                const std::int64_t c1 = std::min(d1, c0 + kLagChunk - 1);
                // Right: j = i + d; useful while r0 + d <= l - 1.
                if (!left && !left_only && r0 + c0 <= l - 1)
                    add_accurate({r0, r1, c0, std::min(c1, l - 1 - r0) - c0 + 1}, tasks);
                // Left: j = i - d; useful while r1 - 1 - d >= 0.
                if (!columns && r1 - 1 - c0 >= 0) {
                    const std::int64_t hi = std::min(c1, r1 - 1);
                    add_accurate({r0, r1, -hi, hi - c0 + 1}, tasks);
                }
            }
            a = b;
        }
        return tasks;
    }

    // Looks at the lags of stage `si` for `rows` and updates their bounds;
    // returns false when stopped before the end (nothing is then updated).
    // `columns`: `rows` are all the open windows and every pair is looked at
    // once, from its earlier window (see tasks_for).
    bool scan(int si, const std::vector<std::int64_t>& rows, bool columns = false,
              bool left_only = false) {
        if (rows.empty()) return true;
        const std::vector<Task> tasks = tasks_for(si, rows, columns, left_only);
        // Every row of a block is scanned; its best counts for open rows.
        std::vector<std::pair<std::int64_t, std::int64_t>> spans;
        for (const Task& t : tasks) spans.emplace_back(t.r0, t.r1);
        std::sort(spans.begin(), spans.end());
        // (With columns, every open window may get a neighbour from them.)
        std::vector<std::int64_t> touched;
        if (columns) touched = rows;
        std::int64_t done_to = columns ? l : -1;
        for (const auto& [a, b] : spans) {
            for (std::int64_t i = std::max(a, done_to); i < b; ++i)
                if (status[static_cast<std::size_t>(i)] == open) touched.push_back(i);
            done_to = std::max(done_to, b);
        }
        for (std::int64_t r : touched) {
            stage_best[static_cast<std::size_t>(r)] = -kInf;
            stage_j[static_cast<std::size_t>(r)] = -1;
        }
        auto merge = [&](std::int64_t i, double sc, std::int64_t j) {
            const auto at = static_cast<std::size_t>(i);
            if (status[at] != open || j < 0) return;
            if (sc > stage_best[at] || (sc == stage_best[at] && j < stage_j[at])) {
                stage_best[at] = sc;
                stage_j[at] = j;
            }
        };
        const std::size_t col_width = columns ? kBlockRows + kLagChunk : 0;
        std::vector<double> wave_best, wave_col;
        std::vector<std::int64_t> wave_j, wave_col_row;
        std::vector<Near> near;
        for (std::size_t w0 = 0; w0 < tasks.size(); w0 += kWaveTasks) {
            if (out_of_time()) return false;
            const std::size_t w1 = std::min(tasks.size(), w0 + kWaveTasks);
            wave_best.assign((w1 - w0) * kBlockRows, -kInf);
            wave_j.assign((w1 - w0) * kBlockRows, -1);
            wave_col.assign((w1 - w0) * col_width, -kInf);
            wave_col_row.assign((w1 - w0) * col_width, -1);
            const std::int64_t count = static_cast<std::int64_t>(w1 - w0);
            std::vector<std::vector<Near>> wave_near(static_cast<std::size_t>(count));
            // The first band's tasks that end at the newest window carry
            // their diagonals on to the next (single windows then take one
            // step per lag instead of a direct sum).
            std::vector<Carry*> carry(static_cast<std::size_t>(count), nullptr);
            std::vector<std::uint8_t> carried(static_cast<std::size_t>(count), 0);
            if (si == 0 && !columns && !left_only) {
                // One per lag chunk, made before any is handed out.
                carries.resize(static_cast<std::size_t>((lag_hi(0) - lag_lo(0)) / kLagChunk + 1));
                for (std::int64_t q = 0; q < count; ++q) {
                    bool on = false;
                    carry[static_cast<std::size_t>(q)] =
                        carry_for(tasks[w0 + static_cast<std::size_t>(q)], on);
                    carried[static_cast<std::size_t>(q)] = on;
                }
            }
#pragma omp parallel
            {
                std::vector<double> cov(kLagChunk), score(kLagChunk);
#pragma omp for schedule(dynamic, 1)
                for (std::int64_t q = 0; q < count; ++q) {
                    if (stop.load(std::memory_order_relaxed)) continue;
                    const auto slot = static_cast<std::size_t>(q) * kBlockRows;
                    const auto col_slot = static_cast<std::size_t>(q) * col_width;
                    run_task(tasks[w0 + static_cast<std::size_t>(q)], wave_best.data() + slot,
                             wave_j.data() + slot, columns ? wave_col.data() + col_slot : nullptr,
                             columns ? wave_col_row.data() + col_slot : nullptr, cov, score,
                             wave_near[static_cast<std::size_t>(q)],
                             carry[static_cast<std::size_t>(q)],
                             carried[static_cast<std::size_t>(q)] != 0);
                }
            }
            if (stop.load(std::memory_order_relaxed)) return false;
            for (auto& v : wave_near) near.insert(near.end(), v.begin(), v.end());
            for (std::size_t q = w0; q < w1; ++q) {
                const Task& t = tasks[q];
                const std::size_t slot = (q - w0) * kBlockRows;
                for (std::int64_t i = t.r0; i < t.r1; ++i) {
                    const auto x = slot + static_cast<std::size_t>(i - t.r0);
                    merge(i, wave_best[x], wave_j[x]);
                }
                if (!columns) continue;
                const std::size_t col_slot = (q - w0) * col_width;
                const std::int64_t first = t.r0 + t.b, width = (t.r1 - t.r0) + t.D - 1;
                for (std::int64_t x = 0; x < width && first + x < l; ++x) {
                    const auto y = col_slot + static_cast<std::size_t>(x);
                    merge(first + x, wave_col[y], wave_col_row[y]);
                }
            }
        }
        // The direct distances of the best pairs found, and of the pairs
        // within rounding of them: the nearest is among those.
        std::vector<std::int64_t> pr, pc;
        for (std::int64_t r : touched) {
            const std::int64_t j = stage_j[static_cast<std::size_t>(r)];
            if (j >= 0) {
                pr.push_back(r);
                pc.push_back(j);
            }
        }
        for (const Near& x : near) {
            const auto at = static_cast<std::size_t>(x.w);
            const std::int64_t j = stage_j[at];
            if (status[at] != open || j < 0 || x.other == j) continue;
            if (x.score >= stage_best[at] - near_margin(x.w, x.other, j)) {
                pr.push_back(x.w);
                pc.push_back(x.other);
            }
        }
        std::vector<double> d(pr.size());
        detail::polish_pairs(T.data(), pr.data(), pc.data(), d.data(), pr.size(), m, normalize,
                             normalize ? &centres : nullptr);
        for (std::size_t q = 0; q < pr.size(); ++q) {
            offer(pr[q], pc[q], d[q]);
            // A pair bounds both windows; in the left profile only the
            // later one has the other in its past, and it is the row.
            if (!left) offer(pc[q], pr[q], d[q]);
        }
        return true;
    }

    void offer(std::int64_t i, std::int64_t j, double d) {
        const auto at = static_cast<std::size_t>(i);
        if (status[at] != open) return;
        if (d < U[at] || (d == U[at] && j < U_j[at])) {
            U[at] = d;
            U_j[at] = j;
        }
    }

    // Greedy choice of up to `count` windows taken in `order` (windows, or
    // the (-U, window) pairs of known_order), none within m of another.
    static std::int64_t window_of(std::int64_t i) { return i; }
    static std::int64_t window_of(const std::pair<double, std::int64_t>& e) { return e.second; }
    template <class Order>
    std::vector<std::int64_t> spread(const Order& order, std::size_t count,
                                     std::vector<std::int64_t> chosen = {}) const {
        std::vector<std::int64_t> picked;
        for (const auto& entry : order) {
            if (picked.size() >= count) break;
            const std::int64_t i = window_of(entry);
            bool clear = true;
            for (std::int64_t p : chosen)
                if (std::llabs(p - i) < static_cast<std::int64_t>(m)) {
                    clear = false;
                    break;
                }
            if (!clear) continue;
            picked.push_back(i);
            chosen.push_back(i);
        }
        return picked;
    }

    // The threshold: the k-th of the discords among the known windows
    // (the greedy choice over them), or -inf while they give fewer than k.
    // Once every other window is below it, the greedy choice over all windows
    // makes the same k picks; a window that becomes known later can lower it,
    // and then the windows ruled out above the new value are opened again.
    double threshold(std::vector<std::int64_t>& picks) const {
        picks = spread(known_order, k);
        if (picks.size() < k) return -kInf;
        return U[static_cast<std::size_t>(picks.back())];
    }

    // The smallest index among window i's neighbours at exactly its known
    // distance (the fast scores of equally distant windows need not tie).
    std::int64_t first_neighbor_at(std::int64_t i) const {
        const auto at = static_cast<std::size_t>(i);
        if (left) {
            const auto cached = first_neighbor.find(i);
            if (cached != first_neighbor.end()) return cached->second;
        }
        const std::int64_t hi = left ? i - excl : l;  // candidates j < hi
        constexpr std::int64_t kChunk = 1 << 16;
        std::vector<std::int64_t> rows, cols;
        std::vector<double> d;
        std::int64_t found = U_j[at];
        for (std::int64_t c0 = 0; c0 < std::min(hi, U_j[at]) && found == U_j[at]; c0 += kChunk) {
            rows.clear();
            cols.clear();
            for (std::int64_t j = c0; j < std::min({hi, U_j[at], c0 + kChunk}); ++j)
                if (std::llabs(j - i) > excl && !std::isnan(s.scale[static_cast<std::size_t>(j)])) {
                    rows.push_back(i);
                    cols.push_back(j);
                }
            d.resize(cols.size());
            detail::polish_pairs(T.data(), rows.data(), cols.data(), d.data(), cols.size(), m,
                                 normalize, normalize ? &centres : nullptr);
            for (std::size_t q = 0; q < cols.size(); ++q)
                if (d[q] == U[at]) {
                    found = cols[q];
                    break;
                }
        }
        // A left distance is final when the window is known, and so is this.
        if (left) first_neighbor.emplace(i, found);
        return found;
    }

    void settle(std::int64_t i, Status to) {
        const auto at = static_cast<std::size_t>(i);
        status[at] = to;
        settled.fetch_add(1, std::memory_order_relaxed);
        if (to == known) {
            ++count_known;
            if (std::isfinite(U[at])) known_order.emplace(-U[at], i);
        } else if (to == ruled_out) {
            ++count_ruled;
            ruled.emplace(U[at], i);
        }
    }

    // Drops the windows no longer open from open_rows and sorts it.
    void tidy_open() {
        open_rows.erase(std::remove_if(open_rows.begin(), open_rows.end(),
                                       [&](std::int64_t i) {
                                           return status[static_cast<std::size_t>(i)] != open;
                                       }),
                        open_rows.end());
        std::sort(open_rows.begin(), open_rows.end());
    }

    // Advances `rows` (open, all at stage si) by one stage. A window is
    // known once it has seen every lag: the last stage's, or in the left
    // search every lag up to its own index.
    bool advance(int si, const std::vector<std::int64_t>& rows, double tau,
                 bool columns = false) {
        if (!scan(si, rows, columns)) return false;
        std::vector<std::int64_t> finished;
        for (std::int64_t r : rows) {
            const auto at = static_cast<std::size_t>(r);
            if (status[at] != open) continue;
            stage[at] = static_cast<std::uint8_t>(si + 1);
            if (si + 1 == stages() || (left && lag_hi(si) >= r)) finished.push_back(r);
        }
        // The first band's left neighbours came from columns (each pair
        // once, from its earlier window), the best row per column only;
        // before a distance is final, that band is looked at again from the
        // window, with the pairs within rounding of its best.
        if (!left && !scan(0, finished, false, true)) return false;
        for (std::int64_t r : finished)
            if (status[static_cast<std::size_t>(r)] == open) settle(r, known);
        rule_out(tau);
        tidy_open();
        return true;
    }

    // Rules out the open windows below tau (less the margin) and opens again
    // the ruled-out ones that are not.
    void rule_out(double tau) {
        if (!(tau > -kInf)) return;
        const double cut = tau - margin(tau);
        for (std::int64_t i : open_rows) {
            const auto at = static_cast<std::size_t>(i);
            if (status[at] == open && U[at] < cut) settle(i, ruled_out);
        }
        while (!ruled.empty() && !(ruled.top().first < cut)) {
            const std::int64_t i = ruled.top().second;
            ruled.pop();
            const auto at = static_cast<std::size_t>(i);
            if (status[at] != ruled_out) continue;
            status[at] = open;
            --count_ruled;
            settled.fetch_sub(1, std::memory_order_relaxed);
            open_rows.push_back(i);
        }
        tidy_open();
    }

    // Settles `rows` (new open windows, increasing, after every window
    // already open) and every window still open.
    void search(const std::vector<std::int64_t>& rows) {
        open_rows.insert(open_rows.end(), rows.begin(), rows.end());
        // Stage 0 for the new windows: every pair once, from its earlier
        // window, except for left discords, whose windows look back.
        {
            std::vector<std::int64_t> picks;
            if (!advance(0, rows, threshold(picks), !left)) return;
        }
        for (;;) {
            std::vector<std::int64_t> picks;
            const double tau = threshold(picks);
            rule_out(tau);
            int si = stages();
            for (std::int64_t i : open_rows) si = std::min<int>(si, stage[static_cast<std::size_t>(i)]);
            if (tau > -kInf && open_after_first_band < 0) {
                open_after_first_band = static_cast<std::int64_t>(open_rows.size());
                if (give_up > 0.0 &&
                    static_cast<double>(open_rows.size()) > give_up * static_cast<double>(l)) {
                    gave_up = true;
                    return;
                }
            }
            if (open_rows.empty()) {
                proven = true;
                return;
            }
            if (!(tau > -kInf)) {
                // Too few windows known for a threshold: complete the open
                // windows of largest bound (apart from each other and from the
                // picks) and those near them.
                std::vector<std::int64_t> order = open_rows;
                std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
                    return U[static_cast<std::size_t>(a)] > U[static_cast<std::size_t>(b)];
                });
                std::vector<std::int64_t> seeds = spread(order, k - picks.size(), picks);
                if (seeds.empty()) seeds.push_back(order.front());
                std::vector<std::int64_t> block;
                for (std::int64_t c : seeds)
                    for (std::int64_t i = std::max<std::int64_t>(0, c - kBlockGap / 2);
                         i < std::min<std::int64_t>(l, c + kBlockGap / 2 + 1); ++i)
                        if (status[static_cast<std::size_t>(i)] == open) block.push_back(i);
                std::sort(block.begin(), block.end());
                block.erase(std::unique(block.begin(), block.end()), block.end());
                for (int s2 = 0; s2 < stages(); ++s2) {
                    std::vector<std::int64_t> at_stage;
                    for (std::int64_t i : block)
                        if (status[static_cast<std::size_t>(i)] == open &&
                            stage[static_cast<std::size_t>(i)] == s2)
                            at_stage.push_back(i);
                    if (!advance(s2, at_stage, -kInf)) return;
                }
                continue;
            }
            std::vector<std::int64_t> at_stage;
            for (std::int64_t i : open_rows)
                if (stage[static_cast<std::size_t>(i)] == si) at_stage.push_back(i);
            if (!advance(si, at_stage, tau)) return;
        }
    }

    // Band edges up to the largest lag: the left search's keep growing
    // (a window is known once the stage's edge reaches its index), the
    // others end at the largest lag.
    void add_edges() {
        const std::int64_t max_lag = l - 1;
        if (edge.empty())
            edge.push_back(std::max<std::int64_t>(
                excl + 1, std::max<std::int64_t>(kFirstBand, 8 * static_cast<std::int64_t>(m))));
        while (edge.back() < max_lag) edge.push_back(edge.back() * kBandGrowth);
        if (!left) edge.back() = std::min(edge.back(), max_lag);
    }

    // Appends `count` values: the new windows' terms are those a
    // preparation of the whole series with the same shift gives (the
    // window statistics are taken from the block of m windows the first new
    // one lies in, as it takes them). Returns the first new window.
    std::int64_t grow(const double* values, std::uint64_t count) {
        const std::int64_t l_old = l;
        T.insert(T.end(), values, values + count);
        n = T.size();
        if (n < m) return l_old;
        const std::uint64_t L = n - m + 1;
        const Arithmetic arithmetic = normalize ? Arithmetic::normalized : Arithmetic::raw_centred;
        if (!prepared) {
            shift = detail::series_shift(T.data(), n);
            s = detail::prepare_series(T.data(), n, m, arithmetic, shift);
            if (normalize) centres = detail::window_centres(T.data(), L, m);
            prepared = true;
        } else {
            const auto first = static_cast<std::uint64_t>(l_old);
            const std::uint64_t b = first / m * m;
            const std::uint64_t n_old = s.X.size();
            detail::PreparedSeries p = detail::prepare_series(T.data() + b, n - b, m, arithmetic, shift);
            for (std::uint64_t q = n_old; q < n; ++q) s.X.push_back(p.X[q - b]);
            for (std::uint64_t w = first; w < L; ++w) {
                s.scale.push_back(p.scale[w - b]);
                s.mu.push_back(p.mu[w - b]);
                s.norm2.push_back(p.norm2[w - b]);
            }
            s.df.resize(L, 0.0);
            s.dg.resize(L, 0.0);
            const double* X = s.X.data();
            for (std::uint64_t q = std::max<std::uint64_t>(first, 1); q < L; ++q) {
                s.df[q] = (X[q + m - 1] - X[q - 1]) * 0.5;
                s.dg[q] = (X[q + m - 1] - s.mu[q]) + (X[q - 1] - s.mu[q - 1]);
            }
            s.n = n;
            s.l = L;
            if (normalize) {
                const detail::WindowCentres c =
                    detail::window_centres(T.data() + first, L - first, m);
                centres.hi.insert(centres.hi.end(), c.hi.begin(), c.hi.end());
                centres.lo.insert(centres.lo.end(), c.lo.begin(), c.lo.end());
                centres.inv_norm.insert(centres.inv_norm.end(), c.inv_norm.begin(),
                                        c.inv_norm.end());
            }
        }
        view = detail::view_of(s);
        l = static_cast<std::int64_t>(L);
        U.resize(L, kInf);
        U_j.resize(L, -1);
        status.resize(L, open);
        stage.resize(L, 0);
        stage_best.resize(L, -kInf);
        stage_j.resize(L, -1);
        for (std::int64_t i = l_old; i < l; ++i)
            if (std::isnan(s.scale[static_cast<std::size_t>(i)])) settle(i, invalid);
        add_edges();
        return l_old;
    }

    // The open windows of [from, l).
    std::vector<std::int64_t> open_from(std::int64_t from) const {
        std::vector<std::int64_t> rows;
        for (std::int64_t i = from; i < l; ++i)
            if (status[static_cast<std::size_t>(i)] == open) rows.push_back(i);
        return rows;
    }
};

DiscordSearch::DiscordSearch(const double* T, std::uint64_t n, std::uint64_t m, bool normalize,
                             bool left, std::uint64_t k)
    : state_(std::make_unique<State>()) {
    State& st = *state_;
    st.m = m;
    st.normalize = normalize;
    st.left = left;
    st.k = k;
    if (m == 0) return;
    st.excl = static_cast<std::int64_t>(detail::exclusion_zone(m));
    st.grow(T, n);
}

DiscordSearch::DiscordSearch(DiscordSearch&&) noexcept = default;
DiscordSearch& DiscordSearch::operator=(DiscordSearch&&) noexcept = default;
DiscordSearch::~DiscordSearch() = default;

void DiscordSearch::run(double max_seconds, double give_up) {
    State& st = *state_;
    if (st.started) return;
    st.started = true;
    st.give_up = give_up;
    st.timed = max_seconds > 0.0;
    if (st.timed)
        st.deadline = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(max_seconds));
    if (st.k == 0 || st.l == 0) {
        st.proven = true;
        return;
    }
    st.search(st.open_from(0));
}

void DiscordSearch::extend(const double* values, std::uint64_t count) {
    State& st = *state_;
    if (!st.left) throw std::logic_error("only a search of left discords takes more values");
    if (st.m == 0) return;
    // Whatever ran before (run() or earlier values) is settled already.
    st.started = true;
    st.timed = false;
    st.give_up = 0.0;
    st.stop = false;
    st.proven = false;
    const std::int64_t first = st.grow(values, count);
    if (st.k == 0 || st.l == 0) {
        st.proven = true;
        return;
    }
    st.search(st.open_from(first));
    std::vector<std::int64_t> picks = st.spread(st.known_order, st.k);
    if (picks != st.last_picks) {
        st.last_picks = std::move(picks);
        ++st.top_version;
    }
}

std::uint64_t DiscordSearch::top_version() const noexcept { return state_->top_version; }

std::uint64_t DiscordSearch::values() const noexcept { return state_->n; }
std::vector<double> DiscordSearch::series() const { return state_->T; }

void DiscordSearch::cancel() noexcept { state_->stop = true; }

std::uint64_t DiscordSearch::windows_done() const noexcept { return state_->settled.load(); }
std::uint64_t DiscordSearch::windows_total() const noexcept {
    return static_cast<std::uint64_t>(state_->l);
}

DiscordResult DiscordSearch::result(bool neighbors) const {
    const State& st = *state_;
    DiscordResult r;
    r.proven = st.proven;
    r.gave_up = st.gave_up;
    r.open_after_first_band =
        st.open_after_first_band < 0 ? 0 : static_cast<std::uint64_t>(st.open_after_first_band);
    r.known = st.count_known;
    r.ruled_out = st.count_ruled;
    if (st.k == 0 || st.l == 0) return r;
    for (std::int64_t i : st.spread(st.known_order, st.k)) {
        r.index.push_back(i);
        r.distance.push_back(st.U[static_cast<std::size_t>(i)]);
        r.neighbor.push_back(neighbors ? st.first_neighbor_at(i) : -1);
    }
    return r;
}

}  // namespace telvaro
