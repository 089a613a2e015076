"""Motifs and discords: the best-matching and the most unusual windows."""

from __future__ import annotations

import operator
from dataclasses import dataclass, field

import numpy as np

from . import _api, _engine, _match, _time
from ._profile import exclusion_zone  # noqa: F401  (the engine's rule, re-exported)


@dataclass(frozen=True)
class Motif:
    """A pair of windows that match closely, and every place the pattern
    occurs.

    ``index`` is a window with the smallest remaining profile value,
    ``neighbor`` its nearest neighbour outside the exclusion zone, and
    ``distance`` their distance (the profile value at ``index``). ``time``
    and ``neighbor_time`` are the time stamps of the two windows' first
    values when the series has a time axis (a pandas DatetimeIndex or
    PeriodIndex, or ``time=`` stamps), else None.

    ``occurrences`` (from ``motifs``) is a ``Matches``: the windows within
    the search's ``max_distance`` of window ``index``, nearest first and
    without overlaps, ``index`` itself first at distance 0.0; None where no
    search was made (``best_matches``, or a Motif built by hand). Equality
    and hashing look at the pair alone, since the occurrences follow from
    it and the search's limits."""

    index: int
    neighbor: int
    distance: float
    time: object = None
    neighbor_time: object = None
    occurrences: _match.Matches | None = field(default=None, compare=False)


@dataclass(frozen=True)
class Discord:
    """A window whose nearest neighbour is far away: ``distance`` is its
    profile value and ``neighbor`` that nearest neighbour. ``time`` and
    ``neighbor_time`` are the time stamps of the two windows' first values
    when the series has a time axis, else None."""

    index: int
    distance: float
    neighbor: int | None = None
    time: object = None
    neighbor_time: object = None


def _profile_for(T: np.ndarray, m: int, normalize: bool, profile, progress=None):
    """(P, I or None, the profile's time stamps of T or None): from a
    MatrixProfile, from a profile array, or computed here with indices."""
    from ._profile import MatrixProfile, matrix_profile

    if profile is None:
        profile = matrix_profile(T, m, normalize=normalize, progress=progress)
    if isinstance(profile, MatrixProfile):
        return _checked(profile.P, len(T) - m + 1), profile.I, profile
    return _checked(profile, len(T) - m + 1), None, None


def _nearest(T: np.ndarray, index: int, m: int, normalize: bool, I, other=None,
             D=None) -> int:
    """The nearest neighbour of window ``index`` (in ``other`` if given):
    from the profile's indices, or from the window's distance profile ``D``
    (computed here if not given) when only distances are known; -1 if it
    has none."""
    if I is not None:
        return int(I[index])
    if D is None:
        rest = () if other is None else (other,)
        D = _engine.distance_profile(T, index, m, normalize, *rest)
    return int(np.argmin(D)) if np.isfinite(D).any() else -1


def _checked(profile, length: int) -> np.ndarray:
    P = np.asarray(profile, dtype=np.float64)
    if P.shape != (length,):
        raise ValueError(f"profile must hold {length} values (one per window); got shape {P.shape}")
    return P


def distance_profile(T, index: int, m: int, normalize: bool = True) -> np.ndarray:
    """Distances from window ``index`` of ``T`` to every window of ``T``.

    The same distance and rules as the self-join: entries inside the
    exclusion zone around ``index`` and those of invalid windows are +inf,
    and so is every entry when window ``index`` itself is invalid. Each
    distance is computed directly from the two windows.

    Parameters
    ----------
    T : array_like, 1-D
        The time series.
    index : int
        Start of the query window, ``0 <= index <= len(T) - m``.
    m : int
        Window size.
    normalize : bool, default True
        Z-normalized Euclidean distance if True, raw Euclidean distance if
        False.
    """
    T = _api.as_series(T)
    m = _api.check_window(m, len(T))
    normalize = _api.check_normalize(normalize)
    _api.warn_small_window(m, normalize)
    index = _check_index(index, len(T) - m + 1)
    return _engine.distance_profile(T, index, m, normalize)


def _check_index(index, l: int) -> int:
    if isinstance(index, (bool, np.bool_)):
        raise TypeError("index must be an integer")
    index = operator.index(index)
    if not 0 <= index < l:
        raise ValueError(f"index must satisfy 0 <= index <= len(T) - m = {l - 1}")
    return index


def best_matches(T1, T2, m: int, k: int = 3, *, normalize: bool = True, profile=None,
                 progress=None, time=None, other_time=None) -> list[Motif]:
    """The ``k`` windows of ``T1`` that match ``T2`` best, without overlaps
    in ``T1``: ``Motif.index`` is in ``T1``, ``Motif.neighbor`` is its
    nearest window in ``T2``, ``Motif.distance`` their distance (the value of
    ``matrix_profile(T1, m, T2).P`` at ``index``). ``profile`` may be that
    MatrixProfile, or its distances alone. ``Motif.time`` and
    ``Motif.neighbor_time`` come from ``time`` and ``other_time`` (stamps of
    the values of ``T1`` and ``T2``), from the pandas DatetimeIndex or
    PeriodIndex of ``T1`` and ``T2``, or from the profile."""
    from ._profile import MatrixProfile, matrix_profile

    raw1, raw2 = T1, T2
    T1 = _api.as_series(T1, "T1")
    T2 = _api.as_series(T2, "T2")
    m = _api.check_window(m, min(len(T1), len(T2)), "min(len(T1), len(T2))")
    k = _check_count(k)
    normalize = _api.check_normalize(normalize)
    time = _time.stamps(raw1, time, len(T1))
    other_time = _time.stamps(raw2, other_time, len(T2))
    if profile is None:
        profile = matrix_profile(T1, m, T2, normalize=normalize, progress=progress)
    if isinstance(profile, MatrixProfile):
        P, I = _checked(profile.P, len(T1) - m + 1), profile.I
        time = profile.time if time is None else time
        other_time = profile.other_time if other_time is None else other_time
    else:
        P, I = _checked(profile, len(T1) - m + 1), None
    available = np.isfinite(P)
    found: list[Motif] = []
    while len(found) < k and available.any():
        index = int(np.argmin(np.where(available, P, np.inf)))
        neighbor = _nearest(T1, index, m, normalize, I, T2)
        if neighbor >= 0:
            found.append(Motif(index, neighbor, float(P[index]), _time.at(time, index),
                               _time.at(other_time, neighbor)))
            _set_aside(available, index, m)
        else:
            # Only with a profile passed in that does not belong to T1 and T2.
            available[index] = False
    return found


def motifs(T, m: int, k: int = 3, *, max_distance: float | None = None,
           max_matches: int | None = 10, normalize: bool = True, profile=None,
           progress=None, time=None) -> list[Motif]:
    """The ``k`` best-matching pairs of windows, each with every place its
    pattern occurs, without overlaps.

    The window with the smallest profile value and its nearest neighbour
    form the first motif. Its occurrences are found as ``match`` finds a
    query's: from the distance profile of its first window, the nearest
    window within ``max_distance`` is taken, the windows that overlap it
    (start fewer than ``m`` positions away) are set aside, and so on, up to
    ``max_matches`` occurrences counting the first window, which leads them
    at distance 0.0. Then every window that overlaps the pair or an
    occurrence is set aside, so that later motifs reuse none of them, and
    the next smallest value among the remaining windows gives the next
    motif. A window whose nearest neighbour overlaps an earlier motif is
    another occurrence of that motif, not a new one: it is set aside the
    same way. Windows without a valid partner (+inf) are never reported, so
    fewer than ``k`` motifs may come back.

    Compared with ``stumpy.motifs``: STUMPY sets aside only ``ceil(m / 4)``
    windows on either side of each occurrence (its occurrences may
    overlap), picks candidates below a ``cutoff`` of the profile rather
    than the ``k`` best pairs, drops a candidate without a further
    occurrence, adds an ``atol`` of 1e-8 to ``max_distance``, and its
    default limit counts the windows around the first one (at distances
    near 0) in the mean and deviation.

    Parameters
    ----------
    T : array_like, 1-D
        The time series.
    m : int
        Window size.
    k : int, default 3
        How many motifs at most.
    max_distance : float, optional
        Largest distance of an occurrence from the motif's first window;
        motifs whose own distance exceeds it are not reported. Default, per
        motif: ``max(mean(D) - 2 std(D), min(D))`` over the finite entries
        of the first window's distance profile ``D`` (as for ``match``),
        which always admits the motif's nearest neighbour.
    max_matches : int or None, default 10
        How many occurrences at most, the first window included (None: no
        limit).
    normalize : bool, default True
        Z-normalized Euclidean distance if True, raw if False.
    profile : MatrixProfile or array_like, optional
        ``matrix_profile(T, m, normalize=normalize)`` (its neighbour indices
        are used) or ``selfjoin(T, m, normalize)`` if already computed.
    progress : None, bool or callable
        As for ``matrix_profile``, when the profile is computed here.
    time : array_like, optional
        Time stamps of the values of ``T`` for ``Motif.time``,
        ``Motif.neighbor_time`` and the occurrences' times; by default those
        of a pandas DatetimeIndex or PeriodIndex of ``T``, or of the
        MatrixProfile given.

    Returns
    -------
    list of Motif
        Ordered by distance, smallest first.
    """
    limit = _match.check_max_distance(max_distance)
    count = _match.check_max_matches(max_matches)
    T, m, k, normalize, time, P, I = _prepare(T, m, k, normalize, profile, progress, time)
    available = np.isfinite(P)
    found: list[Motif] = []
    while len(found) < k and available.any():
        index = int(np.argmin(np.where(available, P, np.inf)))
        if limit is not None and P[index] > limit:
            break  # the remaining windows are farther from their neighbours still
        D = None if I is not None else _engine.distance_profile(T, index, m, normalize)
        neighbor = _nearest(T, index, m, normalize, I, D=D)
        if neighbor < 0:
            # Cannot happen for a profile of this T; a profile passed in
            # from elsewhere might still claim a partner that is not there.
            available[index] = False
            continue
        if available[neighbor]:
            if D is None:
                D = _engine.distance_profile(T, index, m, normalize)
            occurrences = _occurrences(D, index, m, limit, count, available, time)
            found.append(Motif(index, neighbor, float(P[index]), _time.at(time, index),
                               _time.at(time, neighbor), occurrences))
            _set_aside(available, neighbor, m)
            for j in occurrences.indices.tolist():
                _set_aside(available, j, m)
        _set_aside(available, index, m)
    return found


def _occurrences(D: np.ndarray, index: int, m: int, limit: float | None, count: int | None,
                 available: np.ndarray, time) -> _match.Matches:
    """Window ``index`` and the windows still available that come within
    ``limit`` of it (``D``, its distance profile), without overlaps."""
    if limit is None:
        limit = _match.default_max_distance(D)
    allowed = available.copy()
    _set_aside(allowed, index, m)
    rest = _match.nearest_apart(D, m, limit, None if count is None else count - 1, allowed)
    return _match._matches(np.concatenate(([index], rest)), np.concatenate(([0.0], D[rest])),
                           limit, time)


def discords(T, m: int, k: int = 3, *, normalize: bool = True, profile=None,
             progress=None, time=None) -> list[Discord]:
    """The profile method of ``telvaro.discords`` (see there): windows by
    decreasing profile value, each overlapping a reported one skipped;
    ``profile`` a MatrixProfile or an array of distances of ``T``, computed
    here when None. Ordered by distance, largest first.
    """
    T, m, k, normalize, time, P, I = _prepare(T, m, k, normalize, profile, progress, time)
    # An AB-join's neighbours are windows of the other series.
    other = getattr(profile, "other", None)
    other_time = getattr(profile, "other_time", None) if other is not None else time
    found: list[Discord] = []
    available = np.isfinite(P)
    while len(found) < k and available.any():
        index = int(np.argmax(np.where(available, P, -np.inf)))
        neighbor = _nearest(T, index, m, normalize, I, other)
        found.append(Discord(index, float(P[index]), neighbor, _time.at(time, index),
                             _time.at(other_time, neighbor)))
        _set_aside(available, index, m)
    return found


def _prepare(T, m, k, normalize, profile, progress, time):
    """The checked arguments of ``motifs`` and ``discords``, the profile's
    P and I, and the time stamps of T's values (or None)."""
    raw = T
    T = _api.as_series(T)
    m = _api.check_window(m, len(T))
    k = _check_count(k)
    normalize = _api.check_normalize(normalize)
    time = _time.stamps(raw, time, len(T))
    P, I, whole = _profile_for(T, m, normalize, profile, progress)
    if time is None and whole is not None:
        time = whole.time
    return T, m, k, normalize, time, P, I


def _set_aside(available: np.ndarray, index: int, m: int) -> None:
    available[max(0, index - m + 1):index + m] = False


def _check_count(k) -> int:
    if isinstance(k, (bool, np.bool_)):
        raise TypeError("k must be an integer")
    k = operator.index(k)
    if k < 0:
        raise ValueError(f"k must be at least 0; got {k}")
    return k
