// How many 512-bit fused multiply-adds one core issues per cycle when their
// operand comes from a register, from a 512-bit load, or from a broadcast
// 8-byte load; and how many 512-bit loads alone. It backs what
// benchmarks/results.md says bounds the passes (x86-64 with AVX-512 only):
//
//     g++ -O2 -mavx512f benchmarks/operand_throughput.cpp -o /tmp/operand_throughput
//     /tmp/operand_throughput
//
// Cycles are counted against a chain of dependent integer multiplications
// (3 cycles each), so the figures hold at whatever clock the core runs.
// Twelve independent accumulators cover the FMA latency.
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr long kRounds = 100000000;

#define TWELVE(op) op(0) op(1) op(2) op(3) op(4) op(5) op(6) op(7) op(8) op(9) op(10) op(11)
#define FMA_REGISTER(k) "vfmadd231pd %%zmm20, %%zmm21, %%zmm" #k "\n"
#define FMA_LOAD(k) "vfmadd231pd " #k "*64(%0), %%zmm21, %%zmm" #k "\n"
#define FMA_BROADCAST(k) "vfmadd231pd " #k "*8(%0)%{1to8%}, %%zmm21, %%zmm" #k "\n"
#define LOAD(k) "vmovupd " #k "*64(%0), %%zmm" #k "\n"

}  // namespace

int main() {
    auto* values = static_cast<double*>(std::aligned_alloc(64, 12 * 64));
    for (int k = 0; k < 12 * 8; ++k) values[k] = 1.0;
    asm volatile("vbroadcastsd (%0), %%zmm20\n vbroadcastsd (%0), %%zmm21" ::"r"(values)
                 : "xmm20", "xmm21");

    long x = 3;
    double start = now();
    for (long i = 0; i < kRounds; ++i)
        asm volatile("imul %0, %0\n imul %0, %0\n imul %0, %0\n imul %0, %0" : "+r"(x));
    const double cycle = (now() - start) / (12.0 * kRounds);
    std::printf("clock: %.2f GHz\n", 1e-9 / cycle);

#define PER_CYCLE(name, body)                                                                  \
    start = now();                                                                             \
    for (long i = 0; i < kRounds; ++i)                                                         \
        asm volatile(body ::"r"(values)                                                        \
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", \
                       "xmm9", "xmm10", "xmm11");                                              \
    std::printf("%-34s %.2f per cycle\n", name, 12.0 * kRounds * cycle / (now() - start));

    PER_CYCLE("FMA, register operands", TWELVE(FMA_REGISTER))
    PER_CYCLE("FMA, one operand a 512-bit load", TWELVE(FMA_LOAD))
    PER_CYCLE("FMA, one operand a broadcast load", TWELVE(FMA_BROADCAST))
    PER_CYCLE("512-bit loads", TWELVE(LOAD))
    std::free(values);
}
