// The join kernels compiled for one instruction set (flags set by the build).
#define TELVARO_ISA isa_avx512
#include "join/kernels_impl.h"
