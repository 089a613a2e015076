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
using Scores = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Indices = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// A job can be computed in two ways. run() does the whole join, while run_tiles() does a range of
// tiles so that several jobs can share one join: with 10 tiles, one job runs (0, 5) and another
// (5, 5), then the records() of one go into merge_records() of the other, whose result() gives the
// profile.
void bind_multi(nb::module_& mod) {
    nb::class_<telvaro::MultiProfileJob>(
        mod, "MultiProfileJob",
        "One multi-dimensional self-join (channels x n), prepared on creation and computed by "
        "run().")
        .def(
            "__init__",
            [](telvaro::MultiProfileJob* self, SeriesBatch T, std::uint64_t m, bool normalize,
               std::vector<std::uint64_t> include, bool discords) {
                // T is channels x n, so the window is held against shape(1). This runs before
                // anything is built in the storage behind self.
                if (m < 1 || m > T.shape(1))
                    throw std::invalid_argument("window size m must satisfy 1 <= m <= n");
                telvaro::MultiSpec spec;
                spec.m = m;
                spec.normalize = normalize;
                // The vector arrived by value, so it can be moved into the spec instead of copied.
                spec.include = std::move(include);
                spec.discords = discords;
                nb::gil_scoped_release release;
                // nanobind hands __init__ raw storage that holds no object yet, so the job is
                // constructed in place; an assignment would act on an object that doesn't exist.
                new (self) telvaro::MultiProfileJob(T.data(), T.shape(0), T.shape(1), spec);
            },
            "T"_a, "m"_a, "normalize"_a, "include"_a, "discords"_a)
        .def(
            "run",
            [](telvaro::MultiProfileJob& job, double max_seconds, std::uint64_t seed) {
                // With the lock released, another Python thread can reach cancel() while the tiles
                // are being computed.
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
        .def_prop_ro("tile_count", &telvaro::MultiProfileJob::tile_count)
        .def(
            "run_tiles",
            [](telvaro::MultiProfileJob& job, std::uint64_t first, std::uint64_t count) {
                nb::gil_scoped_release release;
                job.run_tiles(first, count);
            },
            "first"_a, "count"_a, "Run tiles [first, first + count) into the records.")
        .def(
            "records",
            [](const telvaro::MultiProfileJob& job) {
                // The job is const here and keeps its records, so they can be read without ending
                // its use, unlike result(), which moves the buffers out.
                std::vector<double> scores = job.record_scores();
                std::vector<std::int64_t> indices = job.record_indices();
                // Taken before the moves below. It shapes both arrays, which relies on the job
                // holding exactly one index per score.
                const std::size_t count = scores.size();
                return nb::make_tuple(to_numpy(std::move(scores), {count}),
                                      to_numpy(std::move(indices), {count}));
            },
            "The records (scores, partners' indices) as two 1-D arrays.")
        .def(
            "merge_records",
            [](telvaro::MultiProfileJob& job, Scores scores, Indices indices) {
                // The inputs are copied while the interpreter lock is held, so the merge works on
                // its own data even if another Python thread writes to the arrays meanwhile.
                std::vector<double> s(scores.data(), scores.data() + scores.shape(0));
                std::vector<std::int64_t> i(indices.data(), indices.data() + indices.shape(0));
                nb::gil_scoped_release release;
                job.merge_records(s, i);
            },
            "scores"_a, "indices"_a,
            "Merge another job's records (of the same join) into this one's.")
        .def(
            "result",
            [](telvaro::MultiProfileJob& job) {
                telvaro::MultiResult r;
                {
                    // Released for the engine's work only; the lock is back at the closing brace,
                    // before the dict is created.
                    nb::gil_scoped_release release;
                    r = job.take_result();
                }
                nb::dict out;
                // Moving r.P leaves the plain members r.channels and r.l intact, so they still
                // give the shape of both arrays: 3 channels of 10 values with m = 4 give 3 x 7.
                out["P"] = to_numpy(std::move(r.P), {r.channels, r.l});
                out["I"] = to_numpy(std::move(r.I), {r.channels, r.l});
                return out;
            },
            "P and I (channels x windows; row k the (k + 1)-dimensional profile); the job's "
            "buffers move into them.");
}
