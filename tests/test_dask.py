"""The join on a Dask cluster: the same bytes as the local run with two
worker processes, after a worker dies, and after a checkpoint and resume;
Ctrl-C cancels the tasks; version mismatches are named; the command line
reaches a scheduler."""

import logging
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

import telvaro  # noqa: E402
from telvaro import _dask  # noqa: E402

M = 32  # tiles of 1,024 windows: a dozen tile rows for the series below
# Two by two tiles per task (about 4 million pairs): tens of tasks, blocks
# on and off the diagonal, and a run of about a second.
SMALL_TASKS = 5e6
FIELDS = ("P", "I", "left_P", "left_I", "right_P", "right_I")


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None,
                                  silence_logs=logging.CRITICAL) as cluster:
        with distributed.Client(cluster) as c:
            yield c


def series(n, seed):
    """A random walk with a gap (NaN) and a flat stretch: windows that are
    invalid in both modes or in the normalized one."""
    T = np.cumsum(np.random.default_rng(seed).standard_normal(n))
    T[n // 3:n // 3 + 5] = np.nan
    T[n // 2:n // 2 + 3 * M] = 7.0
    return T


def assert_same_bytes(got, expected):
    for name in FIELDS:
        a, b = getattr(got, name), getattr(expected, name)
        assert (a is None) == (b is None), name
        if a is not None:
            assert a.dtype == b.dtype and a.tobytes() == b.tobytes(), name


class SpyClient:
    """A client that records the slices each task is sent."""

    def __init__(self, client):
        self._client = client
        self.sent = []

    def __getattr__(self, name):
        return getattr(self._client, name)

    def submit(self, function, area, rows, cols, *args, **kwargs):
        self.sent.append((len(rows["X"]), 0 if cols is None else len(cols["X"])))
        return self._client.submit(function, area, rows, cols, *args, **kwargs)


@pytest.mark.parametrize("join, normalize", [
    ("self", True), ("self", False), ("ab", True), ("ab", False)])
def test_same_bytes_as_the_local_run_from_slices_only(client, join, normalize):
    T = series(12_000, 0)
    other = series(9_000, 1) if join == "ab" else None
    expected = telvaro.matrix_profile(T, M, other, normalize=normalize)
    spy = SpyClient(client)
    got = _dask.matrix_profile(T, M, other, client=spy, normalize=normalize,
                               task_pairs=SMALL_TASKS)
    assert_same_bytes(got, expected)
    assert len(spy.sent) > 10
    # Each task gets the values of its own windows (two tile sides at
    # most), never a whole series.
    assert max(max(sizes) for sizes in spy.sent) <= 2 * 1024 + M - 1


@pytest.mark.parametrize("k", [1, 3])
def test_public_call_with_client_matches_the_local_run(client, k):
    T = series(5_000, 2)
    # A nearly constant stretch: windows the tiles leave out and the join
    # measures directly, on the client as locally.
    T[3000:3300] = 1 + 1e-15 * np.random.default_rng(3).standard_normal(300)
    got = telvaro.matrix_profile(T, M, client=client, task_pairs=SMALL_TASKS, k=k)
    assert_same_bytes(got, telvaro.matrix_profile(T, M, k=k))
    assert got.complete and got.exclusion_zone == telvaro.exclusion_zone(M) and got.k == k


def test_series_comparisons_with_client_match_the_local_runs(client):
    Ts = [series(3000, 10), series(2500, 11), series(2800, 12)]
    assert telvaro.mpdist_matrix(Ts, M, client=client).tobytes() == \
        telvaro.mpdist_matrix(Ts, M).tobytes()
    assert telvaro.consensus_motif(Ts, M, client=client) == telvaro.consensus_motif(Ts, M)


def test_a_killed_worker_still_gives_the_same_bytes(client):
    T = series(12_000, 3)
    before = client.run(os.getpid)
    victim = sorted(before.values())[0]
    killed = []

    def kill_once(done, total):
        if not killed and done > 0:
            os.kill(victim, signal.SIGKILL)
            killed.append((done, total))

    # One tile per task: most tasks are still to run when the worker dies.
    got = _dask.matrix_profile(T, M, client=client, task_pairs=1, progress=kill_once)
    assert killed and killed[0][0] < killed[0][1] // 10
    assert_same_bytes(got, telvaro.matrix_profile(T, M))
    client.wait_for_workers(2, timeout=60)
    assert victim not in client.run(os.getpid).values()


def telvaro_tasks_left(client):
    return client.run_on_scheduler(
        lambda dask_scheduler: [key for key in dask_scheduler.tasks
                                if str(key).startswith("telvaro-tiles")])


def test_interrupted_run_resumes_from_its_checkpoint_with_the_same_bytes(client, tmp_path):
    T = series(12_000, 4)
    path = tmp_path / "run.ckpt"
    def interrupt(done, total):
        if done > total // 3:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        _dask.matrix_profile(T, M, client=client, task_pairs=SMALL_TASKS, checkpoint=path,
                             checkpoint_seconds=0, progress=interrupt)
    # Ctrl-C cancels the tasks still queued or running.
    deadline = time.monotonic() + 10
    while telvaro_tasks_left(client) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert telvaro_tasks_left(client) == []
    assert path.exists() and [p.name for p in tmp_path.iterdir()] == ["run.ckpt"]

    resumed = []
    got = _dask.matrix_profile(T, M, client=client, task_pairs=SMALL_TASKS, checkpoint=path,
                               progress=lambda done, total: resumed.append((done, total)))
    total = resumed[0][1]
    assert total // 3 < resumed[0][0] < total and resumed[-1][0] == total
    assert_same_bytes(got, telvaro.matrix_profile(T, M))

    # A finished checkpoint gives the result again without any task.
    again = []
    got = _dask.matrix_profile(T, M, client=client, checkpoint=path,
                               progress=lambda done, total: again.append(done))
    assert again == [total]
    assert_same_bytes(got, telvaro.matrix_profile(T, M))


@pytest.mark.parametrize("change", ["values", "window", "mode", "join"])
def test_a_checkpoint_of_another_call_is_refused_and_kept(client, tmp_path, change):
    T = series(3_000, 5)
    path = tmp_path / "run.ckpt"
    _dask.matrix_profile(T, M, client=client, checkpoint=path)
    saved = path.read_bytes()
    call = {"T": T, "m": M, "other": None, "normalize": True}
    if change == "values":
        call["T"] = T.copy()
        call["T"][100] += 1e-9
    elif change == "window":
        call["m"] = M + 1
    elif change == "mode":
        call["normalize"] = False
    else:
        call["other"] = T
    with pytest.raises(ValueError, match="belongs to a different call.*not resuming"):
        _dask.matrix_profile(call.pop("T"), call.pop("m"), client=client, checkpoint=path,
                             **call)
    assert path.read_bytes() == saved


def test_an_unreadable_checkpoint_is_refused(client, tmp_path):
    path = tmp_path / "run.ckpt"
    path.write_bytes(b"not a checkpoint")
    with pytest.raises(ValueError, match="not a readable telvaro checkpoint"):
        _dask.matrix_profile(series(3_000, 6), M, client=client, checkpoint=path)


class FakeClient:
    def __init__(self, versions):
        self.versions = versions

    def run(self, function, *args, on_error="raise"):
        return self.versions

    def nthreads(self):
        return {worker: 1 for worker in self.versions}


def test_workers_with_another_version_are_named():
    mine = _dask._version()
    client = FakeClient({"tcp://a:1": mine, "tcp://b:2": "0.0.1",
                         "tcp://c:3": ModuleNotFoundError("telvaro")})
    with pytest.raises(_dask.WorkerMismatch) as error:
        _dask.check_workers(client)
    message = str(error.value)
    assert "tcp://b:2 (telvaro 0.0.1)" in message
    assert "tcp://c:3 (telvaro not installed" in message and "tcp://a:1" not in message
    assert _dask.check_workers(FakeClient({"tcp://a:1": mine, "tcp://b:2": mine})) == 2
    with pytest.raises(RuntimeError, match="no workers"):
        _dask.check_workers(FakeClient({}))


@pytest.mark.parametrize("kwargs, message", [
    ({"max_seconds": 1.0}, "max_seconds is not supported with client="),
    ({"checkpoint": "x.ckpt", "client": None}, "pass client= too"),
    ({"task_pairs": 1e9, "client": None}, "pass client= too"),
])
def test_options_that_do_not_combine(client, kwargs, message):
    kwargs.setdefault("client", client)
    with pytest.raises(ValueError, match=message):
        telvaro.matrix_profile(series(1_000, 7), M, **kwargs)


def test_a_batch_is_refused(client):
    with pytest.raises(ValueError, match="one join of 1-D series"):
        telvaro.matrix_profile(np.zeros((2, 100)), 10, client=client)


def test_command_line_selfjoin_on_a_scheduler(client, tmp_path):
    T = series(4_000, 8)
    source = tmp_path / "walk.npy"
    np.save(source, T)
    out = tmp_path / "p.npy"
    result = subprocess.run(
        [sys.executable, "-m", "telvaro", "selfjoin", source, "-m", str(M), "-o", out,
         "--scheduler", client.scheduler.address],
        capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert np.load(out).tobytes() == telvaro.matrix_profile(T, M).P.tobytes()


def test_workers_on_threads_of_this_process_give_the_same_bytes():
    """The set-up the README gives for workers that outlive a Ctrl-C in the
    terminal: the engine releases the interpreter lock, so workers on
    threads compute side by side."""
    T = series(5_000, 3)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                                  dashboard_address=None,
                                  silence_logs=logging.CRITICAL) as cluster:
        with distributed.Client(cluster) as c:
            got = telvaro.matrix_profile(T, M, client=c, task_pairs=SMALL_TASKS)
    assert_same_bytes(got, telvaro.matrix_profile(T, M))


@pytest.mark.parametrize("options", [{}, {"include": [2], "discords": True, "normalize": False}])
def test_multi_profile_with_client_matches_the_local_run(client, options):
    T = np.stack([series(3000, seed) for seed in (40, 41, 42)])
    T[1, 700:720] = np.nan
    local = telvaro.multi_profile(T, 16, **options)
    calls = []
    remote = telvaro.multi_profile(T, 16, client=client, **options,
                                   progress=lambda done, total: calls.append((done, total)))
    assert remote.P.tobytes() == local.P.tobytes() and remote.I.tobytes() == local.I.tobytes()
    assert calls[-1][0] == calls[-1][1]
