// The pruned discord search (telvaro/discords.h) for telvaro._discords.
#include <telvaro/discords.h>

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "arrays.h"

namespace nb = nanobind;
using namespace nb::literals;
using telvaro_bindings::Series;
using telvaro_bindings::to_numpy;

// The search object keeps its state between calls: run() and extend() advance it, and result() can
// be asked for at any point, with the proven flag telling whether the search had finished. The
// calls that compute release the interpreter lock; dicts and arrays are built only while it is
// held.
void bind_discords(nb::module_& mod) {
    nb::class_<telvaro::DiscordSearch>(
        mod, "DiscordSearch",
        "The exact top-k non-overlapping discords of a self-join, found without the whole "
        "profile; prepared on creation and computed by run().")
        .def(
            "__init__",
            [](telvaro::DiscordSearch* self, Series T, std::uint64_t m, bool normalize, bool left,
               std::uint64_t k) {
                // A left search may start short of a window and grow (extend).
                if (m < 1 || (!left && m > T.shape(0)))
                    throw std::invalid_argument("window size m must satisfy 1 <= m <= len(T)");
                // The constructor does its preparation without the lock. The argument T holds a
                // reference to the array for the length of the call, so the pointer stays valid
                // meanwhile.
                nb::gil_scoped_release release;
                // nanobind hands over allocated but unconstructed storage, so the object is built
                // in place.
                new (self) telvaro::DiscordSearch(T.data(), T.shape(0), m, normalize, left, k);
            },
            "T"_a, "m"_a, "normalize"_a, "left"_a, "k"_a)
        .def(
            "run",
            [](telvaro::DiscordSearch& search, double max_seconds, double give_up) {
                // With the lock released, other Python threads can call cancel() or read
                // windows_done while this thread is still searching.
                nb::gil_scoped_release release;
                search.run(max_seconds, give_up);
            },
            "max_seconds"_a = 0.0, "give_up"_a = 0.0,
            "Search on all threads; with max_seconds > 0 stop once the time is up; with "
            "give_up > 0 stop when more than that share of the windows is open after the "
            "first band. Returns early after cancel().")
        .def(
            "extend",
            [](telvaro::DiscordSearch& search, Series values) {
                // The length is passed as the count of new values only, not of the whole series so
                // far.
                nb::gil_scoped_release release;
                search.extend(values.data(), values.shape(0));
            },
            "values"_a,
            "A left search only: append values and settle the new windows, so that result() "
            "is that of a search of every value so far.")
        .def_prop_ro("values", &telvaro::DiscordSearch::values)
        .def_prop_ro("top_version", &telvaro::DiscordSearch::top_version)
        .def(
            "values_array",
            [](const telvaro::DiscordSearch& search) {
                // A vector of this call's own, so moving it into the array below leaves the
                // search's series as it was.
                std::vector<double> T = search.series();
                const std::size_t n = T.size();
                return to_numpy(std::move(T), {n});
            },
            "A copy of every value taken so far.")
        .def("cancel", &telvaro::DiscordSearch::cancel, "Stop the search as soon as possible.")
        .def_prop_ro("windows_done", &telvaro::DiscordSearch::windows_done)
        .def_prop_ro("windows_total", &telvaro::DiscordSearch::windows_total)
        .def(
            "result",
            [](const telvaro::DiscordSearch& search, bool neighbors) {
                // Declared outside the inner block so that it survives it: the result is gathered
                // without the lock, and the lock is back before any Python object is made.
                telvaro::DiscordResult r;
                {
                    nb::gil_scoped_release release;
                    r = search.result(neighbors);
                }
                // Read once before the moves, since moving r.index into its array empties it and
                // the neighbor and distance arrays still need the same length.
                const std::size_t count = r.index.size();
                nb::dict out;
                out["index"] = to_numpy(std::move(r.index), {count});
                out["neighbor"] = to_numpy(std::move(r.neighbor), {count});
                out["distance"] = to_numpy(std::move(r.distance), {count});
                out["proven"] = r.proven;
                out["known"] = r.known;
                out["ruled_out"] = r.ruled_out;
                out["open_after_first_band"] = r.open_after_first_band;
                out["gave_up"] = r.gave_up;
                return out;
            },
            "neighbors"_a = true,
            "The discords (index, neighbor, distance arrays, largest distance first), whether "
            "the search finished (proven) and how many windows were known or ruled out. Without "
            "neighbors, every neighbor is -1.");
}
