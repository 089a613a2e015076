"""telvaro.matrix_profile against the brute-force reference (distances,
neighbour indices, left and right profiles, the tie rule), the same bits on
any number of threads and through every entry point, results handed over
without a copy, and a join cut short by a time budget, a progress callback
or Ctrl-C."""

import gc
import hashlib
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import reference as ref
from conftest import CTRL_C_SECONDS, interrupted_snippet, plain_build_only
import telvaro
from telvaro._engine import ProfileJob


def walk(n, seed=0):
    return np.cumsum(np.random.default_rng(seed).standard_normal(n))


def gappy(n, seed=0):
    """A random walk with NaN, +inf and -inf and a constant stretch."""
    T = walk(n, seed)
    T[n // 7] = np.nan
    T[n // 3] = np.inf
    T[2 * n // 3] = -np.inf
    T[n // 2:n // 2 + max(n // 10, 3)] = 2.0
    return T


def small_integers(n, seed, low=-2, high=3):
    return np.random.default_rng(seed).integers(low, high, n).astype(np.float64)


def tolerance(T, m, normalize, other=None):
    """Allowed |engine d^2 - reference d^2|.

    The engine carries each pair's value along its diagonal for at most one
    tile (at most 8192 steps), each step rounding by about an ulp of the
    terms it adds, so the carried error stays below 8192 * 2^-52 = 2e-12 of
    their scale. Normalized: d^2 = 2m (1 - rho) with rho of scale 1; the
    error of rho stays below 1e-12 on these series, and 1e-9 * 2m leaves a
    wide margin while staying far below the gaps between different
    neighbours. Raw: d^2 comes from sums of squares and dot products of the
    values moved to the series' centre, each below m R^2 (R the range of the
    finite values): 1e-11 * m R^2 covers the carried error of two of them.
    """
    if normalize:
        return 1e-9 * 2 * m
    values = np.concatenate([T, [] if other is None else other])
    values = values[np.isfinite(values)]
    R = np.ptp(values) + 1.0 if len(values) else 1.0
    return 1e-11 * m * R * R


def assert_close(got, want, tol, what):
    with np.errstate(invalid="ignore"):
        err = np.abs(got ** 2 - want ** 2)
    bad = ~(err <= tol)
    assert not bad.any(), f"{what}: windows {np.flatnonzero(bad)[:10]}, {got[bad][:5]} vs {want[bad][:5]}"


SIDES = ("", "left_", "right_")


def check_sides(mp, l):
    """The self-join's rules that hold exactly: indices inside their side,
    -1 exactly where the distance is +inf, and P, I the nearer side (the
    left one on a tie)."""
    i = np.arange(l)
    excl = mp.exclusion_zone
    for s in SIDES:
        P, I = getattr(mp, s + "P"), getattr(mp, s + "I")
        assert P.dtype == np.float64 and I.dtype == np.int64 and P.shape == I.shape == (l,)
        assert not np.isnan(P).any() and not np.signbit(P).any(), f"{s}P: NaN or negative (-0 too)"
        np.testing.assert_array_equal(I == -1, np.isinf(P), f"{s}I is -1 exactly where {s}P is +inf")
    found = mp.left_I >= 0
    assert (mp.left_I[found] <= i[found] - excl - 1).all()
    found = mp.right_I >= 0
    assert (mp.right_I[found] >= i[found] + excl + 1).all() and (mp.right_I < l).all()
    np.testing.assert_array_equal(mp.P, np.minimum(mp.left_P, mp.right_P))
    np.testing.assert_array_equal(mp.I, np.where(mp.right_P < mp.left_P, mp.right_I, mp.left_I))


def assert_matches_reference(mp, T, m, normalize, other=None):
    l = len(T) - m + 1
    want = ref.profile(T, m, normalize, other)
    tol = tolerance(T, m, normalize, other)
    assert (mp.m, mp.normalize) == (m, normalize)
    if other is None:
        assert mp.exclusion_zone == ref.exclusion_zone(m)
        check_sides(mp, l)
        sides = SIDES
    else:
        assert mp.exclusion_zone == 0
        assert mp.left_P is mp.left_I is mp.right_P is mp.right_I is None
        assert mp.P.shape == mp.I.shape == (l,) and mp.I.dtype == np.int64
        assert not np.isnan(mp.P).any() and not np.signbit(mp.P).any()
        np.testing.assert_array_equal(mp.I == -1, np.isinf(mp.P))
        assert (mp.I < len(other) - m + 1).all()
        sides = ("",)
    for s in sides:
        P, I = getattr(mp, s + "P"), getattr(mp, s + "I")
        np.testing.assert_array_equal(np.isinf(P), np.isinf(want[s + "P"]), f"{s}P: +inf where no partner")
        fin = np.flatnonzero(np.isfinite(P))
        assert_close(P[fin], want[s + "P"][fin], tol, f"{s}P")
        # The reported neighbour is at the reported distance; where several
        # are about as near, the engine's rounding may pick another of them.
        assert_close(P[fin], ref.pair_distances(T, m, fin, I[fin], normalize, other), tol,
                     f"distance to {s}I")


SELF_CASES = [
    ("m=1", walk(40, 1), 1),
    *[(f"m={m}", walk(3 * m + 40, m), m) for m in (2, 3, 5, 8, 13, 21, 34, 50)],
    ("n=m", walk(9, 2), 9),
    ("n=m+excl, no pair", walk(15, 3), 12),
    ("n=m+excl+1, one pair", walk(16, 4), 12),
    ("n=m+excl+2", walk(17, 5), 12),
    ("nan, inf, constant", gappy(300, 6), 6),
    ("nan, inf, constant, m=50", gappy(400, 7), 50),
    ("far from zero", walk(200, 8) + 1e6, 10),
    ("all constant", np.full(30, 3.0), 4),
    ("several tiles", walk(2600, 9), 4),
    ("several tiles, gaps", gappy(3300, 10), 20),
]

AB_CASES = [
    ("m=1", walk(30, 11), walk(50, 12), 1),
    ("T shorter", walk(80, 13), walk(150, 14), 10),
    ("T longer", walk(150, 15), walk(40, 16), 7),
    ("len(T)=m", walk(12, 17), walk(60, 18), 12),
    ("len(other)=m", walk(60, 19), walk(12, 20), 12),
    ("nan, inf, constant", gappy(200, 21), gappy(170, 22), 8),
    ("several tiles", walk(2600, 23), walk(3400, 24), 8),
    ("several tiles, gaps", gappy(1100, 25), walk(3000, 26), 30),
]


@pytest.mark.parametrize("normalize", [True, False])
@pytest.mark.parametrize("T, m", [c[1:] for c in SELF_CASES], ids=[c[0] for c in SELF_CASES])
def test_selfjoin_matches_brute_force(T, m, normalize):
    assert_matches_reference(telvaro.matrix_profile(T, m, normalize=normalize), T, m, normalize)


@pytest.mark.parametrize("normalize", [True, False])
@pytest.mark.parametrize("T, other, m", [c[1:] for c in AB_CASES], ids=[c[0] for c in AB_CASES])
def test_abjoin_matches_brute_force(T, other, m, normalize):
    mp = telvaro.matrix_profile(T, m, other, normalize=normalize)
    assert_matches_reference(mp, T, m, normalize, other)


# Small integers in the raw mode: every sum the engine forms is exact, so
# distances equal the reference's bit for bit and equal distances are exact
# ties, which the tie rule must settle like the reference (smallest index;
# left before right).
TIE_CASES = [
    ("period 4", np.tile([0.0, 1, 2, 1], 12), None, 4),
    ("period 6, nan", np.where(np.arange(60) == 25, np.nan, np.tile([3.0, 3, 0, 3, 1, 1], 10)),
     None, 3),
    ("m=1", np.tile([0.0, 2, 1], 10), None, 1),
    ("constant", np.full(30, 5.0), None, 4),
    ("random 0..2", small_integers(200, 1, 0, 3), None, 3),
    ("several tiles, periodic", np.tile([0.0, 1, 2, 1, 0, -1], 500), None, 5),
    ("several tiles, random", small_integers(2800, 2), None, 2),
    ("ab", np.tile([0.0, 1, 2, 1], 10), np.tile([2.0, 1, 0, 1, 3], 20), 4),
    ("ab, random", small_integers(150, 3, 0, 3), small_integers(90, 4, 0, 3), 3),
    ("ab, several tiles", np.tile([0.0, 1, 2], 400), small_integers(3200, 5), 3),
]


@pytest.mark.parametrize("T, other, m", [c[1:] for c in TIE_CASES], ids=[c[0] for c in TIE_CASES])
def test_exact_ties_follow_the_tie_rule(T, other, m):
    mp = telvaro.matrix_profile(T, m, other, normalize=False)
    want = ref.profile(T, m, False, other)
    for name, expected in want.items():
        np.testing.assert_array_equal(getattr(mp, name), expected, name)
    if other is None:
        check_sides(mp, len(T) - m + 1)
        # The distance profile follows the same arithmetic.
        l = len(T) - m + 1
        for index in (0, l // 2, l - 1):
            D = telvaro.distance_profile(T, index, m, normalize=False)
            want = ref.pair_distances(T, m, np.full(l, index), np.arange(l), False)
            want[abs(np.arange(l) - index) <= ref.exclusion_zone(m)] = np.inf
            assert same_bits(D, want), index


# --- the same bits everywhere ----------------------------------------------------


THREADS_SCRIPT = """
    import hashlib, numpy as np, telvaro
    rng = np.random.default_rng(5)
    T = np.cumsum(rng.standard_normal(5000))
    T[1200:1300] = 4.0
    T[2000] = np.nan
    U = np.cumsum(rng.standard_normal(3500))
    digest = hashlib.sha256()
    for normalize in (True, False):
        for mp in (telvaro.matrix_profile(T, 8, normalize=normalize),
                   telvaro.matrix_profile(T, 8, U, normalize=normalize),
                   telvaro.matrix_profile(np.stack([T[:3000], U[:3000]]), 8, normalize=normalize)):
            for a in (mp.P, mp.I, mp.left_P, mp.left_I, mp.right_P, mp.right_I):
                if a is not None:
                    digest.update(a.tobytes())
        digest.update(telvaro.selfjoin(T, 8, normalize).tobytes())
    print(digest.hexdigest())
"""


def test_results_do_not_depend_on_the_thread_count_or_the_kernel_version():
    """Every thread count on the default kernels, and every kernel version
    this processor runs (TELVARO_ISA) on two threads."""
    runs = [{"OMP_NUM_THREADS": threads} for threads in ("1", "2", "3")]
    runs += [{"OMP_NUM_THREADS": "2", "TELVARO_ISA": isa} for isa in telvaro.info().available]
    digests = {}
    for settings in runs:
        result = subprocess.run([sys.executable, "-c", textwrap.dedent(THREADS_SCRIPT)],
                                env={**os.environ, **settings},
                                capture_output=True, text=True, timeout=300)
        assert result.returncode == 0, result.stderr
        digests[str(settings)] = result.stdout
    assert len(set(digests.values())) == 1, digests


def same_bits(a, b):
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


@pytest.mark.parametrize("normalize", [True, False])
def test_distance_functions_equal_the_profile_bit_for_bit(normalize):
    T, U = gappy(3000, 30), walk(2200, 31)
    assert same_bits(telvaro.selfjoin(T, 10, normalize),
                     telvaro.matrix_profile(T, 10, normalize=normalize).P)
    assert same_bits(telvaro.abjoin(T, U, 10, normalize),
                     telvaro.matrix_profile(T, 10, U, normalize=normalize).P)
    batch = np.stack([T[:2000], U[:2000], T[1000:]])
    assert same_bits(telvaro.selfjoin_batch(batch, 10, normalize),
                     telvaro.matrix_profile(batch, 10, normalize=normalize).P)


@pytest.mark.parametrize("normalize", [True, False])
@pytest.mark.parametrize("rows", [0, 1, 3])
def test_rows_of_a_2d_input_are_self_joins(rows, normalize):
    batch = np.array([gappy(1500, 40 + r) for r in range(rows)]).reshape(rows, 1500)
    mp = telvaro.matrix_profile(batch, 12, normalize=normalize)
    for name in ("P", "I", "left_P", "left_I", "right_P", "right_I"):
        assert getattr(mp, name).shape == (rows, 1500 - 12 + 1), name
    for r in range(rows):
        one = telvaro.matrix_profile(batch[r], 12, normalize=normalize)
        for name in ("P", "I", "left_P", "left_I", "right_P", "right_I"):
            assert same_bits(getattr(mp, name)[r], getattr(one, name)), (r, name)


def test_results_are_handed_over_without_a_copy():
    T, U = walk(500, 50), walk(300, 51)
    results = [telvaro.matrix_profile(T, 10), telvaro.matrix_profile(T, 10, U),
               telvaro.matrix_profile(np.stack([T, T]), 10)]
    arrays = [a for mp in results for a in (mp.P, mp.I, mp.left_P, mp.left_I, mp.right_P, mp.right_I)
              if a is not None]
    arrays.append(telvaro.selfjoin(T, 10))
    for a in arrays:
        assert a.base is not None and not a.flags.owndata
    # The buffers outlive the job they came from.
    job = ProfileJob.self_join(T, 10, True, True)
    job.run()
    taken = job.result()
    del job
    gc.collect()
    np.ones(10**6)  # reuse of freed memory would show below
    for name, a in taken.items():
        assert same_bits(a, getattr(results[0], name)), name


# --- time budget, progress, Ctrl-C ---------------------------------------------------


def test_time_budget_gives_upper_bounds_consistent_with_their_indices():
    T, m = walk(2 ** 17, 60), 16
    mp = telvaro.matrix_profile(T, m, max_seconds=0.2, seed=3)
    # fraction counts the tiles' pairs; on a slow machine the candidates
    # found first may take the whole budget.
    assert not mp.complete and 0 <= mp.fraction < 1 and np.isfinite(mp.P).any()
    l = len(T) - m + 1
    check_sides(mp, l)
    tol = tolerance(T, m, True)
    for s in SIDES:
        P, I = getattr(mp, s + "P"), getattr(mp, s + "I")
        fin = np.flatnonzero(np.isfinite(P))
        assert_close(P[fin], ref.pair_distances(T, m, fin, I[fin]), tol, f"distance to {s}I")
    rows = np.random.default_rng(4).choice(l, 25, replace=False)
    exact = ref.profile(T, m, rows=rows)
    for s in SIDES:
        got, want = getattr(mp, s + "P")[rows], exact[s + "P"][rows]
        assert (got ** 2 >= want ** 2 - tol).all(), s


def test_a_tiny_budget_still_gives_almost_every_window_a_neighbour():
    # The candidate search's first tree and first walks along diagonals run
    # whatever the deadline, and the spread along the diagonals carries
    # their matches to the other windows, so this holds on any machine.
    T, m = walk(2 ** 15, 61), 50
    mp = telvaro.matrix_profile(T, m, max_seconds=2e-3, seed=1)
    assert not mp.complete and np.isfinite(mp.P).mean() > 0.99


@pytest.mark.parametrize("k", [1, 3])
def test_a_budget_the_run_fits_in_changes_no_bit(k):
    # A budgeted self-join first looks for candidates by the windows'
    # features; once every tile has run they are set aside, so the result
    # is the unbudgeted one.
    T, m = gappy(4000, 62), 40
    budgeted = telvaro.matrix_profile(T, m, k=k, max_seconds=1e4, seed=5)
    plain = telvaro.matrix_profile(T, m, k=k)
    assert budgeted.complete
    for name in ("P", "I", "left_P", "left_I", "right_P", "right_I"):
        assert same_bits(getattr(budgeted, name), getattr(plain, name)), name


@pytest.mark.parametrize("T, other, m", [
    (walk(500, 70), None, 8),       # on the calling thread
    (walk(9000, 71), None, 8),      # more than 20 million pairs: on a worker thread
    (walk(5000, 72), walk(6000, 73), 20),
], ids=["small", "worker thread", "ab"])
def test_progress_counts_rise_to_the_number_of_pairs(T, other, m):
    calls = []
    telvaro.matrix_profile(T, m, other, progress=lambda done, total: calls.append((done, total)))
    l = len(T) - m + 1
    if other is None:
        far = l - ref.exclusion_zone(m) - 1
        pairs = far * (far + 1) // 2
    else:
        pairs = l * (len(other) - m + 1)
    done = [d for d, _ in calls]
    assert {t for _, t in calls} == {pairs}
    assert all(type(d) is int for d in done) and done == sorted(done) and done[-1] == pairs


def test_ctrl_c_stops_a_long_join_quickly():
    code = """
        import sys, numpy as np, telvaro
        T = np.cumsum(np.random.default_rng(0).standard_normal(2 ** 19))
        print("joining", flush=True)
        try:
            telvaro.matrix_profile(T, 100, progress=False)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
            sys.exit(3)
        print("finished")
    """
    started, rest, code, elapsed = interrupted_snippet(code)
    assert started == "joining\n"
    assert rest == "interrupted\n" and code == 3
    # Required: at most 0.5 s from the signal to the end of the process
    # (measured about 0.1 s on two busy cores; see CTRL_C_SECONDS).
    assert elapsed < CTRL_C_SECONDS


def test_a_join_after_an_interrupted_one_is_correct():
    T = walk(9000, 80)  # a worker-thread join
    before = telvaro.matrix_profile(T, 8)

    def interrupt(done, total):
        if done > 0:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        telvaro.matrix_profile(walk(2 ** 16, 81), 50, progress=interrupt)
    after = telvaro.matrix_profile(T, 8)
    for name in ("P", "I", "left_P", "left_I", "right_P", "right_I"):
        assert same_bits(getattr(after, name), getattr(before, name)), name


CANCELLATIONS = """
import numpy as np, telvaro

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

def interrupt(done, total):
    if done > 0:
        raise KeyboardInterrupt

T = np.cumsum(np.random.default_rng(0).standard_normal(12_000))
def cancelled():
    try:
        telvaro.matrix_profile(T, 50, progress=interrupt)
    except KeyboardInterrupt:
        pass
for _ in range(5):
    cancelled()
before = resident()
for _ in range(60):
    cancelled()
print(resident() - before)
"""


@plain_build_only
def test_cancelled_joins_leave_memory_flat():
    # Each cancelled join of 12,000 values has about 1 MB of records and
    # prepared terms; 60 of them leaking would add 60 MB. The allocator's own
    # churn stays well under 4 MB.
    result = subprocess.run([sys.executable, "-c", CANCELLATIONS], capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) < 4 << 20


def test_unaligned_input_is_read_like_any_other():
    # An array over a byte buffer at an odd offset (as unpickling can give):
    # the engine reads whole doubles, so it must get an aligned copy.
    T = walk(600, 90)
    raw = np.zeros(T.nbytes + 1, dtype=np.uint8)
    raw[1:] = T.view(np.uint8)
    unaligned = np.frombuffer(raw.data, dtype=np.float64, offset=1)
    assert not unaligned.flags.aligned
    want = telvaro.matrix_profile(T, 20)
    got = telvaro.matrix_profile(unaligned, 20)
    assert same_bits(got.P, want.P) and same_bits(got.I, want.I)
