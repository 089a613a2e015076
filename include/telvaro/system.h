#pragma once
// What the engine runs on: the kernel version chosen for this processor, and
// the number of threads its calls use. Plain C++; no Python.

#include <string>
#include <vector>

#include "telvaro/export.h"

namespace telvaro {

struct KernelInfo {
    std::string version;                 // "baseline", "avx2", "avx512" or "neon"
    std::vector<std::string> available;  // the versions this build and processor run
    std::vector<std::string> features;   // the processor features the choice looks at
};

// The kernel version in use: the one the environment variable TELVARO_ISA
// names, else the fastest available; every version gives the same bits.
// Throws std::invalid_argument when TELVARO_ISA names a version that this
// build or processor lacks.
TELVARO_API KernelInfo kernel_info();

// Threads that the engine's calls made from the calling thread use (OpenMP's
// team size of that thread; other threads keep theirs).
TELVARO_API int thread_count();
// Sets it for the calling thread (threads >= 1) and returns the previous value.
TELVARO_API int set_thread_count(int threads);

}  // namespace telvaro
