// The multi-dimensional matrix profile (telvaro/multi.h) for telvaro._multi.
#include <telvaro/multi.h>

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/vector.h>

#include "arrays.h"

namespace nb = nanobind;
using namespace nb::literals;
using telvaro_bindings::SeriesBatch;
using telvaro_bindings::to_numpy;

void bind_multi(nb::module_& mod) {
    nb::class_<telvaro::MultiProfileJob>(
        mod, "MultiProfileJob",
        "One multi-dimensional self-join (channels x n), prepared on creation and computed by "
        "run().")
        .def(
            "__init__",
            [](telvaro::MultiProfileJob* self, SeriesBatch T, std::uint64_t m, bool normalize,
               std::vector<std::uint64_t> include, bool discords) {
                if (m < 1 || m > T.shape(1))
                    throw std::invalid_argument("window size m must satisfy 1 <= m <= n");
                telvaro::MultiSpec spec;
                spec.m = m;
                spec.normalize = normalize;
                spec.include = std::move(include);
                spec.discords = discords;
                nb::gil_scoped_release release;
                new (self) telvaro::MultiProfileJob(T.data(), T.shape(0), T.shape(1), spec);
            },
            "T"_a, "m"_a, "normalize"_a, "include"_a, "discords"_a)
        .def(
            "run",
            [](telvaro::MultiProfileJob& job, double max_seconds, std::uint64_t seed) {
                nb::gil_scoped_release release;
                job.run(max_seconds, seed);
            },
            "max_seconds"_a = 0.0, "seed"_a = 0,
            "Compute the join on all threads; with max_seconds > 0 stop starting tiles once "
            "the time is up. Returns early after cancel().")
        .def("cancel", &telvaro::MultiProfileJob::cancel, "Stop the run as soon as possible.")
        .def_prop_ro("complete", &telvaro::MultiProfileJob::complete)
        .def_prop_ro("pairs_done", &telvaro::MultiProfileJob::pairs_done)
        .def_prop_ro("pairs_total", &telvaro::MultiProfileJob::pairs_total)
        .def(
            "result",
            [](telvaro::MultiProfileJob& job) {
                telvaro::MultiResult r;
                {
                    nb::gil_scoped_release release;
                    r = job.take_result();
                }
                nb::dict out;
                out["P"] = to_numpy(std::move(r.P), {r.channels, r.l});
                out["I"] = to_numpy(std::move(r.I), {r.channels, r.l});
                return out;
            },
            "P and I (channels x windows; row k the (k + 1)-dimensional profile); the job's "
            "buffers move into them.");
}
