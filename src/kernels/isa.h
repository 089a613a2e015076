#pragma once

namespace telvaro::detail {

// Instruction sets the kernels are compiled for (isa_<name>.cpp); every
// version gives the same bits.
enum class Isa { baseline, avx2_fma, avx512 };

}  // namespace telvaro::detail
