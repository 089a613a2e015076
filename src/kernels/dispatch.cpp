// Run-time choice among the kernel versions compiled for several instruction
// sets (isa_<name>.cpp).
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "kernels/isa.h"
#include "kernels/multi_kernels.h"
#include "kernels/row_block_kernels.h"
#include "kernels/seed_kernels.h"
#include "kernels/tile_kernels.h"

namespace telvaro::detail {

// Each version defines its four tables in a namespace of its own, so the same table names can be
// linked side by side. The guards around the uses below must match those around the cases of
// versions_for, which names these namespaces.
#define TELVARO_DECLARE_ISA(name)                 \
    namespace name {                              \
    extern const KernelSet kernel_set;            \
    extern const TileKernelSet tile_kernel_set;   \
    extern const MultiKernelSet multi_kernel_set; \
    extern const SeedKernelSet seed_kernel_set;   \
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

namespace {

// The tables of one version: all four pointers are set or all four are null, so a test of one of
// them answers for the rest.
struct Versions {
    const KernelSet* rows;
    const TileKernelSet* tiles;
    const MultiKernelSet* multi;
    const SeedKernelSet* seeds;
};

#if defined(TELVARO_X86_DISPATCH)
// The features of x86-64-v3 and v4 that the compiler may use in these
// loops, named one by one so that every compiler knows them.
bool has_avx2_fma() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
           __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
}
// The 512-bit version also needs everything the AVX2 one does. A processor with avx512f but
// without avx512vl, for instance, is refused here and can still get the AVX2 version.
bool has_avx512() {
    return has_avx2_fma() && __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512cd");
}
#endif

// Null when not built or not run by this processor.
Versions versions_for(Isa isa) {
    switch (isa) {
        case Isa::baseline:
            return {&isa_baseline::kernel_set, &isa_baseline::tile_kernel_set, &isa_baseline::multi_kernel_set,
                    &isa_baseline::seed_kernel_set};
#if defined(TELVARO_X86_DISPATCH)
        case Isa::avx2_fma:
            if (has_avx2_fma()) return {&isa_avx2::kernel_set, &isa_avx2::tile_kernel_set, &isa_avx2::multi_kernel_set,
                    &isa_avx2::seed_kernel_set};
            // Built but not runnable here: leaves the switch for the null result, as does a
            // version whose case was not compiled in.
            break;
        case Isa::avx512:
            if (has_avx512()) return {&isa_avx512::kernel_set, &isa_avx512::tile_kernel_set, &isa_avx512::multi_kernel_set,
                    &isa_avx512::seed_kernel_set};
            break;
#endif
#if defined(TELVARO_NEON_DISPATCH)
        // Advanced SIMD is part of every 64-bit ARM processor.
        case Isa::neon:
            return {&isa_neon::kernel_set, &isa_neon::tile_kernel_set, &isa_neon::multi_kernel_set,
                    &isa_neon::seed_kernel_set};
#endif
        default:
            break;
    }
    return {nullptr, nullptr, nullptr, nullptr};
}

// The versions that can be forced here, in the order of kEveryIsa, such as "baseline, avx2".
// Baseline needs no processor test, so the list is never empty.
std::string available_names() {
    std::string names;
    for (Isa isa : kEveryIsa)
        if (isa_available(isa)) names += (names.empty() ? "" : ", ") + std::string(isa_name(isa));
    return names;
}

// An unset or empty TELVARO_ISA leaves the choice to the processor tests; any other value must
// equal a name exactly, so "AVX2" is rejected as unknown.
Isa choose_isa() {
    const char* forced = std::getenv("TELVARO_ISA");
    if (forced && *forced) {
        for (Isa isa : kEveryIsa) {
            if (std::string(forced) != isa_name(isa)) continue;
            if (isa_available(isa)) return isa;
            // The name is known but its tables are null, which gets a message of its own, apart
            // from that for a misspelt name.
            throw std::invalid_argument("TELVARO_ISA=" + std::string(forced) +
                                        ": this build or processor lacks that kernel version "
                                        "(available: " + available_names() + ")");
        }
        throw std::invalid_argument("TELVARO_ISA=" + std::string(forced) +
                                    ": unknown kernel version (available: " +
                                    available_names() + ")");
    }
    // The order matters: a processor that passes the avx512 test passes the avx2 one too, so the
    // wider version has to be tried first.
    for (Isa isa : {Isa::avx512, Isa::avx2_fma, Isa::neon})
        if (isa_available(isa)) return isa;
    return Isa::baseline;
}

}  // namespace

const char* isa_name(Isa isa) {
    switch (isa) {
        case Isa::baseline: return "baseline";
        case Isa::avx2_fma: return "avx2";
        case Isa::avx512: return "avx512";
        case Isa::neon: return "neon";
    }
    return "unknown";
}

bool isa_available(Isa isa) { return versions_for(isa).rows != nullptr; }

Isa active_isa() {
    // Initialized once, even with several threads calling; later changes to TELVARO_ISA have no
    // effect. If choose_isa throws, nothing is stored and the next call chooses again.
    static const Isa chosen = choose_isa();
    return chosen;
}

std::vector<std::string> cpu_features() {
    std::vector<std::string> found;
#if defined(TELVARO_X86_DISPATCH)
    // Fills in the processor data that __builtin_cpu_supports reads, in case this runs before the
    // runtime's own constructors have.
    __builtin_cpu_init();
#define TELVARO_FEATURE(name) \
    if (__builtin_cpu_supports(name)) found.emplace_back(name);
    // sse2 and avx are only reported: no version's test reads them.
    TELVARO_FEATURE("sse2")
    TELVARO_FEATURE("avx")
    TELVARO_FEATURE("avx2")
    TELVARO_FEATURE("fma")
    TELVARO_FEATURE("bmi")
    TELVARO_FEATURE("bmi2")
    TELVARO_FEATURE("avx512f")
    TELVARO_FEATURE("avx512dq")
    TELVARO_FEATURE("avx512bw")
    TELVARO_FEATURE("avx512vl")
    TELVARO_FEATURE("avx512cd")
#undef TELVARO_FEATURE
#elif defined(__aarch64__)
    found.emplace_back("neon");
#endif
    return found;
}

// This and the next three lookups return null for a version that is not available, so a caller
// passing an arbitrary Isa must check the result.
const KernelSet* kernels_for(Isa isa) { return versions_for(isa).rows; }
const TileKernelSet* tile_kernels_for(Isa isa) { return versions_for(isa).tiles; }
const MultiKernelSet* multi_kernels_for(Isa isa) { return versions_for(isa).multi; }
const SeedKernelSet* seed_kernels_for(Isa isa) { return versions_for(isa).seeds; }

const KernelSet& active_kernels() {
    // Never null, since choose_isa returns only versions whose tables exist. The first call may
    // throw what active_isa throws; the other active_ functions work alike.
    static const KernelSet* const chosen = kernels_for(active_isa());
    return *chosen;
}

const TileKernelSet& active_tile_kernels() {
    static const TileKernelSet* const chosen = tile_kernels_for(active_isa());
    return *chosen;
}

const MultiKernelSet& active_multi_kernels() {
    static const MultiKernelSet* const chosen = multi_kernels_for(active_isa());
    return *chosen;
}

const SeedKernelSet& active_seed_kernels() {
    static const SeedKernelSet* const chosen = seed_kernels_for(active_isa());
    return *chosen;
}

}  // namespace telvaro::detail
