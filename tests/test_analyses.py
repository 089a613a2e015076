"""Analyses of a finished profile: regime boundaries (the corrected arc
curve) and time-series chains, against their definitions written out
plainly, and against STUMPY where it is installed."""

import numpy as np
import pytest

import telvaro
from telvaro import _chains, _segments


def two_regimes(n=3000, change=1600, seed=0):
    """A sine, then a sawtooth of another period: one boundary at ``change``."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    T = np.where(t < change, np.sin(2 * np.pi * t / 50), (t % 37) / 37.0)
    return T + 0.05 * rng.standard_normal(n)


# --- regimes --------------------------------------------------------------------


def plain_curve(I, L, excl_factor, ideal_of=lambda x, l: 2 * x * (l - x) / l):
    """The corrected arc curve as defined: arcs over x, one at a time."""
    l = len(I)
    curve = np.ones(l)
    for x in range(l):
        arcs = sum(1 for i in range(l) if I[i] >= 0 and min(i, I[i]) <= x < max(i, I[i]))
        ideal = ideal_of(x, l)
        if ideal > 0:
            curve[x] = min(arcs / ideal, 1.0)
    edge = excl_factor * L
    curve[:edge] = 1.0
    curve[max(l - edge, 0):] = 1.0
    return curve


@pytest.mark.parametrize("seed, L, excl_factor", [(0, 5, 5), (1, 3, 0), (2, 40, 5)])
def test_arc_curve_is_its_definition(seed, L, excl_factor):
    rng = np.random.default_rng(seed)
    I = rng.integers(-1, 200, size=200)  # -1: a window without a neighbour
    found = telvaro.segments(I, 3, L, excl_factor)
    # The same integer counts divided by the same ideal: equal to the last bit.
    np.testing.assert_array_equal(found.curve, plain_curve(I, L, excl_factor))
    # Boundaries: lowest point first, the curve around each set aside.
    left = found.curve.copy()
    for at in found.boundaries:
        assert left[at] == left.min() < 1
        left[max(at - excl_factor * L, 0):max(at + excl_factor * L, at + 1)] = 1


def test_one_directional_ideal_is_the_mean_over_every_choice():
    # Every window i < l - 1 draws its arc to a later window; averaged over
    # all (l - 1)! choices, in exact fractions.
    import itertools
    from fractions import Fraction

    l = 6
    total = [Fraction(0)] * l
    choices = list(itertools.product(*[range(i + 1, l) for i in range(l - 1)]))
    for right in choices:
        for i, j in enumerate(right):
            for x in range(i, j):
                total[x] += 1
    exact = [float(t / len(choices)) for t in total]
    # rtol: the harmonic numbers are summed in double.
    np.testing.assert_allclose(_segments.ideal_right_arc_counts(l), exact, rtol=1e-15)


def test_one_directional_curve_is_its_definition():
    rng = np.random.default_rng(3)
    l = 150
    I = np.array([rng.integers(i + 1, l) if i < l - 1 and rng.random() < 0.9 else -1
                  for i in range(l)])
    found = telvaro.segments(I, 2, 4, 5, one_directional=True)
    ideal = _segments.ideal_right_arc_counts(l)
    # Same counts over the same ideal values: equal to the last bit.
    np.testing.assert_array_equal(found.curve, plain_curve(I, 4, 5, lambda x, _: ideal[x]))
    with pytest.raises(ValueError, match="right neighbours"):
        telvaro.segments(np.array([1, 0, -1]), 2, 1, 0, one_directional=True)


def test_regime_change_is_found():
    T = two_regimes()
    mp = telvaro.matrix_profile(T, 50)
    found = mp.segments(2)
    assert found.boundaries.shape == (1,)
    assert abs(found.boundaries[0] - 1600) < 50
    assert found.curve[found.boundaries[0]] < 0.2
    # Right neighbours alone (what a stream knows) find it too.
    online = telvaro.segments(mp.right_I, 2, 50, one_directional=True)
    assert abs(online.boundaries[0] - 1600) < 50 and online.curve[online.boundaries[0]] < 0.2
    # Noise has no regimes to find beyond what its curve says; no position
    # where the curve is 1 is reported.
    flat = telvaro.segments(np.arange(100)[::-1], 4, 10)  # every arc spans to the ends
    assert (flat.curve[flat.boundaries] < 1).all()


def test_regimes_agree_with_stumpy():
    stumpy = pytest.importorskip("stumpy")
    mp = telvaro.matrix_profile(two_regimes(), 50)
    found = mp.segments(3)
    ideal = _segments.ideal_arc_counts(len(mp.I))
    cac, locs = stumpy.fluss(mp.I, 50, 3, excl_factor=5, custom_iac=ideal.copy())
    np.testing.assert_array_equal(found.curve, cac)
    np.testing.assert_array_equal(found.boundaries, locs)


@pytest.mark.parametrize("call, error, message", [
    (lambda I: telvaro.segments(I, 1, 5), ValueError, "n_regimes must be at least 2"),
    (lambda I: telvaro.segments(I, 2.0, 5), TypeError, "n_regimes must be an integer"),
    (lambda I: telvaro.segments(I, 2, 0), ValueError, r"L = 0 must satisfy 1 <= L <= the number"),
    (lambda I: telvaro.segments(I, 2, 5, -1), ValueError, "excl_factor must be at least 0"),
    (lambda I: telvaro.segments(I.astype(float), 2, 5), ValueError, "neighbour indices"),
    (lambda I: telvaro.segments(I + 100, 2, 5), ValueError, "below the number of windows"),
])
def test_segment_arguments_are_checked(call, error, message):
    with pytest.raises(error, match=message):
        call(np.arange(50))


# --- chains -----------------------------------------------------------------------


def plain_chains(left_I, right_I):
    """Every maximal chain by walking from each window that follows none."""
    l = len(left_I)
    follows = {i: right_I[i] for i in range(l)
               if right_I[i] >= 0 and left_I[right_I[i]] == i}
    followed = set(follows.values())
    chains = []
    for head in range(l):
        if head in followed:
            continue
        chain = [head]
        while chain[-1] in follows:
            chain.append(follows[chain[-1]])
        chains.append(chain)
    return chains


def random_sides(l, seed):
    """Left and right indices as a self-join gives them: left ones before,
    right ones after, some missing; links are frequent."""
    rng = np.random.default_rng(seed)
    i = np.arange(l)
    right = np.where(rng.random(l) < 0.9, np.minimum(i + rng.integers(1, 4, l), l), -1)
    right[right >= l] = -1
    left = np.where(rng.random(l) < 0.9, i - rng.integers(1, 4, l), -1)
    left[left < 0] = -1
    return left, right


@pytest.mark.parametrize("l, seed", [(1, 0), (2, 1), (50, 2), (400, 3), (400, 4)])
def test_chains_are_their_definition(l, seed):
    left, right = random_sides(l, seed)
    want = plain_chains(left, right)
    chains, longest = telvaro.all_chains(left, right)
    assert [c.tolist() for c in chains] == want
    assert chains.lengths.tolist() == [len(c) for c in want]
    assert chains[-1].tolist() == want[-1] and [c.tolist() for c in chains[1:3]] == want[1:3]
    assert longest.tolist() == max(want, key=len)  # max keeps the first of equal length
    for head in (0, l // 2, l - 1):
        anchored = telvaro.chain_from(left, right, head)
        assert anchored[0] == head
        whole = next(c for c in want if head in c)
        assert anchored.tolist() == whole[whole.index(head):]


def test_chains_of_arrays_that_point_back_end():
    # Not from a self-join: 1 and 2 name each other on both sides, and 3
    # points back to 1. A right neighbour lies to the right, so no chain
    # loops (or runs forever).
    left = np.array([-1, 2, 1, -1])
    right = np.array([1, 2, 1, 1])
    assert telvaro.chain_from(left, right, 1).tolist() == [1, 2]
    assert telvaro.chain_from(left, right, 2).tolist() == [2]
    assert [c.tolist() for c in telvaro.all_chains(left, right)[0]] == [[0], [1, 2], [3]]


@pytest.mark.parametrize("left, right", [
    (5, 5),                                   # scalars
    (np.zeros((2, 3), int), np.zeros((2, 3), int)),
    (np.zeros(4, int), np.zeros(5, int)),
], ids=["scalars", "2-D", "lengths differ"])
def test_chains_need_the_sides_of_one_self_join(left, right):
    for call in (lambda: telvaro.chain_from(left, right, 0), lambda: telvaro.all_chains(left, right)):
        with pytest.raises(ValueError, match="left and right indices of one self-join"):
            call()


def test_chain_of_a_drifting_pattern():
    """A pattern that grows a little at each repeat is one long chain."""
    rng = np.random.default_rng(5)
    base = np.sin(np.linspace(0, 2 * np.pi, 40))
    parts = []
    for k in range(8):
        parts += [rng.standard_normal(60), base * (1 + 0.3 * k) + 0.1 * k * np.linspace(0, 1, 40)]
    T = np.concatenate(parts)
    mp = telvaro.matrix_profile(T, 40)
    chains, longest = mp.chains()
    assert len(longest) >= 5
    assert sorted(c for chain in chains for c in chain) == list(range(len(mp.I)))
    np.testing.assert_array_equal(mp.chain_from(longest[0]), longest)


def test_chains_agree_with_stumpy():
    stumpy = pytest.importorskip("stumpy")
    mp = telvaro.matrix_profile(np.cumsum(np.random.default_rng(6).standard_normal(1500)), 30)
    chains, longest = mp.chains()
    their_chains, their_longest = stumpy.allc(mp.left_I, mp.right_I)
    assert sorted(map(tuple, chains)) == sorted(map(tuple, their_chains))
    np.testing.assert_array_equal(longest, their_longest)
    for start in (0, 700, longest[0]):
        np.testing.assert_array_equal(mp.chain_from(start),
                                      stumpy.atsc(mp.left_I, mp.right_I, start))


def test_analyses_need_one_self_join():
    walk = np.cumsum(np.random.default_rng(7).standard_normal(300))
    ab = telvaro.matrix_profile(walk, 20, walk[::-1])
    for call in (lambda: ab.segments(2), ab.chains, lambda: ab.chain_from(0)):
        with pytest.raises(ValueError, match="needs the profile of a self-join, not of an AB-join"):
            call()
    batch = telvaro.matrix_profile(walk.reshape(3, 100), 20)
    with pytest.raises(ValueError, match="works on the profile of one series"):
        batch.chains()
    mp = telvaro.matrix_profile(walk, 20)
    with pytest.raises(ValueError, match=r"start = 281 must be a window: 0 <= start < 281"):
        mp.chain_from(281)


# --- pictures ---------------------------------------------------------------------


def test_pictures_of_regimes_and_chains(tmp_path):
    pytest.importorskip("matplotlib")
    mp = telvaro.matrix_profile(two_regimes(), 50)
    fig = mp.plot_segments(2, path=tmp_path / "regimes.png")
    top, bottom = fig.axes
    boundary = mp.segments(2).boundaries[0]
    for ax in (top, bottom):
        assert [line.get_xdata()[0] for line in ax.lines[1:]] == [boundary]
    assert (tmp_path / "regimes.png").read_bytes()[:4] == b"\x89PNG"
    chain = mp.chains()[1]
    fig = mp.plot_chain(path=tmp_path / "chain.png")
    assert len(fig.axes[1].lines) == len(chain)
    assert [text.get_text() for text in fig.axes[1].texts] == [str(c) for c in chain]


# --- the profile over window sizes ----------------------------------------------


def test_window_sizes_middle_first():
    # STUMPY's stimp takes its sizes in this order too (core._bfs_indices).
    assert telvaro._pan.breadth_first(10).tolist() == [5, 2, 8, 1, 4, 7, 9, 0, 3, 6]
    assert telvaro._pan.breadth_first(1).tolist() == [0]
    for count in (2, 7, 33):
        assert sorted(telvaro._pan.breadth_first(count).tolist()) == list(range(count))


def test_pan_rows_are_the_scaled_profiles():
    T = np.cumsum(np.random.default_rng(8).standard_normal(600))
    T[300:340] = 4.0  # constant windows: +inf, kept as +inf
    pan = telvaro.pan_profile(T, range(10, 41, 5))
    assert pan.m_values.tolist() == [10, 15, 20, 25, 30, 35, 40]
    assert pan.complete.all() and pan.computed.all()
    assert pan.order.tolist() == telvaro._pan.breadth_first(7).tolist()
    for row, m in enumerate(pan.m_values):
        P = telvaro.matrix_profile(T, int(m)).P
        scaled = P / (2 * np.sqrt(m))
        want = np.where(np.isfinite(scaled), np.minimum(scaled, 1.0), scaled)
        np.testing.assert_array_equal(pan.P[row, :len(P)], want)
        assert np.isnan(pan.P[row, len(P):]).all()
    assert np.isposinf(pan.P[0, 300:331]).all()
    scores = pan.motif_scores()
    np.testing.assert_array_equal(scores, [np.nanmin(np.where(np.isfinite(r), r, np.nan))
                                           for r in pan.P])
    by_score = pan.m_values[np.lexsort((-pan.m_values, scores))][:3]
    np.testing.assert_array_equal(pan.best_window_sizes(3, tolerance=0), by_score)


def test_pan_suggests_the_length_of_a_planted_repeat():
    rng = np.random.default_rng(11)
    T = np.cumsum(rng.standard_normal(3000))
    pattern = 8 * np.sin(np.linspace(0, 3 * np.pi, 60))
    for at in (500, 2000):
        T[at:at + 60] = T[at] + pattern
    pan = telvaro.pan_profile(T, range(20, 121, 10))
    # Every size up to 60 scores 0 (to rounding) at the repeat: 60 is the
    # largest, so it ranks first.
    assert pan.best_window_sizes(1)[0] == 60


def test_pan_budget_covers_the_middle_first():
    T = np.cumsum(np.random.default_rng(9).standard_normal(20_000))
    pan = telvaro.pan_profile(T, range(20, 400, 20), max_seconds=0.05)
    # What was computed is a prefix of the order (the middle sizes first),
    # complete rows a prefix of that.
    for rows in (pan.computed, pan.complete):
        assert (np.diff(rows[pan.order].astype(int)) <= 0).all()
    assert (pan.complete <= pan.computed).all()
    assert pan.computed.sum() - pan.complete.sum() <= 1  # at most the row cut short


@pytest.mark.parametrize("m_values, error, message", [
    ([], ValueError, "non-empty sequence"),
    ([2, 10], ValueError, r"3 <= m <= len\(T\) = 100; got 2"),
    ([10, 101], ValueError, "got 101"),
    ([10.5], TypeError, "window sizes must be integers"),
])
def test_pan_arguments_are_checked(m_values, error, message):
    with pytest.raises(error, match=message):
        telvaro.pan_profile(np.arange(100.0), m_values)
    with pytest.raises(ValueError, match="max_seconds must be a positive number"):
        telvaro.pan_profile(np.arange(100.0), [10], max_seconds=0)


def test_pan_agrees_with_stumpy():
    stumpy = pytest.importorskip("stumpy")
    T = np.cumsum(np.random.default_rng(10).standard_normal(1000))
    pan = telvaro.pan_profile(T, range(10, 51, 4))
    theirs = stumpy.stimp(T, 10, 50, 4, percentage=1.0, pre_scrump=False)
    for _ in range(len(pan.m_values)):
        theirs.update()
    np.testing.assert_array_equal(theirs.M_, pan.m_values[pan.order])
    for m, row, P in zip(theirs.M_, pan.order, theirs.P_):
        # STUMPY's distances come from running sums in double precision:
        # within 1e-7 of exact on random walks of this length.
        np.testing.assert_allclose(pan.P[row, :len(P)] * 2 * np.sqrt(m), P, rtol=0, atol=1e-7)


def test_pan_picture(tmp_path):
    pytest.importorskip("matplotlib")
    pan = telvaro.pan_profile(two_regimes(1200), range(20, 101, 10))
    fig = pan.plot(path=tmp_path / "pan.png")
    assert fig.axes[0].collections[0].get_array().shape == (9, 1200 - 20 + 1)
    assert (tmp_path / "pan.png").read_bytes()[:4] == b"\x89PNG"
