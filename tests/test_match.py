"""Search for a query and motifs with all their occurrences, against a
brute-force search by definition; agreement with STUMPY where its
conventions are the same (skipped without STUMPY)."""

import numpy as np
import pytest

import reference as ref
import telvaro
from telvaro import Matches, Motif

# Distances here are direct sums over a window in double precision (no
# recurrence); the reference's are the same sums over windows normalized in
# long double. Their difference is a few ulps of the terms, far below 1e-9
# for windows of these sizes and levels.
TOL = 1e-9


# --- brute force ---------------------------------------------------------------


def query_distances(Q, T, normalize):
    """Distances from the query to every window of T, +inf for invalid ones."""
    m = len(Q)
    W, valid = ref._windows(T, m, normalize)
    q, _ = ref._windows(Q, m, normalize)
    return np.where(valid, np.sqrt(((W - q[0]) ** 2).sum(axis=1)), np.inf)


def default_limit(D):
    finite = D[np.isfinite(D)]
    return max(finite.mean() - 2 * finite.std(), finite.min())


def brute_nearest_apart(D, m, limit, count, available=None):
    """By definition: the nearest remaining window within the limit (the
    smallest index among equals), then the windows overlapping it go."""
    D = np.where(np.ones(len(D), bool) if available is None else available, D, np.inf).copy()
    found = []
    while count is None or len(found) < count:
        j = int(np.argmin(D))
        if not (np.isfinite(D[j]) and D[j] <= limit):
            break
        found.append(j)
        D[max(0, j - m + 1):j + m] = np.inf
    return found


def brute_match(Q, T, normalize, limit=None, count=None):
    D = query_distances(Q, T, normalize)
    limit = default_limit(D) if limit is None else limit
    found = brute_nearest_apart(D, len(Q), limit, count)
    return found, D[found]


def brute_motif_sets(T, m, k, normalize, limit=None, count=10):
    D = ref.distance_matrix(T, m, normalize)
    P = D.min(axis=1)
    available = np.isfinite(P)
    found = []
    while len(found) < k and available.any():
        i = int(np.argmin(np.where(available, P, np.inf)))
        if limit is not None and P[i] > limit:
            break
        j = int(np.argmin(D[i]))
        if available[j]:
            allowed = available.copy()
            allowed[max(0, i - m + 1):i + m] = False
            rest = brute_nearest_apart(D[i], m, default_limit(D[i]) if limit is None else limit,
                                       None if count is None else count - 1, allowed)
            found.append((i, j, P[i], [i] + rest, np.r_[0.0, D[i][rest]]))
            for w in [j, i] + rest:
                available[max(0, w - m + 1):w + m] = False
        available[max(0, i - m + 1):i + m] = False
    return found


# --- series ------------------------------------------------------------------------

PATTERN = np.cumsum(np.random.default_rng(7).standard_normal(16)) * 3


def series(kind, offset=0.0, n=400, seed=5):
    """A random walk with a pattern planted four times with a little noise
    (each copy at its own level); ``gaps`` adds NaN, +inf and a constant
    stretch, one of them inside a planted copy."""
    rng = np.random.default_rng(seed)
    T = np.cumsum(rng.standard_normal(n)) + offset
    for start in (40, 130, 230, 330):
        T[start:start + 16] = PATTERN + offset + rng.normal() * 5 + rng.standard_normal(16) * 0.05
    if kind == "gaps":
        T[[20, 236]] = np.nan
        T[290] = np.inf
        T[160:200] = offset + 2.0
    return T


CASES = [(kind, offset, normalize) for kind in ("planted", "gaps") for offset in (0.0, 1e6)
         for normalize in (True, False)]


# --- match ---------------------------------------------------------------------


@pytest.mark.parametrize("kind, offset, normalize", CASES)
@pytest.mark.parametrize("limit, count", [(None, None), (None, 2), (6.0, None), (np.inf, 5),
                                          (np.inf, None), (0.0, None)])
def test_match_is_the_brute_force_search(kind, offset, normalize, limit, count):
    T = series(kind, offset)
    Q = PATTERN + offset + (0.0 if normalize else 3.0)
    got = telvaro.match(Q, T, max_distance=limit, max_matches=count, normalize=normalize)
    want, distances = brute_match(Q, T, normalize, limit, count)
    assert got.indices.tolist() == want
    np.testing.assert_allclose(got.distances, distances, rtol=0, atol=TOL)
    assert got.max_distance == pytest.approx(default_limit(query_distances(Q, T, normalize))
                                             if limit is None else limit, abs=TOL)
    if count is not None:
        assert len(got) <= count
    # Invalid windows (NaN, +inf, constant in the z-normalized mode) never match.
    valid = ref._windows(T, len(Q), normalize)[1]
    assert valid[got.indices].all()


def test_matches_record():
    T = series("planted")
    found = telvaro.match(PATTERN, T, max_distance=2.0)
    assert isinstance(found, Matches) and len(found) == 4
    assert found.indices.dtype == np.int64 and found.distances.dtype == np.float64
    assert sorted(found.indices.tolist()) == [40, 130, 230, 330] and found.time is None
    assert list(found) == list(zip(found.indices.tolist(), found.distances.tolist()))
    assert all(type(i) is int and type(d) is float for i, d in found)
    assert np.all(np.diff(found.distances) >= 0)
    for array in (found.indices, found.distances):
        with pytest.raises(ValueError, match="read-only"):
            array[0] = 0
    stamps = np.datetime64("2024-01-01") + np.arange(len(T)) * np.timedelta64(1, "h")
    timed = telvaro.match(PATTERN, T, max_distance=2.0, time=stamps)
    np.testing.assert_array_equal(timed.time, stamps[found.indices])
    pd = pytest.importorskip("pandas")
    by_pandas = telvaro.match(PATTERN, pd.Series(T, index=pd.DatetimeIndex(stamps)),
                              max_distance=2.0)
    np.testing.assert_array_equal(by_pandas.time, stamps[found.indices])
    frame = by_pandas.to_frame()
    assert list(frame.columns) == ["index", "distance", "time"] and len(frame) == 4


@pytest.mark.parametrize("normalize", [True, False])
def test_ties_are_taken_in_index_order(normalize):
    # Exact copies (distance 0.0) and, in between, windows that tie with each
    # other at equal distances: the order among equals is the order of indices.
    segment = np.array([0.0, 3.0, 1.0, 4.0, 1.0, 5.0])
    T = np.tile(segment, 6)
    found = telvaro.match(segment, T, max_distance=np.inf, normalize=normalize)
    want, _ = brute_match(segment, T, normalize, np.inf)
    assert found.indices.tolist() == want
    assert found.indices[:6].tolist() == [0, 6, 12, 18, 24, 30]
    assert found.distances[:6].tolist() == [0.0] * 6
    # Integer-valued windows in the raw mode: exact distances, many ties.
    T = np.array([0, 2, 0, 2, 0, 1, 0, 2, 0, 1, 0, 2, 0], dtype=float)
    found = telvaro.match([0.0, 2.0, 0.0], T, max_distance=np.inf, normalize=False)
    want, distances = brute_match(np.array([0.0, 2.0, 0.0]), T, False, np.inf)
    assert found.indices.tolist() == want and found.distances.tolist() == distances.tolist()


def test_threads_give_the_same_matches():
    T = series("gaps", n=3000, seed=2)
    one = telvaro.match(PATTERN, T, threads=1)
    two = telvaro.match(PATTERN, T, threads=2)
    np.testing.assert_array_equal(one.indices, two.indices)
    np.testing.assert_array_equal(one.distances, two.distances)


def test_no_valid_window_means_no_matches():
    found = telvaro.match(PATTERN, np.full(50, np.nan))
    assert len(found) == 0 and np.isnan(found.max_distance)
    assert len(telvaro.match(PATTERN, np.full(50, 2.0))) == 0


@pytest.mark.parametrize("call, error, message", [
    (lambda: telvaro.match([1.0, np.nan, 2.0], np.arange(9.0)), ValueError,
     r"^the query Q holds nan at position 1: a query must be complete \(no NaN or ±inf\)$"),
    (lambda: telvaro.match([1.0, 2.0, np.inf], np.arange(9.0), normalize=False), ValueError,
     r"holds inf at position 2"),
    (lambda: telvaro.match([2.0, 2.0, 2.0], np.arange(9.0)), ValueError,
     r"^the query Q is constant \(or nearly so\): it has no z-normalized shape"),
    (lambda: telvaro.match(np.arange(10.0), np.arange(9.0)), ValueError,
     r"^the query Q must hold 1 to len\(T\) = 9 values; it holds 10$"),
    (lambda: telvaro.match([], np.arange(9.0)), ValueError, r"it holds 0$"),
    (lambda: telvaro.match(np.ones((3, 3)), np.arange(9.0)), ValueError, r"^Q must be one-dim"),
    (lambda: telvaro.match("abc", np.arange(9.0)), TypeError, r"^Q must be an array of numbers"),
    (lambda: telvaro.match(PATTERN, WALK, max_distance=-1), ValueError,
     r"^max_distance must be at least 0; got -1$"),
    (lambda: telvaro.match(PATTERN, WALK, max_distance=np.nan), ValueError, r"at least 0"),
    (lambda: telvaro.match(PATTERN, WALK, max_distance="1"), TypeError,
     r"^max_distance must be a number or None, not str$"),
    (lambda: telvaro.match(PATTERN, WALK, max_matches=0), ValueError,
     r"^max_matches must be at least 1 \(None for no limit\); got 0$"),
    (lambda: telvaro.match(PATTERN, WALK, max_matches=2.0), TypeError,
     r"^max_matches must be an integer or None, not float$"),
    (lambda: telvaro.match(PATTERN, WALK, max_matches=True), TypeError, r"not bool"),
    (lambda: telvaro.match(PATTERN, WALK, normalize=None), TypeError, r"normalize must be"),
    (lambda: telvaro.match(PATTERN, WALK, threads=0), ValueError, r"threads must be at least 1"),
    (lambda: telvaro.match(PATTERN, WALK, time=np.arange(5)), ValueError,
     r"^time must hold 100 stamps"),
    (lambda: telvaro.motifs(WALK, 10, max_matches=0), ValueError, r"^max_matches must be"),
    (lambda: telvaro.motifs(WALK, 10, max_distance=-0.5), ValueError, r"^max_distance must"),
])
def test_mistakes_are_explained(call, error, message):
    with pytest.raises(error, match=message):
        call()


WALK = np.cumsum(np.random.default_rng(0).standard_normal(100))


# --- motifs with their occurrences -----------------------------------------------


@pytest.mark.parametrize("kind, offset, normalize", CASES)
@pytest.mark.parametrize("limit, count", [(None, 10), (None, None), (4.0, 3), (0.5, 10)])
def test_motif_sets_are_the_brute_force_search(kind, offset, normalize, limit, count):
    m = 16
    T = series(kind, offset)
    got = telvaro.motifs(T, m, 4, max_distance=limit, max_matches=count, normalize=normalize)
    want = brute_motif_sets(T, m, 4, normalize, limit, count)
    assert [(mo.index, mo.neighbor) for mo in got] == [(i, j) for i, j, *_ in want]
    for mo, (i, j, d, occurrences, distances) in zip(got, want):
        assert mo.distance == pytest.approx(d, abs=TOL)
        assert mo.occurrences.indices.tolist() == occurrences
        np.testing.assert_allclose(mo.occurrences.distances, distances, rtol=0, atol=TOL)
        assert mo.occurrences.distances[0] == 0.0
    # No window is used twice: occurrences and pairs of different motifs
    # never overlap.
    used = [set(mo.occurrences.indices.tolist()) | {mo.index, mo.neighbor} for mo in got]
    for a in range(len(used)):
        for b in range(a + 1, len(used)):
            assert all(abs(x - y) >= m for x in used[a] for y in used[b])
    # The same from a profile passed in, with or without its indices.
    P = telvaro.matrix_profile(T, m, normalize=normalize)
    for profile in (P, P.P):
        again = telvaro.motifs(T, m, 4, max_distance=limit, max_matches=count,
                               normalize=normalize, profile=profile)
        assert [mo.occurrences.indices.tolist() for mo in again] == [
            mo.occurrences.indices.tolist() for mo in got]


def test_planted_copies_are_one_motif():
    T = series("planted")
    top, *rest = telvaro.motifs(T, 16, 3)
    # Each copy is an occurrence, give or take the walk's step into it.
    found = top.occurrences.indices
    assert all(np.abs(found - start).min() <= 1 for start in (40, 130, 230, 330))
    assert found[0] == top.index and top.neighbor in found
    assert all(abs(w - c) >= 16 for mo in rest for w in (mo.index, mo.neighbor)
               for c in found.tolist())
    # The limits: one occurrence is the first window alone, and a limit below
    # every pair's distance leaves no motif.
    assert telvaro.motifs(T, 16, 1, max_matches=1)[0].occurrences.indices.tolist() == [top.index]
    assert telvaro.motifs(T, 16, 3, max_distance=top.distance / 2) == []
    # Equality keeps looking at the pair; the method of the profile finds the same.
    assert Motif(top.index, top.neighbor, top.distance) == top
    assert Motif(top.index, top.neighbor, top.distance).occurrences is None
    assert telvaro.matrix_profile(T, 16).motifs(1)[0].occurrences.indices.tolist() == \
        top.occurrences.indices.tolist()


def test_occurrences_carry_their_times():
    T = series("planted")
    stamps = np.datetime64("2024-01-01") + np.arange(len(T)) * np.timedelta64(1, "m")
    top = telvaro.motifs(T, 16, 1, time=stamps)[0]
    np.testing.assert_array_equal(top.occurrences.time, stamps[top.occurrences.indices])
    assert top.occurrences.time[0] == top.time


# --- peers ---------------------------------------------------------------------------


def without_overlaps(theirs, m):
    """STUMPY's matches (distance, index rows), nearest first, leaving out
    each that overlaps one kept before it: STUMPY sets aside only
    ceil(m / 4) windows on either side of a match, telvaro m - 1."""
    kept = []
    for distance, index in theirs:
        if all(abs(int(index) - k) >= m for k, _ in kept):
            kept.append((int(index), float(distance)))
    return [k for k, _ in kept], np.array([d for _, d in kept])


# STUMPY's distances come from sliding dot products; on these windows they
# are within 1e-12 of the direct sums, 1e-6 leaves room for other processors.
STUMPY_TOL = 1e-6


# Limits below which the close windows lie apart (with many close windows in
# a row, STUMPY's chain of overlapping matches sets aside other windows).
@pytest.mark.parametrize("limit, normalize", [(None, True), (1.0, True), (None, False),
                                              (15.0, False)])
def test_match_agrees_with_stumpy(limit, normalize):
    stumpy = pytest.importorskip("stumpy")
    T = series("planted", n=2000, seed=11)
    # The raw query is one copy, raised a little: the others are at other levels.
    Q = PATTERN if normalize else T[40:56] + 0.3
    got = telvaro.match(Q, T, max_distance=limit, normalize=normalize)
    theirs = stumpy.match(Q, T, max_distance=limit, normalize=normalize)
    indices, distances = without_overlaps(theirs, len(Q))
    assert got.indices.tolist() == indices and len(got) >= (4 if normalize else 1)
    np.testing.assert_allclose(got.distances, distances, rtol=0, atol=STUMPY_TOL)
    if limit is None:  # the same default limit (no invalid windows here)
        D = stumpy.mass(Q, T, normalize=normalize)
        assert got.max_distance == pytest.approx(max(D.mean() - 2 * D.std(), D.min()),
                                                 abs=STUMPY_TOL)


@pytest.mark.parametrize("normalize", [True, False])
def test_motif_sets_agree_with_stumpy(normalize):
    """With the same limit, the first motif's occurrences are STUMPY's but
    for its overlapping ones (its default limit counts the windows around
    the first one, at distances near 0, and its cutoff differs)."""
    stumpy = pytest.importorskip("stumpy")
    T = series("planted", n=2000, seed=11)
    mp = telvaro.matrix_profile(T, 16, normalize=normalize)
    limit = 2.0 if normalize else 5.0
    top = telvaro.motifs(T, 16, 1, max_distance=limit, max_matches=None, profile=mp,
                         normalize=normalize)[0]
    distances, indices = stumpy.motifs(T, mp.P, max_distance=limit, max_matches=None,
                                       max_motifs=1, normalize=normalize)
    want, want_distances = without_overlaps(zip(distances[0], indices[0]), 16)
    assert top.occurrences.indices.tolist() == want and len(want) >= 4
    np.testing.assert_allclose(top.occurrences.distances, want_distances, rtol=0,
                               atol=STUMPY_TOL)


# --- command line ----------------------------------------------------------------


def test_match_command(tmp_path):
    from test_cli import telvaro_cli

    T = series("planted")
    stamps = np.datetime64("2024-01-01T00:00") + np.arange(len(T)) * np.timedelta64(1, "m")
    np.save(tmp_path / "q.npy", PATTERN)
    (tmp_path / "q.csv").write_text("".join(f"{v!r}\n" for v in PATTERN.tolist()))
    (tmp_path / "data.csv").write_text("t,v\n" + "".join(
        f"{t},{v!r}\n" for t, v in zip(np.datetime_as_string(stamps), T.tolist())))
    want = telvaro.match(PATTERN, T, max_distance=3.0, time=stamps)
    for query in ("q.npy", "q.csv"):
        result = telvaro_cli("match", query, "data.csv", "--column", "v", "--time", "t",
                             "--max-distance", 3, "-o", "m.csv", cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        lines = result.stdout.splitlines()
        assert lines[0] == f"{query}: query of 16 values; data.csv: 400 values, z-normalized distance"
        assert lines[1] == "matches within distance 3.0000 (window, distance), nearest first:"
        for n, ((i, d), stamp) in enumerate(zip(want, want.time), 1):
            assert lines[1 + n] == (f"  {n}. window {i} ({np.datetime_as_string(stamp)}), "
                                    f"distance {d:.4f}")
        assert lines[-1] == "matches written to m.csv"
        text = (tmp_path / "m.csv").read_text().splitlines()
        assert text[0] == "window,time,distance" and len(text) == len(want) + 1
        window, distance = np.loadtxt(tmp_path / "m.csv", delimiter=",", skiprows=1,
                                      usecols=(0, 2), unpack=True, ndmin=2)
        np.testing.assert_array_equal(window, want.indices)
        np.testing.assert_array_equal(distance, want.distances)
    # Raw, a limit on the count, CSV on standard output and the report on standard error.
    result = telvaro_cli("match", "q.npy", "data.csv", "--column", "v", "--raw",
                         "--max-matches", 2, "-o", "-", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    raw = telvaro.match(PATTERN, T, max_matches=2, normalize=False)
    assert "raw distance" in result.stderr and result.stdout.splitlines() == [
        "window,distance"] + [f"{i},{d!r}" for i, d in raw]
    result = telvaro_cli("match", "q.npy", "data.csv", "--column", "v", "--max-distance", 0,
                         cwd=tmp_path)
    assert result.returncode == 0 and "no matches: no window within distance 0.0000" in result.stdout


@pytest.mark.parametrize("args, message", [
    (["gap.csv", "data.npy"], "the query Q holds nan at position 1: a query must be complete "
                              "(no NaN or ±inf)"),
    (["data.npy", "q.npy"], "the query (40 values) is longer than q.npy (3 values)"),
    (["q.npy", "data.npy", "-o", "m.json"], "m.json: unknown output format (use .npz, .csv or .txt)"),
    (["flat.npy", "data.npy"], None),
    (["q.npy", "missing.csv"], "missing.csv: no such file"),
])
def test_match_command_mistakes(tmp_path, args, message):
    from test_cli import telvaro_cli

    np.save(tmp_path / "q.npy", np.array([1.0, 3.0, 2.0]))
    np.save(tmp_path / "flat.npy", np.ones(3))
    np.save(tmp_path / "data.npy", WALK[:40])
    (tmp_path / "gap.csv").write_text("1\n\n2\n")
    result = telvaro_cli("match", *args, cwd=tmp_path)
    assert result.returncode == 1 and result.stdout == "", result.stdout
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("telvaro match: error: "), result.stderr
    if message is not None:
        assert lines[0] == "telvaro match: error: " + message
