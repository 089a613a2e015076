// The join kernels compiled for one instruction set (flags set by the build).
#define TELVARO_ISA isa_avx2
#include "join/kernels_impl.h"
