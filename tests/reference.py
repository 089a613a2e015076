"""Plain brute-force references for the joins.

Windows are z-normalized one at a time in extended precision (centred before
dividing, so large offsets cancel exactly in the subtraction), and every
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


def selfjoin(T, m, normalize=True):
    Z, valid = _windows(T, m, normalize)
    idx = np.arange(len(Z))
    excl = exclusion_zone(m)
    return _nearest(Z, valid, Z, valid, lambda i: np.abs(idx - i) > excl)


def abjoin(T1, T2, m, normalize=True):
    Z1, valid1 = _windows(T1, m, normalize)
    Z2, valid2 = _windows(T2, m, normalize)
    return _nearest(Z1, valid1, Z2, valid2, lambda i: True)
