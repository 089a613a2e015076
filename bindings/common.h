#pragma once
// Shared plumbing of the array-function wrappers: the initialized flag, the
// window-size check, the array types and the result buffer that is copied
// into a new NumPy array.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>

namespace telvaro_py {

namespace nb = nanobind;

// True between a successful initialize() and the next finalize() or module
// teardown. Only touched while the interpreter lock is held.
extern bool module_initialized;

void register_lifecycle(nb::module_& m);
void register_blocks(nb::module_& m);
void register_joins(nb::module_& m);

inline void require_initialized() {
    if (!module_initialized)
        throw std::runtime_error(
            "telvaro not initialized. Call initialize() first.");
}

// m - 1 < n in unsigned arithmetic, so m = 0 wraps around and fails too.
inline void check_window_size(std::uint64_t n, std::uint64_t m) {
    if (!(m - 1 < n))
        throw std::invalid_argument(
            "Window size m must satisfy 1 <= m <= len(T).");
}

template <int... Extents>
using InArray = nb::ndarray<nb::numpy, const double, nb::shape<Extents...>,
                            nb::c_contig, nb::device::cpu>;
template <int... Extents>
using OutArray = nb::ndarray<nb::numpy, double, nb::shape<Extents...>,
                             nb::c_contig, nb::device::cpu>;

using Series = InArray<-1>;
using SeriesBatch = InArray<-1, -1>;
using Profile = OutArray<-1>;
using ProfileBatch = OutArray<-1, -1>;

// A zero-filled float64 buffer owned by one wrapper call. The engine writes
// into it with the interpreter lock released; to_numpy() then copies it into
// a new NumPy array. The buffer itself is freed when the wrapper returns,
// on every path.
class ResultBuffer {
public:
    explicit ResultBuffer(std::initializer_list<std::size_t> shape)
        : shape_(shape), values_(element_count(shape)) {}

    double* data() { return values_.data(); }

    template <typename Array>
    Array to_numpy() const {
        // An ndarray without an owner is copied by NumPy when it is cast;
        // the copy is then handed back as a typed view of that new array.
        Array view(const_cast<double*>(values_.data()), shape_.size(),
                   shape_.data(), nb::handle());
        nb::object copy = nb::cast(view);
        return nb::cast<Array>(copy);
    }

private:
    static std::size_t element_count(std::initializer_list<std::size_t> shape) {
        std::size_t count = 1;
        for (std::size_t extent : shape) count *= extent;
        return count;
    }

    std::vector<std::size_t> shape_;
    std::vector<double> values_;
};

// Runs one engine call with the interpreter lock released; the lock is taken
// back before an exception continues to nanobind.
template <typename F>
void without_gil(F&& engine_call) {
    nb::gil_scoped_release release;
    std::forward<F>(engine_call)();
}

}  // namespace telvaro_py
