// telvaro._engine: the tiled joins for the telvaro package. Arguments are
// checked by the package's Python functions; this layer converts them,
// releases the interpreter lock while the engine computes and hands the
// engine's result buffers to NumPy without a copy.
#include <telvaro/profile.h>
#include <telvaro/system.h>

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "arrays.h"

namespace nb = nanobind;
using namespace nb::literals;
using telvaro_bindings::Series;
using telvaro_bindings::SeriesBatch;
using telvaro_bindings::to_numpy;

// These are defined in sibling source files and declared here by hand instead of in a header. Each
// definition must keep this exact signature at global scope, or the module fails to link.
void bind_analyses(nb::module_& mod);
void bind_distributed(nb::module_& mod);
void bind_discords(nb::module_& mod);
void bind_multi(nb::module_& mod);
void bind_stream(nb::module_& mod);

namespace {

// Callers compute n - m + 1 in unsigned arithmetic, so this must run before any such sum: with n =
// 5 and m = 7 it would wrap to 2^64 - 1. m = n is allowed and gives one window; an empty series is
// refused for every m. nanobind turns the exception into a ValueError.
void check_window(std::uint64_t n, std::uint64_t m) {
    if (m < 1 || m > n) throw std::invalid_argument("window size m must satisfy 1 <= m <= len(T)");
}

}  // namespace

// The name given to the macro must match the file name of the built extension, because Python
// looks up the init function by it.
NB_MODULE(_engine, mod) {
    mod.doc() = "The tiled matrix-profile engine behind the telvaro package.";

    // No nb::init is registered, so Python code gets a job from self_join, ab_join or batch, then
    // calls run() and result().
    nb::class_<telvaro::ProfileJob>(mod, "ProfileJob",
                                    "One join, prepared on creation and computed by run().")
        .def_static(
            "self_join",
            [](Series T, std::uint64_t m, bool normalize, bool with_index, std::uint64_t k) {
                check_window(T.shape(0), m);
                // The check above throws while the lock is still held. From here the engine
                // prepares the job without it; the destructor takes the lock back, also when the
                // engine throws, before nanobind wraps the returned job.
                nb::gil_scoped_release release;
                return telvaro::ProfileJob::self_join(T.data(), T.shape(0), m, normalize,
                                                      with_index, k);
            },
            "T"_a, "m"_a, "normalize"_a, "with_index"_a, "k"_a = 1)
        .def_static(
            "ab_join",
            [](Series T, Series other, std::uint64_t m, bool normalize, bool with_index,
               bool both_sides, std::uint64_t k) {
                // The window has to fit into both series, so the shorter one decides: lengths 100
                // and 20 with m = 30 are refused.
                check_window(std::min(T.shape(0), other.shape(0)), m);
                nb::gil_scoped_release release;
                return telvaro::ProfileJob::ab_join(T.data(), T.shape(0), other.data(),
                                                    other.shape(0), m, normalize, with_index,
                                                    both_sides, k);
            },
            "T"_a, "other"_a, "m"_a, "normalize"_a, "with_index"_a, "both_sides"_a = false,
            "k"_a = 1)
        .def_static(
            "batch",
            [](SeriesBatch T, std::uint64_t m, bool normalize, bool with_index, std::uint64_t k) {
                // Windows lie within a row, so the bound is the row length shape(1), not the
                // number of rows shape(0).
                check_window(T.shape(1), m);
                nb::gil_scoped_release release;
                return telvaro::ProfileJob::batch(T.data(), T.shape(0), T.shape(1), m, normalize,
                                                  with_index, k);
            },
            "T"_a, "m"_a, "normalize"_a, "with_index"_a, "k"_a = 1)
        .def(
            "run",
            [](telvaro::ProfileJob& job, double max_seconds, std::uint64_t seed) {
                // Besides letting other Python threads work, this is what makes cancel() usable: a
                // thread that calls it needs the interpreter lock, and would otherwise wait until
                // the run was over.
                nb::gil_scoped_release release;
                job.run(max_seconds, seed);
            },
            "max_seconds"_a = 0.0, "seed"_a = 0,
            "Compute the join on all threads; with max_seconds > 0 stop starting tiles once "
            "the time is up. Returns early after cancel().")
        .def("cancel", &telvaro::ProfileJob::cancel, "Stop the run as soon as possible.")
        .def_prop_ro("cancelled", &telvaro::ProfileJob::cancelled)
        .def_prop_ro("complete", &telvaro::ProfileJob::complete)
        .def_prop_ro("pairs_done", &telvaro::ProfileJob::pairs_done)
        .def_prop_ro("pairs_total", &telvaro::ProfileJob::pairs_total)
        .def(
            "result",
            [](telvaro::ProfileJob& job) {
                // The shape is read before take_result() moves the buffers out of the job.
                const std::size_t rows = job.rows(), l = job.windows();
                telvaro::ProfileResult r;
                {
                    // The inner scope ends the release before the dict is built, since creating
                    // Python objects needs the lock.
                    nb::gil_scoped_release release;
                    r = job.take_result();
                }
                const bool index = job.with_index();
                // These two are taken out first because r as a whole is moved into result_dict()
                // below, after which its members can't be relied on.
                std::vector<double> other_P = std::move(r.other_P);
                std::vector<std::int64_t> other_I = std::move(r.other_I);
                // The second flag is true only for a self-join that tracks indices; an AB-join
                // passes false there even when it has indices.
                nb::dict out = telvaro_bindings::result_dict(
                    std::move(r), index, index && job.self_join(), job.is_batch(), rows, l,
                    job.neighbours());
                if (!other_P.empty()) {  // an AB-join with both sides
                    // Read before the move empties the vector; the same length then shapes
                    // other_I, which holds one index per distance.
                    const std::size_t l_other = other_P.size();
                    out["other_P"] = telvaro_bindings::to_numpy(std::move(other_P), {l_other});
                    if (index)
                        out["other_I"] =
                            telvaro_bindings::to_numpy(std::move(other_I), {l_other});
                }
                return out;
            },
            "The distances and indices as NumPy arrays (rows x l for a batch); the job's "
            "buffers move into them.");

    mod.def("exclusion_zone", &telvaro::exclusion_zone, "m"_a,
            "Half-width of the self-join exclusion zone: windows i and j are compared only "
            "when abs(i - j) > exclusion_zone(m).");
    mod.def(
        "valid_windows",
        [](Series T, std::uint64_t m, bool normalize) {
            check_window(T.shape(0), m);
            // One flag per window: 10 values with m = 4 give 7. The check above keeps the size at
            // 1 or more.
            std::vector<std::uint8_t> valid(T.shape(0) - m + 1);
            {
                nb::gil_scoped_release release;
                telvaro::valid_windows(T.data(), valid.data(), T.shape(0), m, normalize);
            }
            return to_numpy(std::move(valid), {T.shape(0) - m + 1});
        },
        "T"_a, "m"_a, "normalize"_a, "Whether each window takes part in a join (1) or not (0).");
    mod.def(
        "distance_profile",
        [](Series T, std::uint64_t index, std::uint64_t m, bool normalize, nb::object other) {
            // Only leaving `other` out makes this a self comparison. Passing the same array
            // explicitly leaves the flag false, so the engine is told that it has two separate
            // series.
            const bool self = other.is_none();
            Series O = self ? T : nb::cast<Series>(other);
            // T must hold at least one window for the query and O at least one to compare with.
            // Both subtractions of m below depend on this.
            check_window(std::min(T.shape(0), O.shape(0)), m);
            // The last window starts at len(T) - m: with 10 values and m = 4, index 6 is accepted
            // and 7 raises IndexError.
            if (index > T.shape(0) - m) throw std::out_of_range("index out of range");
            // The length follows O, not T: an O of 6 values with m = 4 gives 3 distances, however
            // long T is.
            std::vector<double> out(O.shape(0) - m + 1);
            {
                nb::gil_scoped_release release;
                telvaro::distance_profile(T.data(), T.shape(0), index, O.data(), O.shape(0),
                                          out.data(), m, normalize, self);
            }
            return to_numpy(std::move(out), {O.shape(0) - m + 1});
        },
        "T"_a, "index"_a, "m"_a, "normalize"_a, "other"_a = nb::none(),
        "Distances from window `index` of T to every window of `other` (default: T itself, "
        "with the exclusion zone around `index` at +inf).");

    mod.def(
        "kernel_info",
        [] {
            // This is evaluated on every call and may throw before the dict exists, so no partly
            // filled result is returned.
            const telvaro::KernelInfo info = telvaro::kernel_info();
            nb::dict out;
            out["version"] = info.version;
            out["available"] = info.available;
            out["features"] = info.features;
            return out;
        },
        "The kernel version in use, the versions available and the processor features "
        "looked at; ValueError when TELVARO_ISA names a version that cannot run here.");
    mod.def("thread_count", &telvaro::thread_count,
            "Threads the engine's calls from this thread use.");
    mod.def("set_thread_count", &telvaro::set_thread_count, "threads"_a,
            "Set the threads the engine's calls from this thread use; returns the previous "
            "count.");

    // Each call adds its names to this same module object, for example MultiProfileJob from
    // bind_multi and ProfileStream from bind_stream.
    bind_distributed(mod);
    bind_discords(mod);
    bind_analyses(mod);
    bind_multi(mod);
    bind_stream(mod);
}
