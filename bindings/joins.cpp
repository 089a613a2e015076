/*
 * Exposes three joins to Python as plain functions that share one path: confirm that the backend
 * is initialized, check the window size, allocate room for one distance per window, let the engine
 * fill it with the interpreter lock released, and convert the buffer to a NumPy array. No state is
 * kept between calls here, but initialize() has to come first.
 */
#include <telvaro/telvaro.h>

#include "common.h"

namespace telvaro_py {

void register_joins(nb::module_& m) {
    m.def(
        "selfjoin",
        [](Series T, std::uint64_t m, bool normalize) {
            require_initialized();
            const std::uint64_t n = T.shape(0);
            // Must precede the unsigned n - m + 1 below, which is the number of windows: 10 values
            // with m = 4 give 7.
            check_window_size(n, m);
            ResultBuffer out({n - m + 1});
            // The lambda captures by reference and returns nothing; the engine writes into out,
            // which is read only after this call is over.
            without_gil([&] {
                telvaro::selfjoin(T.data(), out.data(), n, m, normalize);
            });
            // Done outside without_gil, since making a NumPy array needs the interpreter lock.
            return out.to_numpy<Profile>();
        },
        nb::arg("T"), nb::arg("m"), nb::arg("normalize") = true,
        R"(
        Compute the matrix profile for time series T.

        The computation is parallelized over all cores of the device. To compute the matrix
        profiles of many time series, selfjoin_batch() is faster.

        Args:
          T: Time series
          m: Window size
          normalize: If True (default), use Z-normalized Euclidean distance. If False, use raw Euclidean distance.

        Returns:
          Matrix profile
    )");

    m.def(
        "selfjoin_batch",
        [](SeriesBatch T, std::uint64_t m, bool normalize) {
            require_initialized();
            const std::uint64_t rows = T.shape(0), n = T.shape(1);
            check_window_size(n, m);
            // One row of distances per series: 3 series of 10 values with m = 4 need 3 x 7.
            ResultBuffer out({rows, n - m + 1});
            without_gil([&] {
                telvaro::selfjoin_batch(T.data(), out.data(), rows, n, m, normalize);
            });
            return out.to_numpy<ProfileBatch>();
        },
        nb::arg("T"), nb::arg("m"), nb::arg("normalize") = true,
        R"(
        Compute the matrix profiles for a batch of time series of the same length.

        Time series are processed in parallel, which is faster than calling selfjoin() for each
        time series when there are many of them.

        Args:
          T: 2D array where each row is a time series
          m: Window size
          normalize: If True (default), use Z-normalized Euclidean distance. If False, use raw Euclidean distance.

        Returns:
          2D array where each row is the matrix profile of the corresponding time series
    )");

    m.def(
        "abjoin",
        [](Series T1, Series T2, std::uint64_t m, bool normalize) {
            require_initialized();
            const std::uint64_t n1 = T1.shape(0), n2 = T2.shape(0);
            check_window_size(n1, m);
            // T2 doesn't affect the output size but must still hold at least one window for T1's
            // windows to be compared with.
            check_window_size(n2, m);
            // Sized by T1 alone: n1 = 10, n2 = 6 and m = 4 give 7 distances, and swapping the two
            // series gives 3.
            ResultBuffer out({n1 - m + 1});
            without_gil([&] {
                telvaro::abjoin(T1.data(), T2.data(), out.data(), n1, n2, m, normalize);
            });
            return out.to_numpy<Profile>();
        },
        nb::arg("T1"), nb::arg("T2"), nb::arg("m"), nb::arg("normalize") = true,
        R"(
        Compute the matrix profile between time series T1 and T2.

        The computation is parallelized over all cores of the device.

        Args:
          T1: Time series
          T2: Time series
          m: Window size
          normalize: If True (default), use Z-normalized Euclidean distance. If False, use raw Euclidean distance.

        Returns:
          Matrix profile
    )");
}

}  // namespace telvaro_py
