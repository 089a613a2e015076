"""Motifs and discords: the best-matching and the most unusual windows."""

from __future__ import annotations

import operator
from dataclasses import dataclass

import numpy as np

from . import _api, _engine
from ._profile import exclusion_zone  # noqa: F401  (the engine's rule, re-exported)


@dataclass(frozen=True)
class Motif:
    """A pair of windows that match closely.

    ``index`` is a window with the smallest remaining profile value,
    ``neighbor`` its nearest neighbour outside the exclusion zone, and
    ``distance`` their distance (the profile value at ``index``)."""

    index: int
    neighbor: int
    distance: float


@dataclass(frozen=True)
class Discord:
    """A window whose nearest neighbour is far away: ``distance`` is its
    profile value."""

    index: int
    distance: float


def _profile_for(T: np.ndarray, m: int, normalize: bool, profile, progress=None):
    """(P, I or None): from a MatrixProfile, from a profile array, or
    computed here with indices."""
    from ._profile import MatrixProfile, matrix_profile

    if profile is None:
        profile = matrix_profile(T, m, normalize=normalize, progress=progress)
    if isinstance(profile, MatrixProfile):
        return _checked(profile.P, len(T) - m + 1), profile.I
    return _checked(profile, len(T) - m + 1), None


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
                 progress=None) -> list[Motif]:
    """The ``k`` windows of ``T1`` that match ``T2`` best, without overlaps
    in ``T1``: ``Motif.index`` is in ``T1``, ``Motif.neighbor`` is its
    nearest window in ``T2``, ``Motif.distance`` their distance (the value of
    ``matrix_profile(T1, m, T2).P`` at ``index``). ``profile`` may be that
    MatrixProfile, or its distances alone."""
    from ._profile import MatrixProfile, matrix_profile

    T1 = _api.as_series(T1, "T1")
    T2 = _api.as_series(T2, "T2")
    m = _api.check_window(m, min(len(T1), len(T2)), "min(len(T1), len(T2))")
    k = _check_count(k)
    if profile is None:
        profile = matrix_profile(T1, m, T2, normalize=normalize, progress=progress)
    if isinstance(profile, MatrixProfile):
        P, I = _checked(profile.P, len(T1) - m + 1), profile.I
    else:
        P, I = _checked(profile, len(T1) - m + 1), None
    available = np.isfinite(P)
    found: list[Motif] = []
    while len(found) < k and available.any():
        index = int(np.argmin(np.where(available, P, np.inf)))
        if I is not None:
            neighbor = int(I[index])
        else:
            D = _engine.distance_profile(T1, index, m, _api.check_normalize(normalize), T2)
            neighbor = int(np.argmin(D)) if np.isfinite(D).any() else -1
        if neighbor >= 0:
            found.append(Motif(index, neighbor, float(P[index])))
            _set_aside(available, index, m)
        else:
            # Only with a profile passed in that does not belong to T1 and T2.
            available[index] = False
    return found


def motifs(T, m: int, k: int = 3, *, normalize: bool = True, profile=None,
           progress=None) -> list[Motif]:
    """The ``k`` best-matching pairs of windows, without overlaps.

    The window with the smallest profile value and its nearest neighbour
    form the first motif. Then every window that overlaps either member
    (starts fewer than ``m`` positions away) is set aside, and the next
    smallest value among the remaining windows gives the next motif. A
    window whose nearest neighbour overlaps an earlier motif is another
    occurrence of that motif, not a new one: it is set aside the same way.
    Windows without a valid partner (+inf) are never reported, so fewer
    than ``k`` motifs may come back.

    Parameters
    ----------
    T : array_like, 1-D
        The time series.
    m : int
        Window size.
    k : int, default 3
        How many motifs at most.
    normalize : bool, default True
        Z-normalized Euclidean distance if True, raw if False.
    profile : MatrixProfile or array_like, optional
        ``matrix_profile(T, m, normalize=normalize)`` (its neighbour indices
        are used) or ``selfjoin(T, m, normalize)`` if already computed.
    progress : None, bool or callable
        As for ``matrix_profile``, when the profile is computed here.

    Returns
    -------
    list of Motif
        Ordered by distance, smallest first.
    """
    T = _api.as_series(T)
    m = _api.check_window(m, len(T))
    k = _check_count(k)
    P, I = _profile_for(T, m, normalize, profile, progress)
    available = np.isfinite(P)
    found: list[Motif] = []
    while len(found) < k and available.any():
        index = int(np.argmin(np.where(available, P, np.inf)))
        if I is not None:
            neighbor = int(I[index])
        else:
            D = distance_profile(T, index, m, normalize)
            neighbor = int(np.argmin(D)) if np.isfinite(D).any() else -1
        if neighbor < 0:
            # Cannot happen for a profile of this T; a profile passed in
            # from elsewhere might still claim a partner that is not there.
            available[index] = False
            continue
        if available[neighbor]:
            found.append(Motif(index, neighbor, float(P[index])))
            _set_aside(available, neighbor, m)
        _set_aside(available, index, m)
    return found


def discords(T, m: int, k: int = 3, *, normalize: bool = True, profile=None,
             progress=None) -> list[Discord]:
    """The ``k`` most unusual windows, without overlaps.

    Windows are taken by decreasing profile value; every window that
    overlaps a reported one (starts fewer than ``m`` positions away) is
    skipped. Windows without a valid partner (+inf) are never reported, so
    fewer than ``k`` discords may come back.

    Parameters
    ----------
    T : array_like, 1-D
        The time series.
    m : int
        Window size.
    k : int, default 3
        How many discords at most.
    normalize : bool, default True
        Z-normalized Euclidean distance if True, raw if False.
    profile : MatrixProfile or array_like, optional
        ``matrix_profile(T, m, normalize=normalize)`` or
        ``selfjoin(T, m, normalize)`` if already computed.
    progress : None, bool or callable
        As for ``matrix_profile``, when the profile is computed here.

    Returns
    -------
    list of Discord
        Ordered by distance, largest first.
    """
    T = _api.as_series(T)
    m = _api.check_window(m, len(T))
    k = _check_count(k)
    P = _profile_for(T, m, normalize, profile, progress)[0]
    available = np.isfinite(P)
    found: list[Discord] = []
    while len(found) < k and available.any():
        index = int(np.argmax(np.where(available, P, -np.inf)))
        found.append(Discord(index, float(P[index])))
        _set_aside(available, index, m)
    return found


def _set_aside(available: np.ndarray, index: int, m: int) -> None:
    available[max(0, index - m + 1):index + m] = False


def _check_count(k) -> int:
    if isinstance(k, (bool, np.bool_)):
        raise TypeError("k must be an integer")
    k = operator.index(k)
    if k < 0:
        raise ValueError(f"k must be at least 0; got {k}")
    return k
