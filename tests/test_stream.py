"""A profile that grows with the data: after every append it is the
profile of matrix_profile on the values kept, bit for bit, however the
values arrive; saved states continue where they stopped; the command reads
a pipe."""

import signal
import subprocess
import sys
import threading
import zipfile

import numpy as np
import pytest

import telvaro
from conftest import default_sigint
from test_cli import telvaro_cli
from test_matrix_profile import gappy, small_integers, walk
from test_neighbors import equal_spikes, level_shift_copy, near_constant_stretch

NAMES = ("P", "I", "left_P", "left_I", "right_P", "right_I")


def same_as_batch(s, T, m, k, normalize):
    """The stream's arrays are matrix_profile's of T, bit for bit."""
    mp = telvaro.matrix_profile(T, m, k=k, normalize=normalize, progress=False)
    np.testing.assert_array_equal(s.T, T)
    for name in NAMES:
        got, want = getattr(s, name), getattr(mp, name)
        assert got.shape == want.shape and got.tobytes() == want.tobytes(), name


def pieces(n, how, seed=0):
    """Lengths that add up to n: one value at a time, chunks of random
    size (small ones run column by column, large ones as tiles), or all."""
    if how == "single":
        return [1] * n
    if how == "all":
        return [n]
    rng = np.random.default_rng(seed)
    out = []
    while sum(out) < n:
        out.append(int(min(rng.choice([1, 3, 17, 200, 700]), n - sum(out))))
    return out


def grow(T, m, k, normalize, how, max_length=None, checks=6, seed=0):
    """Appends T in pieces, comparing with the batch join of the values
    kept at `checks` points along the way and at the end."""
    s = telvaro.stream(m=m, k=k, normalize=normalize, max_length=max_length)
    sizes = pieces(len(T), how, seed)
    at_check = set(np.linspace(0, len(sizes) - 1, checks).astype(int))
    done = 0
    for step, size in enumerate(sizes):
        s.extend(T[done:done + size])
        done += size
        kept = T[max(done - max_length, 0) if max_length else 0:done]
        if step in at_check and len(kept) >= m:
            same_as_batch(s, kept, m, k, normalize)
    return s


# Series whose profiles hold what the batch join takes care over: NaN,
# ±inf and a constant stretch; a nearly constant stretch the scores cannot
# resolve; raw spikes many orders above the rest; a level shift with a
# bitwise copy (at most k + 3 copies of a window); small integers in the
# raw mode, whose equal distances are exact ties settled by index; and
# series past the tiles' side (1024 windows for these m), where the
# recurrence restarts.
SERIES = [
    ("walk", walk(1300, 1), 12, True),
    ("nan, inf, constant", gappy(1400, 2), 10, True),
    ("nan, inf, constant, raw", gappy(1400, 3), 10, False),
    ("nearly constant stretch", near_constant_stretch()[:1300], 50, True),
    ("raw spikes", equal_spikes()[:1600], 100, False),
    ("level shift, bitwise copy", level_shift_copy(), 50, True),
    ("small integers, raw ties", small_integers(1500, 1, 0, 3), 3, False),
    ("periodic integers, raw ties", np.tile([0.0, 1, 2, 1, 0, -1], 250), 5, False),
]


@pytest.mark.parametrize("how", ["single", "chunks", "all"])
@pytest.mark.parametrize("T, m, normalize", [c[1:] for c in SERIES], ids=[c[0] for c in SERIES])
def test_the_stream_equals_the_batch_join_however_values_arrive(T, m, normalize, how):
    grow(T, m, 1, normalize, how)


@pytest.mark.parametrize("normalize", [True, False])
def test_k_nearest_neighbours_of_a_stream(normalize):
    grow(gappy(1500, 4), 8, 3, normalize, "chunks", checks=8)
    grow(level_shift_copy(), 50, 3, normalize, "chunks", checks=4)
    if not normalize:  # exact ties
        grow(small_integers(600, 5, 0, 3), 3, 4, normalize, "single")


@pytest.mark.parametrize("how", ["single", "chunks"])
@pytest.mark.parametrize("T, m, normalize, k", [
    (walk(2600, 6), 16, True, 1),
    (gappy(2000, 7), 10, True, 3),
    (small_integers(1500, 8, 0, 3), 3, False, 2),
    (equal_spikes()[:1800], 60, False, 1),
], ids=["walk", "nan, inf, constant, k=3", "raw ties", "raw spikes"])
def test_a_bounded_history_equals_the_batch_join_of_the_values_kept(T, m, normalize, k, how):
    """Windows whose neighbours left are measured again: never a stale
    neighbour, and indices count from the first value kept."""
    max_length = 700
    s = grow(T, m, k, normalize, how, max_length=max_length, checks=8, seed=1)
    assert len(s) == max_length and s.offset == len(T) - max_length
    assert s.I.min() >= -1 and s.I.max() < max_length - m + 1


@pytest.mark.filterwarnings("ignore:every window of T is constant")  # the stretch of 2.0
@pytest.mark.parametrize("T, m, normalize, k", [
    (gappy(3000, 16), 8, True, 1),
    (small_integers(2500, 17, 0, 3), 4, False, 2),
], ids=["nan, inf, constant", "raw ties, k=2"])
def test_a_long_bounded_stream_moves_the_values_that_left_out_many_times(T, m, normalize, k):
    """Values one at a time through a short history: the values that left
    stay stored until they are a quarter of the windows kept, then move out
    at once (here every few dozen values, about a hundred times). Between
    and across those moves the profile, its indices and the online arc
    curve are those of the values kept."""
    max_length = 120
    s = telvaro.stream(m=m, k=k, normalize=normalize, max_length=max_length)
    checked = 0
    for end in range(1, len(T) + 1):
        s.append(T[end - 1])
        # 37 is prime to the period of the moves: every phase of it is seen.
        if end >= max_length and end % 37 == 0:
            kept = T[end - max_length:end]
            same_as_batch(s, kept, m, k, normalize)
            assert s.offset == end - max_length
            want = telvaro.segments(s.right_I, 2, 3, one_directional=True)
            got = s.segments(2, 3)
            assert got.curve.tobytes() == want.curve.tobytes()
            np.testing.assert_array_equal(got.boundaries, want.boundaries)
            checked += 1
    assert checked > 50


def test_a_chunk_longer_than_the_history_keeps_its_end():
    T = walk(900, 9)
    s = telvaro.stream(T[:100], m=10, max_length=300)
    s.extend(T[100:])
    same_as_batch(s, T[-300:], 10, 1, True)
    assert s.offset == 600


def test_extend_returns_the_new_windows_left_distances():
    T = gappy(400, 10)
    s = telvaro.stream(m=20)
    assert s.append(T[0]) is None
    scores = s.extend(T[1:19])
    assert scores.shape == (0,)
    first = s.append(T[19])  # the first window: no earlier partner
    assert first == np.inf
    scores = [s.append(v) for v in T[20:200]] + list(s.extend(T[200:]))
    np.testing.assert_array_equal(np.r_[first, scores], s.left_P)
    # The left distance is final on arrival.
    np.testing.assert_array_equal(s.left_P[:181], telvaro.matrix_profile(T, 20).left_P[:181])


def test_profile_is_a_matrix_profile_with_the_usual_analyses():
    T = walk(800, 11)
    s = telvaro.stream(T, m=30)
    mp = s.profile()
    batch = telvaro.matrix_profile(T, 30)
    assert mp.motifs(2) == batch.motifs(2) and mp.discords(2) == batch.discords(2)
    assert (mp.T == T).all() and mp.k == 1 and mp.exclusion_zone == batch.exclusion_zone
    with pytest.raises(ValueError, match="no window yet"):
        telvaro.stream(T[:10], m=30).profile()


def test_online_segmentation_follows_the_regimes_as_they_arrive():
    # A sine, then a sawtooth from value 1600 on (test_analyses.two_regimes),
    # through a stream keeping 2000 values; L = m = 50.
    from test_analyses import two_regimes

    T = two_regimes(3600, 1600)
    s = telvaro.stream(T[:1000], 50, max_length=2000)
    curves = {}
    for at, stop in enumerate(range(1000, 3600, 200)):
        s.extend(T[stop:stop + 200])
        curves[stop + 200] = s.segments(2)
    # The curve is that of the right neighbours of the values kept.
    kept = telvaro.matrix_profile(s.T, 50)
    want = telvaro.segments(kept.right_I, 2, 50, one_directional=True)
    np.testing.assert_array_equal(curves[3600].curve, want.curve)
    np.testing.assert_array_equal(curves[3600].boundaries, want.boundaries)
    # Once 1000 values of the new regime are in, the boundary is found where
    # it is in the values kept (within 50 windows, as with both sides' arcs),
    # and it moves back as values leave.
    for end in (2600, 2800, 3000):
        offset = end - 2000
        found = curves[end].boundaries[0]
        assert abs(found - (1600 - offset)) < 50, (end, found)
        assert curves[end].curve[found] < 0.2


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(m=0), ValueError, "window size m"),
    (dict(m=2.5), ValueError, "window size m"),
    (dict(m=10, k=0), ValueError, "k \\(neighbours per window\\)"),
    (dict(m=10, max_length=5), ValueError, "max_length = 5 must be at least m = 10"),
    (dict(m=10, max_length=20.0), TypeError, "max_length must be an int"),
    (dict(m=10, normalize="yes"), TypeError, "normalize"),
])
def test_bad_settings_are_refused(kwargs, error, message):
    with pytest.raises(error, match=message):
        telvaro.stream(**kwargs)


def test_bad_values_are_refused_and_change_nothing():
    s = telvaro.stream(walk(50), m=10)
    for bad in (None, "1.5", [1.0, 2.0]):
        with pytest.raises(TypeError):
            s.append(bad)
    with pytest.raises(TypeError, match="values must be an array of real numbers"):
        s.extend(["a", "b"])
    assert len(s) == 50


# --- saving -------------------------------------------------------------------


@pytest.mark.parametrize("max_length", [None, 500])
def test_a_saved_stream_continues_as_if_it_never_stopped(tmp_path, max_length):
    T = gappy(1500, 12)
    never = telvaro.stream(T[:900], m=16, k=2, max_length=max_length)
    never.save(tmp_path / "s.npz")
    again = telvaro.load_stream(tmp_path / "s.npz")
    assert (again.m, again.k, again.normalize, again.max_length, again.offset) == \
        (16, 2, True, max_length, never.offset)
    for part in (T[900:901], T[901:1000], T[1000:]):
        assert never.extend(part).tobytes() == again.extend(part).tobytes()
    for name in NAMES + ("T",):
        assert getattr(never, name).tobytes() == getattr(again, name).tobytes(), name
    assert again.offset == never.offset


def test_foreign_or_truncated_state_files_are_refused(tmp_path):
    good = tmp_path / "good.npz"
    telvaro.stream(walk(300), m=10).save(good)
    data = good.read_bytes()
    cases = {}
    cases["truncated"] = data[:len(data) // 2]
    (tmp_path / "other.npz").write_bytes(b"")
    np.savez(tmp_path / "other.npz", P=np.zeros(3))
    cases["another kind"] = (tmp_path / "other.npz").read_bytes()
    with np.load(good) as archive:
        fields = dict(archive)
    np.savez(tmp_path / "v.npz", **{**fields, "version": np.array(99)})
    cases["another version"] = (tmp_path / "v.npz").read_bytes()
    np.savez(tmp_path / "x.npz", **{**fields, "T": np.array([object()], dtype=object)})
    cases["pickled values"] = (tmp_path / "x.npz").read_bytes()
    cases["text"] = b"1.0\n2.0\n"
    np.save(tmp_path / "a.npy", np.zeros(5))
    cases["a .npy array"] = (tmp_path / "a.npy").read_bytes()
    messages = {"truncated": "unreadable or truncated", "another kind": "not a saved ProfileStream",
                "another version": "format version 99, this version reads 1",
                "pickled values": "", "text": "", "a .npy array": "not an .npz archive"}
    for name, content in cases.items():
        path = tmp_path / f"{name}.bin"
        path.write_bytes(content)
        with pytest.raises(ValueError, match="is not a telvaro stream state") as caught:
            telvaro.load_stream(path)
        assert messages[name] in str(caught.value), name
    with pytest.raises(FileNotFoundError):
        telvaro.load_stream(tmp_path / "missing.npz")


def test_save_replaces_the_file_whole(tmp_path):
    path = tmp_path / "s.npz"
    s = telvaro.stream(walk(200), m=10)
    s.save(path)
    s.extend(walk(100, 1))
    s.save(path)
    assert len(telvaro.load_stream(path)) == 300
    assert sorted(p.name for p in tmp_path.iterdir()) == ["s.npz"]
    with zipfile.ZipFile(path) as archive:  # plain arrays, no pickles
        assert all(name.endswith(".npy") for name in archive.namelist())


# --- threads ------------------------------------------------------------------


def test_readers_see_whole_states_while_another_thread_appends():
    T = walk(3000, 13)
    s = telvaro.stream(T[:200], m=20, max_length=1500)
    seen = []
    done = threading.Event()

    def read():
        while not done.is_set():
            seen.append(s.profile())

    reader = threading.Thread(target=read)
    reader.start()
    try:
        for start in range(200, 3000, 7):
            s.extend(T[start:start + 7])
    finally:
        done.set()
        reader.join()
    assert len(seen) > 1
    for mp in seen[:: max(len(seen) // 5, 1)]:
        want = telvaro.matrix_profile(mp.T, 20)
        assert mp.P.tobytes() == want.P.tobytes() and mp.I.tobytes() == want.I.tobytes()


# --- the command --------------------------------------------------------------


def lines_of(values):
    """Values as text, one per line, each read back exactly."""
    return "".join(f"{v!r}\n" for v in values.tolist())


def test_the_command_scores_values_from_a_pipe(tmp_path):
    T = np.sin(np.arange(300) / 5)
    T[200:205] += 3  # an anomaly
    lines = lines_of(T[:150]) + "# a comment\nNA\noops\n" + lines_of(T[150:])
    result = telvaro_cli("stream", "-m", 20, "--alert", 3.0, stdin=lines)
    assert result.returncode == 0, result.stderr
    assert "line 153: not a number, skipped: 'oops'" in result.stderr
    rows = [line.split("\t") for line in result.stdout.splitlines()]
    values = np.r_[T[:150], np.nan, T[150:]]
    want = telvaro.matrix_profile(values, 20).left_P
    assert [int(r[0]) for r in rows] == list(range(len(values) - 19))
    np.testing.assert_allclose([float(r[1]) for r in rows], want, rtol=1e-5)
    alerts = [int(r[0]) for r in rows if r[-1] == "ALERT"]
    assert all(3.0 < float(rows[a][1]) < np.inf for a in alerts)
    # Past the first period of the sine, only windows over the anomaly
    # (values 201 to 205 of the input) stand out.
    late = [a for a in alerts if a >= 40]
    assert late and all(182 <= a <= 205 for a in late)


@pytest.mark.filterwarnings("ignore:no two valid windows")  # the first prefixes
@pytest.mark.parametrize("max_length", [None, 150])
def test_the_command_marks_each_window_that_arrives_among_the_top_left_discords(max_length):
    rng = np.random.default_rng(5)
    T = np.sin(np.arange(400) / 5) + 0.05 * rng.standard_normal(400)
    T[120:124] += 2
    T[300:303] += 4
    extra = () if max_length is None else ("--max-length", max_length)
    result = telvaro_cli("stream", "-m", 20, "--discords", 2, *extra, stdin=lines_of(T))
    assert result.returncode == 0, result.stderr
    marked = {}
    for line in result.stdout.splitlines():
        cells = line.split("\t")
        if cells[-1].startswith("DISCORD"):
            marked[int(cells[0])] = int(cells[-1].split()[1])
    # A window is marked, with its rank, exactly when it is among the top 2
    # left discords of the values kept at its arrival.
    want = {}
    for start in range(len(T) - 19):
        end = start + 20
        first = 0 if max_length is None else max(0, end - max_length)
        found = telvaro.discords(T[first:end], 20, 2, left=True)
        starts = [first + d.index for d in found]
        if start in starts:
            want[start] = starts.index(start) + 1
    assert marked == want
    # The first anomaly is reported when it arrives; the second beats the
    # first windows' left distances (their past is short) only once they
    # have left the history.
    assert any(101 <= w <= 123 for w in want)
    assert any(281 <= w <= 302 for w in want) == (max_length is not None)


def test_the_pruned_command_reports_the_windows_that_enter_the_top_left_discords():
    rng = np.random.default_rng(5)
    T = np.sin(np.arange(3000) / 5) + 0.05 * rng.standard_normal(3000)
    T[1200:1204] += 2
    T[2500:2503] += 4
    text = lines_of(T[:1000]) + "oops\n" + lines_of(T[1000:])
    result = telvaro_cli("stream", "-m", 20, "--discords", 2, "--pruned", "--alert", 1.0,
                         stdin=text)
    assert result.returncode == 0, result.stderr
    assert "line 1001: not a number, skipped: 'oops'" in result.stderr
    rows = [line.split("\t") for line in result.stdout.splitlines()]
    assert all(r[-1].startswith("DISCORD") for r in rows)
    # Each report is a window with its final left distance; the final top 2
    # were all reported (the input arrives in blocks, so a window that
    # entered and left within one block is not).
    left_P = telvaro.matrix_profile(T, 20).left_P
    for r in rows:
        assert float(r[1]) == pytest.approx(left_P[int(r[0])], rel=1e-5)
        assert ("ALERT" in r) == (float(r[1]) > 1.0)
    final = telvaro.discords(T, 20, 2, left=True)
    assert {d.index for d in final} <= {int(r[0]) for r in rows}
    assert telvaro_cli("stream", "-m", 20, "--pruned", stdin="").returncode != 0
    refused = telvaro_cli("stream", "-m", 20, "--discords", 2, "--pruned", "--max-length", 100,
                          stdin="")
    assert refused.returncode != 0 and "--max-length does not apply" in refused.stderr


def test_the_pruned_command_keeps_its_state_across_restarts(tmp_path):
    rng = np.random.default_rng(6)
    T = np.sin(np.arange(2000) / 5) + 0.05 * rng.standard_normal(2000)
    T[1500:1503] += 4
    state = tmp_path / "d.npz"
    args = ("stream", "-m", 20, "--discords", 2, "--pruned", "--state", state)
    first = telvaro_cli(*args, stdin=lines_of(T[:1000]))
    second = telvaro_cli(*args, stdin=lines_of(T[1000:]))
    assert first.returncode == 0 and second.returncode == 0, first.stderr + second.stderr
    assert "continuing" in second.stderr
    assert telvaro.load_discord_stream(state).discords() == \
        telvaro.discords(T, 20, 2, left=True)
    # The planted bump enters the top 2 when it arrives, at its position in
    # the whole input.
    assert any(1480 <= int(line.split("\t")[0]) <= 1502 for line in second.stdout.splitlines())
    other = telvaro_cli("stream", "-m", 30, "--discords", 2, "--pruned", "--state", state,
                        stdin="")
    assert other.returncode != 0 and "holds a discord stream with" in other.stderr


def test_the_command_keeps_its_state_across_restarts(tmp_path):
    T = walk(400, 14)
    state = tmp_path / "state.npz"
    text = [lines_of(part) for part in (T[:250], T[250:])]
    first = telvaro_cli("stream", "-m", 16, "--state", state, stdin=text[0])
    second = telvaro_cli("stream", "-m", 16, "--state", state, stdin=text[1])
    assert first.returncode == second.returncode == 0, second.stderr
    assert "continuing" in second.stderr
    rows = [line.split("\t") for line in (first.stdout + second.stdout).splitlines()]
    assert [int(r[0]) for r in rows] == list(range(400 - 15))
    assert float(rows[-1][1]) == pytest.approx(telvaro.matrix_profile(T, 16).left_P[-1], rel=1e-5)
    other = telvaro_cli("stream", "-m", 20, "--state", state, stdin="")
    assert other.returncode == 1 and "holds a stream with" in other.stderr


def test_ctrl_c_saves_the_state_and_exits_130(tmp_path):
    state = tmp_path / "state.npz"
    code = ("import sys, runpy; sys.argv = ['telvaro'] + sys.argv[1:]; "
            "runpy.run_module('telvaro', run_name='__main__')")
    proc = subprocess.Popen([sys.executable, "-c", code, "stream", "-m", "10", "--state",
                             str(state)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, preexec_fn=default_sigint)
    try:
        proc.stdin.write(lines_of(walk(50, 15)))
        proc.stdin.flush()
        for _ in range(41):  # a line per window, each flushed at once
            assert proc.stdout.readline()
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=30) == 130
    finally:
        proc.kill()
    assert "interrupted" in proc.stderr.read()
    assert len(telvaro.load_stream(state)) == 50
