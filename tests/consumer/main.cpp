#include <cmath>
#include <cstdio>
#include <vector>

#include <telvaro/telvaro.h>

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
    std::printf("%.3f %.3f\n", std::fabs(P[0]), std::fabs(P[56]));
    return 0;
}
