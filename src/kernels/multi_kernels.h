#pragma once
// Kernels of the multi-dimensional self-join: one tile of the distance
// matrix, every pair of windows measured in each of d channels.
//
// Per pair the channels' distances come from their own mean-centred
// recurrence (see tile_kernels.h): +inf where a window is invalid in that
// channel. The included channels come first, in the order given; the others
// are sorted, nearest first (farthest first for discords). The k-dimensional
// value of the pair is the sum of the first k distances, and each window
// keeps, per k, a record of its candidates by that sum (profile/records.h:
// scores are minus the sums, so that the larger score wins).

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>

#include "kernels/tile_kernels.h"
#include "profile/records.h"

namespace telvaro::detail {

// One tile (or a part of one): rows it in [0, h) are windows r0 + it,
// columns jt in [0, w) windows c0 + jt of the same series; only pairs with
// jt - it >= emin are evaluated.
struct MultiTileTask {
    // Per channel, the kernels' view from the task's first row (column)
    // window on; the included channels first.
    const TileSide* row;
    const TileSide* col;
    // Normalized: per channel, each window's scale times sqrt(2 m) (0 for
    // a window left out) and its penalty (0, or +inf for a window left out),
    // from the task's first row (column) window on; see prepare_multi_terms.
    const double* const* row_scale;
    const double* const* row_penalty;
    const double* const* col_scale;
    const double* const* col_penalty;
    int channels = 1;
    int included = 0;
    bool raw = false;       // raw_centred arithmetic, else normalized
    bool discords = false;  // the free channels farthest first
    std::int64_t h = 0, w = 0, r0 = 0, c0 = 0, emin = 0;
    std::uint64_t m = 0;
    std::uint64_t slots = 1;
    // Records (window-major, then dimension, then slot) of the task's rows
    // and columns, and each record's limit: the largest sum that may still
    // be offered to it (rows: h x channels; columns: channel-major with
    // `col_limit_stride` entries per dimension).
    double* row_score;
    std::int64_t* row_index;
    double* row_limit;
    double* col_score;
    std::int64_t* col_index;
    double* col_limit;
    std::int64_t col_limit_stride = 0;
    // multi_room_squared() of each limit, laid out as the limits.
    double* row_room2;
    double* col_room2;
    // Per dimension: how far below a record's best score a candidate is
    // still kept (the rounding the scores may carry).
    const double* margin;
    const std::atomic<bool>* stop;
    // The running values of a band: channels x (kMultiBand + kMultiPad).
    double* scratch;
};

// The normalized kernels' terms of one channel: scale[k] sqrt(2 m) and 0
// for a window of the tiles; 0 and +inf for a window left out (NaN scale),
// so that its distance comes out as +inf without a test per pair.
inline void prepare_multi_terms(const double* scale, std::uint64_t l, std::uint64_t m,
                                double* scaled, double* penalty) {
    const double root = std::sqrt(2.0 * static_cast<double>(m));
    for (std::uint64_t k = 0; k < l; ++k) {
        const bool valid = !std::isnan(scale[k]);
        scaled[k] = valid ? scale[k] * root : 0.0;
        penalty[k] = valid ? 0.0 : std::numeric_limits<double>::infinity();
    }
}

// Diagonals walked together; the channels' running values and the column
// terms they read then stay in the first cache levels.
inline constexpr std::int64_t kMultiBand = 256;
inline constexpr std::int64_t kMultiPad = 16;

// The limit of a record of `slots` candidates (its entry threshold
// negated, and finite, so that a sum of +inf is never offered).
inline double multi_limit(const double* score, std::uint64_t slots, double margin) {
    const double limit = -entry_threshold(score, 1, slots, margin);
    return limit < std::numeric_limits<double>::max() ? limit
                                                      : std::numeric_limits<double>::max();
}

// What the kernels' test without square roots compares sums of squared
// distances with, for a record's limit: its square, with room for the
// roots' rounding (multi_kernels_impl.h, hits_of). Normalized, at most
// DBL_MAX, so that no product with it is a NaN (the squared distances are
// at most 4 m there, so that no test changes).
inline double multi_room_squared(double limit, bool raw) {
    const double room = limit * (1.0 + 0x1p-18) + 0x1p-60;
    const double squared = room * room;
    return raw || squared < std::numeric_limits<double>::max() ? squared
                                                               : std::numeric_limits<double>::max();
}

using MultiTileKernelFn = void (*)(const MultiTileTask& task);

struct MultiKernelSet {
    MultiTileKernelFn tile;
};

const MultiKernelSet* multi_kernels_for(Isa isa);
const MultiKernelSet& active_multi_kernels();

}  // namespace telvaro::detail
