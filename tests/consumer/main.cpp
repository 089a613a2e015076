/*
 * Prints the distances of two matching windows, then checks that a self-join run as one job and
 * the same join assembled tile by tile agree bit for bit. The assembly prepares the series once,
 * starts from empty records, merges the records of each tile and finishes last. The outcome shows
 * only in the printed text, as the exit status is 0 either way.
 */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <telvaro/distributed.h>
#include <telvaro/profile.h>
#include <telvaro/telvaro.h>

// The join put together from its pieces, as a distributed run does: tile
// by tile on slices of the prepared series, merged in reverse order.
static bool pieces_match_the_job(const std::vector<double>& T, std::uint64_t m) {
    telvaro::ProfileJob job = telvaro::ProfileJob::self_join(T.data(), T.size(), m, true, true);
    job.run();
    const telvaro::ProfileResult expected = job.take_result();

    const telvaro::JoinSpec spec{m, true, true, true};
    const telvaro::PreparedJoin prepared = telvaro::prepare_self_join(T.data(), T.size(), m, true);
    const telvaro::PreparedWindows& s = prepared.cols;
    const auto tiles = telvaro::join_tiles(spec, s.l, s.l);
    telvaro::JoinRecords records = telvaro::empty_join_records(spec, s.l);
    // The pointers lead into the arrays of `prepared`, moved on by f so that entry 0 is window
    // `first`; `prepared` must outlive them.
    auto slice = [&](std::int64_t first, std::int64_t stop) {
        const auto f = static_cast<std::uint64_t>(first);
        return telvaro::WindowSlice{f,
                                    static_cast<std::uint64_t>(stop - first),
                                    s.arithmetic,
                                    s.X.data() + f,
                                    s.mu.data() + f,
                                    s.df.data() + f,
                                    s.dg.data() + f,
                                    s.scale.data() + f,
                                    s.norm2.data() + f};
    };
    // Each tile gets just the rows and columns it covers. A merge that depended on the order of
    // the tiles would show up as a mismatch below.
    for (auto t = tiles.rbegin(); t != tiles.rend(); ++t)
        telvaro::merge_tile_records(
            spec, records,
            telvaro::run_tiles(spec, &*t, 1, slice(t->r0, t->r1), slice(t->c0, t->c1), 1));
    const telvaro::ProfileResult got =
        telvaro::finish_join(spec, std::move(records), T.data(), nullptr);
    return got.P.size() == expected.P.size() &&
           std::memcmp(got.P.data(), expected.P.data(), got.P.size() * sizeof(double)) == 0 &&
           std::memcmp(got.I.data(), expected.I.data(), got.I.size() * sizeof(std::int64_t)) == 0;
}

// Two copies of one pattern with noise between them: each copy's nearest
// neighbour is the other one, at distance 0.
int main() {
    const std::uint64_t m = 16;
    std::vector<double> T;
    for (int copy = 0; copy < 2; ++copy) {
        for (std::uint64_t k = 0; k < m; ++k) T.push_back(std::sin(0.4 * double(k)));
        for (int k = 0; k < 40; ++k) T.push_back(std::cos(1.7 * k * k));
    }
    std::vector<double> P(T.size() - m + 1);
    telvaro::selfjoin(T.data(), P.data(), T.size(), m, true);
    // Window 56 starts the second copy (16 pattern values + 40 noise values); fabs keeps a -0 from
    // printing as -0.000.
    std::printf("%.3f %.3f\n", std::fabs(P[0]), std::fabs(P[56]));
    std::printf("pieces match: %d\n", pieces_match_the_job(T, m) ? 1 : 0);
    return 0;
}
