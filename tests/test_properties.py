"""Property tests: every array function on arbitrary input against a plain
reference. Series of any length (0 and 1 included) and window sizes from 0
to beyond the length, with NaN, infinities, huge and subnormal values,
constant runs and exact repeats. Every call either raises the specified
exception or returns the reference's result within the stated tolerance:
never a crash, never a NaN distance.

Window validity in the joins follows the documented rule, which the plain
reference in reference.py does not know about:
  - a window holding NaN or an infinity is invalid;
  - each series is shifted by the rounded median of its finite values (both
    series together in the raw AB-join), and a value whose square after the
    shift exceeds DBL_MAX / 32 / m is invalid like a non-finite one, so that
    no sum or dot product of windows can overflow (about 2e153 / sqrt(m));
  - in the normalized joins, a window whose standard deviation is 0 or below
    2^-511 is invalid (the variance would not be a normal double).
"""

import math
import os
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st
from numpy.lib.stride_tricks import sliding_window_view

import _telvaro
import reference as ref

settings.register_profile(
    "ci", max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.register_profile(
    "long", max_examples=3000, deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.load_profile(os.environ.get("TELVARO_HYPOTHESIS_PROFILE", "ci"))

DBL_MAX = float(np.finfo(np.float64).max)
TINY = 2.0 ** -1074       # smallest subnormal: absolute error of an underflowed product
U = 2.0 ** -53            # unit roundoff
MIN_STD = 2.0 ** -511
WINDOW_SIZE = r"^Window size m must satisfy 1 <= m <= len\(T\)\.$"

SPECIAL = [np.nan, np.inf, -np.inf, 0.0, -0.0, TINY, -TINY, 2.2250738585072014e-308,
           1e-160, 1e152, -1e153, 3e153, 1e154, -1e200, 1e300, DBL_MAX]
SCALES = [1.0, 1e-3, 1e8, 1e-155, 1e-300, 1e-318, 1e150, 1e153]


@st.composite
def series(draw, n=None, max_len=24):
    """A random walk or noise at one of several scales, then a few edits:
    special values, arbitrary doubles, constant runs and exact repeats."""
    if n is None:
        n = draw(st.integers(0, max_len))
    scale = draw(st.sampled_from(SCALES))
    values = draw(st.lists(st.floats(-1e3, 1e3), min_size=n, max_size=n))
    T = np.array(values, dtype=np.float64)
    if draw(st.booleans()):
        T = np.cumsum(T)
    with np.errstate(all="ignore"):
        T = T * scale
    for _ in range(draw(st.integers(0, 4)) if n else 0):
        i = draw(st.integers(0, n - 1))
        kind = draw(st.sampled_from(["special", "any", "run", "repeat"]))
        if kind == "special":
            T[i] = draw(st.sampled_from(SPECIAL))
        elif kind == "any":
            T[i] = draw(st.floats())
        elif kind == "run":
            T[i:i + draw(st.integers(1, n - i))] = T[i]
        else:
            j = draw(st.integers(0, n - 1))
            k = draw(st.integers(1, n - max(i, j)))
            T[i:i + k] = T[j:j + k].copy()
    return T


@pytest.fixture(scope="module")
def engine():
    """The module initialized once for all examples of this file."""
    try:
        _telvaro.finalize()
    except RuntimeError:
        pass
    _telvaro.initialize()
    yield _telvaro
    _telvaro.finalize()


# --- the documented validity rule -------------------------------------------


def shift_of(*parts):
    """The upper median of the finite values, rounded to an integer; 0 when it
    is below 1 in magnitude or there is none."""
    values = np.sort(np.concatenate([p[np.isfinite(p)] for p in parts]))
    if len(values) == 0:
        return 0.0
    median = values[len(values) // 2]
    return 0.0 if abs(median) < 1.0 else float(np.rint(median))


def working_copy(T, shift, m):
    """The shifted values (0 where unusable) and which values are usable."""
    with np.errstate(all="ignore"):
        X = T - shift
        usable = np.isfinite(T) & ~(X * X > DBL_MAX / 32 / m)
    return np.where(usable, X, 0.0), usable


def window_stds(X, m):
    W = sliding_window_view(X, m).astype(np.longdouble)
    centred = W - W.mean(axis=1, keepdims=True)
    return np.sqrt((centred * centred).mean(axis=1))


class Side:
    """One series of a join: its reference rows, which windows are valid, and
    what the tolerance needs (largest usable magnitude, 1 / std)."""

    def __init__(self, T, m, normalize, shift):
        X, usable = working_copy(T, shift, m)
        self.rows, _ = ref._windows(T, m, normalize)
        self.valid = sliding_window_view(usable, m).all(axis=1)
        self.magnitude = float(np.max(np.abs(X))) if len(X) else 0.0
        self.inv_std = np.ones(len(self.valid))
        if normalize:
            sd = window_stds(X, m)
            # Where the engine's std (double-double on the same values) and
            # this one could fall on different sides of a threshold, the
            # example is skipped: a window at the 2^-511 edge, or one so
            # flat against its level that the engine may round its spread
            # to 0.
            level = np.abs(sliding_window_view(X, m)).max(axis=1) if len(X) else sd
            assume(not np.any(self.valid & (np.abs(sd / MIN_STD - 1) < 1e-9)))
            assume(not np.any(self.valid & (sd > 0) & (sd < 1e-13 * level)))
            self.valid &= sd >= MIN_STD
            self.inv_std = np.where(self.valid, 1 / np.where(sd > 0, sd, 1), 0).astype(float)


def expected_join(a, b, m, normalize, allowed):
    """Reference profile and per-entry tolerance on the squared distance.

    The engine forms squared distances from dot products carried along each
    diagonal of the distance matrix by a running recurrence, so an entry can
    be off by a few ulps of the largest products on its diagonals: about
    2 L u m M^2 for diagonals of length L and largest usable magnitude M,
    scaled by 1/std of both windows when normalized. Added: 1e-9 of the
    quantity that cancels (2m, or the squared distance itself when raw), and
    the subnormal spacing for every product that underflows."""
    profile = ref._nearest(a.rows, a.valid, b.rows, b.valid, allowed)
    L = max(len(a.valid), len(b.valid)) + m
    M = max(a.magnitude, b.magnitude)
    carried = 8 * (2 * L + 4) * (U * m * M * M + TINY)
    if normalize:
        inv_max = np.max(b.inv_std, initial=0.0)
        with np.errstate(over="ignore"):
            tol = 2 * carried * a.inv_std * inv_max + 1e-9 * 2 * m
    else:
        with np.errstate(over="ignore"):
            tol = carried + 1e-9 * profile ** 2 + m * TINY
    return profile, tol


def assert_join(got, want, tol):
    assert got.shape == want.shape
    assert not np.isnan(got).any(), "a NaN distance"
    np.testing.assert_array_equal(np.isinf(got), np.isinf(want), "+inf where no valid partner")
    fin = np.isfinite(want)
    with np.errstate(over="ignore"):
        err = np.abs(got[fin] ** 2 - want[fin] ** 2)
    assert np.all(err <= tol[fin]), (got, want)


# --- joins ---------------------------------------------------------------------


@given(T=series(), m=st.integers(0, 26), normalize=st.booleans())
def test_selfjoin(engine, T, m, normalize):
    if not 1 <= m <= len(T):
        with pytest.raises(ValueError, match=WINDOW_SIZE):
            engine.selfjoin(T, m, normalize)
        return
    side = Side(T, m, normalize, shift_of(T))
    idx = np.arange(len(side.valid))
    excl = ref.exclusion_zone(m)
    want, tol = expected_join(side, side, m, normalize, lambda i: np.abs(idx - i) > excl)
    assert_join(engine.selfjoin(T, m, normalize), want, tol)


@given(data=st.data(), rows=st.integers(0, 3), n=st.integers(1, 20), normalize=st.booleans())
def test_selfjoin_batch(engine, data, rows, n, normalize):
    m = data.draw(st.integers(1, n))
    T = np.array([data.draw(series(n=n)) for _ in range(rows)]).reshape(rows, n)
    P = engine.selfjoin_batch(T, m, normalize)
    assert P.shape == (rows, n - m + 1)
    excl = ref.exclusion_zone(m)
    for row, got in zip(T, P):
        side = Side(row, m, normalize, shift_of(row))
        idx = np.arange(len(side.valid))
        want, tol = expected_join(side, side, m, normalize, lambda i: np.abs(idx - i) > excl)
        assert_join(got, want, tol)


@given(T1=series(), T2=series(), m=st.integers(0, 26), normalize=st.booleans())
def test_abjoin(engine, T1, T2, m, normalize):
    if not 1 <= m <= min(len(T1), len(T2)):
        with pytest.raises(ValueError, match=WINDOW_SIZE):
            engine.abjoin(T1, T2, m, normalize)
        return
    if normalize:
        a, b = Side(T1, m, True, shift_of(T1)), Side(T2, m, True, shift_of(T2))
    else:
        shift = shift_of(T1, T2)
        a, b = Side(T1, m, False, shift), Side(T2, m, False, shift)
    want, tol = expected_join(a, b, m, normalize, lambda i: True)
    assert_join(engine.abjoin(T1, T2, m, normalize), want, tol)


# --- building blocks -------------------------------------------------------------


def fraction_sqrt(V: Fraction) -> float:
    """sqrt of a non-negative fraction to about 60 bits, at any exponent
    (a float conversion first would underflow or overflow)."""
    if V == 0:
        return 0.0
    e = V.numerator.bit_length() - V.denominator.bit_length()
    s = (e - 124) // 2 * 2
    num, den = V.numerator << max(-s, 0), V.denominator << max(s, 0)
    return math.ldexp(float(math.isqrt(num // den)), s // 2)


@given(T=series(), m=st.integers(0, 26))
def test_compute_mean_std(engine, T, m):
    """Finite windows: the mean within 4 ulps of the window's largest
    magnitude, the std within 1e-12 relative plus those ulps plus
    sqrt(4 m) subnormal spacings (squares of subnormal-scale values
    underflow). Sums that may overflow (sum of magnitudes or of squares
    beyond DBL_MAX / 2) may give a non-finite mean and a NaN std instead.
    Windows with NaN or an infinity: a non-finite mean and a NaN std."""
    if not 1 <= m <= len(T):
        with pytest.raises(ValueError, match=WINDOW_SIZE):
            engine.compute_mean_std(T, m)
        return
    mean, std = engine.compute_mean_std(T, m)
    assert len(mean) == len(std) == len(T) - m + 1
    for k in range(len(mean)):
        w = T[k:k + m]
        if not np.isfinite(w).all():
            assert not np.isfinite(mean[k]) and np.isnan(std[k]), (k, w)
            continue
        exact = [Fraction(x) for x in w]
        S, Q = sum(exact), sum(x * x for x in exact)
        abs_sum = sum(abs(x) for x in exact)
        big = max(abs(x) for x in w)
        ulps = 4 * math.ulp(big)
        may_overflow = abs_sum > DBL_MAX / 2 or Q > DBL_MAX / 2
        if may_overflow and not np.isfinite(mean[k]):
            assert np.isnan(std[k])
            continue
        assert np.isfinite(mean[k]), (k, w)
        assert abs(Fraction(mean[k]) - S / m) <= ulps, (k, w, mean[k])
        if may_overflow and np.isnan(std[k]):
            continue
        sd = fraction_sqrt(Q / m - (S / m) ** 2)
        assert abs(std[k] - sd) <= 1e-12 * sd + ulps + math.sqrt(4 * m) * 2.0 ** -537, (k, w, std[k], sd)


@given(T=series(), Q=series(max_len=8))
def test_sliding_dot_product(engine, T, Q):
    """Within 1e-13 |T| |Q| (each output is bounded by that and the transforms
    err by about u log2(2n) of it), plus one
    subnormal spacing for each operation of the transforms (about 8 n log2(2n)
    of them: a subnormal result is off by up to half a spacing, whatever its
    size), times the other transform's largest entry (at most the sum of
    magnitudes), which multiplies that error. Checked where the transforms
    cannot overflow: 2n times the product of the sums of magnitudes below
    DBL_MAX (beyond it the outputs may be non-finite). Windows with NaN or an infinity, and every window when Q has one,
    are non-finite."""
    m = len(Q)
    if not 1 <= m <= len(T):
        with pytest.raises(ValueError, match=WINDOW_SIZE):
            engine.sliding_dot_product(T, Q)
        return
    out = engine.sliding_dot_product(T, Q)
    assert len(out) == len(T) - m + 1
    if not np.isfinite(Q).all():
        assert not np.isfinite(out).any()
        return
    clean = np.where(np.isfinite(T), T, 0.0)
    bound = math.hypot(*clean) * math.hypot(*Q)
    with np.errstate(over="ignore"):
        sum_t, sum_q = float(np.sum(np.abs(clean))), float(np.sum(np.abs(Q)))
    in_range = 2 * len(T) * sum_t * sum_q < DBL_MAX
    spread = 1 + sum_t + sum_q
    subnormal = 8 * len(T) * math.log2(2 * len(T)) * TINY * spread
    Qf = [Fraction(q) for q in Q]
    for k in range(len(out)):
        w = T[k:k + m]
        if not np.isfinite(w).all():
            assert not np.isfinite(out[k]), (k, w)
            continue
        if not in_range:
            continue
        exact = sum(Fraction(x) * q for x, q in zip(w, Qf))
        assert abs(Fraction(out[k]) - exact) <= Fraction(1e-13 * bound + subnormal), (k, out[k], float(exact))
