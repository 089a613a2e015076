"""Search for a pattern: every place where a series comes close to a query
window, and the rule that picks those places without overlaps (motifs use
it for their occurrences too)."""

from __future__ import annotations

import numbers
import operator
from dataclasses import dataclass

import numpy as np

from . import _api, _engine, _system, _time


@dataclass(frozen=True, eq=False)
class Matches:
    """Windows of a series that match a query, nearest first.

    ``indices`` are the windows' starts (int64) and ``distances`` their
    distances to the query (float64), both read-only and of equal length;
    equal distances come in the order of their indices. No two windows
    overlap: their starts are at least ``m`` (the query's length) apart.
    ``time`` holds the time stamps of the windows' first values when the
    series has a time axis (a pandas DatetimeIndex or PeriodIndex, or
    ``time=`` stamps), else None. ``len()`` counts the matches and
    iterating gives ``(index, distance)`` pairs; ``max_distance`` is the
    limit the search used."""

    indices: np.ndarray
    distances: np.ndarray
    max_distance: float
    time: np.ndarray | None = None

    def __len__(self) -> int:
        return len(self.indices)

    def __iter__(self):
        return zip(self.indices.tolist(), self.distances.tolist())

    def to_frame(self):
        """A pandas DataFrame with a row per match, nearest first: columns
        ``index`` and ``distance``, and ``time`` when there are stamps."""
        import pandas as pd

        columns = {"index": self.indices, "distance": self.distances}
        if self.time is not None:
            columns["time"] = self.time
        return pd.DataFrame(columns)


def _matches(indices, distances, limit: float, time) -> Matches:
    indices = np.asarray(indices, dtype=np.int64)
    distances = np.asarray(distances, dtype=np.float64)
    stamps = None if time is None else _time.take(time, indices)
    for array in (indices, distances) + (() if stamps is None else (stamps,)):
        array.flags.writeable = False
    return Matches(indices, distances, float(limit), stamps)


def default_max_distance(D: np.ndarray) -> float:
    """The limit used when none is given: ``max(mean - 2 std, min)`` of the
    finite entries of the distance profile ``D``; NaN when it has none.

    A limit read off the profile itself fits both modes and every window
    size and level of noise, where any fixed number would not: it keeps the
    windows that stand out from the typical distance to the query by two
    standard deviations, and never falls below the nearest window's
    distance, so that the nearest always qualifies."""
    finite = D[np.isfinite(D)]
    if finite.size == 0:
        return float("nan")
    return float(max(finite.mean() - 2.0 * finite.std(), finite.min()))


def nearest_apart(D: np.ndarray, m: int, limit: float, count: int | None,
                  available: np.ndarray | None = None) -> np.ndarray:
    """Starts of the windows of ``D`` within ``limit`` that do not overlap:
    the nearest is taken, its neighbours that start fewer than ``m``
    positions away are set aside, and so on, at most ``count`` (None: no
    limit). Equal distances are taken in the order of their indices. Only
    finite entries qualify, and with ``available`` only the windows it
    marks."""
    eligible = np.isfinite(D) & (D <= limit)
    if available is not None:
        eligible &= available
    candidates = np.flatnonzero(eligible)
    # A stable sort of ascending indices keeps ties in index order.
    order = candidates[np.argsort(D[candidates], kind="stable")].tolist()
    blocked = bytearray(len(D))
    ones = b"\x01" * (2 * m - 1)
    taken: list[int] = []
    for j in order:
        if count is not None and len(taken) >= count:
            break
        if blocked[j]:
            continue
        taken.append(j)
        lo, hi = max(0, j - m + 1), min(len(D), j + m)
        blocked[lo:hi] = ones[:hi - lo]
    return np.asarray(taken, dtype=np.int64)


def check_max_distance(max_distance) -> float | None:
    if max_distance is None:
        return None
    if isinstance(max_distance, (bool, np.bool_)) or not isinstance(max_distance, numbers.Real):
        raise TypeError(f"max_distance must be a number or None, not "
                        f"{type(max_distance).__name__}")
    value = float(max_distance)
    if not value >= 0:  # NaN too
        raise ValueError(f"max_distance must be at least 0; got {max_distance!r}")
    return value


def check_max_matches(max_matches) -> int | None:
    if max_matches is None:
        return None
    if isinstance(max_matches, (bool, np.bool_)):
        raise TypeError("max_matches must be an integer or None, not bool")
    try:
        value = operator.index(max_matches)
    except TypeError:
        raise TypeError(f"max_matches must be an integer or None, not "
                        f"{type(max_matches).__name__}") from None
    if value < 1:
        raise ValueError(f"max_matches must be at least 1 (None for no limit); got {value}")
    return value


def check_query(Q: np.ndarray, normalize: bool) -> None:
    """A query is one whole valid window: no gaps, and a shape to compare
    in the z-normalized mode."""
    if _engine.valid_windows(Q, len(Q), normalize)[0]:
        return
    if not np.isfinite(Q).all():
        at = int(np.flatnonzero(~np.isfinite(Q))[0])
        raise ValueError(f"the query Q holds {Q[at]} at position {at}: a query must be "
                         "complete (no NaN or ±inf)")
    if normalize:
        raise ValueError("the query Q is constant (or nearly so): it has no z-normalized shape "
                         "to search for; normalize=False compares raw values")
    raise ValueError("the query Q holds values too large for the distance's sums")


def match(Q, T, *, max_distance: float | None = None, max_matches: int | None = None,
          normalize: bool = True, time=None, threads: int | None = None) -> Matches:
    """Every window of ``T`` within ``max_distance`` of the query ``Q``,
    nearest first, without overlaps.

    The window size is ``m = len(Q)``. The distances are the engine's
    distance profile of ``Q`` against ``T``, each computed directly from
    the query and the window, with the distance of the joins (z-normalized
    or raw Euclidean). Of the windows within ``max_distance`` the nearest is
    taken, then every window that overlaps it (starts fewer than ``m``
    positions away, as for ``motifs``) is set aside, and so on; equal
    distances are taken in the order of their indices. Invalid windows of
    ``T`` (holding NaN or ±inf, or constant in the z-normalized mode) are
    never matches.

    Parameters
    ----------
    Q : array_like, 1-D
        The query: a complete window (no NaN or ±inf; not constant in the
        z-normalized mode), ``1 <= len(Q) <= len(T)``.
    T : array_like, 1-D
        The series to search.
    max_distance : float, optional
        Largest distance of a match. Default: ``max(mean(D) - 2 std(D),
        min(D))`` over the finite distances ``D`` from ``Q`` to the windows
        of ``T``: the windows that stand out from the typical distance, and
        always the nearest one.
    max_matches : int, optional
        How many matches at most (default: no limit).
    normalize : bool, default True
        Z-normalized Euclidean distance if True, raw if False.
    time : array_like, optional
        Time stamps of the values of ``T`` for ``Matches.time``; by default
        those of a pandas DatetimeIndex or PeriodIndex of ``T``.
    threads : int, optional
        Threads to compute the distances on (default: every core); the
        result is the same for every count.

    Returns
    -------
    Matches

    Compared with ``stumpy.match``: STUMPY sets aside only ``ceil(m / 4)``
    windows on either side of a match, so its matches may overlap; it adds
    an ``atol`` of 1e-8 to ``max_distance``; and in the z-normalized mode
    it puts a constant window at distance √m from the query, where such a
    window is invalid here (never a match, and left out of the default
    limit's mean and deviation, as windows with NaN are in both).
    """
    raw = T
    Q = _api.as_series(Q, "Q")
    T = _api.as_series(T)
    normalize = _api.check_normalize(normalize)
    limit = check_max_distance(max_distance)
    count = check_max_matches(max_matches)
    threads = _system.check_threads(threads)
    time = _time.stamps(raw, time, len(T))
    m = len(Q)
    _api.check_query_length(Q, len(T))
    _api.warn_small_window(m, normalize)
    check_query(Q, normalize)
    with _system.thread_count(threads):
        D = _engine.distance_profile(Q, 0, m, normalize, T)
    if limit is None:
        limit = default_max_distance(D)
    found = nearest_apart(D, m, limit, count)
    return _matches(found, D[found], limit, time)
