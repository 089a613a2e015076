// The join kernels compiled for one instruction set (flags set by the build).
#define TELVARO_ISA isa_baseline
#include "kernels/row_block_kernels_impl.h"
#include "kernels/tile_kernels_impl.h"
#include "kernels/seed_kernels_impl.h"
