// Steps of the analyses of a profile (telvaro/analyses.h) for telvaro's
// snippets and chains.
#include <telvaro/analyses.h>

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "arrays.h"

namespace nb = nanobind;
using namespace nb::literals;
using telvaro_bindings::to_numpy;
using Scores = nb::ndarray<const double, nb::ndim<3>, nb::c_contig, nb::device::cpu>;
using Picked = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Indices = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Both bindings check shapes before they hand raw pointers to the engine, which learns the extents
// only from the counts passed along with them.
void bind_analyses(nb::module_& mod) {
    mod.def(
        "joint_profile_order_statistic",
        [](Scores scores, std::uint64_t k, Picked out) {
            const std::uint64_t j = scores.shape(2), pieces = scores.shape(1);
            // Keeps the unsigned subtraction below from wrapping. Five rows with j = 3 give the 3
            // windows starting at rows 0, 1 and 2; exactly j rows give one window.
            if (j == 0 || scores.shape(0) < j)
                throw std::invalid_argument("scores need at least j rows of j subsequences");
            const std::uint64_t count = scores.shape(0) - j + 1;
            if (out.shape(0) != count || out.shape(1) != pieces)
                throw std::invalid_argument("out must have shape (rows - j + 1, pieces)");
            // The checks that throw come before this, and the engine writes straight into the
            // caller's array, so nothing has to be converted afterwards.
            nb::gil_scoped_release release;
            telvaro::joint_profile_order_statistic(scores.data(), count, pieces, j, k,
                                                   out.data());
        },
        "scores"_a, "k"_a, "out"_a,
        "out[w, p]: position k (from the smallest, at most the last) of the joint profile "
        "of piece p and window w, from scores[r, p, a] of rows r = w .. w + j - 1; the "
        "largest finite value when that is +inf.");
    mod.def(
        "chain_from",
        [](Indices left_I, Indices right_I, std::uint64_t start) {
            const std::uint64_t l = left_I.shape(0);
            if (right_I.shape(0) != l)
                throw std::invalid_argument("left_I and right_I must have one length");
            // With no windows (l = 0) this rejects every start, so the engine is not called on
            // empty arrays.
            if (start >= l) throw std::out_of_range("start must be a window");
            std::vector<std::int64_t> chain =
                telvaro::chain_from(left_I.data(), right_I.data(), l, start);
            // to_numpy empties the vector into a heap object owned by the array, so the length is
            // taken first.
            const std::size_t length = chain.size();
            return to_numpy(std::move(chain), {length});
        },
        "left_I"_a, "right_I"_a, "start"_a,
        "The chain anchored at window start: it and its followers.");
}
