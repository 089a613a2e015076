// libFuzzer harness over the engine's exported array functions. The input
// picks a function and mode, the sizes (always within 1 <= m <= n) and the
// values: either raw 8-byte patterns (any double: NaN payloads, infinities,
// subnormals, huge magnitudes) or small integers on a chosen binary scale, so
// that exact repeats and constant runs are common too. Besides the
// sanitizers' checks, every join result must be a distance: never NaN, never
// negative.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const std::uint8_t choice = in.byte();
    const bool normalize = choice & 1;
    const bool raw = choice & 2;
    const int exponent = static_cast<int>(in.byte() % 64) * 32 - 1074;  // 2^-1074 .. 2^942
    const std::uint64_t n1 = 1 + in.byte() % 96;
    const std::uint64_t n2 = 1 + in.byte() % 96;
    const std::uint64_t rows = in.byte() % 4;
    const std::uint64_t m = 1 + in.byte() % (n1 < n2 ? n1 : n2);
    const std::vector<double> T1 = in.values(n1, raw, exponent);
    const std::vector<double> T2 = in.values(n2, raw, exponent);
    const std::uint64_t l1 = n1 - m + 1;

    switch ((choice >> 2) % 6) {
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
