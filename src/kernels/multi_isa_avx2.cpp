// The multi-dimensional tile kernels compiled for one instruction set
// (flags set by the build, as for isa_avx2.cpp).
#define TELVARO_ISA isa_avx2
#include "kernels/multi_kernels_impl.h"
