"""Time-series chains (Zhu et al., ICDM 2017): windows that drift, each the
nearest right neighbour of the one before and that one its nearest left
neighbour.

Window j follows window i when right_I[i] = j and left_I[j] = i. Each
window has at most one follower and at most one predecessor, so the chains
are disjoint paths and every window lies on exactly one (alone, at
least)."""

from __future__ import annotations

import operator

import numpy as np


def _followers(left_I: np.ndarray, right_I: np.ndarray) -> np.ndarray:
    """next[i]: the window that follows i, or -1."""
    left_I = np.asarray(left_I, dtype=np.int64)
    right_I = np.asarray(right_I, dtype=np.int64)
    if left_I.ndim != 1 or left_I.shape != right_I.shape:
        raise ValueError("chains need the left and right indices of one self-join")
    l = len(left_I)
    i = np.arange(l)
    j = right_I
    linked = (j >= 0) & (j < l)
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


def all_chains(left_I, right_I) -> tuple[list[np.ndarray], np.ndarray]:
    """Every chain, ordered by its first window, and the longest (the first
    of equal length); a window without a follower or predecessor is a
    chain of one."""
    after = _followers(left_I, right_I)
    if len(after) == 0:
        return [], np.empty(0, dtype=np.int64)
    heads, steps = _heads_and_steps(after)
    order = np.lexsort((steps, heads))
    starts = np.flatnonzero(np.r_[True, heads[order][1:] != heads[order][:-1]])
    chains = np.split(order, starts[1:])
    lengths = np.diff(np.r_[starts, len(order)])
    return chains, chains[int(np.argmax(lengths))]


def chain_from(left_I, right_I, start) -> np.ndarray:
    """The chain anchored at window ``start``: it and its followers."""
    after = _followers(left_I, right_I)
    if isinstance(start, (bool, np.bool_)):
        raise TypeError("start must be a window index, not bool")
    start = operator.index(start)
    if not 0 <= start < len(after):
        raise ValueError(f"start = {start} must be a window: 0 <= start < {len(after)}")
    chain = [start]
    while after[chain[-1]] >= 0:
        chain.append(int(after[chain[-1]]))
    return np.array(chain, dtype=np.int64)
