// The multi-dimensional tile kernels compiled for one instruction set
// (flags set by the build, as for isa_avx512.cpp).
#define TELVARO_ISA isa_avx512
#include "kernels/multi_kernels_impl.h"
