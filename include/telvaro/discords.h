#pragma once
// Exact discords of a self-join without the whole profile. Plain C++; no
// Python.
//
// A window can be a top-k discord only if its distance to its nearest
// neighbour reaches the threshold tau; any neighbour found closer than tau
// rules it out. Every window first looks at the neighbours within a short
// band of lags; the band then widens (x4 each stage) for the windows still
// open only, until a window has seen every lag and its nearest-neighbour
// distance is known. tau only rises: it is a lower bound of the k-th
// discord's distance taken from windows whose distance is known (the
// (2k-1)-th of a set of non-overlapping ones: k-1 picks set aside at most
// two of them each). At the end every window is either known or ruled out
// below tau, and the usual greedy selection over the known windows gives the
// discords of the full profile.
//
// Reported distances are the joins' own direct recomputation (polish) of the
// window and the neighbour found; a window is ruled out only by a neighbour
// whose directly computed distance is below tau by more than the profile's
// rounding bound.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "telvaro/export.h"

namespace telvaro {

struct DiscordResult {
    // The discords, largest distance first (at most k; fewer when not
    // enough windows have a valid neighbour).
    std::vector<std::int64_t> index, neighbor;
    std::vector<double> distance;
    // Whether the search ran to the end: false after a time budget or
    // cancel(), when the discords are the best among the windows known so far.
    bool proven = false;
    // Windows whose distance was computed exactly, and windows ruled out.
    std::uint64_t known = 0, ruled_out = 0;
};

class TELVARO_API DiscordSearch {
public:
    // Top-k non-overlapping discords of T (n values): with left, of the left
    // profile (neighbours j <= i - exclusion_zone(m) - 1 only).
    DiscordSearch(const double* T, std::uint64_t n, std::uint64_t m, bool normalize, bool left,
                  std::uint64_t k);
    DiscordSearch(DiscordSearch&&) noexcept;
    DiscordSearch& operator=(DiscordSearch&&) noexcept;
    ~DiscordSearch();

    // Searches on all OpenMP threads; with max_seconds > 0 stops once the
    // time is up (the result is then not proven). Returns early after cancel().
    void run(double max_seconds = 0.0);
    void cancel() noexcept;
    // Windows settled (known or ruled out) out of all windows.
    std::uint64_t windows_done() const noexcept;
    std::uint64_t windows_total() const noexcept;
    DiscordResult result() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace telvaro
