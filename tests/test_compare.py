"""MPdist and the consensus motif against their definitions, computed plainly
from every distance of the brute-force reference, and against STUMPY where
its conventions are the same (skipped when it is not installed)."""

import math
import numpy as np
import pytest

import reference as ref
import telvaro
from conftest import CTRL_C_SECONDS, interrupted_snippet

# The engine recomputes each reported distance directly from its two windows
# (a few ulps of the squared sum); the reference works in extended precision.
# 1e-9 is far above that and far below the gap between a nearest and a
# second-nearest window on these series (about 1e-3).
TOL = 1e-9


def walk(n, seed):
    return np.cumsum(np.random.default_rng(seed).standard_normal(n))


def gappy(n, seed):
    """A walk with a NaN and a flat stretch: windows invalid in both modes,
    or in the z-normalized one."""
    T = walk(n, seed)
    T[n // 4] = np.nan
    T[n // 2:n // 2 + 12] = 3.0
    return T


def ref_mpdist(A, B, m, percentage=0.05, normalize=True):
    D = ref.distances(A, m, normalize, B)
    ordered = sorted(np.concatenate([D.min(axis=1), D.min(axis=0)]))
    k = min(math.ceil(percentage * (len(A) + len(B))), len(ordered) - 1)
    if math.isfinite(ordered[k]):
        return ordered[k]
    finite = [d for d in ordered if math.isfinite(d)]
    return finite[-1] if finite else math.inf


def ref_consensus(Ts, m, normalize=True):
    """Every window's radius; the smallest, then the earliest series and window."""
    best = (math.inf, 0, 0)
    for j, T in enumerate(Ts):
        R = np.zeros(len(T) - m + 1)
        for i, U in enumerate(Ts):
            if i != j:
                R = np.maximum(R, ref.distances(T, m, normalize, U).min(axis=1))
        for q, r in enumerate(R):
            best = min(best, (r, j, q))
    return best


# --- MPdist -------------------------------------------------------------------


@pytest.mark.parametrize("A, B, m, percentage, normalize", [
    (walk(200, 1), walk(150, 2), 12, 0.05, True),
    (walk(150, 3), walk(200, 4), 12, 0.05, False),
    (walk(120, 5), walk(120, 6), 7, 0.0, True),     # the smallest distance
    (walk(120, 5), walk(120, 6), 7, 1.0, True),     # the largest
    (walk(90, 7), walk(300, 8), 20, 0.3, True),
    (gappy(160, 9), walk(140, 10), 10, 0.05, True),
    (gappy(160, 9), gappy(140, 10), 10, 0.2, False),
    (walk(30, 11), walk(25, 12), 25, 0.05, True),   # one window in B
], ids=["default", "raw", "p=0", "p=1", "unequal", "gaps", "gaps raw", "m=len(B)"])
def test_mpdist_is_the_kth_of_both_joins(A, B, m, percentage, normalize):
    got = telvaro.mpdist(A, B, m, percentage, normalize=normalize)
    assert math.isclose(got, ref_mpdist(A, B, m, percentage, normalize), rel_tol=TOL, abs_tol=TOL)
    assert got == telvaro.mpdist(B, A, m, percentage, normalize=normalize)


def test_mpdist_falls_back_to_the_largest_finite_distance():
    # Three valid windows in A: position k of the profile is +inf.
    A = np.full(100, np.nan)
    A[40:52] = walk(12, 13)
    B = walk(100, 14)
    got = telvaro.mpdist(A, B, 10, 0.5)
    want = ref_mpdist(A, B, 10, 0.5)
    assert math.isfinite(want) and math.isclose(got, want, rel_tol=TOL)
    with pytest.warns(UserWarning, match="every window of A is constant"):
        assert telvaro.mpdist(np.full(50, 2.0), B, 10) == math.inf


@pytest.mark.filterwarnings("ignore:every window")
def test_mpdist_matrix_holds_mpdist_of_every_pair():
    Ts = [walk(120, 20), gappy(150, 21), walk(100, 22), np.full(80, 1.0)]
    with pytest.warns(UserWarning, match=r"every window of Ts\[3\] is constant"):
        D = telvaro.mpdist_matrix(Ts, 10, 0.1)
    for i in range(4):
        for j in range(4):
            if i != j:
                assert D[i, j] == telvaro.mpdist(Ts[i], Ts[j], 10, 0.1), (i, j)
    # A series is at 0 from itself, unless it has no valid window.
    assert list(np.diag(D)) == [0, 0, 0, math.inf]


def test_a_join_with_both_sides_gives_the_ba_join_too():
    from telvaro import _engine, _run

    A, B = gappy(700, 30), walk(500, 31)
    for normalize in (True, False):
        job = _engine.ProfileJob.ab_join(A, B, 20, normalize, True, both_sides=True)
        _run.run_job(job)
        both = job.result()
        ab, ba = (telvaro.matrix_profile(T, 20, other, normalize=normalize)
                  for T, other in ((A, B), (B, A)))
        # The same neighbours, so the same recomputed distances.
        for got, want in ((both["P"], ab.P), (both["I"], ab.I),
                          (both["other_P"], ba.P), (both["other_I"], ba.I)):
            assert np.array_equal(got, want)


# --- the consensus motif ------------------------------------------------------


@pytest.mark.parametrize("lengths, m, normalize, seed", [
    ((80, 90), 10, True, 0),
    ((80, 100, 90), 10, True, 1),
    ((120, 70, 100, 90, 110), 8, True, 2),
    ((120, 70, 100, 90, 110), 8, False, 3),
    ((60,) * 6, 16, True, 4),
    ((150, 130, 140, 160), 12, True, 5),
])
def test_consensus_motif_is_the_window_of_smallest_radius(lengths, m, normalize, seed):
    Ts = [gappy(n, seed * 10 + k) if k % 2 else walk(n, seed * 10 + k)
          for k, n in enumerate(lengths)]
    got = telvaro.consensus_motif(Ts, m, normalize=normalize)
    radius, series, window = ref_consensus(Ts, m, normalize)
    assert (got.series, got.window) == (series, window)
    assert math.isclose(got.radius, radius, rel_tol=TOL, abs_tol=TOL)


def planted(n, seed, pattern, *at):
    T = walk(n, seed)
    for start in at:
        T[start:start + len(pattern)] = pattern
    return T


PATTERN = np.sin(np.linspace(0, 3 * np.pi, 20)) * 4


@pytest.mark.parametrize("Ts, want", [
    # Exact copies are at distance 0: the earliest series and window win.
    ([planted(100, 1, PATTERN, 30, 70), planted(90, 2, PATTERN, 10), planted(80, 3, PATTERN, 50)],
     (0.0, 0, 30)),
    # Integer raw values give exact distances; the last two series are one.
    ([np.cumsum(np.random.default_rng(7).integers(-3, 4, 60)).astype(float),
      *[np.cumsum(np.random.default_rng(8).integers(-3, 4, 50)).astype(float)] * 2], None),
], ids=["exact copies", "two equal series"])
def test_ties_go_to_the_earliest_series_then_window(Ts, want):
    normalize = want is not None
    got = telvaro.consensus_motif(Ts, 20 if normalize else 6, normalize=normalize)
    want = want or ref_consensus(Ts, 6, normalize=False)
    assert tuple(got) == want


def test_consensus_motif_without_a_finite_radius():
    Ts = [walk(50, 1), np.full(40, 5.0), walk(60, 2)]
    with pytest.warns(UserWarning, match=r"every window of Ts\[1\] is constant"):
        assert tuple(telvaro.consensus_motif(Ts, 8)) == (math.inf, 0, 0)


# --- progress, Ctrl-C and arguments ------------------------------------------


def windows(T, m):
    return len(T) - m + 1


@pytest.mark.parametrize("call, total", [
    (lambda p: telvaro.mpdist(walk(300, 1), walk(200, 2), 10, progress=p), 2 * 291 * 191),
    (lambda p: telvaro.mpdist_matrix([walk(300, 1), walk(200, 2), walk(100, 3)], 10, progress=p),
     2 * (291 * 191 + 291 * 91 + 191 * 91)),
    (lambda p: telvaro.consensus_motif([walk(300, 1), walk(200, 2), walk(100, 3), walk(250, 4)],
                                       10, progress=p),
     sum(a * b for a in (291, 191, 91, 241) for b in (291, 191, 91, 241) if a != b)),
], ids=["mpdist", "mpdist_matrix", "consensus_motif"])
def test_progress_rises_to_the_total_of_the_work_planned(call, total):
    calls = []
    call(lambda done, all_: calls.append((done, all_)))
    done = [d for d, _ in calls]
    assert {t for _, t in calls} == {total}
    assert done == sorted(done) and done[0] == 0 and done[-1] == total


def test_an_interrupt_from_progress_stops_the_search():
    Ts = [walk(3000, k) for k in range(4)]
    before = telvaro.consensus_motif(Ts, 30)

    def interrupt(done, total):
        if done > total // 3:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        telvaro.consensus_motif(Ts, 30, progress=interrupt)
    with pytest.raises(KeyboardInterrupt):
        telvaro.mpdist(Ts[0], Ts[1], 30, progress=interrupt)
    assert telvaro.consensus_motif(Ts, 30) == before


def test_ctrl_c_stops_a_long_consensus_search_quickly():
    code = """
        import sys, numpy as np, telvaro
        rng = np.random.default_rng(0)
        Ts = [np.cumsum(rng.standard_normal(2 ** 17)) for _ in range(6)]
        print("searching", flush=True)
        try:
            telvaro.consensus_motif(Ts, 100, progress=False)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
            sys.exit(3)
        print("finished")
    """
    started, rest, code, elapsed = interrupted_snippet(code)
    assert started == "searching\n"
    assert rest == "interrupted\n" and code == 3
    assert elapsed < CTRL_C_SECONDS  # as for a single join


@pytest.mark.parametrize("call, error, message", [
    (lambda: telvaro.consensus_motif([], 5), ValueError, "at least 2 time series; it holds 0"),
    (lambda: telvaro.mpdist_matrix([walk(20, 1)], 5), ValueError, "at least 2 time series"),
    (lambda: telvaro.consensus_motif(walk(20, 1), 5), TypeError, "it is one series"),
    (lambda: telvaro.consensus_motif(None, 5), TypeError, "list of time series"),
    (lambda: telvaro.consensus_motif([walk(20, 1), walk(9, 2)], 10), ValueError,
     r"m = 10 must satisfy 1 <= m <= the length of the shortest series, len\(Ts\[1\]\) = 9"),
    (lambda: telvaro.consensus_motif([walk(20, 1), "abc"], 5), TypeError, r"Ts\[1\] must be"),
    (lambda: telvaro.mpdist_matrix([walk(20, 1), walk(20, 2)], 0), ValueError, "m = 0"),
    (lambda: telvaro.mpdist(walk(20, 1), walk(8, 2), 10), ValueError,
     r"1 <= m <= min\(len\(A\), len\(B\)\) = 8"),
    (lambda: telvaro.mpdist(walk(20, 1), walk(20, 2), 2.5), TypeError, "must be an integer"),
    (lambda: telvaro.mpdist(walk(20, 1), walk(20, 2), 5, 1.5), ValueError, "0 <= percentage <= 1"),
    (lambda: telvaro.mpdist(walk(20, 1), walk(20, 2), 5, -0.1), ValueError, "0 <= percentage"),
    (lambda: telvaro.mpdist(walk(20, 1), walk(20, 2), 5, True), TypeError, "percentage"),
    (lambda: telvaro.mpdist(walk(20, 1), walk(20, 2), 5, normalize=None), TypeError, "normalize"),
    (lambda: telvaro.mpdist_matrix([walk(20, 1), walk(20, 2)], 5, threads=0), ValueError,
     "threads"),
    (lambda: telvaro.consensus_motif([walk(20, 1), walk(20, 2)], 5, threads=1, client=object()),
     ValueError, "client="),
])
def test_bad_arguments_are_refused_clearly(call, error, message):
    with pytest.raises(error, match=message):
        call()


# --- STUMPY -------------------------------------------------------------------

# As in test_peers.py: agreement judged on rho = 1 - d^2 / 2m, within what
# STUMPY's running updates along diagonals leave (about 1e-10 here).
STUMPY_RHO_TOL = 1e-8


def same_rho(a, b, m):
    return abs(a * a - b * b) / (2 * m) <= STUMPY_RHO_TOL


@pytest.mark.parametrize("n_A, n_B, m, percentage, normalize", [
    (2000, 1500, 50, 0.05, True),
    (1000, 1000, 30, 0.0, True),
    (800, 1200, 64, 0.5, True),
    (1500, 900, 40, 0.05, False),
])
def test_mpdist_agrees_with_stumpy(n_A, n_B, m, percentage, normalize):
    stumpy = pytest.importorskip("stumpy")
    A, B = walk(n_A, n_A), walk(n_B, n_B + 1)  # no constant windows
    got = telvaro.mpdist(A, B, m, percentage, normalize=normalize)
    want = stumpy.mpdist(A, B, m, percentage, normalize=normalize)
    assert same_rho(got, want, m), (got, want)


@pytest.mark.parametrize("lengths, m, normalize", [
    ((1000, 800, 900, 1100), 50, True),
    ((600,) * 6, 30, True),
    ((700, 900, 800), 40, False),
])
def test_consensus_motif_agrees_with_stumpy_ostinato(lengths, m, normalize):
    stumpy = pytest.importorskip("stumpy")
    Ts = [walk(n, 100 + k) for k, n in enumerate(lengths)]
    got = telvaro.consensus_motif(Ts, m, normalize=normalize)
    radius, series, window = stumpy.ostinato(Ts, m, normalize=normalize)
    assert same_rho(got.radius, radius, m), (got.radius, radius)
    assert (got.series, got.window) == (series, window)
