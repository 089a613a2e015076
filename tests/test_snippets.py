"""Snippets against their definition, computed plainly from every distance of
the brute-force reference, and against STUMPY where its conventions are the
same (skipped when it is not installed)."""

import math

import numpy as np
import pytest

import reference as ref
import telvaro

# A distance here comes from a correlation r of z-normalized subsequences,
# sqrt(2 s (1 - r)): r is good to a few ulps of s, so a distance near 0 is
# good to about sqrt(s * 1e-15) < 1e-6, larger ones far better. The gap
# between two pieces' profiles at a window is about 1e-2 on these series.
TOL = 1e-6


def walk(n, seed):
    return np.cumsum(np.random.default_rng(seed).standard_normal(n))


def gappy(n, seed):
    """A walk with a NaN, a flat stretch and a run of NaN longer than the
    snippet size: windows invalid in both modes or in the z-normalized one,
    and windows with no valid subsequence at all."""
    T = walk(n, seed)
    T[n // 5] = np.nan
    T[n // 2:n // 2 + 9] = 3.0
    T[-40:-10] = np.nan
    return T


def plain_snippets(T, m, k, s, mpdist_percentage=0.05, normalize=True):
    """(indices, profiles, areas, owner) by the definition: each piece's
    MPdist to each window from the distances between their subsequences;
    the greedy choice by (windows left at +inf, area, piece)."""
    D = ref.distances(T, s, normalize, T)
    j, l, pieces = m - s + 1, len(T) - m + 1, len(T) // m
    position = min(math.ceil(mpdist_percentage * 2 * m), 2 * j - 1)
    profiles = np.empty((pieces, l))
    for p in range(pieces):
        for w in range(l):
            block = D[p * m:p * m + j, w:w + j]
            P_ABBA = sorted(np.concatenate([block.min(axis=1), block.min(axis=0)]))
            finite = [d for d in P_ABBA if math.isfinite(d)]
            profiles[p, w] = (P_ABBA[position] if math.isfinite(P_ABBA[position]) else
                              finite[-1] if finite else math.inf)
    cover, chosen, areas = np.full(l, np.inf), [], []
    for _ in range(k):
        def score(p):
            lower = np.minimum(profiles[p], cover)
            return (np.isinf(lower).sum(), lower[np.isfinite(lower)].sum(), p)
        best = min((score(p) for p in range(pieces) if p not in chosen))
        chosen.append(best[2])
        areas.append(best[1])
        cover = np.minimum(profiles[best[2]], cover)
    mine = profiles[chosen]
    owner = np.array([int(np.argmin(mine[:, w])) if np.isfinite(mine[:, w]).any() else -1
                      for w in range(l)])
    return np.array(chosen) * m, mine, np.array(areas), owner


@pytest.mark.parametrize("j, k, fill", [
    (1, 0, None), (1, 1, None),   # the two values of one subsequence
    (5, 3, None), (7, 13, None),  # k at the last position
    (6, 4, "ties"),               # a few distinct values: equal ones everywhere
    (6, 4, "gaps"),               # +inf and NaN (an overflowed distance) in runs
    (6, 9, "gaps"),               # often fewer than k + 1 finite values
])
def test_joint_profile_order_statistic_is_its_definition(j, k, fill):
    """The engine's pass over a run of windows (sliding minima by blocks,
    the k-th value carried from window to window) against sorting each
    joint profile in full."""
    from telvaro._engine import joint_profile_order_statistic

    rng = np.random.default_rng(j * 100 + k)
    rows, pieces = 9 * j + 4, 3
    # Smooth rows, as of neighbouring windows, so that the carried k-th
    # value is often right and sometimes not.
    X = np.cumsum(rng.standard_normal((rows, pieces, j)), axis=0)
    if fill == "ties":
        X = np.round(X / 3)
    if fill == "gaps":
        X[rng.random(X.shape) < 0.3] = np.inf
        X[rows // 3:rows // 3 + j + 1, 1] = np.inf
        X[rng.random(X.shape) < 0.05] = np.nan
    count = rows - j + 1
    out = np.empty((count, pieces))
    joint_profile_order_statistic(X, k, out)
    clean = np.where(np.isnan(X), np.inf, X)  # NaN counts as +inf
    for w in range(count):
        for p in range(pieces):
            block = clean[w:w + j, p, :]
            joint = np.sort(np.concatenate([block.min(axis=0), block.min(axis=1)]))
            finite = joint[np.isfinite(joint)]
            want = joint[k] if np.isfinite(joint[k]) else finite[-1] if finite.size else np.inf
            assert out[w, p] == want, (w, p)


@pytest.mark.parametrize("T, m, k, s, mpdist_percentage, normalize", [
    (walk(170, 1), 16, 3, 6, 0.05, True),
    (walk(170, 2), 16, 4, 16, 0.05, True),       # one subsequence: the distance itself
    (walk(150, 3), 20, 2, 9, 0.3, False),
    (gappy(240, 4), 20, 3, 8, 0.05, True),
    (gappy(240, 5), 20, 3, 11, 0.05, False),
])
def test_snippets_are_their_definition(T, m, k, s, mpdist_percentage, normalize):
    found = telvaro.snippets(T, m, k, s=s, mpdist_percentage=mpdist_percentage,
                             normalize=normalize)
    indices, profiles, areas, owner = plain_snippets(T, m, k, s, mpdist_percentage, normalize)
    assert found.indices.tolist() == indices.tolist()
    np.testing.assert_allclose(found.profiles, profiles, rtol=0, atol=TOL)
    np.testing.assert_allclose(found.areas, areas, rtol=1e-9, atol=TOL * len(T))
    assert found.owner.tolist() == owner.tolist()
    assert found.fractions.tolist() == [(owner == i).mean() for i in range(k)]
    # The regions are the runs of each owner.
    rebuilt = np.full(len(owner), -1)
    for snippet, start, stop in found.regions:
        assert (rebuilt[start:stop] == -1).all()
        rebuilt[start:stop] = snippet
    assert rebuilt.tolist() == owner.tolist()
    assert found.snippets.tolist() == [T[i:i + m].tolist() for i in indices]


def test_snippets_find_the_shapes_of_a_series():
    """Pieces of a sine, a square wave and a sawtooth in a jumbled order:
    one snippet of each shape, each owning the windows of its shape."""
    t = np.arange(100)
    shapes = [np.sin(2 * np.pi * t / 50), np.sign(np.sin(2 * np.pi * t / 25)), (t % 33) / 33.0]
    order = [0, 0, 0, 1, 1, 0, 0, 2, 2, 2, 1, 1, 1, 0, 2, 2]
    T = np.concatenate([shapes[o] for o in order])
    T += 0.05 * np.random.default_rng(0).standard_normal(len(T))
    found = telvaro.snippets(T, 100, 3, percentage=0.5)
    assert sorted(order[i // 100] for i in found.indices) == [0, 1, 2]
    # Windows wholly inside one shape's pieces belong to that shape's snippet.
    for piece, shape in enumerate(order[:-1]):
        if order[piece + 1] == shape:
            owners = found.owner[piece * 100:piece * 100 + 100]
            assert {order[found.indices[o] // 100] for o in owners} == {shape}
    assert found.fractions.sum() == 1.0


def test_snippets_are_the_same_on_any_thread_count():
    T = walk(3000, 8)
    one, two = (telvaro.snippets(T, 60, 3, percentage=0.5, threads=t) for t in (1, 2))
    assert one.indices.tolist() == two.indices.tolist()
    assert np.array_equal(one.profiles, two.profiles)


def test_a_piece_is_a_snippet_once():
    """Every piece of a repeating series is the same: the k snippets are
    still k different pieces (the first owns nearly every window)."""
    T = np.tile(np.sin(np.linspace(0, 2 * np.pi, 30, endpoint=False)) + np.arange(30) / 40, 8)
    found = telvaro.snippets(T, 30, 3, percentage=0.5)
    assert len(set(found.indices.tolist())) == 3
    assert found.fractions.sum() == 1.0


def test_windows_far_from_every_piece_belong_to_none():
    found = telvaro.snippets(gappy(240, 6), 20, 2, percentage=0.5)
    none = found.owner == -1
    assert none.any() and np.isinf(found.profiles[:, none]).all()
    assert found.fractions.sum() == pytest.approx(1 - none.mean())
    assert np.isfinite(found.areas).all()
    with pytest.warns(UserWarning, match="every MPdist is \\+inf and no window has a snippet"):
        found = telvaro.snippets(np.ones(40), 10, 2, s=5)
    assert (found.owner == -1).all() and found.fractions.tolist() == [0, 0]


@pytest.mark.parametrize("n, m, k, percentage", [(600, 30, 3, 1.0), (610, 30, 3, 0.5),
                                                 (500, 25, 2, 0.3)])
def test_snippets_agree_with_stumpy(n, m, k, percentage):
    stumpy = pytest.importorskip("stumpy")
    T = walk(n, n)
    found = telvaro.snippets(T, m, k, percentage=percentage)
    values, indices, profiles, fractions, areas, regimes = stumpy.snippets(
        T, m, k, percentage=percentage)
    assert found.indices.tolist() == indices.tolist()
    np.testing.assert_allclose(found.profiles, profiles, rtol=0, atol=TOL)
    np.testing.assert_allclose(found.areas, areas, rtol=1e-9)
    assert found.fractions.tolist() == fractions.tolist()
    assert found.regions.tolist() == regimes.tolist()
    assert found.snippets.tolist() == values.tolist()


@pytest.mark.parametrize("call, error, message", [
    (lambda T: telvaro.snippets(T, 20, 0), ValueError, "k = 0 must satisfy 1 <= k <= "
                                                       "the number of pieces of size m, len(T) // m = 5"),
    (lambda T: telvaro.snippets(T, 20, 6), ValueError, "len(T) // m = 5"),
    (lambda T: telvaro.snippets(T, 20, 2.0), TypeError, "k must be an integer, not float"),
    (lambda T: telvaro.snippets(T, 0, 1), ValueError, "window size m = 0 must satisfy 1 <= m <= len(T) = 100"),
    (lambda T: telvaro.snippets(T, 101, 1), ValueError, "window size m = 101 must satisfy"),
    (lambda T: telvaro.snippets(T, 20, 2, s=21), ValueError,
     "subsequence size s = 21 must satisfy 1 <= s <= m = 20"),
    (lambda T: telvaro.snippets(T, 20, 2, s=0), ValueError, "subsequence size s = 0 must satisfy"),
    (lambda T: telvaro.snippets(T, 20, 2, percentage=0), ValueError,
     "percentage must satisfy 0 < percentage <= 1; got 0"),
    (lambda T: telvaro.snippets(T, 20, 2, percentage=1.5), ValueError, "percentage must satisfy"),
    (lambda T: telvaro.snippets(T, 20, 2, mpdist_percentage=-0.1), ValueError,
     "percentage must satisfy 0 <= percentage <= 1; got -0.1"),
    (lambda T: telvaro.snippets([], 20, 2), ValueError, "window size m = 20 must satisfy"),
    (lambda T: telvaro.snippets(T, 20, 2, threads=0), ValueError, "threads must be at least 1"),
])
def test_snippet_arguments_are_checked(call, error, message):
    with pytest.raises(error) as caught:
        call(walk(100, 0))
    assert message in str(caught.value)


def test_snippets_picture(tmp_path):
    pytest.importorskip("matplotlib")
    found = telvaro.snippets(walk(400, 7), 40, 2, percentage=0.5)
    fig = telvaro.plot_snippets(found, path=tmp_path / "s.png")
    assert (tmp_path / "s.png").read_bytes()[:4] == b"\x89PNG"
    assert len(fig.axes) == 3
