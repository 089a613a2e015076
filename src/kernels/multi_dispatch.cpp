// The multi-dimensional tile kernels of the instruction set the engine runs
// (the choice of dispatch.cpp).
#include "kernels/isa.h"
#include "kernels/multi_kernels.h"

namespace telvaro::detail {

#define TELVARO_DECLARE_ISA(name)           \
    namespace name {                        \
    extern const MultiKernelSet multi_kernel_set; \
    }
TELVARO_DECLARE_ISA(isa_baseline)
#if defined(TELVARO_X86_DISPATCH)
TELVARO_DECLARE_ISA(isa_avx2)
TELVARO_DECLARE_ISA(isa_avx512)
#endif
#if defined(TELVARO_NEON_DISPATCH)
TELVARO_DECLARE_ISA(isa_neon)
#endif
#undef TELVARO_DECLARE_ISA

const MultiKernelSet* multi_kernels_for(Isa isa) {
    // Covers the processor test as well as the build: the switch below checks neither, and would
    // hand out AVX-512 code to a processor that cannot run it.
    if (!isa_available(isa)) return nullptr;
    switch (isa) {
        case Isa::baseline:
            return &isa_baseline::multi_kernel_set;
#if defined(TELVARO_X86_DISPATCH)
        case Isa::avx2_fma:
            return &isa_avx2::multi_kernel_set;
        case Isa::avx512:
            return &isa_avx512::multi_kernel_set;
#endif
#if defined(TELVARO_NEON_DISPATCH)
        case Isa::neon:
            return &isa_neon::multi_kernel_set;
#endif
        // Takes the enumerators whose cases the build left out.
        default:
            return nullptr;
    }
}

const MultiKernelSet& active_multi_kernels() {
    // Goes through active_isa, so the multi-dimensional kernels follow the same TELVARO_ISA
    // setting and the same single choice as the other kernels.
    static const MultiKernelSet* const chosen = multi_kernels_for(active_isa());
    return *chosen;
}

}  // namespace telvaro::detail
