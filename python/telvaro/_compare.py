"""Comparing whole series with one another: the MPdist distance between two
series (and between every two of a list), and the consensus motif of a
list of series. Both are built on AB-joins of the engine, so they share its
distance, its rules for invalid windows, its threads and its Dask runs."""

from __future__ import annotations

import math
import warnings
from typing import NamedTuple

import numpy as np

from . import _api, _run, _system


class Consensus(NamedTuple):
    """The consensus motif: window ``window`` of ``Ts[series]`` lies within
    ``radius`` of a window of every other series, and no window does so
    with a smaller radius."""

    radius: float
    series: int
    window: int


# --- arguments and joins ------------------------------------------------------


def _series_list(Ts, least: int) -> list[np.ndarray]:
    """The series of ``Ts`` (a list, tuple or other sequence of 1-D series, or
    the rows of a 2-D array), converted and checked."""
    if isinstance(Ts, (str, bytes)) or not hasattr(Ts, "__iter__"):
        raise TypeError(f"Ts must be a list of time series, not {type(Ts).__name__}")
    if type(Ts).__module__.partition(".")[0] == "pandas":
        raise TypeError("Ts must be a list of time series; for the columns of a DataFrame "
                        "pass [df[c] for c in df]")
    items = list(Ts)
    if items and np.ndim(items[0]) == 0 and not isinstance(items[0], (str, bytes)):
        raise TypeError("Ts must be a list of time series; it is one series (wrap it in a "
                        "list, with the others)")
    series = [_api.as_series(T, f"Ts[{i}]") for i, T in enumerate(items)]
    if len(series) < least:
        raise ValueError(f"Ts must hold at least {least} time series; it holds {len(series)}")
    return series


def _check_window(m, series: list[np.ndarray]) -> int:
    shortest = int(np.argmin([len(T) for T in series]))
    return _api.check_window(m, len(series[shortest]),
                             f"the length of the shortest series, len(Ts[{shortest}])")


def _warn_if_invalid(named: dict, m: int, normalize: bool, consequence: str) -> None:
    """Warns about a series whose every window is invalid, which makes the
    results that involve it +inf."""
    from ._engine import valid_windows

    for name, T in named.items():
        if not valid_windows(T, m, normalize).any():
            why = ("constant or holds NaN or ±inf (a constant window has no z-normalized "
                   "shape; normalize=False measures raw distances)" if normalize else
                   "holds NaN or ±inf")
            warnings.warn(f"every window of {name} is {why}: {consequence}", UserWarning,
                          stacklevel=3)


def _check_run(threads, client):
    threads = _system.check_threads(threads)
    if client is not None and threads is not None:
        raise ValueError("threads= is set by the cluster's workers with client=")
    return threads


class _Joins:
    """AB-joins on this machine or on a Dask cluster, with one progress
    report over all of them: each join (or each join left out) stands for
    the pairs of its two whole series, so the count rises to the total of
    the work planned whatever is pruned."""

    def __init__(self, m, normalize, threads, client, progress, total: int):
        self.m, self.normalize, self.threads, self.client = m, normalize, threads, client
        self.reporter = _run.Reporter(_run.check_progress(progress), total)
        self.done = 0
        self.reporter.update(0)

    def _report(self, weight: int):
        """The progress callback of a join that stands for `weight` pairs."""
        base = self.done

        def report(done, total):
            if total:
                self.reporter.update(base + weight * done // total)

        return report

    def nearest(self, A: np.ndarray, B: np.ndarray, weight: int = 0) -> np.ndarray:
        """For every window of A, the distance to its nearest window of B."""
        from ._profile import local_profile

        report = self._report(weight)
        # The callers have checked the window size and the series, and
        # warned with the names their callers know.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            if self.client is not None:
                from . import _dask

                P = _dask.matrix_profile(A, self.m, B, client=self.client,
                                         normalize=self.normalize, progress=report).P
            else:
                P = local_profile(A, self.m, B, normalize=self.normalize, progress=report,
                                  threads=self.threads).P
        self.skip(weight)
        return P

    def both(self, A: np.ndarray, B: np.ndarray, weight: int = 0):
        """(nearest(A, B), nearest(B, A)): on this machine from one join that
        keeps both sides, on a cluster from two joins."""
        if self.client is not None:
            return self.nearest(A, B, weight // 2), self.nearest(B, A, weight - weight // 2)
        from ._engine import ProfileJob

        report = self._report(weight)
        job = ProfileJob.ab_join(A, B, self.m, self.normalize, True, both_sides=True)
        _run.run_job(job, report, threads=self.threads)
        with _system.thread_count(self.threads):
            result = job.result()
        self.skip(weight)
        return result["P"], result["other_P"]

    def skip(self, weight: int) -> None:
        self.done += weight
        self.reporter.update(self.done)

    def close(self) -> None:
        self.reporter.close()


# --- MPdist -------------------------------------------------------------------


def _check_percentage(percentage) -> float:
    if isinstance(percentage, (bool, np.bool_)) or not isinstance(percentage, (int, float, np.number)):
        raise TypeError(f"percentage must be a number from 0 to 1, not {percentage!r}")
    if not 0 <= percentage <= 1:
        raise ValueError(f"percentage must satisfy 0 <= percentage <= 1; got {percentage}")
    return float(percentage)


def _pick(P_ABBA: np.ndarray, n_A: int, n_B: int, percentage: float) -> float:
    """The MPdist of two series of n_A and n_B values from their joint
    profile P_ABBA: the value at position k = ceil(percentage * (n_A + n_B))
    of the sorted profile (counting from 0, at most its last), or, when that
    is +inf, the largest finite value; +inf when none is finite."""
    return float(pick_along(P_ABBA, math.ceil(percentage * (n_A + n_B))))


def pick_along(P_ABBA: np.ndarray, k: int) -> np.ndarray:
    """``_pick`` for joint profiles along the last axis, with the position
    k given. Reorders each profile in place."""
    k = min(k, P_ABBA.shape[-1] - 1)
    P_ABBA.partition(k, axis=-1)
    value = P_ABBA[..., k].copy()
    missing = ~np.isfinite(value)
    if missing.any():
        rest = P_ABBA[missing]
        largest = np.where(np.isfinite(rest), rest, -np.inf).max(axis=-1)
        value[missing] = np.where(largest > -np.inf, largest, np.inf)
    return value


def _pair_weight(A, B, m) -> int:
    return (len(A) - m + 1) * (len(B) - m + 1)


def mpdist(A, B, m: int, percentage: float = 0.05, *, normalize: bool = True, progress=None,
           threads: int | None = None, client=None) -> float:
    """The MPdist distance between two time series.

    The AB-join (every window of ``A`` to its nearest window of ``B``) and
    the BA-join are put together into one profile of ``len(A) - m + 1 +
    len(B) - m + 1`` distances; the MPdist is the one at position ``k =
    ceil(percentage * (len(A) + len(B)))`` of that profile sorted
    (counting from 0, and at most the last). Two series are near when most
    of their windows have a near match in the other, in any order; the
    lengths may differ. MPdist is symmetric, but not a metric: it does not
    obey the triangle inequality.

    Parameters
    ----------
    A, B : array_like, 1-D
        The two time series (NaN and ±inf allowed: windows holding them are
        invalid, as are constant windows in the z-normalized mode).
    m : int
        Window size, at most the length of the shorter series.
    percentage : float, default 0.05
        Share of the profile taken as close enough, ``0 <= percentage <= 1``:
        0 gives the smallest distance, 1 the largest.
    normalize : bool, default True
        Z-normalized Euclidean distance if True, raw Euclidean distance if
        False.
    progress, threads, client
        As for ``matrix_profile``; the progress counts the pairs of both
        joins.

    Returns
    -------
    float
        The distance. Invalid windows have no nearest neighbour: when the
        value at position ``k`` is therefore +inf, the largest finite
        distance of the profile is the MPdist; +inf when there is none.

    Notes
    -----
    Gharghabi et al., "Matrix Profile XII: MPdist", ICDM 2018. Agrees with
    ``stumpy.mpdist`` (which counts ``k`` from 0 the same way and falls back
    to the largest finite distance the same way), except that STUMPY gives
    constant windows a z-normalized distance (0 to another constant window,
    √m to any other window) where they are invalid here, and that STUMPY
    clips a percentage outside [0, 1], which is an error here.
    """
    normalize = _api.check_normalize(normalize)
    A = _api.as_series(A, "A")
    B = _api.as_series(B, "B")
    m = _api.check_window(m, min(len(A), len(B)), "min(len(A), len(B))")
    percentage = _check_percentage(percentage)
    threads = _check_run(threads, client)
    _api.warn_small_window(m, normalize)
    _warn_if_invalid({"A": A, "B": B}, m, normalize, "the distance is +inf")
    weight = _pair_weight(A, B, m)
    joins = _Joins(m, normalize, threads, client, progress, 2 * weight)
    try:
        P_ABBA = np.concatenate(joins.both(A, B, 2 * weight))
    finally:
        joins.close()
    return _pick(P_ABBA, len(A), len(B), percentage)


def mpdist_matrix(Ts, m: int, percentage: float = 0.05, *, normalize: bool = True,
                  progress=None, threads: int | None = None, client=None) -> np.ndarray:
    """The MPdist distance between every two series of a list.

    Parameters
    ----------
    Ts : list of array_like, 1-D
        Two or more time series (lengths may differ), or the rows of a 2-D
        array.
    m : int
        Window size, at most the length of the shortest series.
    percentage, normalize, progress, threads, client
        As for ``mpdist``; the progress counts the pairs of every join.

    Returns
    -------
    numpy.ndarray
        A symmetric ``(len(Ts), len(Ts))`` matrix: ``D[i, j] == mpdist(Ts[i],
        Ts[j], m, percentage)``, from the same join. The diagonal is 0
        (+inf for a series without a valid window), as ``mpdist`` of a series
        with itself gives. Ready for clustering, e.g.
        ``scipy.cluster.hierarchy.linkage(scipy.spatial.distance.squareform(D))``.
    """
    normalize = _api.check_normalize(normalize)
    series = _series_list(Ts, 2)
    m = _check_window(m, series)
    _api.warn_small_window(m, normalize)
    percentage = _check_percentage(percentage)
    threads = _check_run(threads, client)
    _warn_if_invalid({f"Ts[{i}]": T for i, T in enumerate(series)}, m, normalize,
                     "its distances are +inf")
    from ._engine import valid_windows

    count = len(series)
    total = sum(_pair_weight(series[i], series[j], m)
                for i in range(count) for j in range(count) if i != j)
    D = np.zeros((count, count))
    joins = _Joins(m, normalize, threads, client, progress, total)
    try:
        for i in range(count):
            if not valid_windows(series[i], m, normalize).any():
                D[i, i] = math.inf
            for j in range(i + 1, count):
                A, B = series[i], series[j]
                weight = _pair_weight(A, B, m)
                P_ABBA = np.concatenate(joins.both(A, B, 2 * weight))
                D[i, j] = D[j, i] = _pick(P_ABBA, len(A), len(B), percentage)
    finally:
        joins.close()
    return D


# --- the consensus motif ------------------------------------------------------


def _beats(R: np.ndarray, windows: np.ndarray, series: int, best: Consensus) -> np.ndarray:
    """Which of ``windows`` of ``series``, with radii (or lower bounds) R,
    come before ``best``: a smaller radius, or the same radius in an
    earlier series or at an earlier window."""
    ahead = R < best.radius
    if series < best.series:
        ahead |= R == best.radius
    elif series == best.series:
        ahead |= (R == best.radius) & (windows < best.window)
    return ahead


def _spans(T: np.ndarray, windows: np.ndarray, m: int):
    """The values of ``windows`` (sorted starts) of T one after another,
    overlapping windows merged: (S, at) with S[at[k]:at[k] + m] equal to
    T[windows[k]:windows[k] + m]. A join of S costs its length, not T's;
    the windows across two pieces are joined too and go unused."""
    new = np.ones(len(windows), dtype=bool)
    new[1:] = windows[1:] >= windows[:-1] + m
    first = np.flatnonzero(new)
    starts = windows[first]
    ends = windows[np.append(first[1:] - 1, len(windows) - 1)] + m
    offsets = np.concatenate([[0], np.cumsum(ends - starts)[:-1]])
    piece = np.cumsum(new) - 1
    at = offsets[piece] + windows - starts[piece]
    if ends.sum() - starts.sum() >= len(T):
        return T, windows
    return np.concatenate([T[s:e] for s, e in zip(starts, ends)]), at


def consensus_motif(Ts, m: int, *, normalize: bool = True, progress=None,
                    threads: int | None = None, client=None) -> Consensus:
    """The consensus motif of a list of series: the window of one series
    whose farthest nearest neighbour among the other series is nearest.

    The radius of window ``q`` of series ``j`` is the largest, over every
    other series, of the distance from that window to its nearest window
    of that series; the consensus motif is the window of smallest radius.

    Parameters
    ----------
    Ts : list of array_like, 1-D
        Two or more time series (lengths may differ), or the rows of a 2-D
        array. NaN and ±inf are allowed: windows holding them are invalid,
        as are constant windows in the z-normalized mode.
    m : int
        Window size, at most the length of the shortest series.
    normalize : bool, default True
        Z-normalized Euclidean distance if True, raw Euclidean distance if
        False.
    progress, threads, client
        As for ``matrix_profile``. The progress counts the pairs of
        windows of every series against every other, those pruned
        included, so it ends at its total.

    Returns
    -------
    Consensus
        ``(radius, series, window)``: window ``Ts[series][window:window + m]``.
        Among windows of equal radius the one in the series of smallest
        index, then the one of smallest start. ``(inf, 0, 0)`` when no window
        has a finite radius (a series without a valid window makes every
        radius +inf).

    Notes
    -----
    Kamgar et al., "Matrix Profile XV: Exploiting Time Series Consensus
    Motifs to Find Structure in Time Series Sets", ICDM 2019. The search is
    pruned as there: the AB-join of each series with another bounds the
    radius of each of its windows from below (one join with both sides
    gives the bounds of two series); the most promising window of
    each series sets a radius to beat, and every series then goes on with
    the windows still below it, one other series after another, dropping
    the windows whose radius so far reaches the best found and the whole
    series when none is left. The result is exactly that of the full search.

    ``stumpy.ostinato`` gives the same radius on the same inputs; its series
    and window agree except at ties: among windows of nearly equal radius
    (``numpy.isclose``) STUMPY takes the one whose nearest neighbours are
    nearest on average. Besides, STUMPY gives constant windows a
    z-normalized distance (0 to another constant window, √m to any other),
    where they are invalid here, and takes a single series (radius 0),
    which is an error here.
    """
    normalize = _api.check_normalize(normalize)
    series = _series_list(Ts, 2)
    m = _check_window(m, series)
    _api.warn_small_window(m, normalize)
    threads = _check_run(threads, client)
    _warn_if_invalid({f"Ts[{i}]": T for i, T in enumerate(series)}, m, normalize,
                     "every radius is +inf")
    count = len(series)
    lengths = [len(T) - m + 1 for T in series]
    total = sum(lengths[j] * (sum(lengths) - lengths[j]) for j in range(count))
    # Series 2p and 2p + 1 bound each other's radii from one join with both
    # sides; an odd last series is bounded by the first.
    partner = [j ^ 1 if j ^ 1 < count else 0 for j in range(count)]
    # The series each window is still to be measured against.
    rest = [[(j + s) % count for s in range(1, count) if (j + s) % count != partner[j]]
            for j in range(count)]

    def measure(j: int, R: np.ndarray, best: Consensus) -> None:
        """Raises R to the radii over rest[j] of the windows that beat
        best, dropping windows as soon as they no longer do."""
        windows = np.arange(len(R))
        for position, i in enumerate(rest[j]):
            windows = windows[_beats(R[windows], windows, j, best)]
            if windows.size == 0:
                joins.skip(sum(lengths[j] * lengths[h] for h in rest[j][position:]))
                return
            S, at = _spans(series[j], windows, m)
            R[windows] = np.maximum(R[windows],
                                    joins.nearest(S, series[i], lengths[j] * lengths[i])[at])

    best = Consensus(math.inf, 0, 0)
    joins = _Joins(m, normalize, threads, client, progress, total)
    try:
        bounds = [None] * count
        for j in range(0, count - 1, 2):
            bounds[j], bounds[j + 1] = joins.both(series[j], series[j + 1],
                                                  2 * lengths[j] * lengths[j + 1])
        if count % 2:
            bounds[-1] = joins.nearest(series[-1], series[0], lengths[-1] * lengths[0])
        # The most promising window of each series, measured fully, gives
        # a radius to beat before the bulk of the windows is measured: one
        # join per other series for all of them, their windows one after
        # another.
        seeds = [(j, int(np.argmin(bounds[j]))) for j in range(count)
                 if np.isfinite(bounds[j]).any()]
        for i in range(count):
            group = [(j, q) for j, q in seeds if i in rest[j]]
            if group:
                S = np.concatenate([series[j][q:q + m] for j, q in group])
                for (j, q), d in zip(group, joins.nearest(S, series[i])[::m]):
                    bounds[j][q] = max(bounds[j][q], d)
        for j, q in seeds:
            if _beats(bounds[j][q:q + 1], np.array([q]), j, best)[0]:
                best = Consensus(float(bounds[j][q]), j, q)
        for j in range(count):
            R = bounds[j]
            measure(j, R, best)
            ahead = np.flatnonzero(_beats(R, np.arange(lengths[j]), j, best))
            if ahead.size:
                q = int(ahead[np.argmin(R[ahead])])
                best = Consensus(float(R[q]), j, q)
    finally:
        joins.close()
    return best
