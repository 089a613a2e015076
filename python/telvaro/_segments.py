"""Segmentation of a series into regimes from its profile's neighbour
indices (FLUSS, Gharghabi et al., ICDM 2017).

Each window draws an arc to its nearest neighbour. Inside a regime windows
find their neighbours in the same regime, so few arcs cross a boundary
between regimes: the number of arcs over each position, divided by what
neighbours chosen at random would give, dips there."""

from __future__ import annotations

import functools
import operator
from dataclasses import dataclass

import numpy as np

# Positions this many times L from either end are left out: arcs near an
# end have nowhere to go, so the curve dips there in any series.
EXCLUSION_FACTOR = 5


@dataclass(frozen=True)
class Segments:
    """``curve[i]``: the corrected arc curve at window ``i``, in [0, 1]
    (1 where left out); ``boundaries``: the regime changes found, deepest
    dip first."""

    curve: np.ndarray
    boundaries: np.ndarray


def arc_counts(I: np.ndarray) -> np.ndarray:
    """Arcs i -> I[i] passing over each position x, min(i, I[i]) <= x <
    max(i, I[i]); a window without a neighbour (-1) draws none."""
    l = len(I)
    i = np.arange(l)
    has = I >= 0
    low, high = np.minimum(i, I)[has], np.maximum(i, I)[has]
    starts = np.bincount(low, minlength=l + 1)
    ends = np.bincount(high, minlength=l + 1)
    return np.cumsum(starts - ends)[:l]


@functools.lru_cache(maxsize=8)
def ideal_arc_counts(l: int) -> np.ndarray:
    """The expected arc count over position x when every neighbour is drawn
    uniformly from the other windows: 2 x (l - x) / l."""
    x = np.arange(l, dtype=np.float64)
    return _read_only(2.0 * x * (l - x) / l)


def _read_only(a: np.ndarray) -> np.ndarray:
    # Kept between calls (a stream asks for the same length after every
    # value), so nobody may change it.
    a.flags.writeable = False
    return a


@functools.lru_cache(maxsize=8)
def ideal_right_arc_counts(l: int) -> np.ndarray:
    """The same when each window's arc goes to a later window drawn
    uniformly (window l - 1 draws none), as for right neighbours only:
    sum over i <= x of (l - 1 - x) / (l - 1 - i), that is
    (l - 1 - x) (H(l - 1) - H(l - 2 - x)) with the harmonic numbers H."""
    H = np.concatenate(([0.0], np.cumsum(1.0 / np.arange(1, max(l, 1), dtype=np.float64))))
    x = np.arange(l)
    ideal = np.zeros(l)
    inner = x <= l - 2
    ideal[inner] = (l - 1 - x[inner]) * (H[l - 1] - H[l - 2 - x[inner]])
    return _read_only(ideal)


def _positive_int(value, name: str) -> int:
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None


def segments(I, n_regimes: int, L: int, excl_factor: int = EXCLUSION_FACTOR, *,
             one_directional: bool = False) -> Segments:
    """The corrected arc curve of the neighbour indices ``I`` of a
    self-join and the ``n_regimes - 1`` boundaries between regimes.

    The curve is min(1, arcs / ideal arcs) with the ideal count of a random
    choice of neighbours, 2 x (l - x) / l, and 1 within ``excl_factor * L``
    windows of either end. A boundary is the curve's lowest point; the
    curve within ``excl_factor * L`` of it is set aside before the next is
    sought (positions at - excl_factor * L up to, not including, at +
    excl_factor * L, as STUMPY does). Only dips below 1 are boundaries, so
    fewer than ``n_regimes - 1`` come back when the curve has fewer
    (STUMPY's ``fluss`` returns positions
    even then, and fits its ideal curve to random indices rather than using
    this parabola: pass it as ``custom_iac`` for the same curve).

    ``one_directional``: ``I`` holds right neighbours only (``right_I``,
    as on a stream, where the future is not known yet: FLOSS), and the
    ideal count is that of later windows drawn uniformly
    (``ideal_right_arc_counts``; STUMPY's ``floss`` fits a curve to random
    draws instead).
    """
    I = np.asarray(I)
    if I.ndim != 1 or I.dtype.kind not in "iu":
        raise ValueError("segments needs the neighbour indices of one self-join (1-D integers)")
    n_regimes, L, excl_factor = _check_settings(n_regimes, L, excl_factor, len(I))
    l = len(I)
    I = I.astype(np.int64)
    if (I >= l).any():
        raise ValueError("neighbour indices must be below the number of windows")

    if not isinstance(one_directional, (bool, np.bool_)):
        raise TypeError(f"one_directional must be True or False, not {one_directional!r}")
    if one_directional and ((I >= 0) & (I <= np.arange(l))).any():
        raise ValueError("one_directional needs right neighbours: each I[i] > i, or -1")
    return segments_of_arc_counts(arc_counts(I), n_regimes, L, excl_factor,
                                  one_directional=bool(one_directional))


def _check_settings(n_regimes, L, excl_factor, l: int):
    n_regimes = _positive_int(n_regimes, "n_regimes")
    if n_regimes < 2:
        raise ValueError(f"n_regimes must be at least 2 (one boundary); got {n_regimes}")
    L = _positive_int(L, "L")
    if not 1 <= L <= l:
        raise ValueError(f"L = {L} must satisfy 1 <= L <= the number of windows = {l}")
    excl_factor = _positive_int(excl_factor, "excl_factor")
    if excl_factor < 0:
        raise ValueError(f"excl_factor must be at least 0; got {excl_factor}")
    return n_regimes, L, excl_factor


def segments_of_arc_counts(counts: np.ndarray, n_regimes: int, L: int,
                           excl_factor: int = EXCLUSION_FACTOR, *,
                           one_directional: bool = False, reuse: bool = False) -> Segments:
    """``segments`` from the arcs over each window instead of the indices
    (``arc_counts(I)``, or a stream's right arc counts): the same curve and
    boundaries. ``reuse``: ``counts`` is a float64 array of the caller's
    own that becomes the curve (no new array)."""
    counts = np.asarray(counts)
    n_regimes, L, excl_factor = _check_settings(n_regimes, L, excl_factor, len(counts))
    l = len(counts)
    ideal = ideal_right_arc_counts(l) if one_directional else ideal_arc_counts(l)
    # Two passes and no copies, as a stream asks for the curve after every
    # value: where the ideal count is 0, 0 / 0 and c / 0 give NaN and inf,
    # which fmin makes 1.
    with np.errstate(divide="ignore", invalid="ignore"):
        curve = np.divide(counts, ideal, out=counts if reuse else None)
    np.fmin(curve, 1.0, out=curve)
    edge = excl_factor * L
    curve[:edge] = 1.0
    if edge:
        curve[max(l - edge, 0):] = 1.0

    left = curve  # copied before the first change
    found = []
    for _ in range(n_regimes - 1):
        at = int(np.argmin(left))
        if not left[at] < 1.0:
            break
        found.append(at)
        if len(found) == n_regimes - 1:
            break
        if left is curve:
            left = curve.copy()
        left[max(at - edge, 0):max(at + edge, at + 1)] = 1.0
    return Segments(curve, np.array(found, dtype=np.int64))
