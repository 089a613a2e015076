#pragma once
// Conversions shared by the telvaro._engine bindings.
#include <telvaro/profile.h>

#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

namespace telvaro_bindings {

namespace nb = nanobind;

using Series = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using SeriesBatch = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// The vector moves into a heap object that the array's capsule frees.
template <typename T>
nb::object to_numpy(std::vector<T>&& values, std::initializer_list<std::size_t> shape) {
    auto* owner = new std::vector<T>(std::move(values));
    nb::capsule capsule(owner, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    return nb::cast(nb::ndarray<nb::numpy, T>(owner->data(), shape.size(), shape.begin(), capsule));
}

template <typename T>
nb::object to_numpy(std::vector<T>&& values, const std::vector<std::size_t>& shape) {
    auto* owner = new std::vector<T>(std::move(values));
    nb::capsule capsule(owner, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    return nb::cast(nb::ndarray<nb::numpy, T>(owner->data(), shape.size(), shape.data(), capsule));
}

// A join's result as a dict of arrays (rows x l for a batch); absent parts
// are None. The result's buffers move into the arrays.
// `l` windows per series: a batch's arrays are rows x l (also for 0 rows);
// P and I of k > 1 neighbours get a last axis of k.
inline nb::dict result_dict(telvaro::ProfileResult&& r, bool index, bool sides, bool is_batch,
                            std::size_t rows, std::size_t l, std::size_t k = 1) {
    nb::dict out;
    auto put = [&](const char* name, auto&& values, bool present, std::size_t per = 1) {
        std::vector<std::size_t> shape;
        if (is_batch) shape.push_back(rows);
        shape.push_back(is_batch ? l : values.size() / per);
        if (per > 1) shape.push_back(per);
        out[name] = present ? to_numpy(std::move(values), shape) : nb::none();
    };
    put("P", std::move(r.P), true, k);
    put("I", std::move(r.I), index, k);
    put("left_P", std::move(r.left_P), sides);
    put("left_I", std::move(r.left_I), sides);
    put("right_P", std::move(r.right_P), sides);
    put("right_I", std::move(r.right_I), sides);
    return out;
}

}  // namespace telvaro_bindings
