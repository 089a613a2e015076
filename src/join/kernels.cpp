// Run-time choice among the kernel versions compiled for several instruction
// sets (kernels_<isa>.cpp), and the block cutting of the self-join.
#include "join/kernels.h"

#include <cmath>
#include <initializer_list>

namespace telvaro::detail {

namespace isa_baseline {
extern const KernelSet kernel_set;
}
#if defined(TELVARO_X86_DISPATCH)
namespace isa_avx2 {
extern const KernelSet kernel_set;
}
namespace isa_avx512 {
extern const KernelSet kernel_set;
}
#endif

const KernelSet* kernels_for(Isa isa) {
    switch (isa) {
        case Isa::baseline:
            return &isa_baseline::kernel_set;
#if defined(TELVARO_X86_DISPATCH)
        // The features of x86-64-v3 and v4 that the compiler may use in
        // these loops, named one by one so that every compiler knows them.
        case Isa::avx2_fma:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                           __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2")
                       ? &isa_avx2::kernel_set
                       : nullptr;
        case Isa::avx512:
            return kernels_for(Isa::avx2_fma) && __builtin_cpu_supports("avx512f") &&
                           __builtin_cpu_supports("avx512dq") &&
                           __builtin_cpu_supports("avx512bw") &&
                           __builtin_cpu_supports("avx512vl") &&
                           __builtin_cpu_supports("avx512cd")
                       ? &isa_avx512::kernel_set
                       : nullptr;
#endif
        default:
            return nullptr;
    }
}

const KernelSet& active_kernels() {
    static const KernelSet* const chosen = [] {
        for (Isa isa : {Isa::avx512, Isa::avx2_fma})
            if (const KernelSet* set = kernels_for(isa)) return set;
        return kernels_for(Isa::baseline);
    }();
    return *chosen;
}

std::uint64_t selfjoin_block_begin(std::uint64_t R, int c, int C) {
    if (c >= C) return R;
    const double Rd = static_cast<double>(R);
    const double s = std::sqrt(1.0 - static_cast<double>(c) / static_cast<double>(C));
    return static_cast<std::uint64_t>(std::fma(-s, Rd, Rd));
}

}  // namespace telvaro::detail
