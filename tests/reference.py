"""Plain brute-force references for the joins.

Windows are z-normalized one at a time in extended precision (centred twice
before dividing, so large offsets cancel exactly in the subtraction), and every
distance is the norm of a difference of two windows: no dot-product formula,
no recurrence, nothing shared with the engine's method.
"""

import math

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view


def exclusion_zone(m: int) -> int:
    return math.ceil(m / 4)


def _windows(T, m, normalize):
    """Rows to compare (z-normalized or raw) and which windows are valid."""
    W = sliding_window_view(np.asarray(T, dtype=np.float64), m)
    valid = np.isfinite(W).all(axis=1)
    if not normalize:
        return np.where(valid[:, None], W, 0.0), valid
    Wl = np.where(valid[:, None], W, 0.0).astype(np.longdouble)
    centred = Wl - Wl.mean(axis=1, keepdims=True)
    # Centred a second time: the first mean's rounding (an ulp of the level)
    # is not small against the spread of a nearly constant window.
    centred -= centred.mean(axis=1, keepdims=True)
    sd = np.sqrt((centred * centred).mean(axis=1))
    valid &= sd > 0
    Z = centred / np.where(valid, sd, 1)[:, None]
    return Z.astype(np.float64), valid


def _nearest(A, valid_a, B, valid_b, allowed):
    """For every row of A, the smallest Euclidean distance to a valid row of
    B that allowed(i) admits; +inf when there is none."""
    P = np.full(len(A), np.inf)
    for i in np.flatnonzero(valid_a):
        mask = valid_b & allowed(i)
        if mask.any():
            d = np.sqrt(((B[mask] - A[i]) ** 2).sum(axis=1))
            P[i] = d.min()
    return P


def distance_matrix(T, m, normalize=True):
    """All pairwise distances with the self-join's rules (+inf inside the
    exclusion zone and for invalid windows)."""
    W, valid = _windows(T, m, normalize)
    D = np.sqrt(((W[:, None, :] - W[None, :, :]) ** 2).sum(axis=2))
    idx = np.arange(len(W))
    D[np.abs(idx[:, None] - idx[None, :]) <= exclusion_zone(m)] = np.inf
    D[~valid, :] = np.inf
    D[:, ~valid] = np.inf
    return D


def selfjoin(T, m, normalize=True):
    Z, valid = _windows(T, m, normalize)
    idx = np.arange(len(Z))
    excl = exclusion_zone(m)
    return _nearest(Z, valid, Z, valid, lambda i: np.abs(idx - i) > excl)


def abjoin(T1, T2, m, normalize=True):
    Z1, valid1 = _windows(T1, m, normalize)
    Z2, valid2 = _windows(T2, m, normalize)
    return _nearest(Z1, valid1, Z2, valid2, lambda i: True)


def profile(T, m, normalize=True, other=None, rows=None):
    """Brute-force matrix profile with neighbour indices.

    Returns a dict of arrays: P and I, and for a self-join (``other`` None)
    also left_P, left_I (neighbours j <= i - excl - 1) and right_P, right_I
    (j >= i + excl + 1). A window without a valid partner gets +inf and -1.
    Among windows at exactly the same distance the smallest index is the
    neighbour; P and I take the nearer side, the left one when both are
    equally near. ``rows`` limits the work to those windows of T (the others
    stay +inf and -1).
    """
    A, valid_a = _windows(T, m, normalize)
    B, valid_b = (A, valid_a) if other is None else _windows(other, m, normalize)
    l = len(A)
    out = {}
    sides = ("P", "I") if other is not None else ("left_P", "left_I", "right_P", "right_I")
    for name in sides:
        out[name] = np.full(l, -1, dtype=np.int64) if name.endswith("I") else np.full(l, np.inf)
    excl = exclusion_zone(m)
    for i in np.flatnonzero(valid_a) if rows is None else rows:
        if not valid_a[i]:
            continue
        d = np.where(valid_b, np.sqrt(((B - A[i]) ** 2).sum(axis=1)), np.inf)
        if other is not None:
            parts = [("", 0, len(d))]
        else:
            parts = [("left_", 0, max(i - excl, 0)), ("right_", i + excl + 1, len(d))]
        for prefix, lo, hi in parts:
            if lo < hi and np.isfinite(d[lo:hi]).any():
                j = lo + int(np.argmin(d[lo:hi]))  # argmin: the first of equal minima
                out[prefix + "P"][i], out[prefix + "I"][i] = d[j], j
    if other is None:
        right = out["right_P"] < out["left_P"]
        out["P"] = np.where(right, out["right_P"], out["left_P"])
        out["I"] = np.where(right, out["right_I"], out["left_I"])
    return out


def distances(T, m, normalize=True, other=None):
    """The distance of every window of T (rows) to every window of ``other``
    (columns; T itself when None, with +inf inside the exclusion zone); +inf
    where either window is invalid."""
    A, valid_a = _windows(T, m, normalize)
    B, valid_b = (A, valid_a) if other is None else _windows(other, m, normalize)
    D = np.full((len(A), len(B)), np.inf)
    for i in np.flatnonzero(valid_a):
        D[i, valid_b] = np.sqrt(((B[valid_b] - A[i]) ** 2).sum(axis=1))
    if other is None:
        idx = np.arange(len(A))
        D[np.abs(idx[:, None] - idx) <= exclusion_zone(m)] = np.inf
    return D


def pair_distances(T, m, i, j, normalize=True, other=None):
    """Distances between windows i[k] of T and j[k] of ``other`` (T itself
    when None); +inf where either window is invalid or j[k] is -1."""
    A, valid_a = _windows(T, m, normalize)
    B, valid_b = (A, valid_a) if other is None else _windows(other, m, normalize)
    i, j = np.asarray(i), np.asarray(j)
    ok = (j >= 0) & valid_a[i] & valid_b[np.maximum(j, 0)]
    d = np.sqrt(((A[i] - B[np.maximum(j, 0)]) ** 2).sum(axis=1))
    return np.where(ok, d, np.inf)
