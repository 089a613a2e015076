/*
 * Starts and stops the backend and selects devices, with one process-wide flag recording whether
 * it is running. initialize() and finalize() must alternate, and the device functions belong
 * between them. The teardown hook in the module's entry code reads the same flag to finalize a
 * backend that was left running.
 */
#include <telvaro/telvaro.h>

#include "common.h"

namespace telvaro_py {

bool module_initialized = false;

void register_lifecycle(nb::module_& m) {
    m.def(
        "initialize",
        []() {
            if (module_initialized)
                throw std::runtime_error(
                    "telvaro already initialized. Call finalize() first.");
            telvaro::initialize();
            // Set only after initialize() has returned, so a failed start leaves the flag false
            // and the call can be repeated.
            module_initialized = true;
        },
        R"(
        Initialize the telvaro backend.

        Initializes all available devices and selects device 0.
    )");

    m.def(
        "finalize",
        []() {
            if (!module_initialized)
                throw std::runtime_error("telvaro not initialized.");
            telvaro::finalize();
            // Cleared last: if finalize() throws, the flag stays true and the teardown hook tries
            // once more.
            module_initialized = false;
        },
        R"(
        Finalize the telvaro backend.
    )");

    m.def(
        "get_device_count",
        []() {
            require_initialized();
            return telvaro::get_device_count();
        },
        R"(
        Get the number of available devices.

        Returns:
          Number of available devices (accelerator: number of accelerator devices, CPU: always 1)
    )");

    m.def(
        "use_device",
        [](int device) {
            require_initialized();
            telvaro::use_device(device);
        },
        nb::arg("device"),
        R"(
        Switch to the specified device.

        The device is selected per thread. Threads that have not called use_device() use device 0.

        Args:
          device: Device ID to use
    )");

    m.def(
        "get_current_device",
        []() {
            require_initialized();
            return telvaro::get_current_device();
        },
        R"(
        Get the device ID selected for the calling thread.

        Returns:
          Currently selected device ID
    )");
}

}  // namespace telvaro_py
