"""The profile over a range of window sizes (pan matrix profile; SKIMP,
Madrid et al., ICDM 2019).

The window sizes are taken in breadth-first order of a balanced binary
tree over the range (the middle size first, then the middles of the two
halves, ...), so that a run stopped early still covers the whole range
evenly. Each profile is divided by the largest z-normalized distance its
window size allows, 2 sqrt(m), so that every size shares one scale."""

from __future__ import annotations

import operator
from collections import deque
from dataclasses import dataclass, field
from time import monotonic

import numpy as np

from . import _api, _run, _system


def breadth_first(count: int) -> np.ndarray:
    """0 .. count - 1 in breadth-first order of the balanced binary tree
    whose root is the middle ((lo + hi) // 2 of each half-open range), as
    STUMPY's stimp orders its window sizes."""
    order, ranges = [], deque([(0, count)])
    while ranges:
        lo, hi = ranges.popleft()
        if lo >= hi:
            continue
        middle = (lo + hi) // 2
        order.append(middle)
        ranges.extend(((lo, middle), (middle + 1, hi)))
    return np.array(order, dtype=np.int64)


@dataclass(frozen=True, eq=False)
class PanProfile:
    """Profiles of one series for many window sizes.

    ``P[r, i]``: the distance from window ``i`` of size ``m_values[r]`` to
    its nearest neighbour, divided by ``2 sqrt(m_values[r])`` (so in [0, 1];
    +inf where the window has no valid partner); NaN past the row's last
    window and in rows not computed. ``order`` lists the rows in the order
    they were computed; ``complete[r]`` says whether row ``r`` was computed
    in full (a row cut short by the time budget holds upper bounds).
    """

    m_values: np.ndarray
    P: np.ndarray
    order: np.ndarray
    complete: np.ndarray
    T: np.ndarray = field(repr=False)
    time: np.ndarray | None = field(default=None, repr=False)

    @property
    def computed(self) -> np.ndarray:
        """Rows with any result: complete, or cut short by the budget."""
        return ~np.isnan(self.P).all(axis=1)

    def motif_scores(self) -> np.ndarray:
        """For each window size, its best motif's normalized distance (the
        row's smallest finite value); NaN where none was computed."""
        rows = np.where(np.isfinite(self.P), self.P, np.inf).min(axis=1)
        return np.where(np.isfinite(rows), rows, np.nan)

    def best_window_sizes(self, k: int = 3, tolerance: float = 1e-3) -> np.ndarray:
        """The ``k`` window sizes whose best motifs are sharpest: the
        smallest motif scores, where scores within ``tolerance`` of each
        other count as equal and the larger size ranks first (a longer
        pattern that matches as closely says more: an exact repeat of 120
        values scores 0 at every size up to 120, and 120 is its length)."""
        k = operator.index(k)
        if k < 0:
            raise ValueError(f"k must be at least 0; got {k}")
        if not tolerance >= 0:
            raise ValueError(f"tolerance must be at least 0; got {tolerance}")
        scores = self.motif_scores()
        known = np.flatnonzero(~np.isnan(scores))
        levels = np.floor(scores[known] / tolerance) if tolerance > 0 else scores[known]
        return self.m_values[known[np.lexsort((-self.m_values[known], levels))][:k]]

    def plot(self, path=None):
        """The heat map: window size (up) against position (across), dark
        where a window has a close match; needs matplotlib."""
        from . import _plot

        return _plot.plot_pan(self, path=path)


def _window_sizes(m_values, length: int) -> np.ndarray:
    try:
        values = np.asarray(m_values)
    except ValueError:
        raise TypeError("m_values must be a sequence of window sizes") from None
    if values.ndim != 1 or values.size == 0:
        raise ValueError("m_values must be a non-empty sequence of window sizes")
    if values.dtype.kind not in "iu":
        raise TypeError(f"window sizes must be integers; got {values.dtype}")
    values = np.unique(values.astype(np.int64))
    bad = values[(values < 3) | (values > length)]
    if bad.size:
        raise ValueError(f"window sizes must satisfy 3 <= m <= len(T) = {length}; got "
                         f"{', '.join(map(str, bad[:5]))}")
    return values


def pan_profile(T, m_values, *, max_seconds: float | None = None, progress=None,
                threads: int | None = None, time=None) -> PanProfile:
    """Z-normalized matrix profiles of ``T`` for every window size in
    ``m_values`` (e.g. ``range(20, 201, 5)``), each divided by 2 sqrt(m).

    The sizes are computed middle first, then the middles of the halves,
    and so on; with ``max_seconds`` the run stops when the time is up and
    the rows not reached are NaN (the one it was computing holds upper
    bounds, ``complete`` False). ``progress`` and ``threads`` as for
    ``matrix_profile``; Ctrl-C stops the run. Sizes below 3 have no
    z-normalized shape worth comparing and are refused.

    STUMPY's ``stimp`` orders the sizes the same way; its ``PAN_`` is
    further transformed (contrast, threshold, binarized, rows repeated to
    fill the gaps) for display, while ``P`` here holds the distances.
    """
    from . import _time
    from ._profile import local_profile, selfjoin_pairs

    given = T
    T = _api.as_series(T)
    stamps = _time.stamps(given, time, len(T))
    m_values = _window_sizes(m_values, len(T))
    threads = _system.check_threads(threads)
    progress = _run.check_progress(progress)
    max_seconds = _run.check_max_seconds(max_seconds)
    order = breadth_first(len(m_values))
    rows = np.full((len(m_values), len(T) - m_values[0] + 1), np.nan)
    complete = np.zeros(len(m_values), dtype=bool)
    counts = [selfjoin_pairs(len(T), int(m)) for m in m_values[order]]
    reporter = _run.Reporter(progress, sum(counts))
    deadline = None if max_seconds is None else monotonic() + max_seconds
    done = 0
    try:
        for row, count in zip(order, counts):
            left = None if deadline is None else deadline - monotonic()
            if left is not None and left <= 0:
                break
            m = int(m_values[row])
            mp = local_profile(T, m, normalize=True, max_seconds=left, threads=threads,
                               progress=lambda d, _, at=done: reporter.update(at + d))
            # Rounding may put a distance a little past 2 sqrt(m); +inf (no
            # valid partner) stays.
            scaled = mp.P / (2.0 * np.sqrt(m))
            rows[row, :len(mp.P)] = np.where(np.isfinite(scaled), np.minimum(scaled, 1.0), scaled)
            complete[row] = mp.complete
            done += count
            if not mp.complete:
                break
    finally:
        reporter.close()
    return PanProfile(m_values, rows, order, complete, T, stamps)
