#pragma once
// Exact discords of a self-join without the whole profile. Plain C++; no
// Python.
//
// A window can be a top-k discord only if its distance to its nearest
// neighbour reaches the threshold tau; any neighbour found closer than tau
// rules it out. Every window first looks at the neighbours within a short
// band of lags (each pair once, from its earlier window, which bounds both);
// the band then widens (x4 each stage) for the windows still open only,
// until a window has seen every lag and its nearest-neighbour distance is
// known. tau is the k-th discord of the greedy non-overlapping choice over
// the known windows: once every other window is ruled out below it, the
// greedy choice over all windows makes exactly the same k picks, since none
// of the others can come before the k-th. A window that becomes known later
// may lower tau; the windows ruled out above the new value are then opened
// again and go on from the band they had reached. A left distance is final
// when its window arrives, so a left search can grow with its series: new
// windows start at the first band with the threshold reached so far.
//
// Reported distances are the joins' own direct recomputation (polish) of the
// window and its neighbour, of every pair whose score lies within rounding of
// the window's best in a band (so that the nearest is among them); a window
// is ruled out only by a neighbour whose directly computed distance is below
// tau by more than the profile's rounding bound. Among neighbours at exactly the reported distance the
// smallest index is reported, as in the profile.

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
    // Windows still open when the first threshold was set (after the first
    // band), and whether the search gave up there (see run()).
    std::uint64_t open_after_first_band = 0;
    bool gave_up = false;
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
    // time is up (the result is then not proven). With give_up > 0, stops
    // (gave_up, not proven) when more than that share of the windows is still
    // open once the first threshold is known: the data are then not ones
    // where pruning pays, and the full profile is the cheaper way. Returns
    // early after cancel().
    void run(double max_seconds = 0.0, double give_up = 0.0);
    // A left search also takes values as they arrive: appends them and
    // settles the new windows (and any window the changed threshold opens
    // again), so that result() is that of a search of every value so far.
    // Windows ruled out stay ruled out while the threshold stays above
    // their bound. Throws std::logic_error for a search that is not left.
    void extend(const double* values, std::uint64_t count);
    // Counts the extend() calls after which the discords were not the ones
    // before (windows, not distances: a window's left distance is final).
    std::uint64_t top_version() const noexcept;
    // Values taken so far, and a copy of them.
    std::uint64_t values() const noexcept;
    std::vector<double> series() const;
    void cancel() noexcept;
    // Windows settled (known or ruled out) out of all windows.
    std::uint64_t windows_done() const noexcept;
    std::uint64_t windows_total() const noexcept;
    // Without neighbors, each neighbor is -1 (finding the smallest index
    // at exactly a discord's distance takes a pass over its row).
    DiscordResult result(bool neighbors = true) const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace telvaro
