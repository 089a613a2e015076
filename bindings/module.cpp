#include <telvaro/telvaro.h>

#include "common.h"

namespace {

// The capsule needs a non-null pointer; nothing reads this object.
const char cleanup_token = 0;

// Runs when `_cleanup` is destroyed: at interpreter shutdown, when the module
// is freed, or when a user deletes the attribute. Finalizes a backend that
// the module left initialized; it must not throw.
void finalize_at_teardown(void*) noexcept {
    if (!telvaro_py::module_initialized) return;
    try {
        telvaro::finalize();
    } catch (...) {
    }
    telvaro_py::module_initialized = false;
}

}  // namespace

NB_MODULE(_telvaro, m) {
    m.doc() = "Compute matrix profiles of time series.";
    telvaro_py::register_lifecycle(m);
    telvaro_py::register_blocks(m);
    telvaro_py::register_joins(m);
    m.attr("_cleanup") =
        nanobind::capsule(&cleanup_token, finalize_at_teardown);
}
