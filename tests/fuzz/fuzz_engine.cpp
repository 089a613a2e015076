// libFuzzer harness over the engine's exported functions. The input picks a
// function and mode, the sizes (always within 1 <= m <= n) and the values:
// either raw 8-byte patterns (any double: NaN payloads, infinities,
// subnormals, huge magnitudes) or small integers on a chosen binary scale, so
// that exact repeats and constant runs are common too. Besides the
// sanitizers' checks, every join result must be a distance: never NaN, never
// negative. The tiled joins (telvaro::ProfileJob) are also held to their
// rules: -1 exactly where the distance is +inf, P the nearer of the left and
// right profiles, the same bits with and without indices, from a batch row
// and a single series, in any order of tiles; nothing computed after a
// cancel; upper bounds from a run cut short by its time budget.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <telvaro/profile.h>
#include <telvaro/telvaro.h>

namespace {

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

    // Values: raw bit patterns, or small integers times 2^exponent.
    std::vector<double> values(std::uint64_t count, bool raw, int exponent) {
        std::vector<double> out(count);
        for (double& x : out) {
            if (raw) {
                std::uint64_t bits = 0;
                for (int b = 0; b < 8; ++b) bits |= std::uint64_t{byte()} << (8 * b);
                std::memcpy(&x, &bits, sizeof x);
            } else {
                x = std::ldexp(static_cast<double>(static_cast<std::int8_t>(byte()) % 8), exponent);
            }
        }
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

void check_distances(const std::vector<double>& P) {
    for (double d : P)
        if (std::isnan(d) || d < 0.0) __builtin_trap();
}

// The new entry points give +0 for a distance of 0, never -0.
void check_profile_distances(const std::vector<double>& P) {
    for (double d : P)
        if (std::isnan(d) || std::signbit(d)) __builtin_trap();
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// I is -1 exactly where P is +inf.
void check_index(const std::vector<double>& P, const std::vector<std::int64_t>& I,
                 std::uint64_t partners) {
    if (I.size() != P.size()) __builtin_trap();
    for (std::size_t k = 0; k < P.size(); ++k) {
        if ((I[k] == -1) != std::isinf(P[k])) __builtin_trap();
        if (I[k] < -1 || I[k] >= static_cast<std::int64_t>(partners)) __builtin_trap();
    }
}

// The rules of a result with `rows` x l entries whose neighbours are among
// `partners` windows; `sides`: a self-join with indices and exclusion zone excl.
void check_result(const telvaro::ProfileResult& r, std::uint64_t rows, std::uint64_t l,
                  std::uint64_t partners, bool index, bool sides, std::uint64_t excl) {
    if (r.P.size() != rows * l) __builtin_trap();
    check_profile_distances(r.P);
    if (!index) {
        if (!r.I.empty() || !r.left_P.empty() || !r.right_P.empty()) __builtin_trap();
        return;
    }
    check_index(r.P, r.I, partners);
    if (!sides) {
        if (!r.left_P.empty() || !r.right_P.empty()) __builtin_trap();
        return;
    }
    check_profile_distances(r.left_P);
    check_profile_distances(r.right_P);
    check_index(r.left_P, r.left_I, partners);
    check_index(r.right_P, r.right_I, partners);
    for (std::size_t k = 0; k < r.P.size(); ++k) {
        const auto i = static_cast<std::int64_t>(k % l), e = static_cast<std::int64_t>(excl);
        if (r.left_I[k] != -1 && r.left_I[k] > i - e - 1) __builtin_trap();
        if (r.right_I[k] != -1 && r.right_I[k] < i + e + 1) __builtin_trap();
        // The nearer side, the left one on a tie.
        const bool right = r.right_P[k] < r.left_P[k];
        const double P = right ? r.right_P[k] : r.left_P[k];
        if (std::memcmp(&P, &r.P[k], sizeof P) != 0) __builtin_trap();
        if (r.I[k] != (right ? r.right_I[k] : r.left_I[k])) __builtin_trap();
    }
}

// Where a window has a finite distance, it and its neighbour are valid.
void check_validity(const std::vector<double>& P, const std::vector<std::int64_t>& I,
                    const std::vector<std::uint8_t>& valid, const std::vector<std::uint8_t>& valid_partner) {
    for (std::size_t k = 0; k < P.size(); ++k) {
        if (std::isinf(P[k])) continue;
        if (!valid[k]) __builtin_trap();
        if (!I.empty() && !valid_partner[static_cast<std::size_t>(I[k])]) __builtin_trap();
    }
}

// Each entry of `bound` is at least the one of `exact`.
void check_upper_bound(const std::vector<double>& bound, const std::vector<double>& exact) {
    if (bound.size() != exact.size()) __builtin_trap();
    for (std::size_t k = 0; k < bound.size(); ++k)
        if (!(bound[k] >= exact[k])) __builtin_trap();
}

// The tiled joins and the single-window functions. `which`: 0 self-join,
// 1 AB-join, 2 batch, 3 distance profile.
void fuzz_profile(Input& in, unsigned which, bool normalize, bool raw, int exponent) {
    const std::uint8_t control = in.byte();
    const bool index = control & 1;
    // Long series span several tiles (the smallest tile is 1024 windows).
    const std::uint64_t cap = control & 2 ? 2100 : 96;
    const unsigned mode = (control >> 2) % 3;  // plain, cancelled before run(), time budget
    const bool self_profile = control & 32;    // distance profile of T1 in itself
    const std::uint64_t n1 = 1 + (in.byte() | std::uint64_t{in.byte()} << 8) % cap;
    const std::uint64_t n2 = 1 + (in.byte() | std::uint64_t{in.byte()} << 8) % cap;
    const std::uint64_t rows = in.byte() % 4;
    const std::uint64_t m = 1 + in.byte() % std::min(n1, n2);
    const std::uint8_t budget_choice = in.byte();
    const std::uint64_t seed = in.byte();
    const std::vector<double> T1 = in.values(n1, raw, exponent);
    const std::vector<double> T2 = in.values(n2, raw, exponent);
    const std::uint64_t l1 = n1 - m + 1, l2 = n2 - m + 1;
    const std::uint64_t excl = telvaro::exclusion_zone(m);
    std::vector<std::uint8_t> valid1(l1), valid2(l2);
    telvaro::valid_windows(T1.data(), valid1.data(), n1, m, normalize);
    telvaro::valid_windows(T2.data(), valid2.data(), n2, m, normalize);

    if (which == 3) {
        const std::uint64_t at = seed % l1;
        const std::vector<std::uint8_t>& valid_other = self_profile ? valid1 : valid2;
        std::vector<double> D(valid_other.size());
        telvaro::distance_profile(T1.data(), n1, at, self_profile ? T1.data() : T2.data(),
                                  self_profile ? n1 : n2, D.data(), m, normalize, self_profile);
        check_profile_distances(D);
        for (std::uint64_t j = 0; j < D.size(); ++j) {
            const bool excluded = self_profile && (j > at ? j - at : at - j) <= excl;
            if ((excluded || !valid1[at] || !valid_other[j]) && !std::isinf(D[j])) __builtin_trap();
        }
        return;
    }

    // rows copies of T1 for a batch, each shifted by one value, cyclically.
    std::vector<double> batch(rows * n1);
    for (std::uint64_t r = 0; r < rows; ++r)
        for (std::uint64_t i = 0; i < n1; ++i) batch[r * n1 + i] = T1[(i + r) % n1];
    auto make = [&](bool with_index) {
        if (which == 0) return telvaro::ProfileJob::self_join(T1.data(), n1, m, normalize, with_index);
        if (which == 1)
            return telvaro::ProfileJob::ab_join(T1.data(), n1, T2.data(), n2, m, normalize, with_index);
        return telvaro::ProfileJob::batch(batch.data(), rows, n1, m, normalize, with_index);
    };
    const std::uint64_t count_rows = which == 2 ? rows : 1;
    const std::uint64_t partners = which == 1 ? l2 : l1;
    const bool sides = index && which != 1;

    telvaro::ProfileJob full = make(index);
    full.run();
    if (!full.complete() || full.pairs_done() != full.pairs_total()) __builtin_trap();
    const telvaro::ProfileResult exact = full.take_result();
    check_result(exact, count_rows, l1, partners, index, sides, excl);
    if (which == 0) check_validity(exact.P, exact.I, valid1, valid1);
    if (which == 1) check_validity(exact.P, exact.I, valid1, valid2);

    if (mode == 0) {
        if (index) {
            // The distance-only kernels give the same distances.
            telvaro::ProfileJob plain = make(false);
            plain.run();
            if (!same_bits(plain.take_result().P, exact.P)) __builtin_trap();
        }
        // A batch row is the self-join of that row.
        for (std::uint64_t r = 0; which == 2 && r < rows; ++r) {
            telvaro::ProfileJob one =
                telvaro::ProfileJob::self_join(batch.data() + r * n1, n1, m, normalize, index);
            one.run();
            const telvaro::ProfileResult row = one.take_result();
            const std::vector<double> P(exact.P.begin() + static_cast<std::ptrdiff_t>(r * l1),
                                        exact.P.begin() + static_cast<std::ptrdiff_t>((r + 1) * l1));
            if (!same_bits(row.P, P)) __builtin_trap();
        }
        return;
    }

    telvaro::ProfileJob job = make(index);
    if (mode == 1) {
        job.cancel();
        job.run();
        if (job.complete() || job.pairs_done() != 0) __builtin_trap();
        const telvaro::ProfileResult r = job.take_result();
        check_result(r, count_rows, l1, partners, index, sides, excl);
        for (double d : r.P)
            if (!std::isinf(d)) __builtin_trap();
        return;
    }
    // Tiles in a shuffled order, cut short or not: when every tile ran the
    // bits are those of the plain run; otherwise each entry is an upper bound.
    const double budgets[] = {1e-9, 1e-4, 1e3};
    job.run(budgets[budget_choice % 3], seed);
    const bool complete = job.complete();
    if (job.pairs_done() > job.pairs_total() || (complete && job.pairs_done() != job.pairs_total()))
        __builtin_trap();
    const telvaro::ProfileResult r = job.take_result();
    check_result(r, count_rows, l1, partners, index, sides, excl);
    if (complete) {
        if (!same_bits(r.P, exact.P) || r.I != exact.I || !same_bits(r.left_P, exact.left_P) ||
            !same_bits(r.right_P, exact.right_P) || r.left_I != exact.left_I ||
            r.right_I != exact.right_I)
            __builtin_trap();
    } else {
        check_upper_bound(r.P, exact.P);
        check_upper_bound(r.left_P, exact.left_P);
        check_upper_bound(r.right_P, exact.right_P);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const std::uint8_t choice = in.byte();
    const bool normalize = choice & 1;
    const bool raw = choice & 2;
    const int exponent = static_cast<int>(in.byte() % 64) * 32 - 1074;  // 2^-1074 .. 2^942
    const unsigned which = (choice >> 2) % 10;
    if (which >= 6) {
        fuzz_profile(in, which - 6, normalize, raw, exponent);
        return 0;
    }
    const std::uint64_t n1 = 1 + in.byte() % 96;
    const std::uint64_t n2 = 1 + in.byte() % 96;
    const std::uint64_t rows = in.byte() % 4;
    const std::uint64_t m = 1 + in.byte() % (n1 < n2 ? n1 : n2);
    const std::vector<double> T1 = in.values(n1, raw, exponent);
    const std::vector<double> T2 = in.values(n2, raw, exponent);
    const std::uint64_t l1 = n1 - m + 1;

    switch (which) {
        case 0: {
            std::vector<double> P(l1);
            telvaro::selfjoin(T1.data(), P.data(), n1, m, normalize);
            check_distances(P);
            break;
        }
        case 1: {
            std::vector<double> P(l1);
            telvaro::abjoin(T1.data(), T2.data(), P.data(), n1, n2, m, normalize);
            check_distances(P);
            break;
        }
        case 2: {
            // rows copies of T1, each shifted by one value, cyclically.
            std::vector<double> batch(rows * n1);
            for (std::uint64_t r = 0; r < rows; ++r)
                for (std::uint64_t i = 0; i < n1; ++i) batch[r * n1 + i] = T1[(i + r) % n1];
            std::vector<double> P(rows * l1);
            telvaro::selfjoin_batch(batch.data(), P.data(), rows, n1, m, normalize);
            check_distances(P);
            break;
        }
        case 3: {
            std::vector<double> mean(l1), std(l1);
            telvaro::compute_mean_std(T1.data(), mean.data(), std.data(), n1, m);
            break;
        }
        case 4: {
            std::vector<double> out(l1);
            telvaro::sliding_dot_product(T1.data(), T2.data(), out.data(), n1, m);
            break;
        }
        default: {
            std::vector<double> sumsq(l1);
            compute_squared_sum(T1.data(), sumsq.data(), n1, m);
            break;
        }
    }
    return 0;
}
