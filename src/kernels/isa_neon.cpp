// The join kernels compiled for one instruction set (flags set by the build).
// Advanced SIMD is on in every 64-bit ARM build, the baseline's too, so
// this version asks for the intrinsics itself (simd.h).
#define TELVARO_ISA isa_neon
#define TELVARO_NEON_INTRINSICS
#include "kernels/row_block_kernels_impl.h"
#include "kernels/tile_kernels_impl.h"
#include "kernels/seed_kernels_impl.h"
