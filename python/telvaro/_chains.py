"""Time-series chains (Zhu et al., ICDM 2017): windows that drift, each the
nearest right neighbour of the one before and that one its nearest left
neighbour.

Window j follows window i when right_I[i] = j and left_I[j] = i. Each
window has at most one follower and at most one predecessor, so the chains
are disjoint paths and every window lies on exactly one (alone, at
least)."""

from __future__ import annotations

import operator
from collections.abc import Sequence

import numpy as np

from ._engine import chain_from as _walk


class Chains(Sequence):
    """Every chain of a profile, ordered by first window: ``chains[k]`` is
    an array of windows, ``lengths`` their lengths. The chains share one
    array of windows (most are single windows, and a view is far cheaper
    to make than an array of its own), so each is made when it is read."""

    def __init__(self, windows: np.ndarray, starts: np.ndarray):
        self._windows = windows
        self._bounds = np.r_[starts, len(windows)]

    @property
    def lengths(self) -> np.ndarray:
        return np.diff(self._bounds)

    def __len__(self) -> int:
        return len(self._bounds) - 1

    def __getitem__(self, k):
        if isinstance(k, slice):
            return [self[j] for j in range(*k.indices(len(self)))]
        k = operator.index(k)
        if k < 0:
            k += len(self)
        if not 0 <= k < len(self):
            raise IndexError(f"chain {k} of {len(self)}")
        return self._windows[self._bounds[k]:self._bounds[k + 1]]

    def __repr__(self) -> str:
        return f"<{len(self)} chains, the longest of {self.lengths.max(initial=0)} windows>"


def _index_array(I) -> np.ndarray:
    # A profile's own arrays pass as they are (chain_from is cheap enough
    # for its checks to show).
    if type(I) is np.ndarray and I.dtype == np.int64 and I.flags.c_contiguous:
        return I
    return np.ascontiguousarray(I, dtype=np.int64)


def _sides(left_I, right_I) -> tuple[np.ndarray, np.ndarray]:
    # Checked before the conversion, which would make a scalar an array.
    if np.ndim(left_I) != 1 or np.shape(left_I) != np.shape(right_I):
        raise ValueError("chains need the left and right indices of one self-join")
    return _index_array(left_I), _index_array(right_I)


def _followers(left_I, right_I) -> np.ndarray:
    """next[i]: the window that follows i, or -1."""
    left_I, right_I = _sides(left_I, right_I)
    l = len(left_I)
    i = np.arange(l)
    j = right_I
    # A right neighbour lies to the right: arrays that say otherwise (not
    # from a self-join) could otherwise close a chain into a loop.
    linked = (j > i) & (j < l)
    linked[linked] &= left_I[j[linked]] == i[linked]
    return np.where(linked, j, -1)


def _heads_and_steps(after: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """For every window, the first window of its chain and how many steps
    it lies after it: pointer doubling over the predecessors, so that
    chains of any length take a logarithmic number of passes."""
    l = len(after)
    up = np.arange(l)
    has = after >= 0
    up[after[has]] = np.flatnonzero(has)  # a window's predecessor; its own index at a head
    steps = (up != np.arange(l)).astype(np.int64)
    while True:
        above = up[up]
        if np.array_equal(above, up):
            return up, steps
        steps = steps + steps[up]
        up = above


def all_chains(left_I, right_I) -> tuple[Chains, np.ndarray]:
    """Every chain, ordered by its first window (a ``Chains`` sequence of
    arrays), and the longest (the first of equal length); a window without
    a follower or predecessor is a chain of one."""
    after = _followers(left_I, right_I)
    if len(after) == 0:
        return Chains(np.empty(0, dtype=np.int64), np.empty(0, dtype=np.int64)), \
            np.empty(0, dtype=np.int64)
    heads, steps = _heads_and_steps(after)
    order = np.lexsort((steps, heads))
    starts = np.flatnonzero(np.r_[True, heads[order][1:] != heads[order][:-1]])
    chains = Chains(order, starts)
    return chains, chains[int(np.argmax(chains.lengths))]


def chain_from(left_I, right_I, start) -> np.ndarray:
    """The chain anchored at window ``start``: it and its followers (only
    the chain is walked, not the whole profile)."""
    left_I, right_I = _sides(left_I, right_I)
    if isinstance(start, (bool, np.bool_)):
        raise TypeError("start must be a window index, not bool")
    start = operator.index(start)
    l = len(left_I)
    if not 0 <= start < l:
        raise ValueError(f"start = {start} must be a window: 0 <= start < {l}")
    return _walk(left_I, right_I, start)
