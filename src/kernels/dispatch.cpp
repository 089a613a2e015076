// Run-time choice among the kernel versions compiled for several instruction
// sets (isa_<name>.cpp).
#include "kernels/row_block_kernels.h"
#include "kernels/tile_kernels.h"

#include <initializer_list>

namespace telvaro::detail {

namespace isa_baseline {
extern const KernelSet kernel_set;
extern const TileKernelSet tile_kernel_set;
}  // namespace isa_baseline
#if defined(TELVARO_X86_DISPATCH)
namespace isa_avx2 {
extern const KernelSet kernel_set;
extern const TileKernelSet tile_kernel_set;
}  // namespace isa_avx2
namespace isa_avx512 {
extern const KernelSet kernel_set;
extern const TileKernelSet tile_kernel_set;
}  // namespace isa_avx512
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

const TileKernelSet* tile_kernels_for(Isa isa) {
    // Each instruction set carries both kernel families, so the same check
    // decides for both.
    const KernelSet* row_blocks = kernels_for(isa);
    if (!row_blocks) return nullptr;
    if (row_blocks == &isa_baseline::kernel_set) return &isa_baseline::tile_kernel_set;
#if defined(TELVARO_X86_DISPATCH)
    if (row_blocks == &isa_avx2::kernel_set) return &isa_avx2::tile_kernel_set;
    if (row_blocks == &isa_avx512::kernel_set) return &isa_avx512::tile_kernel_set;
#endif
    return nullptr;
}

const TileKernelSet& active_tile_kernels() {
    static const TileKernelSet* const chosen = [] {
        for (Isa isa : {Isa::avx512, Isa::avx2_fma})
            if (const TileKernelSet* set = tile_kernels_for(isa)) return set;
        return tile_kernels_for(Isa::baseline);
    }();
    return *chosen;
}

}  // namespace telvaro::detail
