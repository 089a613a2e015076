// Joint-profile order statistics for snippets, and the walk along a chain.
#include "telvaro/analyses.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

namespace telvaro {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Positions past k kept below the guess of the next window's statistic:
// neighbouring windows have nearly the same joint profile, so the k-th
// value of the next one usually lies below the (k + kSpare)-th of this one
// and only the few values under that guess need ordering.
constexpr std::size_t kSpare = 6;
constexpr std::size_t kSortAll = 32;

// What one window's statistic leaves for the next one of the same piece.
struct Carried {
    double kth = kInf;    // the k-th value (+inf: fewer finite values)
    double guess = kInf;  // the (k + kSpare)-th, or the largest ordered
};

// The k-th smallest of the 2 j values ab[0..j) and ba[0..j) (NaN as +inf).
double kth_smallest(const double* ab, const double* ba, std::size_t j, std::size_t k,
                    Carried& carried, double* buf) {
    // Most often the k-th value is the previous window's again: it is when
    // at most k values lie below it and more than k at or below it.
    std::size_t below = 0, at_or_below = 0;
    const double last = carried.kth;
#pragma omp simd reduction(+ : below, at_or_below)
    for (std::size_t a = 0; a < j; ++a) {
        below += ab[a] < last;
        at_or_below += ab[a] <= last;
    }
#pragma omp simd reduction(+ : below, at_or_below)
    for (std::size_t b = 0; b < j; ++b) {
        below += ba[b] < last;
        at_or_below += ba[b] <= last;
    }
    if (below <= k && k < at_or_below) return last;
    // Otherwise order only the values at or below a bound of the k-th:
    // the previous value when the k-th fell, else the guess. Branch-free:
    // every value is written, the count moves on for those kept (never
    // for NaN).
    const double bound = below > k ? last : carried.guess;
    std::size_t c = 0;
    for (std::size_t a = 0; a < j; ++a) {
        buf[c] = ab[a];
        c += ab[a] <= bound;
    }
    for (std::size_t b = 0; b < j; ++b) {
        buf[c] = ba[b];
        c += ba[b] <= bound;
    }
    if (c <= k) {  // the guess was too low: order them all
        c = 0;
        for (std::size_t a = 0; a < j; ++a) buf[c++] = ab[a] == ab[a] ? ab[a] : kInf;
        for (std::size_t b = 0; b < j; ++b) buf[c++] = ba[b] == ba[b] ? ba[b] : kInf;
    }
    const std::size_t spare = std::min(k + kSpare, c - 1);
    if (c <= kSortAll) {
        // A few values: insertion sort beats selection's bookkeeping.
        for (std::size_t i = 1; i < c; ++i) {
            const double v = buf[i];
            std::size_t to = i;
            for (; to > 0 && v < buf[to - 1]; --to) buf[to] = buf[to - 1];
            buf[to] = v;
        }
    } else {
        std::nth_element(buf, buf + spare, buf + c);
        std::nth_element(buf, buf + k, buf + spare);
    }
    carried.guess = buf[spare];
    carried.kth = buf[k];
    return buf[k];
}

// The joint profile's value: its k-th, or when that is +inf (fewer than
// k + 1 finite values) the largest finite one.
double order_statistic(const double* ab, const double* ba, std::size_t j, std::size_t k,
                       Carried& carried, double* buf) {
    const double value = kth_smallest(ab, ba, j, k, carried, buf);
    if (value < kInf) return value;
    double largest = -kInf;
    for (std::size_t a = 0; a < j; ++a)
        if (ab[a] < kInf) largest = std::max(largest, ab[a]);
    for (std::size_t b = 0; b < j; ++b)
        if (ba[b] < kInf) largest = std::max(largest, ba[b]);
    return largest > -kInf ? largest : kInf;
}

}  // namespace

void joint_profile_order_statistic(const double* scores, std::uint64_t count,
                                   std::uint64_t pieces, std::uint64_t j, std::uint64_t k,
                                   double* out) {
    if (count == 0 || pieces == 0 || j == 0) return;
    k = std::min<std::uint64_t>(k, 2 * j - 1);
    const std::size_t rows = count + j - 1, stride = pieces * j;
    // Sliding minima of width j by blocks of j rows (van Herk, Gil and
    // Werman): the window from row w spans the end of w's block, whose
    // minima from each row to the block's end (suffix) are known, and the
    // start of the next block, whose minima from its start (prefix) are.
    // A block of rows at a time for every piece, so that the rows are read
    // while they are in cache; only the nearest-subsequence minima and the
    // carried statistic outlive a (block, piece) step.
    std::vector<double> suffix(j * j), prefix(j * j), ab(j), buf(2 * j);
    std::vector<double> nearest(pieces * rows);  // piece-major: each piece's rows in a run
    std::vector<Carried> carried(pieces);
    auto row = [&](std::size_t r, std::size_t p) { return scores + r * stride + p * j; };
    // Running minima start from a row with NaN as +inf; then x < low ?
    // x : low skips any NaN, and no minimum is NaN.
    auto start_minima = [&](const double* x, double* low) {
        for (std::size_t a = 0; a < j; ++a) low[a] = x[a] == x[a] ? x[a] : kInf;
    };
    auto nearest_in = [&](const double* x) {
        // Four running minima: one would wait on each comparison.
        double low[4] = {kInf, kInf, kInf, kInf};
        std::size_t a = 0;
        for (; a + 4 <= j; a += 4)
            for (std::size_t u = 0; u < 4; ++u) low[u] = x[a + u] < low[u] ? x[a + u] : low[u];
        for (; a < j; ++a) low[0] = x[a] < low[0] ? x[a] : low[0];
        return std::min(std::min(low[0], low[1]), std::min(low[2], low[3]));
    };
    for (std::size_t first = 0; first < count; first += j) {
        // count <= rows - j + 1, so the block from `first` is whole.
        const std::size_t next = first + j, in_next = std::min(j, rows - next);
        for (std::size_t p = 0; p < pieces; ++p) {
            double* su = suffix.data();
            double* pr = prefix.data();
            double* near = nearest.data() + p * rows;
            start_minima(row(first + j - 1, p), su + (j - 1) * j);
            for (std::size_t b = j - 1; b-- > 0;) {
                const double* x = row(first + b, p);
                const double* below = su + (b + 1) * j;
                double* o = su + b * j;
#pragma omp simd
                for (std::size_t a = 0; a < j; ++a) o[a] = x[a] < below[a] ? x[a] : below[a];
            }
            if (first == 0)
                for (std::size_t b = 0; b < j; ++b) near[b] = nearest_in(row(b, p));
            for (std::size_t b = 0; b < in_next; ++b) {
                const double* x = row(next + b, p);
                double* o = pr + b * j;
                near[next + b] = nearest_in(x);
                if (b == 0) {
                    start_minima(x, o);
                    continue;
                }
                const double* above = o - j;
#pragma omp simd
                for (std::size_t a = 0; a < j; ++a) o[a] = x[a] < above[a] ? x[a] : above[a];
            }
            const std::size_t stop = std::min<std::size_t>(next, count);
            for (std::size_t w = first; w < stop; ++w) {
                const std::size_t b = w - first;
                const double* s = su + b * j;
                if (b == 0) {
                    std::copy(s, s + j, ab.data());
                } else {
                    const double* q = pr + (b - 1) * j;
#pragma omp simd
                    for (std::size_t a = 0; a < j; ++a) ab[a] = s[a] < q[a] ? s[a] : q[a];
                }
                out[w * pieces + p] =
                    order_statistic(ab.data(), near + w, j, k, carried[p], buf.data());
            }
        }
    }
}

std::vector<std::int64_t> chain_from(const std::int64_t* left_I, const std::int64_t* right_I,
                                     std::uint64_t l, std::uint64_t start) {
    std::vector<std::int64_t> chain{static_cast<std::int64_t>(start)};
    // A right neighbour lies to the right, so the walk ends within l steps
    // (arrays that say otherwise end the chain).
    for (std::int64_t at = chain.back();;) {
        const std::int64_t next = right_I[at];
        if (next <= at || static_cast<std::uint64_t>(next) >= l || left_I[next] != at) break;
        chain.push_back(next);
        at = next;
    }
    return chain;
}

}  // namespace telvaro
