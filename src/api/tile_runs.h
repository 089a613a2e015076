#pragma once
// Running tiles into profile records and finishing the records into
// distances: the one implementation behind ProfileJob and the distributed
// pieces (telvaro/distributed.h).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "kernels/tile_kernels.h"
#include "prepare/prepared_series.h"
#include "schedule/tiles.h"
#include "telvaro/distributed.h"

namespace telvaro::detail {

// Windows [first, first + count) of a prepared series, as the kernels read
// them: `at_first` points at window `first`.
struct WindowView {
    std::uint64_t first = 0, count = 0;
    Arithmetic arithmetic = Arithmetic::normalized;
    TileSide at_first{};

    TileSide side(std::uint64_t window) const;  // first <= window <= first + count
};
WindowView view_of(const PreparedSeries& series);

// Where one side of the tiles' records merges: the arrays start at window
// `first` (record_slots(spec) entries per window). A null score drops the side; a null index keeps scores
// only.
struct SideRecords {
    double* score = nullptr;
    std::int64_t* index = nullptr;
    std::uint64_t first = 0;
};

// The sides of a join's records that the tiles' row and column records go
// to (see JoinRecords).
SideRecords row_side_of(const JoinSpec& spec, JoinRecords& records);
SideRecords col_side_of(const JoinSpec& spec, JoinRecords& records);
void reset(JoinRecords& records);

// Exclusive access to windows [lo, hi) of the records in stripes of
// `stripe` windows; a merge locks the stripes it touches in increasing
// order, so merges of any extent never deadlock.
class StripeLocks {
public:
    StripeLocks(std::uint64_t lo, std::uint64_t hi, std::uint64_t stripe);
    std::vector<std::unique_lock<std::mutex>> lock(std::uint64_t first, std::uint64_t count);

private:
    std::uint64_t lo_, stripe_;
    std::vector<std::mutex> locks_;
};

// One thread's memory for tiles up to `side` windows on a side: the
// kernel's scratch, one tile's row and column records, and those of a part
// of a tile split for accuracy (schedule/accuracy.h).
struct TileScratch {
    // A side's records as the kernels take them (TileTask): with one slot,
    // score and index; with several, slot_score and slot_index, and score
    // holds each window's threshold.
    struct Records {
        LineArray<double> score;
        LineArray<std::int64_t> index;
        LineArray<double> slot_score;
        LineArray<std::int64_t> slot_index;
        Records(std::int64_t side, std::uint64_t slots);
        void clear(std::int64_t count, std::uint64_t slots);  // no candidates
    };
    std::uint64_t slots;
    LineArray<double> band;
    Records row, col, part_row, part_col;
    std::vector<Tile> parts;
    TileScratch(std::int64_t side, std::uint64_t slots);
};

// How far below the k-th best score a candidate may lie and still be
// kept and measured again: the rounding the kernels' scores may carry in
// that arithmetic (+inf: every kept candidate).
double candidate_margin(Arithmetic arithmetic);

// Runs one tile into its own records and merges them into `row_to` and
// `col_to` (under `locks` unless null). Nothing is merged once `stop` is
// set, since the kernel may have left the tile half done.
void run_tile(const JoinSpec& spec, const Tile& tile, const WindowView& rows,
              const WindowView& cols, SideRecords row_to, SideRecords col_to, TileScratch& scratch,
              StripeLocks* locks, const std::atomic<bool>* stop);

struct TileRunControl {
    std::atomic<bool>* stop = nullptr;  // set: no tile starts, running ones end early
    std::atomic<std::uint64_t>* pairs_done = nullptr;
    std::atomic<std::uint64_t>* tiles_done = nullptr;
    bool has_deadline = false;  // no tile starts after the deadline
    std::chrono::steady_clock::time_point deadline{};

    bool stopped() const { return stop != nullptr && stop->load(std::memory_order_relaxed); }
    // Stopped, or past the deadline.
    bool past() const {
        return stopped() || (has_deadline && std::chrono::steady_clock::now() >= deadline);
    }
};

// Runs tiles[order[k]] for k in [0, count) (order null: the list's order)
// in one OpenMP region of `threads` threads (0: the default), handed out
// dynamically, merging into the records under stripe locks. The records'
// merge is order-independent, so the thread count never changes a bit.
void run_tile_list(const JoinSpec& spec, const Tile* tiles, const std::size_t* order,
                   std::size_t count, const WindowView& rows, const WindowView& cols,
                   SideRecords row_to, SideRecords col_to, int threads,
                   const TileRunControl& control);

// The unresolved windows of a join (prepare/prepared_series.h), which
// prepare_for_tiles() leaves out of the tiles, measured directly against
// every window of the other side and merged into `records` (T's windows)
// and, for an AB-join with both sides, `other_records` (other's windows;
// null otherwise). `other` null: a self-join of T. Run once per join,
// before finishing.
void measure_unresolved(const JoinSpec& spec, JoinRecords& records, JoinRecords* other_records,
                        const double* T, std::uint64_t n, const double* other,
                        std::uint64_t n_other);

// Distances (and indices) of l windows from a join's records: P and I
// (l x spec.k with indices, nearest first),
// and for a self-join with indices the left and right profiles too (left_I
// and right_I may be null when the caller takes the index arrays as they
// are). With indices every distance is polished: recomputed directly from
// the original values of window k of T and its partner in `other` (T itself
// for a self-join). The nearer side is the neighbour, the left one on a tie.
// The k-th best score of a window's two sorted records together (sb null:
// of sa alone), kNoScore past the candidates.
double kth_score(const double* sa, const double* sb, std::uint64_t k, std::uint64_t slots);

// `slots`: candidates per window in the records, when they hold more than
// record_slots(spec) (0: record_slots(spec)).
void finish_into(const JoinSpec& spec, const JoinRecords& records, std::uint64_t l,
                 const double* T, const double* other, double* P, std::int64_t* I,
                 double* left_P, std::int64_t* left_I, double* right_P, std::int64_t* right_I,
                 std::uint64_t slots = 0);
// finish_into for a self-join with indices, for the listed windows only
// (each window's result depends on its own records alone): the same bits
// as finish_into gives them. `centres`: window_centres() of every window
// of T in the normalized mode (null in the raw one). The outputs are
// indexed by window, as finish_into's.
struct WindowCentres;
void finish_self_windows(const JoinSpec& spec, const JoinRecords& records,
                         const std::uint64_t* windows, std::uint64_t count, const double* T,
                         const WindowCentres* centres, double* P, std::int64_t* I,
                         double* left_P, std::int64_t* left_I, double* right_P,
                         std::int64_t* right_I, std::uint64_t slots = 0);
ProfileResult finish(const JoinSpec& spec, JoinRecords&& records, std::uint64_t l,
                     const double* T, const double* other);

}  // namespace telvaro::detail
