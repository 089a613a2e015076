#include <stdexcept>

#include "telvaro/telvaro.h"

namespace telvaro {
namespace {
// Plain flag: callers serialize initialize/finalize (the Python module does
// so through the interpreter lock).
bool backend_initialized = false;
}  // namespace

void initialize() {
    if (backend_initialized)
        throw std::runtime_error(
            "telvaro already initialized. Call finalize() first.");
    backend_initialized = true;
}

void finalize() {
    if (!backend_initialized)
        throw std::runtime_error("telvaro not initialized.");
    backend_initialized = false;
}

int get_device_count() { return 1; }

void use_device(int device) {
    if (device != 0)
        throw std::runtime_error("CPU backend only supports device 0.");
}

int get_current_device() { return 0; }

}  // namespace telvaro
