#pragma once

#include <string>
#include <vector>

namespace telvaro::detail {

// Instruction sets the kernels are compiled for (isa_<name>.cpp); every
// version gives the same bits.
enum class Isa { baseline, avx2_fma, avx512, neon };

inline constexpr Isa kEveryIsa[] = {Isa::baseline, Isa::avx2_fma, Isa::avx512, Isa::neon};

// The name TELVARO_ISA takes: "baseline", "avx2", "avx512", "neon".
const char* isa_name(Isa isa);

// Whether this build carries `isa`'s kernels and this processor runs them.
bool isa_available(Isa isa);

// The version the engine runs, chosen once: the one the environment
// variable TELVARO_ISA names, or else the fastest available. Throws
// std::invalid_argument when TELVARO_ISA names an unknown version or one
// that this build or processor lacks (never a silent fallback: a forced
// version is asked for in order to test it).
Isa active_isa();

// The processor features the dispatch looks at, those present only
// ("avx2", "fma", "avx512f", ..., "neon").
std::vector<std::string> cpu_features();

}  // namespace telvaro::detail
