// The tiled join in pieces (telvaro/distributed.h) for telvaro._dask:
// prepared arrays, the tile grid, runs of tile groups on window slices, and
// the client's records with their merge and finish. Slices travel as dicts
// of NumPy arrays ({"first", "X", "mu", "df", "dg", "scale"}), tile records
// as dicts ({"row_first", "row_score", "row_index", "col_first", ...}).
#include <telvaro/distributed.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>

#include "arrays.h"

namespace nb = nanobind;
using namespace nb::literals;
using telvaro_bindings::Series;
using telvaro_bindings::to_numpy;

namespace {

using Tiles = nb::ndarray<const std::int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Indices = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Builds the spec for every binding here that needs one, so they share these checks. Without
// indices the neighbour count falls back to 1: k = 5 with with_index false gives a spec of one
// neighbour.
telvaro::JoinSpec spec_of(std::uint64_t m, bool normalize, bool self_join, bool with_index,
                          std::uint64_t k) {
    // The length checks elsewhere compute windows + m - 1 in unsigned arithmetic, which relies on
    // m being at least 1.
    if (m < 1) throw std::invalid_argument("window size m must be at least 1");
    if (k < 1) throw std::invalid_argument("the number of neighbours k must be at least 1");
    return telvaro::JoinSpec{m, normalize, self_join, with_index, with_index ? k : 1};
}

// Moves the prepared vectors into arrays without copying them, so w is spent afterwards. The dict
// has no "first" entry; slice_of requires one, so whoever cuts a slice has to add it.
nb::dict windows_dict(telvaro::PreparedWindows&& w) {
    nb::dict d;
    const std::size_t l = w.l;
    d["arithmetic"] = static_cast<int>(w.arithmetic);
    d["X"] = to_numpy(std::move(w.X), {w.n});
    // The raw mode has no centred terms and stores None for them. slice_of applies the same test
    // to the "arithmetic" entry, so the two must agree on which keys a mode needs.
    const bool centred = w.arithmetic != telvaro::Arithmetic::raw_exact;
    d["mu"] = centred ? to_numpy(std::move(w.mu), {l}) : nb::none();
    d["df"] = centred ? to_numpy(std::move(w.df), {l}) : nb::none();
    d["dg"] = centred ? to_numpy(std::move(w.dg), {l}) : nb::none();
    d["norm2"] = centred ? to_numpy(std::move(w.norm2), {l}) : nb::none();
    d["scale"] = to_numpy(std::move(w.scale), {l});
    return d;
}

// A slice dict as the engine's view; `keep` holds the arrays (and any
// converted copies) while the interpreter lock is released.
telvaro::WindowSlice slice_of(const telvaro::JoinSpec& spec, nb::dict d, const char* what,
                              std::vector<Series>& keep) {
    // Fetches one array, parks it in `keep` and returns its data pointer. The checks below read
    // keep.back() as the array fetched last, so each must directly follow its fetch. When `keep`
    // grows, only the array handles move, not their data, and earlier pointers stay valid.
    auto array = [&](const char* key) -> const double* {
        // A missing key and a stored None are treated alike, so a dict from the raw mode passed
        // off as a centred one fails with a message that names the key.
        nb::object value = d.contains(key) ? nb::object(d[key]) : nb::none();
        if (value.is_none())
            throw std::invalid_argument(std::string(what) + " slice has no " + key +
                                        ", which its mode needs");
        Series array;
        if (!nb::try_cast<Series>(value, array))
            throw std::invalid_argument(std::string(what) + " slice: " + key +
                                        " must be a 1-D array of numbers");
        keep.push_back(array);
        return keep.back().data();
    };
    telvaro::WindowSlice s;
    s.first = nb::cast<std::uint64_t>(d["first"]);
    // A missing entry becomes -1 and is rejected by the same range test as a bad number, before
    // the cast to the enum.
    const int arithmetic = d.contains("arithmetic") ? nb::cast<int>(d["arithmetic"]) : -1;
    if (arithmetic < 0 || arithmetic > 2)
        throw std::invalid_argument(std::string(what) + " slice: no valid arithmetic");
    s.arithmetic = static_cast<telvaro::Arithmetic>(arithmetic);
    s.scale = array("scale");
    // The window count comes from the scale array, which is why that one is fetched first: the
    // lengths of all the others are checked against it.
    s.count = keep.back().shape(0);
    s.X = array("X");
    // Neighbouring windows overlap in all but one value, so 100 windows of length 16 need 100 + 16
    // - 1 = 115 values. An empty slice is let through with any length here.
    if (keep.back().shape(0) != s.count + spec.m - 1 && s.count > 0)
        throw std::invalid_argument(std::string(what) + " slice: X must hold the " +
                                    std::to_string(s.count + spec.m - 1) +
                                    " values of its windows");
    if (s.arithmetic != telvaro::Arithmetic::raw_exact) {
        // Pointers to the slice's fields, in the same order as the names below, so one loop can
        // fetch, check and store all four. In the raw mode these fields keep their defaults.
        const double** terms[] = {&s.mu, &s.df, &s.dg, &s.norm2};
        const char* names[] = {"mu", "df", "dg", "norm2"};
        for (int k = 0; k < 4; ++k) {
            *terms[k] = array(names[k]);
            if (keep.back().shape(0) != s.count)
                throw std::invalid_argument(std::string(what) + " slice: " + names[k] +
                                            " must hold one value per window");
        }
    }
    return s;
}

// Copies one side of a run_tiles dict into vectors, so the result no longer depends on Python
// objects and can be used with the lock released. A side that is not present gives default
// records, and its keys are not read.
telvaro::WindowRecords records_of(nb::dict d, const char* side, bool present) {
    telvaro::WindowRecords r;
    if (!present) return r;
    const std::string prefix(side);
    r.first = nb::cast<std::uint64_t>(d[(prefix + "_first").c_str()]);
    const Series score = nb::cast<Series>(d[(prefix + "_score").c_str()]);
    r.score.assign(score.data(), score.data() + score.shape(0));
    nb::object index = d[(prefix + "_index").c_str()];
    // Records made without indices carry None here; the index vector then stays empty.
    if (!index.is_none()) {
        const Indices I = nb::cast<Indices>(index);
        r.index.assign(I.data(), I.data() + I.shape(0));
    }
    return r;
}

// The client's records of one join.
struct Records {
    // Fixed at creation. Merging, restoring and finishing all interpret the records through it.
    telvaro::JoinSpec spec;
    // Sized at creation for all windows of the join; restore() overwrites the values but insists
    // on the same sizes.
    telvaro::JoinRecords records;
    // Set by finish(), which moves the records out.
    bool finished = false;

    // Called first by merge, snapshot, restore and finish, so none of them works on records that
    // were moved away.
    void check_open() const {
        if (finished) throw std::runtime_error("the records were already finished");
    }
};

}  // namespace

// The dicts link the steps: a prepared dict, cut to a window range and given its "first", is what
// run_tiles takes, and the dict run_tiles returns is what JoinRecords.merge reads. Key names and
// the rule for when an entry is None must therefore match on both sides.
void bind_distributed(nb::module_& mod) {
    mod.def(
        "prepare_self_join",
        [](Series T, std::uint64_t m, bool normalize) {
            if (m < 1 || m > T.shape(0))
                throw std::invalid_argument("window size m must satisfy 1 <= m <= len(T)");
            // Lives outside the inner block so that the dict can be built from it after the lock
            // has been taken back.
            telvaro::PreparedJoin p;
            {
                nb::gil_scoped_release release;
                p = telvaro::prepare_self_join(T.data(), T.shape(0), m, normalize);
            }
            // For a self-join only the column side is handed out; an AB-join below returns both.
            return windows_dict(std::move(p.cols));
        },
        "T"_a, "m"_a, "normalize"_a,
        "The prepared arrays of a self-join: X (the shifted working copy) and per window "
        "mu, df, dg (None in the raw mode) and scale (NaN: invalid window).");
    mod.def(
        "prepare_ab_join",
        [](Series T, Series other, std::uint64_t m, bool normalize) {
            // Both series must hold at least one window, so the shorter one sets the limit.
            if (m < 1 || m > std::min(T.shape(0), other.shape(0)))
                throw std::invalid_argument(
                    "window size m must satisfy 1 <= m <= min(len(T), len(other))");
            telvaro::PreparedJoin p;
            {
                nb::gil_scoped_release release;
                p = telvaro::prepare_ab_join(T.data(), T.shape(0), other.data(), other.shape(0), m,
                                             normalize);
            }
            nb::dict rows = windows_dict(std::move(p.rows));
            nb::dict cols = windows_dict(std::move(p.cols));
            return std::make_pair(rows, cols);
        },
        "T"_a, "other"_a, "m"_a, "normalize"_a,
        "The prepared arrays of an AB-join as (rows, cols): the rows are the windows of "
        "`other`, the columns those of T.");
    mod.def(
        "join_tiles",
        [](std::uint64_t m, bool self_join, std::uint64_t row_windows, std::uint64_t col_windows,
           std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1) {
            // The grid is asked for with fixed normalization, index and neighbour settings; the
            // caller chooses only the window size and the kind of join.
            const auto tiles = telvaro::join_tiles(spec_of(m, true, self_join, true, 1), row_windows,
                                                   col_windows, telvaro::TileArea{r0, r1, c0, c1});
            // Row-major, five numbers per tile. The first four columns are in the order run_tiles
            // expects, so rows of this table can be passed to it unchanged.
            std::vector<std::int64_t> flat;
            flat.reserve(tiles.size() * 5);
            for (const auto& t : tiles)
                flat.insert(flat.end(), {t.r0, t.r1, t.c0, t.c1, static_cast<std::int64_t>(t.pairs)});
            // No tiles in the area still give a two-dimensional array, of shape (0, 5).
            return to_numpy(std::move(flat), {tiles.size(), 5});
        },
        "m"_a, "self_join"_a, "row_windows"_a, "col_windows"_a, "r0"_a = 0,
        "r1"_a = INT64_MAX, "c0"_a = 0, "c1"_a = INT64_MAX,
        "The join's tiles, one row each: r0, r1, c0, c1 (row windows [r0, r1) x column "
        "windows [c0, c1)) and the pairs the tile evaluates; with r0, r1, c0, c1 given, "
        "only the tiles whose first row lies in [r0, r1) and first column in [c0, c1).");
    mod.def("join_tile_side", &telvaro::join_tile_side, "m"_a,
            "The tile grid's step: tiles start at multiples of it.");
    mod.def(
        "join_pairs",
        [](std::uint64_t m, bool self_join, std::int64_t r0, std::int64_t r1, std::int64_t c0,
           std::int64_t c1) {
            return telvaro::join_pairs(spec_of(m, true, self_join, true, 1), r0, r1, c0, c1);
        },
        "m"_a, "self_join"_a, "r0"_a, "r1"_a, "c0"_a, "c1"_a,
        "Pairs the join evaluates among row windows [r0, r1) x column windows [c0, c1).");
    mod.def(
        "run_tiles",
        [](Tiles tiles, nb::dict rows, nb::dict cols, std::uint64_t m, bool normalize,
           bool self_join, bool with_index, int threads, std::uint64_t k) {
            const telvaro::JoinSpec spec = spec_of(m, normalize, self_join, with_index, k);
            // Extra columns are allowed: the loop below steps by the real column count and reads
            // the first four, so in a five-column table tile 2 starts at element 10.
            if (tiles.shape(1) < 4)
                throw std::invalid_argument("tiles must have the columns r0, r1, c0, c1");
            std::vector<telvaro::TileRange> list(tiles.shape(0));
            const std::size_t stride = tiles.shape(1);
            // This k counts tiles and hides the neighbour count, which the spec has already taken.
            for (std::size_t k = 0; k < list.size(); ++k) {
                const std::int64_t* t = tiles.data() + k * stride;
                list[k] = {t[0], t[1], t[2], t[3], 0};
            }
            // Must outlive the engine call, since the slices hold bare pointers into these arrays.
            // It also sits outside the block that releases the lock, because dropping array
            // references needs the lock.
            std::vector<Series> keep;
            const telvaro::WindowSlice row_slice = slice_of(spec, rows, "row", keep);
            const telvaro::WindowSlice col_slice = slice_of(spec, cols, "column", keep);
            telvaro::TileRecords r;
            {
                nb::gil_scoped_release release;
                r = telvaro::run_tiles(spec, list.data(), list.size(), row_slice, col_slice,
                                       threads);
            }
            nb::dict out;
            // Writes one side under the keys records_of reads. An absent side still gets its
            // "first" entry, but None for score and index.
            auto put = [&](const char* side, telvaro::WindowRecords&& w, bool present) {
                const std::string prefix(side);
                out[(prefix + "_first").c_str()] = w.first;
                // Taken before the score vector is moved away; it also gives the index array its
                // length, so both must have the same number of entries.
                const std::size_t count = w.score.size();
                out[(prefix + "_score").c_str()] =
                    present ? to_numpy(std::move(w.score), {count}) : nb::none();
                out[(prefix + "_index").c_str()] =
                    present && with_index ? to_numpy(std::move(w.index), {count}) : nb::none();
            };
            // An AB-join has no row records. merge() passes the same self_join flag to records_of,
            // which then skips this side.
            put("row", std::move(r.rows), self_join);
            put("col", std::move(r.cols), true);
            return out;
        },
        "tiles"_a, "rows"_a, "cols"_a, "m"_a, "normalize"_a, "self_join"_a, "with_index"_a,
        "threads"_a = 1, "k"_a = 1,
        "Run the tiles (rows of r0, r1, c0, c1) on the row and column slices with `threads` "
        "threads (0: all) and return the merged records of the slices' windows.");

    nb::class_<Records>(mod, "JoinRecords",
                        "The records of a whole join, merged from tile records in any order.")
        .def(
            "__init__",
            [](Records* self, std::uint64_t l, std::uint64_t m, bool normalize, bool self_join,
               bool with_index, std::uint64_t k) {
                const telvaro::JoinSpec spec = spec_of(m, normalize, self_join, with_index, k);
                // Constructed in place in the storage nanobind provides, with records that no tile
                // has touched yet.
                new (self) Records{spec, telvaro::empty_join_records(spec, l), false};
            },
            "l"_a, "m"_a, "normalize"_a, "self_join"_a, "with_index"_a, "k"_a = 1)
        .def(
            "merge",
            [](Records& self, nb::dict part) {
                self.check_open();
                telvaro::TileRecords from;
                // Both sides are copied out of the dict while the lock is held; the merge after
                // the release works on C++ data alone.
                from.rows = records_of(part, "row", self.spec.self_join);
                from.cols = records_of(part, "col", true);
                nb::gil_scoped_release release;
                telvaro::merge_tile_records(self.spec, self.records, from);
            },
            "part"_a, "Merge the records returned by run_tiles.")
        .def(
            "snapshot",
            [](const Records& self) {
                self.check_open();
                const auto& r = self.records;
                nb::dict d;
                // to_numpy takes over the vector it is given, so each one is copied first and the
                // records stay usable for further merges.
                d["score_a"] = to_numpy(std::vector<double>(r.score_a), {r.score_a.size()});
                d["index_a"] = to_numpy(std::vector<std::int64_t>(r.index_a), {r.index_a.size()});
                d["score_b"] = to_numpy(std::vector<double>(r.score_b), {r.score_b.size()});
                d["index_b"] = to_numpy(std::vector<std::int64_t>(r.index_b), {r.index_b.size()});
                return d;
            },
            "A copy of the records (score_a, index_a, score_b, index_b; empty where the join "
            "has none), for saving them.")
        .def(
            "restore",
            [](Records& self, nb::dict saved) {
                self.check_open();
                auto& r = self.records;
                // The value of `tag` is unused; its type alone selects the element type of the
                // array to cast to.
                auto load = [&](const char* key, auto& into, auto tag) {
                    using Array = nb::ndarray<const decltype(tag), nb::ndim<1>, nb::c_contig,
                                              nb::device::cpu>;
                    const Array a = nb::cast<Array>(saved[key]);
                    // The copy below writes into the existing vector without resizing it, so the
                    // lengths must be equal. This also catches records saved for a join of another
                    // size.
                    if (a.shape(0) != into.size())
                        throw std::invalid_argument(std::string("saved records: ") + key +
                                                    " holds " + std::to_string(a.shape(0)) +
                                                    " entries, the join " +
                                                    std::to_string(into.size()));
                    std::copy(a.data(), a.data() + a.shape(0), into.begin());
                };
                load("score_a", r.score_a, double{});
                load("index_a", r.index_a, std::int64_t{});
                load("score_b", r.score_b, double{});
                load("index_b", r.index_b, std::int64_t{});
            },
            "saved"_a, "Replace the records with ones saved by snapshot() for the same join.")
        .def(
            "finish",
            [](Records& self, Series T, nb::object other) {
                self.check_open();
                const bool ab = !self.spec.self_join;
                // A self-join ignores `other` and reuses T here, though the engine is then given a
                // null second series.
                Series O = ab ? nb::cast<Series>(other) : T;
                // Each window owns record_slots entries, so the window count is the quotient: 300
                // entries at 3 slots each are 100 windows. It has to be computed before the
                // records are moved out below.
                const std::size_t l =
                    self.records.score_a.size() / telvaro::record_slots(self.spec);
                if (l > 0 && T.shape(0) != l + self.spec.m - 1)
                    throw std::invalid_argument("finish: T is not the series of these records");
                // Set before the work starts, so the records also count as finished when one of
                // the engine calls throws.
                self.finished = true;
                telvaro::ProfileResult r;
                {
                    nb::gil_scoped_release release;
                    // Runs first because it works on the records in place, while finish_join
                    // consumes them.
                    telvaro::measure_unresolved(self.spec, self.records, T.data(), T.shape(0),
                                                ab ? O.data() : nullptr, ab ? O.shape(0) : 0);
                    r = telvaro::finish_join(self.spec, std::move(self.records), T.data(),
                                             ab ? O.data() : nullptr);
                }
                const bool index = self.spec.with_index;
                // With is_batch false the arrays take their shape from the vectors themselves,
                // plus a last axis when k > 1. The left and right profiles are given only for a
                // self-join with indices; otherwise those entries are None.
                return telvaro_bindings::result_dict(std::move(r), index,
                                                     index && self.spec.self_join, false, 1,
                                                     l, self.spec.k);
            },
            "T"_a, "other"_a = nb::none(),
            "The distances and indices, as ProfileJob.result() gives them, each distance "
            "recomputed from the windows of T (and other, for an AB-join); the records are "
            "released.");
}
