// The growing self-join (telvaro/stream.h) for telvaro._stream. The package
// serializes the calls on one stream; this layer converts, releases the
// interpreter lock while the engine computes and copies results out.
#include <telvaro/stream.h>

#include <cstdint>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "arrays.h"

namespace nb = nanobind;
using namespace nb::literals;
using telvaro_bindings::Series;
using telvaro_bindings::to_numpy;

// append() changes the stream, while values(), result(), left_distances() and right_arc_counts()
// take it as const and return arrays of their own, which a later append leaves untouched.
void bind_stream(nb::module_& mod) {
    nb::class_<telvaro::ProfileStream>(
        mod, "ProfileStream",
        "A self-join profile that grows as values are appended; after every append it is "
        "the profile of the values kept, bit for bit.")
        .def(nb::init<std::uint64_t, bool, std::uint64_t, std::uint64_t>(), "m"_a,
             "normalize"_a, "k"_a, "max_length"_a)
        .def(
            "append",
            [](telvaro::ProfileStream& s, Series values, int threads) {
                // Once released, the interpreter lock no longer keeps other threads off this
                // stream; the rule of one call at a time is what does.
                nb::gil_scoped_release release;
                s.append(values.data(), values.shape(0), threads);
            },
            "values"_a, "threads"_a = 0, "Append values (one or many).")
        .def_prop_ro("m", &telvaro::ProfileStream::m)
        .def_prop_ro("k", &telvaro::ProfileStream::k)
        .def_prop_ro("normalize", &telvaro::ProfileStream::normalize)
        .def_prop_ro("max_length", &telvaro::ProfileStream::max_length)
        .def_prop_ro("length", &telvaro::ProfileStream::length)
        .def_prop_ro("windows", &telvaro::ProfileStream::windows)
        .def_prop_ro("dropped", &telvaro::ProfileStream::dropped)
        .def(
            "values",
            [](const telvaro::ProfileStream& s) {
                std::vector<double> v = s.values();
                // Read before the move, because v no longer has a dependable size once it has been
                // passed on.
                const std::size_t n = v.size();
                return to_numpy(std::move(v), {n});
            },
            "The values kept, as a new array.")
        .def(
            "result",
            [](const telvaro::ProfileStream& s) {
                // These shape the arrays built from r, so they must describe the same state as
                // s.result(); an append between the two would make them disagree.
                const std::size_t l = s.windows(), k = s.k();
                telvaro::ProfileResult r;
                {
                    nb::gil_scoped_release release;
                    r = s.result();
                }
                // The literals stand for with indices, self-join, not a batch and one row, in the
                // order ProfileJob's result() passes them.
                return telvaro_bindings::result_dict(std::move(r), true, true, false, 1, l, k);
            },
            "The profile of the values kept as new arrays (P, I, left_P, left_I, right_P, "
            "right_I).")
        .def(
            "left_distances",
            [](const telvaro::ProfileStream& s, std::uint64_t first) {
                std::vector<double> v = s.left_distances(first);
                // The engine decides how many windows follow `first`, so the length comes from the
                // vector.
                const std::size_t n = v.size();
                return to_numpy(std::move(v), {n});
            },
            "first"_a, "Left distances of windows first, first + 1, ..., as a new array.")
        .def(
            "right_arc_counts",
            [](const telvaro::ProfileStream& s) {
                // For right_I = [2, 3, -1, -1] the counts are [1, 2, 1, 0]: at x = 1 both earlier
                // entries point past 1, at x = 2 only the 3 does.
                std::vector<double> v = s.right_arc_counts();
                const std::size_t n = v.size();
                return to_numpy(std::move(v), {n});
            },
            "For each window x, how many windows i <= x have right_I[i] > x, as a new array of "
            "floats.");
}
