/*
 * Checks the order of initialize and finalize, the device queries and the rejection of devices
 * other than 0. Errors are compared by their exact text. The lifecycle test expects to start
 * uninitialized, so every test must leave the library finalized.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "telvaro/telvaro.h"

namespace {

// Other exception types pass through and fail the test; the marker text stands for a call that
// threw nothing.
template <typename F>
std::string runtime_error_message(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no exception>";
}

TEST(Backend, LifecycleStateTable) {
    EXPECT_EQ(runtime_error_message([] { telvaro::finalize(); }), "telvaro not initialized.");
    telvaro::initialize();
    EXPECT_EQ(runtime_error_message([] { telvaro::initialize(); }),
              "telvaro already initialized. Call finalize() first.");
    telvaro::finalize();
    telvaro::initialize();  // the cycle may repeat
    telvaro::finalize();
    EXPECT_EQ(runtime_error_message([] { telvaro::finalize(); }), "telvaro not initialized.");
}

// Round 0 queries before initialize, round 1 after it, and the last check follows finalize.
TEST(Backend, DeviceQueriesIgnoreInitialization) {
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(telvaro::get_device_count(), 1);
        EXPECT_EQ(telvaro::get_current_device(), 0);
        telvaro::use_device(0);
        if (round == 0) telvaro::initialize();
        else telvaro::finalize();
    }
    EXPECT_EQ(telvaro::get_device_count(), 1);
}

TEST(Backend, OnlyDeviceZero) {
    for (int device : {1, -1, 2}) {
        EXPECT_EQ(runtime_error_message([=] { telvaro::use_device(device); }),
                  "CPU backend only supports device 0.");
    }
    // Starts at -1 so that 0 can only come from the new thread, which never calls use_device
    // itself; join makes its write visible here.
    int seen_elsewhere = -1;
    telvaro::use_device(0);
    std::thread([&] { seen_elsewhere = telvaro::get_current_device(); }).join();
    EXPECT_EQ(seen_elsewhere, 0);
}

}  // namespace
