"""Motifs and discords: the best-matching and the most unusual windows."""

from __future__ import annotations

import math
import operator
from dataclasses import dataclass

import numpy as np

from . import _api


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


def exclusion_zone(m: int) -> int:
    """Half-width of the self-join exclusion zone: windows ``i`` and ``j``
    are compared only when ``abs(i - j) > exclusion_zone(m)``."""
    return math.ceil(m / 4)


def _profile_for(T: np.ndarray, m: int, normalize: bool, profile) -> np.ndarray:
    if profile is None:
        return _api.selfjoin(T, m, normalize)
    return _checked(profile, len(T) - m + 1)


def _checked(profile, length: int) -> np.ndarray:
    P = np.asarray(profile, dtype=np.float64)
    if P.shape != (length,):
        raise ValueError(f"profile must hold {length} values (one per window); got shape {P.shape}")
    return P


def _valid_windows(T: np.ndarray, m: int, normalize: bool) -> np.ndarray:
    """Windows that take part in a join: finite values only, and in the
    z-normalized mode not constant."""
    bad = np.concatenate([[0], np.cumsum(~np.isfinite(T))])
    valid = bad[m:] == bad[:-m]
    if normalize:
        valid &= _api.compute_mean_std(T, m)[1] > 0
    return valid


def _distances(Q: np.ndarray, T: np.ndarray, valid: np.ndarray, normalize: bool) -> np.ndarray:
    """Distances from the valid window ``Q`` to every window of ``T``;
    +inf where ``valid`` is False."""
    m = len(Q)
    # Both distances are invariant under a common shift, so both are shifted
    # by the query's mean first: the dot products then do not carry the
    # series' offset, which would cancel catastrophically below.
    shift = float(np.mean(Q))
    S, Q = T - shift, Q - shift
    mean, std = _api.compute_mean_std(S, m)
    with np.errstate(invalid="ignore", over="ignore", divide="ignore"):
        if normalize:
            # d^2 = 2m (1 - rho), rho the correlation of the two windows; the
            # query is z-normalized, so its dot product with window j equals
            # m * std_j * rho.
            q_mean, q_std = (float(v[0]) for v in _api.compute_mean_std(Q, m))
            rho = _api.sliding_dot_product(S, (Q - q_mean) / q_std) / (m * std)
            squared = 2.0 * m * (1.0 - rho)
        else:
            squared = (float(np.dot(Q, Q)) - 2.0 * _api.sliding_dot_product(S, Q)
                       + m * (std * std + mean * mean))
    return np.sqrt(np.where(valid, np.maximum(squared, 0.0), np.inf))


def distance_profile(T, index: int, m: int, normalize: bool = True) -> np.ndarray:
    """Distances from window ``index`` of ``T`` to every window of ``T``.

    The same distance as the self-join: entries inside the exclusion zone
    around ``index`` and those of invalid windows are +inf, and so is every
    entry when window ``index`` itself is invalid.

    Parameters
    ----------
    T : array_like, 1-D
        The time series.
    index : int
        Start of the query window, ``0 <= index <= len(T) - m``.
    m : int
        Window size.
    normalize : bool, default True
        Z-normalized Euclidean distance if True, raw if False.
    """
    T = _api.as_series(T)
    m = _api.check_window(m, len(T))
    _api.warn_small_window(m, normalize)
    l = len(T) - m + 1
    index = operator.index(index)
    if not 0 <= index < l:
        raise ValueError(f"index must satisfy 0 <= index <= len(T) - m = {l - 1}")
    valid = _valid_windows(T, m, normalize)
    if not valid[index]:
        return np.full(l, np.inf)
    D = _distances(T[index:index + m], T, valid, normalize)
    excl = exclusion_zone(m)
    D[max(0, index - excl):index + excl + 1] = np.inf
    return D


def best_matches(T1, T2, m: int, k: int = 3, *, normalize: bool = True, profile=None) -> list[Motif]:
    """The ``k`` windows of ``T1`` that match ``T2`` best, without overlaps
    in ``T1``: ``Motif.index`` is in ``T1``, ``Motif.neighbor`` is its
    nearest window in ``T2``, ``Motif.distance`` their distance (the value of
    ``abjoin(T1, T2, m, normalize)`` at ``index``)."""
    T1 = _api.as_series(T1, "T1")
    T2 = _api.as_series(T2, "T2")
    m = _api.check_window(m, min(len(T1), len(T2)), "min(len(T1), len(T2))")
    k = _check_count(k)
    P = _api.abjoin(T1, T2, m, normalize) if profile is None else _checked(profile, len(T1) - m + 1)
    valid2 = _valid_windows(T2, m, normalize)
    available = np.isfinite(P)
    found: list[Motif] = []
    while len(found) < k and available.any():
        index = int(np.argmin(np.where(available, P, np.inf)))
        D = _distances(T1[index:index + m], T2, valid2, normalize)
        neighbor = int(np.argmin(D))
        if np.isfinite(D[neighbor]):
            found.append(Motif(index, neighbor, float(P[index])))
            _set_aside(available, index, m)
        else:
            # Only with a profile passed in that does not belong to T1 and T2.
            available[index] = False
    return found


def motifs(T, m: int, k: int = 3, *, normalize: bool = True, profile=None) -> list[Motif]:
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
    profile : array_like, optional
        ``selfjoin(T, m, normalize)`` if already computed.

    Returns
    -------
    list of Motif
        Ordered by distance, smallest first.
    """
    T = _api.as_series(T)
    m = _api.check_window(m, len(T))
    k = _check_count(k)
    P = _profile_for(T, m, normalize, profile)
    available = np.isfinite(P)
    found: list[Motif] = []
    while len(found) < k and available.any():
        index = int(np.argmin(np.where(available, P, np.inf)))
        D = distance_profile(T, index, m, normalize)
        neighbor = int(np.argmin(D))
        if not np.isfinite(D[neighbor]):
            # Cannot happen for a profile of this T; a profile passed in
            # from elsewhere might still claim a partner that is not there.
            available[index] = False
            continue
        if available[neighbor]:
            found.append(Motif(index, neighbor, float(P[index])))
            _set_aside(available, neighbor, m)
        _set_aside(available, index, m)
    return found


def discords(T, m: int, k: int = 3, *, normalize: bool = True, profile=None) -> list[Discord]:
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
    profile : array_like, optional
        ``selfjoin(T, m, normalize)`` if already computed.

    Returns
    -------
    list of Discord
        Ordered by distance, largest first.
    """
    T = _api.as_series(T)
    m = _api.check_window(m, len(T))
    k = _check_count(k)
    P = _profile_for(T, m, normalize, profile)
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
