#pragma once
// A self-join profile that grows with the data: values are appended one at
// a time or in chunks, and after every append the profile (k nearest
// neighbours, left and right profiles) is the one ProfileJob::self_join
// gives for the values kept, bit for bit. Plain C++; no Python.

#include <cstdint>
#include <memory>
#include <vector>

#include "telvaro/export.h"
#include "telvaro/profile.h"

namespace telvaro {

// The state of a growing self-join. Indices refer to the values kept: with
// a bounded history (max_length > 0) the oldest values leave once more are
// appended, and window 0 is then the first window of the values kept.
// Not thread-safe: one caller at a time (the bindings serialize).
class TELVARO_API ProfileStream {
public:
    // max_length 0: keep every value; otherwise at least m.
    ProfileStream(std::uint64_t m, bool normalize, std::uint64_t k, std::uint64_t max_length);
    ProfileStream(ProfileStream&&) noexcept;
    ProfileStream& operator=(ProfileStream&&) noexcept;
    ~ProfileStream();

    // Appends `count` values (NaN and +-inf allowed: their windows are
    // invalid, as in the joins). A single value costs O(windows) (one
    // column of the distance matrix, following the previous one); many
    // values at once run as tiles on `threads` OpenMP threads (0: the
    // default). The result never depends on how the values were split.
    // With a bounded history the values that leave move nothing at once:
    // the arrays move down once a quarter of the windows kept have left.
    void append(const double* values, std::uint64_t count, int threads = 0);

    std::uint64_t m() const noexcept;
    std::uint64_t k() const noexcept;
    bool normalize() const noexcept;
    std::uint64_t max_length() const noexcept;  // 0: unbounded
    std::uint64_t length() const noexcept;      // values kept
    std::uint64_t windows() const noexcept;     // length() - m + 1, or 0
    // Values appended before the first one kept (0 without max_length).
    std::uint64_t dropped() const noexcept;
    std::vector<double> values() const;  // the values kept, a copy

    // The profile of the values kept: P and I (windows x k), left and
    // right profiles, as ProfileJob gives them.
    ProfileResult result() const;
    // Left distances of windows [first, windows()).
    std::vector<double> left_distances(std::uint64_t first) const;
    // For each window x, the arcs from windows to their nearest later
    // neighbours that pass over it: how many windows i <= x have
    // result().right_I[i] > x (online segmentation's arc counts), as
    // doubles.
    std::vector<double> right_arc_counts() const;

    struct State;  // defined by the engine

private:
    std::unique_ptr<State> state_;
};

}  // namespace telvaro
