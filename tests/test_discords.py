"""discords(method="pruned"): the full profile's discords without the
profile, left discords, and the arguments."""

import subprocess
import sys

import numpy as np
import pytest

import telvaro
from conftest import interrupted_snippet


def random_walk(n, seed):
    return np.cumsum(np.random.default_rng(seed).standard_normal(n))


def planted(n, seed):
    """A noisy sine with two planted anomalies of different size."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    T = np.sin(2 * np.pi * t / 37.3) + 0.05 * rng.standard_normal(n)
    T[n // 3:n // 3 + 30] += np.linspace(0, 1.5, 30)
    T[2 * n // 3:2 * n // 3 + 20] *= -1
    return T


def repeats(n, seed):
    """An exact period on small integers: most windows have exact twins
    (distance exactly 0, ties everywhere), and one changed value."""
    T = np.tile([0.0, 1, 3, 2, 5, 4, 4, 1, 0, 2, 3], n // 11 + 1)[:n]
    T[n // 2] = 7.0
    return T


def with_gaps(n, seed):
    """A random walk with a NaN gap, an infinite value and a constant stretch."""
    T = random_walk(n, seed)
    T[500:540] = np.nan
    T[1200] = np.inf
    T[1700:1800] = T[1700]
    return T


def crowded(n, seed):
    """Anomalies of slowly falling size close together: the discords'
    neighbourhoods overlap, so the choice depends on the tie and overlap rules."""
    rng = np.random.default_rng(seed)
    T = np.sin(2 * np.pi * np.arange(n) / 23.0) + 0.02 * rng.standard_normal(n)
    for q in range(6):
        at = 1000 + q * 47
        T[at:at + 10] += 1.0 - 0.1 * q
    return T


def spike(n, seed):
    """A random walk with one value of 1e8: the running dot products along
    a diagonal that passes it lose every digit of the others."""
    T = random_walk(n, seed)
    T[n // 3] = 1e8
    return T


SERIES = {"random walk": random_walk, "planted": planted, "repeats": repeats,
          "gaps": with_gaps, "crowded": crowded, "spike": spike}


def as_tuples(found):
    return [(d.index, d.neighbor, d.distance) for d in found]


def assert_same(found, expected, T, m, normalize, left=False):
    """The same windows and distances (bit for bit) as the profile's
    discords. Among neighbours at exactly the reported distance the
    profile's choice follows the rounding of its fast scores; the pruned
    search reports the smallest index, as the documented tie rule says."""
    assert [(d.index, d.distance) for d in found] == [(d.index, d.distance) for d in expected]
    excl = telvaro.exclusion_zone(m)
    for d in found:
        D = telvaro.distance_profile(T, d.index, m, normalize)
        if left:
            D = D[:max(0, d.index - excl)]
        assert d.neighbor == int(np.flatnonzero(D == d.distance)[0])


@pytest.mark.parametrize("kind", sorted(SERIES))
@pytest.mark.parametrize("normalize", [True, False])
@pytest.mark.parametrize("left", [False, True])
def test_pruned_equals_profile(kind, normalize, left):
    T = SERIES[kind](3000, seed=len(kind))
    m = 40
    profile = telvaro.matrix_profile(T, m, normalize=normalize)
    for k in range(1, 6):
        expected = telvaro.discords(T, m, k, normalize=normalize, left=left, profile=profile)
        found = telvaro.discords(T, m, k, normalize=normalize, left=left, method="pruned")
        assert found.proven and found.method == "pruned"
        assert_same(found, expected, T, m, normalize, left)


@pytest.mark.parametrize("normalize", [True, False])
def test_many_bands(normalize):
    # Long enough for the band to widen several times before a window is known.
    T = planted(20_000, seed=5)
    T[7000:7050] = random_walk(50, 3)
    m = 20
    expected = telvaro.discords(T, m, 4, normalize=normalize, method="profile")
    found = telvaro.discords(T, m, 4, normalize=normalize, method="pruned")
    assert_same(found, expected, T, m, normalize)


def brute_left_discords(T, m, k, normalize, left=True):
    """Each window's distance to its nearest past window (any window outside
    the exclusion zone unless left), from direct distance profiles, then the
    greedy non-overlapping choice."""
    excl = telvaro.exclusion_zone(m)
    l = len(T) - m + 1
    P = np.full(l, np.inf)
    I = np.full(l, -1)
    for i in range(l):
        D = telvaro.distance_profile(T, i, m, normalize)
        if left:
            D = D[:max(0, i - excl)]
        else:
            D[max(0, i - excl):i + excl + 1] = np.inf
        if np.isfinite(D).any():
            I[i] = int(np.argmin(D))
            P[i] = D[I[i]]
    found, available = [], np.isfinite(P)
    while len(found) < k and available.any():
        i = int(np.argmax(np.where(available, P, -np.inf)))
        found.append((i, int(I[i]), float(P[i])))
        available[max(0, i - m + 1):i + m] = False
    return found


@pytest.mark.parametrize("normalize", [True, False])
def test_left_discords_brute_force(normalize):
    T = planted(1500, seed=2)
    m = 25
    found = telvaro.discords(T, m, 3, normalize=normalize, left=True, method="pruned")
    assert as_tuples(found) == brute_left_discords(T, m, 3, normalize)


# Small integers, where windows have several neighbours at the same exact
# distance whose directly computed distances differ in the last bit, and
# whose scores lie within rounding of each other: every such neighbour must
# be measured for the smallest to be found.
NEAR_TIES = {
    "m = 22": (22, 2, "111210210111121001001022012001011201000112102000202102122121102101111122"
                      "022002120121112000012111220120202112101020002001020111020121010122022222"
                      "200120012012211102211220112220010220010022020002220010010000102202120112"
                      "121111202110202201100021022112200222012111210110211222110020120101120122"
                      "211111122120111022222000001210000111111100221220100102110211112010000200"
                      "12012200121"),
    "m = 5": (5, 3, "010102010210022001222112112121101121110000221121021112122020212102202222"
                    "222102002022110012212220202112200200210120000012111022021110100020210221"
                    "22102212112112010002121112022022010122210010000002002"),
}


@pytest.mark.parametrize("case", sorted(NEAR_TIES))
@pytest.mark.parametrize("left", [False, True])
def test_neighbours_within_rounding_of_each_other(case, left):
    m, k, digits = NEAR_TIES[case]
    T = np.array([int(c) for c in digits], dtype=float)
    found = telvaro.discords(T, m, k, left=left, method="pruned")
    expected = brute_left_discords(T, m, k, True, left=left)
    assert [(d.index, d.distance) for d in found] == [(i, p) for i, _, p in expected]


def chunk_sizes(n, seed):
    """Chunks from single values to hundreds, in a seeded order."""
    rng = np.random.default_rng(seed)
    sizes = []
    while sum(sizes) < n:
        sizes.append(int(rng.choice([1, 1, 2, 7, 50, 333])))
    return sizes


@pytest.mark.parametrize("kind", sorted(SERIES))
@pytest.mark.parametrize("normalize", [True, False])
def test_stream_equals_the_discords_of_every_value_so_far(kind, normalize):
    T = SERIES[kind](3000, seed=len(kind))
    m = 40
    streams = {k: telvaro.discord_stream(T[:5], m, k, normalize=normalize, threads=1 + k % 2)
               for k in (1, 3, 5)}
    tops = {k: [] for k in streams}
    entered = {k: set() for k in streams}
    at, checked = 5, 0
    for size in chunk_sizes(len(T) - at, seed=len(kind)):
        for k, stream in streams.items():
            new = stream.extend(T[at:at + size])
            top = [d.index for d in stream.discords()]
            # What extend returns is what entered the top k with these values.
            assert [i for i, _ in new] == [i for i in top if i not in tops[k]]
            entered[k].update(i for i, _ in new)
            tops[k] = top
        at = min(at + size, len(T))
        if at >= 1500 * (checked + 1) or at >= len(T):
            checked += 1
            prefix = T[:at]
            for k, stream in streams.items():
                assert len(stream) == at
                expected = telvaro.discords(prefix, m, k, normalize=normalize, left=True,
                                            method="profile")
                assert_same(stream.discords(), expected, prefix, m, normalize, left=True)
                assert stream.threshold == (expected[-1].distance if len(expected) == k
                                            else -np.inf)
    assert checked >= 2
    for k in streams:
        assert set(tops[k]) <= entered[k]


def test_a_saved_stream_continues_and_other_states_are_refused(tmp_path):
    T = planted(3000, seed=3)
    first = telvaro.discord_stream(T[:1700], m=40, k=3, normalize=False)
    first.save(tmp_path / "d.npz")
    again = telvaro.load_discord_stream(tmp_path / "d.npz", threads=1)
    assert (again.m, again.k, again.normalize, len(again)) == (40, 3, False, 1700)
    assert again.extend(T[1700:]) == first.extend(T[1700:])
    assert as_tuples(again.discords()) == as_tuples(first.discords())
    # Each kind of state is refused by the other's loader.
    telvaro.stream(T[:100], m=40).save(tmp_path / "p.npz")
    with pytest.raises(ValueError, match="not a saved DiscordStream"):
        telvaro.load_discord_stream(tmp_path / "p.npz")
    with pytest.raises(ValueError, match="not a saved ProfileStream"):
        telvaro.load_stream(tmp_path / "d.npz")


def test_stream_arguments():
    with pytest.raises(TypeError, match="window size m"):
        telvaro.discord_stream([1.0, 2.0])
    with pytest.raises(ValueError, match="positive integer"):
        telvaro.discord_stream(m=0)
    with pytest.raises(ValueError, match="at least 0"):
        telvaro.discord_stream(m=5, k=-1)
    stream = telvaro.discord_stream(m=5)
    with pytest.raises(TypeError, match="one real number"):
        stream.append([1.0, 2.0])
    with pytest.raises(TypeError):
        stream.extend(["a"])
    assert stream.extend([]) == [] and len(stream) == 0 and stream.discords() == []
    assert stream.append(1.0) == [] and stream.threshold == -np.inf


def test_time_budget_gives_exact_distances():
    # A budget too short to finish: what comes back is unproven, but every
    # distance reported is that window's exact one.
    T = random_walk(60_000, seed=9)
    m = 50
    found = telvaro.discords(T, m, 3, method="pruned", max_seconds=1e-3)
    assert not found.proven
    if found:
        P = telvaro.matrix_profile(T, m).P
        for d in found:
            assert d.distance == P[d.index]


@pytest.mark.filterwarnings("ignore:no two valid windows")
def test_few_windows_and_no_partner():
    T = planted(120, seed=1)
    for m in (30, 60, 100):  # at m = 100 no window has a valid partner
        for left in (False, True):
            expected = telvaro.discords(T, m, 5, left=left, method="profile")
            found = telvaro.discords(T, m, 5, left=left, method="pruned")
            assert_same(found, expected, T, m, True, left)
    assert telvaro.discords(T, 30, 0, method="pruned") == []


def test_auto_and_time_stamps(monkeypatch):
    T = planted(3000, seed=4)
    assert telvaro.discords(T, 40).method == "profile"
    # Above the size limit: pruned where it pays, the profile on noise.
    monkeypatch.setattr("telvaro._discords.AUTO_PROFILE_WINDOWS", 0)
    noise = np.random.default_rng(0).standard_normal(3000)
    for series, method in ((T, "pruned"), (noise, "profile")):
        found = telvaro.discords(series, 40, 3)
        assert found.method == method
        assert_same(found, telvaro.discords(series, 40, 3, method="profile"), series, 40, True)
    stamps = np.arange(3000) * 10
    found = telvaro.discords(T, 40, 2, method="pruned", time=stamps)
    assert [d.time for d in found] == [stamps[d.index] for d in found]
    assert [d.neighbor_time for d in found] == [stamps[d.neighbor] for d in found]


@pytest.mark.parametrize("kwargs, error", [
    ({"method": "fast"}, ValueError),
    ({"method": None}, ValueError),
    ({"left": 1}, TypeError),
    ({"k": -1}, ValueError),
    ({"max_seconds": 0}, ValueError),
    ({"method": "pruned", "profile": np.zeros(2961)}, ValueError),
    ({"left": True, "profile": np.zeros(2961)}, ValueError),
])
def test_bad_arguments(kwargs, error):
    with pytest.raises(error):
        telvaro.discords(planted(3000, seed=1), 40, **kwargs)


def test_progress_counts_up_to_the_total():
    calls = []
    telvaro.discords(planted(3000, seed=1), 40, method="pruned",
                     progress=lambda done, total: calls.append((done, total)))
    assert calls and calls[-1][0] == calls[-1][1]


def test_ctrl_c_stops_the_search():
    started, rest, code, elapsed = interrupted_snippet("""
        import sys, numpy as np, telvaro
        T = np.random.default_rng(0).standard_normal(2 ** 18)
        print("started", flush=True)
        try:
            telvaro.discords(T, 100, method="pruned", progress=False)
        except KeyboardInterrupt:
            sys.exit(3)
    """)
    assert started == "started\n" and code == 3
    # Generous against a loaded machine; the search checks between tasks of
    # a few milliseconds.
    assert elapsed < 2.0


def test_command(tmp_path):
    T = planted(3000, seed=6)
    np.save(tmp_path / "t.npy", T)
    code = ("import sys, runpy; sys.argv = ['telvaro'] + sys.argv[1:]; "
            "runpy.run_module('telvaro', run_name='__main__')")
    result = subprocess.run([sys.executable, "-c", code, "discords", str(tmp_path / "t.npy"),
                             "-m", "40", "-k", "2", "--method", "pruned", "--left"],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    top = telvaro.discords(T, 40, 2, left=True)
    assert "pruned search for the top 2 left discords took" in result.stdout
    for n, d in enumerate(top, 1):
        assert f"  {n}. window {d.index}, distance {d.distance:.4f} to window {d.neighbor}\n" \
            in result.stdout
