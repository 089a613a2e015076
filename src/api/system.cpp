/*
 * Reports which instruction-set kernels are active and available, and reads or sets OpenMP's
 * thread limit; set_thread_count() refuses values below 1 and returns the previous limit, so a
 * caller can restore it later.
 */
#include "telvaro/system.h"

#include <omp.h>

#include <stdexcept>

#include "kernels/isa.h"

namespace telvaro {

KernelInfo kernel_info() {
    KernelInfo info;
    info.version = detail::isa_name(detail::active_isa());
    for (detail::Isa isa : detail::kEveryIsa)
        if (detail::isa_available(isa)) info.available.emplace_back(detail::isa_name(isa));
    info.features = detail::cpu_features();
    return info;
}

int thread_count() { return omp_get_max_threads(); }

int set_thread_count(int threads) {
    if (threads < 1) throw std::invalid_argument("the thread count must be at least 1");
    const int previous = omp_get_max_threads();
    omp_set_num_threads(threads);
    return previous;
}

}  // namespace telvaro
