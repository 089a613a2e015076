// The multi-dimensional tile kernels compiled for one instruction set;
// Advanced SIMD is asked for as in isa_neon.cpp.
#define TELVARO_ISA isa_neon
#define TELVARO_NEON_INTRINSICS
#include "kernels/multi_kernels_impl.h"
