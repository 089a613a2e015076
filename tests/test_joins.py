"""Self-join, batch self-join and AB-join against a brute-force reference."""

import math
import os
import subprocess
import sys
import threading
import time
import zlib

import numpy as np
import pytest

import reference as ref

# Tolerance, on the squared-distance scale: the engine forms a squared
# distance from dot products, so its rounding error is a few ulps of the
# terms that cancel there (2m for the normalized join, the windows' sums of
# squares for the raw one); near-zero distances magnify that error through the
# square root, so distances themselves are compared only where they are not small.
SQUARED_TOL = 1e-9


def assert_close(got, want, m, normalize):
    assert got.shape == want.shape
    assert not np.isnan(got).any(), "a NaN distance"
    np.testing.assert_array_equal(np.isinf(got), np.isinf(want), "+inf where no valid partner")
    fin = np.isfinite(want)
    g, w = got[fin], want[fin]
    scale = 2.0 * m if normalize else np.maximum(w * w, 1.0)
    assert np.all(np.abs(g * g - w * w) <= SQUARED_TOL * scale), np.max(np.abs(g * g - w * w) / scale)


def series(kind, n, offset, seed):
    rng = np.random.default_rng(seed)
    T = np.cumsum(rng.standard_normal(n)) + offset
    if kind == "noise":
        T = rng.standard_normal(n) + offset
    elif kind == "flat":
        T[n // 5: n // 5 + 40] = T[n // 5]
        T[n // 2: n // 2 + 25] = offset
    elif kind == "nonfinite":
        T[n // 3] = np.nan
        T[n // 2] = np.inf
        T[n - 7] = -np.inf
    return T


@pytest.mark.parametrize("normalize", [True, False])
@pytest.mark.parametrize("kind", ["walk", "noise", "flat", "nonfinite"])
@pytest.mark.parametrize("offset", [0.0, 1e3, 1e7])
def test_selfjoin_matches_brute_force(initialized, kind, offset, normalize):
    T = series(kind, 300, offset, seed=zlib.crc32(f"{kind}{offset}".encode()))
    for m in (1, 2, 3, 4, 5, 8, 9, 40):
        assert_close(initialized.selfjoin(T, m, normalize), ref.selfjoin(T, m, normalize), m, normalize)


@pytest.mark.parametrize("normalize", [True, False])
@pytest.mark.parametrize("offset", [0.0, 1e3, 1e5, 1e7])
def test_random_walk_at_large_offsets(initialized, offset, normalize):
    """Distances here are about 2 and never small, so they are compared
    directly: within 1e-9 (normalized) and 1e-9 relative (raw)."""
    T = np.cumsum(np.random.default_rng(7).standard_normal(2000)) + offset
    got, want = initialized.selfjoin(T, 100, normalize), ref.selfjoin(T, 100, normalize)
    err = np.abs(got - want) if normalize else np.abs(got - want) / want
    assert err.max() <= 1e-9


@pytest.mark.parametrize("n", [61, 62, 63, 64, 65, 127, 129])
def test_lengths_around_block_boundaries(initialized, n):
    T = series("walk", n, 0.0, seed=n)
    for m in (3, 8):
        for normalize in (True, False):
            assert_close(initialized.selfjoin(T, m, normalize), ref.selfjoin(T, m, normalize), m, normalize)


@pytest.mark.parametrize("n, m, expected_inf", [(8, 8, 1), (10, 8, 3), (11, 8, 2), (12, 3, 0)])
def test_entries_without_partner_are_infinite(initialized, n, m, expected_inf):
    T = series("walk", n, 0.0, seed=1)
    for normalize in (True, False):
        P = initialized.selfjoin(T, m, normalize)
        assert np.isinf(P).sum() == expected_inf
        assert_close(P, ref.selfjoin(T, m, normalize), m, normalize)


def test_constant_windows(initialized):
    flat = np.full(20, 2.0)
    assert np.all(initialized.selfjoin(flat, 4) == np.inf)   # no z-normalized shape
    assert np.all(initialized.selfjoin(flat, 4, False) == 0.0)
    # A flat stretch elsewhere leaves the other windows untouched.
    T = series("walk", 200, 0.0, seed=3)
    T_flat = T.copy()
    T_flat[150:] = 5.0
    P, P_flat = initialized.selfjoin(T, 10), initialized.selfjoin(T_flat, 10)
    assert np.all(np.isinf(P_flat[150:]))
    assert_close(P_flat, ref.selfjoin(T_flat, 10), 10, True)


def test_identical_windows_give_zero_not_nan(initialized):
    # m = 2: every pair of non-constant windows has correlation +-1 exactly.
    T = np.random.default_rng(5).standard_normal(500)
    P = initialized.selfjoin(T, 2)
    assert not np.isnan(P).any() and P.min() == 0.0
    motif = np.sin(np.linspace(0, 3, 50))
    T2 = np.concatenate([motif, np.random.default_rng(1).standard_normal(30), motif]) * 1e3 + 1e6
    for normalize in (True, False):
        P = initialized.selfjoin(T2, 50, normalize)
        assert P[0] <= 1e-6 and P[-1] <= 1e-6


def test_nan_affects_only_its_windows(initialized):
    T = series("walk", 400, 1e5, seed=11)
    T_nan = T.copy()
    T_nan[200] = np.nan
    m = 16
    for normalize in (True, False):
        P = initialized.selfjoin(T_nan, m, normalize)
        assert np.all(np.isinf(P[200 - m + 1: 201]))
        assert np.isfinite(np.delete(P, np.arange(200 - m + 1, 201))).all()
        assert_close(P, ref.selfjoin(T_nan, m, normalize), m, normalize)


def run_with_threads(threads, code):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, timeout=300)
    assert out.returncode == 0, out.stderr.decode()
    return out.stdout


SELFJOIN_ROWS = """
import sys, numpy as np, _telvaro as t
t.initialize()
T = np.cumsum(np.random.default_rng(2).standard_normal((7, 300)), axis=1) + 1e4
T[3, 100] = np.nan
mode = {normalize}
if {batch}:
    P = t.selfjoin_batch(T, 12, mode)
else:
    P = np.stack([t.selfjoin(row, 12, mode) for row in T])
sys.stdout.buffer.write(P.tobytes())
"""


@pytest.mark.parametrize("normalize", [True, False])
def test_batch_rows_equal_single_thread_selfjoin_bit_for_bit(normalize):
    single = run_with_threads(1, SELFJOIN_ROWS.format(normalize=normalize, batch=False))
    for threads in (1, 2, 3):
        assert run_with_threads(threads, SELFJOIN_ROWS.format(normalize=normalize, batch=True)) == single


@pytest.mark.parametrize("threads", [1, 2, 3, 5])
def test_reproducible_for_a_given_block_count(threads):
    code = SELFJOIN_ROWS.format(normalize=True, batch=False)
    assert run_with_threads(threads, code) == run_with_threads(threads, code)


def test_batch_edge_shapes(initialized):
    t = initialized
    assert t.selfjoin_batch(np.zeros((0, 10)), 4).shape == (0, 7)
    with pytest.raises(ValueError, match="Window size"):
        t.selfjoin_batch(np.zeros((3, 0)), 1)
    P = t.selfjoin_batch(np.random.default_rng(0).standard_normal((4, 6)), 6)
    assert P.shape == (4, 1) and np.all(np.isinf(P))
    with pytest.raises(TypeError):
        t.selfjoin_batch(np.zeros(10), 3)


# --- AB-join -------------------------------------------------------------


def test_abjoin_exact_examples():
    code = """
import numpy as np, _telvaro as t
t.initialize()
T1, T2 = np.array([0, 1, 3, 2.]), np.array([1, 2, 0.])
print(t.abjoin(T1, T2, 2, False).tolist(), t.abjoin(T1, T2, 2).tolist())
print(t.abjoin(np.array([0, 1, 3, 2, 5.]), np.array([1, 2, 0, 4.]), 3).round(5).tolist())
"""
    for threads in (1, 2, 4, 8):
        assert run_with_threads(threads, code).decode().splitlines() == [
            "[1.4142135623730951, 1.0, 2.0] [0.0, 0.0, 0.0]",
            "[1.43947, 1.73205, 0.32881]"]


@pytest.mark.parametrize("normalize", [True, False])
@pytest.mark.parametrize("offsets", [(0.0, 0.0), (1e7, 1e7), (1e7, -3e3)])
@pytest.mark.parametrize("kinds", [("walk", "noise"), ("flat", "nonfinite"), ("nonfinite", "walk")])
def test_abjoin_matches_brute_force(initialized, kinds, offsets, normalize):
    T1 = series(kinds[0], 230, offsets[0], seed=1)
    T2 = series(kinds[1], 170, offsets[1], seed=2)
    for m in (1, 3, 8, 40, 170):
        assert_close(initialized.abjoin(T1, T2, m, normalize), ref.abjoin(T1, T2, m, normalize), m, normalize)


def test_abjoin_window_sizes(initialized):
    t = initialized
    T1, T2 = series("walk", 50, 0, 1), series("walk", 20, 0, 2)
    for normalize in (True, False):
        # m = len(T1): one entry; m = len(T2): one candidate; l2 = 1 < C.
        assert_close(t.abjoin(T1, T1, 50, normalize), ref.abjoin(T1, T1, 50, normalize), 50, normalize)
        assert_close(t.abjoin(T1, T2, 20, normalize), ref.abjoin(T1, T2, 20, normalize), 20, normalize)
    for a, b in ((T1, T2), (T2, T1)):
        with pytest.raises(ValueError, match=r"^Window size m must satisfy 1 <= m <= len\(T\)\.$"):
            t.abjoin(a, b, 21)
    assert t.abjoin(T2, T1, 20).shape == (1,)


def test_abjoin_with_itself_is_zero(initialized):
    """Every window meets itself. What is left is the square root of the
    rounding residue of the squared-distance formula: a few ulps of the sums
    of squares that cancel (about 1e-12 of 2m here), which the square root
    turns into a few 1e-6; never a NaN."""
    for offset in (0.0, 1e6):
        T = np.random.default_rng(4).standard_normal(3000) + offset
        for m in (4, 100, 1000):
            for normalize in (True, False):
                P = initialized.abjoin(T, T, m, normalize)
                assert not np.isnan(P).any() and P.max() <= 1e-5


# --- interpreter lock and threads ------------------------------------------


def test_other_threads_run_while_a_join_computes(initialized):
    T = np.cumsum(np.random.default_rng(0).standard_normal(40000))
    ticks = []
    done = threading.Event()

    def count():
        while not done.is_set():
            ticks.append(1)
            time.sleep(0.001)

    counter = threading.Thread(target=count)
    counter.start()
    before = len(ticks)
    initialized.selfjoin(T, 100)
    during = len(ticks) - before
    done.set()
    counter.join()
    assert during > 5


def test_concurrent_calls_equal_serial_calls(initialized, run_concurrently):
    t = initialized
    rng = np.random.default_rng(9)
    inputs = [np.cumsum(rng.standard_normal(1500 + 100 * k)) for k in range(6)]
    calls = [(t.selfjoin, (T, 30, k % 2 == 0)) for k, T in enumerate(inputs)]
    calls += [(t.abjoin, (inputs[0], T, 25, k % 2 == 1)) for k, T in enumerate(inputs)]
    calls += [(t.selfjoin_batch, (np.stack([T[:1000] for T in inputs]), 20, True))]
    serial = [f(*args) for f, args in calls]
    results = run_concurrently(calls)
    for got, want in zip(results, serial):
        np.testing.assert_array_equal(got, want)


def test_arguments_and_messages(initialized):
    t = initialized
    T = np.arange(10.0)
    assert t.selfjoin(T, 10).shape == (1,)
    assert t.selfjoin(T, np.int64(5)).shape == (6,)
    for m in (0, 11):
        with pytest.raises(ValueError, match=r"^Window size m must satisfy 1 <= m <= len\(T\)\.$"):
            t.selfjoin(T, m)
    with pytest.raises(ValueError):
        t.selfjoin(np.zeros(0), 1)
    for bad in ((T, -1), (T, 2.0), (T, 5, 1), (T, 5, np.bool_(True)), ([1.0, 2.0, 3.0], 2),
                (np.zeros((3, 3)), 2), (T, None)):
        with pytest.raises(TypeError):
            t.selfjoin(*bad)
    raw = t.selfjoin(T, 5, False)
    assert np.array_equal(raw, t.selfjoin(T, 5, normalize=False))
    # conversions: other dtypes and layouts are copied to float64 C order
    W = np.random.default_rng(0).standard_normal(64)
    for variant in (W[::-1], W[::2], W.astype(np.float32), (W * 10).astype(np.int32), W > 0):
        want = t.selfjoin(np.ascontiguousarray(variant, dtype=np.float64), 6)
        np.testing.assert_array_equal(t.selfjoin(variant, 6), want)
    out = t.selfjoin(W, 6)
    assert out.flags.writeable and out.flags.owndata and out.dtype == np.float64


def test_not_initialized_checked_after_conversion(run_python):
    result = run_python("""
        import numpy as np, _telvaro as t
        for args in ((np.arange(5.), 0), (np.arange(5.), 2), (np.arange(5.), np.arange(5.), 2)):
            f = t.selfjoin if len(args) == 2 else t.abjoin
            try:
                f(*args)
            except RuntimeError as e:
                print(e)
        try:
            t.selfjoin([1.0, 2.0, 3.0], 2)
        except TypeError:
            print("TypeError")
    """)
    assert result.stdout.splitlines() == ["telvaro not initialized. Call initialize() first."] * 3 + ["TypeError"]
