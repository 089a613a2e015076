/*
 * Each binding first checks that the module is initialized and that the window fits the series,
 * because the buffer lengths rest on that. The engine then fills zeroed buffers with the
 * interpreter lock released, and once the lock is back they are copied into new NumPy arrays.
 */
#include <telvaro/telvaro.h>

#include "common.h"

namespace telvaro_py {

void register_blocks(nb::module_& m) {
    m.def(
        "sliding_dot_product",
        [](Series T, Series Q) {
            require_initialized();
            const std::uint64_t n = T.shape(0), q = Q.shape(0);
            // Keeps the unsigned n - q + 1 from wrapping: n = 10 and q = 4 give 7 entries, while q
            // = 12 throws here.
            check_window_size(n, q);
            ResultBuffer out({n - q + 1});
            without_gil([&] {
                telvaro::sliding_dot_product(T.data(), Q.data(), out.data(), n, q);
            });
            return out.to_numpy<Profile>();
        },
        nb::arg("T"), nb::arg("Q"),
        R"(
        Compute the sliding dot product between time series T and Q.

        Args:
          T: Time series
          Q: Time series

        Returns:
          Sliding dot product
    )");

    m.def(
        "compute_mean_std",
        [](Series T, std::uint64_t m) {
            require_initialized();
            const std::uint64_t n = T.shape(0);
            check_window_size(n, m);
            ResultBuffer mean({n - m + 1});
            ResultBuffer std({n - m + 1});
            without_gil([&] {
                telvaro::compute_mean_std(T.data(), mean.data(), std.data(), n, m);
            });
            Profile mean_array = mean.to_numpy<Profile>();
            Profile std_array = std.to_numpy<Profile>();
            // The local named std does not hide the namespace: lookup of a name before :: ignores
            // variables.
            return std::make_pair(std::move(mean_array), std::move(std_array));
        },
        nb::arg("T"), nb::arg("m"),
        R"(
        Compute the mean and standard deviation of every subsequence in time series T.

        Args:
          T: Time series
          m: Window size

        Returns:
          Tuple of mean and standard deviation
    )");
}

}  // namespace telvaro_py
