// The multi-dimensional tile kernels compiled for one instruction set
// (flags set by the build, as for isa_baseline.cpp).
#define TELVARO_ISA isa_baseline
#include "kernels/multi_kernels_impl.h"
