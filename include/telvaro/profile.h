#pragma once
// The full matrix profile on the tiled engine: neighbour indices, left and
// right profiles, results that do not depend on the thread count, progress,
// cancellation and a time budget. Plain C++; no Python.
//
// A join is cut into fixed tiles (rectangles of the distance matrix) whose
// partial profiles merge elementwise; the tiles depend only on the lengths
// and m, so every thread count gives the same bits. Tie rule: among
// candidates of exactly the same score the smallest index wins; in the full
// self-join profile the left neighbour wins a tie with the right one.

#include <cstdint>
#include <memory>
#include <vector>

#include "telvaro/export.h"

namespace telvaro {

// Half-width of the self-join exclusion zone, ceil(m / 4): windows i and j
// are compared only when |i - j| > exclusion_zone(m).
TELVARO_API std::uint64_t exclusion_zone(std::uint64_t m);

// Whether each of the n - m + 1 windows of T takes part in a join: no NaN or
// +-inf, no value too large for the window's sums, and in the z-normalized
// mode a standard deviation of at least 2^-511 (so never a constant window).
TELVARO_API void valid_windows(const double* T, std::uint8_t* valid, std::uint64_t n,
                               std::uint64_t m, bool normalize);

// Distances from window `index` of T to every window of `other` (n_other
// values; pass T itself for a self-join distance profile, in which the
// exclusion zone around `index` is +inf). Invalid windows give +inf, and
// every entry is +inf when window `index` is invalid. Each distance is a
// direct sum over the two windows.
TELVARO_API void distance_profile(const double* T, std::uint64_t n, std::uint64_t index,
                                  const double* other, std::uint64_t n_other, double* out,
                                  std::uint64_t m, bool normalize, bool self_join);

// Distances and neighbour indices of a join. Arrays hold one entry per
// window (rows x l, row-major, for a batch); P and I of a join with k
// neighbours hold k per window (l x k, nearest first, the smaller index on
// equal distances). I is -1 exactly where P is +inf (no valid partner). The left and right profiles exist for
// self-joins computed with indices: left neighbours j <= i - excl - 1,
// right neighbours j >= i + excl + 1.
struct ProfileResult {
    std::vector<double> P;
    std::vector<std::int64_t> I;  // empty without indices
    std::vector<double> left_P, right_P;
    std::vector<std::int64_t> left_I, right_I;
    // An AB-join with both sides: for every window of `other`, the distance
    // to its nearest valid window of T and that window (I-like); empty
    // otherwise.
    std::vector<double> other_P;
    std::vector<std::int64_t> other_I;
};

// One join, prepared at construction (the inputs are copied) and computed
// by run(). cancel(), pairs_done() and pairs_total() may be called from
// other threads while run() computes.
class TELVARO_API ProfileJob {
public:
    // Self-join of T (n values).
    // With indices, each window gets its k nearest neighbours (k >= 1).
    static ProfileJob self_join(const double* T, std::uint64_t n, std::uint64_t m,
                                bool normalize, bool with_index, std::uint64_t k = 1);
    // Windows of T against the windows of `other`: P[i] is the distance from
    // window i of T to its nearest valid window of `other`, I[i] indexes `other`.
    // With both_sides, the same pairs also give every window of `other` its
    // nearest window of T (ProfileResult::other_P, other_I): both AB-joins
    // for the pairs of one.
    static ProfileJob ab_join(const double* T, std::uint64_t n, const double* other,
                              std::uint64_t n_other, std::uint64_t m, bool normalize,
                              bool with_index, bool both_sides = false, std::uint64_t k = 1);
    // Self-join of every row of a row-major rows x n array.
    static ProfileJob batch(const double* T, std::uint64_t rows, std::uint64_t n,
                            std::uint64_t m, bool normalize, bool with_index,
                            std::uint64_t k = 1);

    ProfileJob(ProfileJob&&) noexcept;
    ProfileJob& operator=(ProfileJob&&) noexcept;
    ~ProfileJob();

    // Computes the tiles on all OpenMP threads. With max_seconds > 0, tiles
    // are taken in rounds that each reach every window, in an order shuffled
    // by `seed`, and none is started once the time is up, so the result is
    // the profile of the tiles done: every entry an upper bound of the exact
    // one. Returns early after cancel().
    void run(double max_seconds = 0.0, std::uint64_t seed = 0);
    void cancel() noexcept;
    bool cancelled() const noexcept;
    std::uint64_t pairs_done() const noexcept;
    std::uint64_t pairs_total() const noexcept;
    // Whether every tile was computed.
    bool complete() const noexcept;
    bool with_index() const noexcept;
    std::uint64_t neighbours() const noexcept;  // k per window
    bool self_join() const noexcept;
    bool is_batch() const noexcept;
    std::uint64_t rows() const noexcept;  // series in a batch, else 1
    // Windows per series (of T in an AB-join): n - m + 1, or 0 when n < m.
    std::uint64_t windows() const noexcept;

    // The distances (and indices); the job's records are released, so a
    // second call, or run() after it, throws std::logic_error.
    ProfileResult take_result();

    struct State;  // defined by the engine

private:
    explicit ProfileJob(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace telvaro
