"""The k nearest neighbours of every window, and the neighbours the kernels'
rounding cannot tell apart: every candidate is measured again directly and
the neighbours are ordered by those distances."""

import numpy as np
import pytest

import reference as ref
import telvaro
from test_cli import telvaro_cli
from test_matrix_profile import gappy, small_integers, tolerance, walk
from test_multi import brute as multi_brute


def knn_reference(T, m, k, normalize, other=None):
    """The k nearest valid partners of every window by brute force: nearest
    first, the smaller index on equal distances; +inf and -1 past the
    valid partners. Also the whole distance matrix."""
    D = ref.distances(T, m, normalize, other)
    order = np.lexsort((np.broadcast_to(np.arange(D.shape[1]), D.shape), D), axis=1)[:, :k]
    P = np.take_along_axis(D, order, axis=1)
    I = np.where(np.isfinite(P), order, -1)
    pad = k - P.shape[1]  # fewer windows than k
    if pad > 0:
        P = np.pad(P, ((0, 0), (0, pad)), constant_values=np.inf)
        I = np.pad(I, ((0, 0), (0, pad)), constant_values=-1)
    return P, I, D


def assert_knn(P, I, T, m, k, normalize, other=None, exact=False):
    """P, I are the k nearest neighbours up to rounding: the distances are
    the reference's ranks within the tolerance of test_matrix_profile, each
    index is a distinct partner at its reported distance, -1 exactly at
    +inf; with ``exact`` (sums without rounding) the indices are the
    reference's bit for bit, ties settled by index."""
    want_P, want_I, D = knn_reference(T, m, k, normalize, other)
    tol = tolerance(T, m, normalize, other)
    l = len(T) - m + 1
    assert P.shape == I.shape == (l, k) and I.dtype == np.int64
    np.testing.assert_array_equal(np.isinf(P), np.isinf(want_P))
    np.testing.assert_array_equal(I == -1, np.isinf(P))
    fin = np.isfinite(P)
    assert (np.abs(P[fin] ** 2 - want_P[fin] ** 2) <= tol).all()
    rows = np.nonzero(fin)[0]
    assert (np.abs(D[rows, I[fin]] ** 2 - P[fin] ** 2) <= tol).all()
    with np.errstate(invalid="ignore"):  # inf - inf past the partners
        assert (np.diff(P, axis=1)[np.isfinite(P[:, 1:])] >= 0).all(), "nearest first"
    for i in range(l):
        found = I[i][I[i] >= 0]
        assert len(set(found.tolist())) == len(found), f"window {i}: a neighbour twice"
    if exact:
        np.testing.assert_array_equal(I, want_I)
        np.testing.assert_array_equal(P, want_P)


KNN_CASES = [
    ("walk", walk(400, 1), 12, 3),
    ("nan, inf, constant", gappy(500, 2), 10, 4),
    ("several tiles", walk(2300, 3), 6, 2),
    ("k beyond the partners", walk(30, 4), 8, 25),
]


@pytest.mark.parametrize("normalize", [True, False])
@pytest.mark.parametrize("T, m, k", [c[1:] for c in KNN_CASES], ids=[c[0] for c in KNN_CASES])
def test_k_nearest_neighbours_match_brute_force(T, m, k, normalize):
    mp = telvaro.matrix_profile(T, m, k=k, normalize=normalize)
    assert mp.k == k
    assert_knn(mp.P, mp.I, T, m, k, normalize)
    # Column 0 is the profile of one neighbour, bit for bit, and the sides
    # keep one neighbour each.
    one = telvaro.matrix_profile(T, m, normalize=normalize)
    for name in ("left_P", "left_I", "right_P", "right_I"):
        assert getattr(mp, name).tobytes() == getattr(one, name).tobytes(), name
    assert mp.P[:, 0].tobytes() == one.P.tobytes() and mp.I[:, 0].tobytes() == one.I.tobytes()


@pytest.mark.parametrize("normalize", [True, False])
def test_k_nearest_of_an_ab_join_and_a_batch(normalize):
    T, other = gappy(700, 5), walk(2500, 6)
    mp = telvaro.matrix_profile(T, 9, other, k=3, normalize=normalize)
    assert_knn(mp.P, mp.I, T, 9, 3, normalize, other)
    rows = np.stack([walk(300, 7), gappy(300, 8)])
    batch = telvaro.matrix_profile(rows, 7, k=4, normalize=normalize)
    assert batch.P.shape == batch.I.shape == (2, 294, 4)
    for row, P, I in zip(rows, batch.P, batch.I):
        assert_knn(P, I, row, 7, 4, normalize)


# Small integers in the raw mode: every sum is exact, so equal distances are
# exact ties, settled by index in every rank.
@pytest.mark.parametrize("T, m, k", [
    (np.tile([0.0, 1, 2, 1], 12), 4, 5),
    (small_integers(300, 1, 0, 3), 3, 4),
    (small_integers(2600, 2), 2, 3),
], ids=["period 4", "random 0..2", "several tiles"])
def test_exact_ties_in_every_rank_follow_the_tie_rule(T, m, k):
    mp = telvaro.matrix_profile(T, m, k=k, normalize=False)
    assert_knn(mp.P, mp.I, T, m, k, False, exact=True)


def level_shift_copy():
    """A random walk lifted by 1e6 in its second half, window 1400 the shape
    of window 200 moved up by 1e6 and window 1700 a bitwise copy of 1400."""
    T = walk(2000, 0)
    T[1000:] += 1e6
    T[1400:1450] = T[200:250] + 1e6
    T[1700:1750] = T[1400:1450]
    return T


def near_constant_stretch():
    rng = np.random.default_rng(1)
    T = rng.standard_normal(2000)
    T[800:1100] = 1 + 1e-15 * rng.standard_normal(300)
    return T


def equal_spikes():
    T = np.random.default_rng(0).standard_normal(3000)
    T[[500, 1500, 2500]] = 1e12
    return T


# Candidates whose scores lie within the kernels' rounding of each other, or
# whose scores the kernels cannot compute at all (a nearly constant stretch
# against its level; raw windows next to values many orders larger): the
# reported neighbours are the true nearest, a bitwise copy at exactly 0.
FAULT_CASES = [
    ("level shift, bitwise copy", level_shift_copy(), 50, True, [1700], [1400]),
    ("equal windows, tie", np.array([0, 2, 0, 2, 0, 1, 0.0]), 3, True, [4], [0]),
    ("three copies", np.tile(np.random.default_rng(3).standard_normal(100), 3), 10, True,
     [200, 150], [0, 50]),
    ("nearly constant stretch", near_constant_stretch(), 50, True, [59], [866]),
    ("equal spikes, raw", equal_spikes(), 100, False, [401], [2401]),
]


@pytest.mark.parametrize("k", [1, 3])
@pytest.mark.parametrize("T, m, normalize, windows, nearest",
                         [c[1:] for c in FAULT_CASES], ids=[c[0] for c in FAULT_CASES])
def test_nearest_neighbour_survives_rounding(T, m, normalize, windows, nearest, k):
    mp = telvaro.matrix_profile(T, m, k=k, normalize=normalize)
    I = mp.I if k == 1 else mp.I[:, 0]
    P = mp.P if k == 1 else mp.P[:, 0]
    np.testing.assert_array_equal(I[windows], nearest)
    want = ref.profile(T, m, normalize, rows=np.unique(np.concatenate([windows, nearest])))
    tol = tolerance(T, m, normalize)
    assert (np.abs(P[windows] ** 2 - want["P"][windows] ** 2) <= tol).all()
    if T[windows[0]:windows[0] + m].tobytes() == T[nearest[0]:nearest[0] + m].tobytes():
        assert P[windows[0]] == 0.0
        assert mp.left_I[windows[0]] == nearest[0]


def test_every_row_of_the_hard_cases_matches_brute_force():
    """Not only the rows named in the reports: every row of a nearly
    constant stretch among noise and of raw spikes."""
    for T, m, normalize in [(near_constant_stretch()[:1200], 40, True),
                            (equal_spikes()[:1400], 60, False)]:
        mp = telvaro.matrix_profile(T, m, k=2, normalize=normalize)
        assert_knn(mp.P, mp.I, T, m, 2, normalize)


def large_sine_with_unit_noise():
    rng = np.random.default_rng(0)
    return 1e8 * np.sin(2 * np.pi * np.arange(200) / 25) + rng.standard_normal(200)


# Raw windows whose values are about 1e8 times the differences between them:
# the kernels' dot products round by more than those differences, every
# window is that large (so none stands out to be measured directly), and
# the true nearest can be missing from the candidates measured again. The
# distances reported are exact, to partners that are not the nearest (33
# windows of 181 here, by up to 1.2). Known and documented (README,
# Accuracy); strict, so that the fix has to remove the mark.
@pytest.mark.xfail(strict=True, reason="raw joins of windows ~1e8 times their differences "
                   "can miss the true nearest neighbour")
@pytest.mark.parametrize("multi", [False, True], ids=["matrix_profile", "multi_profile"])
def test_raw_neighbours_of_a_large_sine_with_unit_noise(multi):
    T, m = large_sine_with_unit_noise(), 20
    if multi:
        channels = np.stack([T, np.random.default_rng(1).standard_normal(len(T))])
        P, _, _ = multi_brute(channels, m, normalize=False)
        got = telvaro.multi_profile(channels, m, normalize=False).P
    else:
        P = ref.profile(T, m, normalize=False)["P"]
        got = telvaro.matrix_profile(T, m, normalize=False).P
    # Within what the README promises for the table's inputs; the misses are
    # eight orders larger.
    np.testing.assert_allclose(got, P, rtol=0, atol=1e-9 * np.sqrt(2 * m))


def test_k_nearest_do_not_depend_on_the_thread_count():
    T = gappy(6000, 9)
    first = telvaro.matrix_profile(T, 20, k=3, threads=1)
    for threads in (2, 3):
        again = telvaro.matrix_profile(T, 20, k=3, threads=threads)
        assert again.P.tobytes() == first.P.tobytes() and again.I.tobytes() == first.I.tobytes()


def test_k_nearest_in_a_frame_and_on_the_command_line(tmp_path):
    pd = pytest.importorskip("pandas")
    T = walk(300, 10)
    mp = telvaro.matrix_profile(T, 10, k=3)
    frame = mp.to_frame()
    assert list(frame.columns) == ["P_0", "P_1", "P_2", "I_0", "I_1", "I_2",
                                   "left_P", "left_I", "right_P", "right_I"]
    assert isinstance(frame, pd.DataFrame) and (frame["I_2"].to_numpy() == mp.I[:, 2]).all()
    # The analyses take the nearest neighbour.
    assert mp.motifs(2) == telvaro.matrix_profile(T, 10).motifs(2)
    np.save(tmp_path / "t.npy", T)
    out = tmp_path / "p.csv"
    result = telvaro_cli("selfjoin", tmp_path / "t.npy", "-m", 10, "--neighbors", 3, "-o", out)
    assert result.returncode == 0, result.stderr
    written = pd.read_csv(out)
    assert list(written.columns[:7]) == ["window", "P_0", "P_1", "P_2", "I_0", "I_1", "I_2"]
    np.testing.assert_array_equal(written[["I_0", "I_1", "I_2"]].to_numpy(), mp.I)


@pytest.mark.parametrize("k, error", [(0, ValueError), (-2, ValueError), (1.5, TypeError),
                                      (True, TypeError), ("3", TypeError)])
def test_k_must_be_a_positive_int(k, error):
    with pytest.raises(error, match="k \\(neighbours per window\\)"):
        telvaro.matrix_profile(walk(100), 10, k=k)
