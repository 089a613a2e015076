#pragma once
// The multi-dimensional matrix profile of a series of several channels, on
// the tiled engine. Plain C++; no Python.
//
// For windows i and j the d per-channel distances (each channel
// z-normalized on its own, or raw) are ordered: the included channels
// first, in the order given, then the others nearest first (farthest first
// for discords). The k-dimensional profile P[k - 1][i] is the minimum over
// j outside the exclusion zone of the mean of the first k, and I[k - 1][i]
// that j (the smallest on a tie). A window invalid in a channel (NaN,
// +-inf, constant in the z-normalized mode) is at +inf in that channel.
// Every reported value is the mean of distances recomputed directly from
// the original values, as the one-channel profile's are, and the results
// do not depend on the thread count.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "telvaro/export.h"

namespace telvaro {

struct MultiSpec {
    std::uint64_t m = 0;
    bool normalize = true;
    // Channels that are always among the chosen (distinct, each < channels).
    std::vector<std::uint64_t> include;
    bool discords = false;
};

// P and I: channels x l, row-major; row k holds the (k + 1)-dimensional
// profile. +inf and -1 where a window has no valid partner.
struct MultiResult {
    std::uint64_t channels = 0, l = 0;
    std::vector<double> P;
    std::vector<std::int64_t> I;
};

// One multi-dimensional self-join of T (channels x n, row-major), prepared
// at construction (the input is copied) and computed by run(). cancel(),
// pairs_done() and pairs_total() may be called from other threads while
// run() computes. Throws std::invalid_argument for an `include` entry out
// of range or repeated, or m outside [1, n].
class TELVARO_API MultiProfileJob {
public:
    MultiProfileJob(const double* T, std::uint64_t channels, std::uint64_t n,
                    const MultiSpec& spec);
    MultiProfileJob(MultiProfileJob&&) noexcept;
    MultiProfileJob& operator=(MultiProfileJob&&) noexcept;
    ~MultiProfileJob();

    // As ProfileJob::run: all OpenMP threads; with max_seconds > 0 the
    // tiles are taken in rounds that each reach every window, in an order
    // shuffled by `seed`, and none starts once the time is up.
    void run(double max_seconds = 0.0, std::uint64_t seed = 0);
    void cancel() noexcept;
    std::uint64_t pairs_done() const noexcept;  // pairs of windows, each in every channel
    std::uint64_t pairs_total() const noexcept;
    bool complete() const noexcept;
    std::uint64_t channels() const noexcept;
    std::uint64_t windows() const noexcept;

    // The profile; the job's records are released, so a second call, or
    // run() after it, throws std::logic_error.
    MultiResult take_result();

    // The join in pieces (for other processes or machines): the job's fixed
    // tiles, tiles [first, first + count) run into the records, the records
    // (windows x channels x slots scores, then the partners' indices) and a
    // merge of another job's: the larger score wins, at equal scores the
    // smaller index, and the final recomputation keeps only the candidates
    // within rounding of each record's best, so that the pieces give the
    // bits of run() in any grouping and order. Throws
    // std::invalid_argument for tiles out of range or records of another
    // size.
    std::uint64_t tile_count() const noexcept;
    void run_tiles(std::uint64_t first, std::uint64_t count);
    std::vector<double> record_scores() const;
    std::vector<std::int64_t> record_indices() const;
    void merge_records(const std::vector<double>& scores,
                       const std::vector<std::int64_t>& indices);

    struct State;  // defined by the engine

private:
    std::unique_ptr<State> state_;
};

}  // namespace telvaro
