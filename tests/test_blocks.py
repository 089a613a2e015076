"""Window statistics and sliding dot product, through the module and checked
against exact rational arithmetic."""

import ctypes
import math
from fractions import Fraction

import numpy as np
import pytest

import telvaro

WINDOW_SIZE = "^Window size m must satisfy 1 <= m <= len\\(T\\)\\.$"
NOT_INIT = "telvaro not initialized. Call initialize() first."


def random_walk(n, offset, seed):
    return offset + np.cumsum(np.random.default_rng(seed).standard_normal(n))


def exact_window_sums(T, m):
    """Exact sum and sum of squares of every window, from Fraction prefix sums
    (exact, so their differences are too)."""
    s, q = [Fraction(0)], [Fraction(0)]
    for x in map(Fraction, T):
        s.append(s[-1] + x)
        q.append(q[-1] + x * x)
    return [(s[k + m] - s[k], q[k + m] - q[k]) for k in range(len(T) - m + 1)]


def assert_accurate_stats(T, m, mean, std, skip=()):
    """Mean within 4 ulps of the window's largest magnitude; std within 1e-12
    relative plus those 4 ulps. sqrt of the exact variance rounded to double
    is off by about 1e-16 relative, far inside the tolerance."""
    for k, (S, Q) in enumerate(exact_window_sums(T, m)):
        if k in skip:
            continue
        ulps = 4 * math.ulp(float(np.max(np.abs(T[k:k + m]))))
        mu = S / m
        sd = math.sqrt(Q / m - mu * mu)
        assert abs(Fraction(mean[k]) - mu) <= ulps, (k, m, mean[k], float(mu))
        assert abs(std[k] - sd) <= 1e-12 * sd + ulps, (k, m, std[k], sd)


def exact_dot(T, Q):
    m = len(Q)
    Qf = [Fraction(q) for q in Q]
    Tf = [Fraction(t) for t in T]
    return [float(sum(Tf[k + i] * Qf[i] for i in range(m))) for k in range(len(T) - m + 1)]


def dot_tolerance(T, Q):
    """Each output is bounded by |T| |Q| (Cauchy-Schwarz) and the transforms
    err by about u log2(2n) times that; 1e-13 leaves a wide margin while an
    off-by-one window is wrong by O(1) of it."""
    return 1e-13 * np.linalg.norm(T) * np.linalg.norm(Q)


def non_finite_windows(T, m):
    return {k for k in range(len(T) - m + 1) if not np.isfinite(T[k:k + m]).all()}


def test_specified_examples(initialized):
    T = np.array([1.0, 2.0, 3.0, 4.0])
    mean, std = initialized.compute_mean_std(T, 2)
    assert mean.tolist() == [1.5, 2.5, 3.5]
    assert std.tolist() == [0.5, 0.5, 0.5]
    mean, std = initialized.compute_mean_std(T, 4)
    assert (mean.tolist(), std.tolist()) == ([2.5], [1.118033988749895])
    assert initialized.sliding_dot_product(T, np.array([1.0, 1.0])).tolist() == pytest.approx(
        [3, 5, 7], abs=1e-14)


@pytest.mark.parametrize("offset", [0.0, 1e3, 1e5, 1e7, 1e8])
def test_mean_std_accuracy(initialized, offset):
    T = random_walk(300, offset, seed=int(offset) % 1000 + 1)
    for m in (1, 2, 5, 64, 150, 299, 300):
        mean, std = initialized.compute_mean_std(T, m)
        assert len(mean) == len(std) == 300 - m + 1
        assert_accurate_stats(T, m, mean, std)


@pytest.mark.parametrize("offset", [0.0, 1e8])
def test_squared_sum_accuracy(initialized, offset):
    """compute_squared_sum is reached through the engine library; within
    1e-12 relative of the exact sum of squares."""
    lib = ctypes.CDLL(telvaro.cmake_prefix() + "/lib/libtelvaro.so")
    squared_sum = lib._Z19compute_squared_sumPKdPdmm
    double_p = ctypes.POINTER(ctypes.c_double)
    squared_sum.argtypes = [double_p, double_p, ctypes.c_uint64, ctypes.c_uint64]
    T = random_walk(200, offset, seed=3)
    for m in (1, 7, 200):
        out = np.full(200 - m + 2, -1.0)
        squared_sum(T.ctypes.data_as(double_p), out.ctypes.data_as(double_p), len(T), m)
        assert out[-1] == -1.0  # nothing written past the last window
        for k, (_, Q) in enumerate(exact_window_sums(T, m)):
            assert abs(Fraction(out[k]) - Q) <= Fraction(1e-12) * Q, (k, m)


def test_cases_that_break_running_sums(initialized):
    t = initialized
    assert t.compute_mean_std(np.array([1e16, 1.0, 2.0]), 1)[0].tolist() == [1e16, 1.0, 2.0]
    T = np.full(6, 0.1)
    mean, std = t.compute_mean_std(T, 3)
    assert mean.tolist() == [0.1] * 4 and std.tolist() == [0.0] * 4
    mean, std = t.compute_mean_std(np.array([100000001.0, 100000002.0]), 2)
    assert (mean.tolist(), std.tolist()) == ([100000001.5], [0.5])
    # A large value followed by quiet data: the quiet windows stay accurate.
    T = np.random.default_rng(5).uniform(-1e-3, 1e-3, 100)
    T[2] = 1e6
    for m in (3, 20):
        assert_accurate_stats(T, m, *t.compute_mean_std(T, m))


@pytest.mark.parametrize("value, m", [
    (0.1, 3), (1.257302210933933, 14), (-232.50307746388344, 3), (130400004513.01372, 37),
])
def test_constant_runs_are_exact(initialized, value, m):
    """Values and sizes where rounding would leave a nonzero spread."""
    T = random_walk(2 * m + 20, 0.0, seed=9)
    T[10:12 + m] = value  # windows 10, 11 and 12 lie inside the run
    mean, std = initialized.compute_mean_std(T, m)
    assert mean[10:13].tolist() == [value] * 3
    assert std[10:13].tolist() == [0.0] * 3
    assert std[9] != 0 and std[13] != 0


@pytest.mark.parametrize("bad", [
    {10: np.nan},
    {0: np.inf, 59: -np.inf},
    {20: np.inf, 22: -np.inf, 40: np.nan},
])
def test_non_finite_values_stay_in_their_windows(initialized, bad):
    T = random_walk(60, 1e5, seed=21)
    for i, value in bad.items():
        T[i] = value
    m = 4
    dirty = non_finite_windows(T, m)
    T_clean = np.where(np.isfinite(T), T, 0.0)  # same values in clean windows
    mean, std = initialized.compute_mean_std(T, m)
    assert_accurate_stats(T_clean, m, mean, std, skip=dirty)
    for k in dirty:
        # As the plain sum gives: NaN, or +-inf when all infinities agree.
        with np.errstate(invalid="ignore"):
            np.testing.assert_equal(mean[k], np.sum(T[k:k + m]) / m)
        assert np.isnan(std[k])

    Q = np.array([0.5, -1.25, 2.0, 0.75])
    dot = initialized.sliding_dot_product(T, Q)
    clean = [k for k in range(len(dot)) if k not in dirty]
    reference = np.array(exact_dot(T_clean, Q))
    np.testing.assert_allclose(dot[clean], reference[clean], rtol=0,
                               atol=dot_tolerance(T_clean, Q))
    assert not np.isfinite(dot[sorted(dirty)]).any()


def test_non_finite_query_reaches_every_window(initialized):
    T = random_walk(50, 0.0, seed=2)
    for bad in (np.nan, np.inf):
        assert not np.isfinite(initialized.sliding_dot_product(T, np.array([1.0, bad]))).any()


@pytest.mark.parametrize("n, m", [(1, 1), (2, 1), (7, 3), (64, 64), (300, 1), (300, 37), (301, 300)])
def test_sliding_dot_product_accuracy(initialized, n, m):
    T = random_walk(n, 1e3, seed=n)
    Q = np.random.default_rng(m).standard_normal(m)
    out = initialized.sliding_dot_product(T, Q)
    np.testing.assert_allclose(out, exact_dot(T, Q), rtol=0, atol=dot_tolerance(T, Q))


def test_window_size_errors(initialized):
    t = initialized
    T = np.arange(5.0)
    for m in (0, 6):
        with pytest.raises(ValueError, match=WINDOW_SIZE):
            t.compute_mean_std(T, m)
    with pytest.raises(ValueError, match=WINDOW_SIZE):
        t.compute_mean_std(np.array([]), 1)
    for Q in (np.array([]), np.arange(6.0)):
        with pytest.raises(ValueError, match=WINDOW_SIZE):
            t.sliding_dot_product(T, Q)


@pytest.mark.parametrize("args", [
    (np.ones((2, 5)), 2),
    ([1.0, 2.0, 3.0], 2),
    (np.arange(5.0), -1),
    (np.arange(5.0), 2.0),
])
def test_type_errors(initialized, args):
    with pytest.raises(TypeError):
        initialized.compute_mean_std(*args)


def test_dot_product_type_errors(initialized):
    T = np.arange(5.0)
    with pytest.raises(TypeError):
        initialized.sliding_dot_product(T.reshape(1, 5), T[:2])
    with pytest.raises(TypeError):
        initialized.sliding_dot_product([1.0, 2.0], T[:1])


def test_not_initialized(run_python):
    result = run_python("""
        import numpy as np, _telvaro as t
        T = np.arange(5.0)
        def err(f, *a):
            try:
                f(*a)
            except RuntimeError as e:
                return str(e)
        print(err(t.compute_mean_std, T, 2))
        print(err(t.sliding_dot_product, T, T[:2]))
        t.initialize(); t.finalize()
        print(err(t.compute_mean_std, T, 2))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"{NOT_INIT}\n" * 3


@pytest.mark.parametrize("convert", [
    lambda T: T.astype(np.int32),
    lambda T: T.astype(np.float32),
    lambda T: T > 4,
    lambda T: T[::-1],
    lambda T: T[::2],
], ids=["int32", "float32", "bool", "reversed", "strided"])
def test_conversions(initialized, convert):
    T = convert(np.array([3.0, 1.0, 4.0, 1.0, 5.0, 9.0, 2.0, 6.0, 5.0, 3.0]))
    T64 = np.ascontiguousarray(T, dtype=np.float64)
    for got, want in zip(initialized.compute_mean_std(T, 3), initialized.compute_mean_std(T64, 3)):
        np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(initialized.sliding_dot_product(T, T[:3]),
                                  initialized.sliding_dot_product(T64, T64[:3]))


def test_results_are_new_writable_float64_arrays(initialized):
    T = np.arange(8.0)
    T.flags.writeable = False
    result = initialized.compute_mean_std(T, 3)
    assert type(result) is tuple and len(result) == 2
    dot = initialized.sliding_dot_product(T, T[:3])
    mean, std = result
    for out in (mean, std, dot):
        assert out.dtype == np.float64 and out.ndim == 1 and len(out) == 6
        assert out.flags.writeable and out.flags.c_contiguous
        assert not np.shares_memory(out, T)
    assert not np.shares_memory(mean, std)
    mean[:] = 0  # writing to one result leaves the next call alone
    assert initialized.compute_mean_std(T, 3)[0][0] == 1.0
