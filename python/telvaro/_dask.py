"""The tiled join on a Dask cluster (``matrix_profile(..., client=...)``).

The client prepares the series and cuts the join's grid of tiles into
square blocks of a few seconds of work, one task each; a task is sent only
the windows its block reads (slices of the prepared arrays, never the whole
series) and lists its block's tiles itself, so the client never lists the
tiles of the whole join. A task is a pure function of its arguments, so the
scheduler runs it again elsewhere when a worker dies. The client merges each
task's records as it completes; the merge keeps the larger score and, on a
tie, the smaller index, so neither the order of completion nor the number
of workers changes a bit of the result. Only a few tasks per worker thread
are in flight at once, so neither the client nor the scheduler ever holds
the slices of the whole join.
"""

from __future__ import annotations

import hashlib
import importlib.metadata
import math
import os
import tempfile
import time
import uuid
from pathlib import Path

import numpy as np

from . import _api, _engine, _run

# Single-core speed assumed when sizing tasks: the best of several
# single-threaded 2^17 self-joins on the development machine (see
# docs/scaling.md), rounded down.
PAIRS_PER_SECOND = 1.0e9
# Work per task aimed at: long enough that the per-task cost of the
# scheduler (milliseconds) disappears, short enough that a lost worker
# costs little and the last tasks do not hold up the end of the run.
TASK_SECONDS = 2.5
MIN_TASK_SECONDS = 1.0
# Tasks per worker thread aimed at when the join is small, so that the
# workers finish at about the same time.
TASKS_PER_THREAD = 8
# Tasks in flight per worker thread: enough to keep every thread busy while
# results travel, few enough that the slices in flight stay small.
IN_FLIGHT_PER_THREAD = 3
# How often the number of worker threads is looked up again (workers may
# join or leave during a run).
_WORKER_LOOKUP_SECONDS = 10.0
# A checkpoint is written at most this often, and never so often that
# writing it takes more than about a twentieth of the run.
CHECKPOINT_SECONDS = 120.0
_CHECKPOINT_FORMAT = "telvaro-checkpoint-1"


class WorkerMismatch(RuntimeError):
    """Some workers run another telvaro version than the client (or none)."""


def _distributed():
    try:
        import distributed
    except ImportError:
        raise ImportError("client= needs dask.distributed: pip install 'telvaro[dask]'") from None
    return distributed


def _version() -> str:
    return importlib.metadata.version("telvaro")


def check_workers(client) -> int:
    """Checks that every worker runs the client's telvaro version and
    returns the number of worker threads; raises WorkerMismatch naming the
    workers that do not."""
    expected = _version()
    found = client.run(importlib.metadata.version, "telvaro", on_error="return")
    if not found:
        raise RuntimeError("no workers are connected to the scheduler; start some with "
                           "`dask worker ADDRESS --nthreads N`")
    wrong = []
    for worker, version in sorted(found.items()):
        if isinstance(version, BaseException):
            wrong.append(f"{worker} (telvaro not installed: {type(version).__name__})")
        elif version != expected:
            wrong.append(f"{worker} (telvaro {version})")
    if wrong:
        raise WorkerMismatch(f"the client runs telvaro {expected} but these workers do not: "
                             + ", ".join(wrong) + "; install the same version on every worker")
    return _worker_threads(client)


def _worker_threads(client) -> int:
    return max(sum(client.nthreads().values()), 1)


# --- tasks ------------------------------------------------------------------


def _slice(prepared: dict, first: int, stop: int, m: int) -> dict:
    """Windows [first, stop) of a prepared series: their m - 1 + count values
    of X and their per-window terms."""
    # Copies, not views: Dask keeps a task's arguments until the scheduler
    # confirms the task released, and a view would keep the whole prepared
    # series alive with it.
    part = {"first": int(first), "arithmetic": prepared["arithmetic"],
            "X": prepared["X"][first:stop + m - 1].copy(),
            "scale": prepared["scale"][first:stop].copy()}
    for key in ("mu", "df", "dg", "norm2"):
        part[key] = None if prepared[key] is None else prepared[key][first:stop].copy()
    return part


def run_block(area, rows, cols, join):
    """One task on a worker: the tiles of the join whose first row and
    column lie in `area`, on the window slices it was sent (`cols` None: the
    rows' slice serves both), on the worker thread that runs it (a worker
    started with --nthreads N runs N tasks at once)."""
    m, normalize, self_join, with_index, l_rows, l_cols, k = join
    tiles = _engine.join_tiles(m, self_join, l_rows, l_cols, *area)
    rows = _aligned(rows)
    cols = rows if cols is None else _aligned(cols)
    return _engine.run_tiles(tiles, rows, cols, m, normalize, self_join, with_index, 1, k)


def _aligned(part: dict) -> dict:
    # Arrays unpickled from a message may sit at any byte offset of its
    # buffer; the engine reads whole doubles, so those are copied.
    return {key: np.require(value, requirements="CA") if isinstance(value, np.ndarray) else value
            for key, value in part.items()}


class Blocks:
    """The tasks of a join: square blocks of `side` windows (a whole number
    of tiles) over its grid of tiles, numbered (row block, column block). A
    self-join has the blocks on and above the diagonal. Square blocks read
    the fewest windows for their pairs."""

    def __init__(self, m, self_join, l_rows, l_cols, side):
        self.m, self.self_join, self.side = m, self_join, int(side)
        self.l_rows, self.l_cols = l_rows, l_cols
        self.shape = (-(-l_rows // self.side), -(-l_cols // self.side))

    @staticmethod
    def side_for(m, task_pairs) -> int:
        tile = _engine.join_tile_side(m)
        return tile * max(1, int(math.sqrt(max(task_pairs, 1.0)) // tile))

    def area(self, R, C):
        r0, c0 = R * self.side, C * self.side
        return r0, min(r0 + self.side, self.l_rows), c0, min(c0 + self.side, self.l_cols)

    def pairs(self, R, C) -> int:
        return int(_engine.join_pairs(self.m, self.self_join, *self.area(R, C)))

    def order(self):
        """Every block, the full ones first: a self-join's diagonal blocks,
        which hold half the pairs, come last and fill the end of the run."""
        rows, cols = self.shape
        if self.self_join:
            for k in range(cols - 1, -1, -1):
                for R in range(rows - k):
                    yield R, R + k
        else:
            for R in range(rows):
                for C in range(cols):
                    yield R, C


def _task_pairs(total_pairs: int, threads: int) -> float:
    aim = min(TASK_SECONDS * PAIRS_PER_SECOND, total_pairs / (TASKS_PER_THREAD * threads))
    return max(aim, MIN_TASK_SECONDS * PAIRS_PER_SECOND)


# --- checkpoints --------------------------------------------------------------


def fingerprint(T, other, m, normalize, with_index, k=1) -> str:
    """What a checkpoint belongs to: the input's values, the join's
    arguments and the telvaro version (a different engine may give other
    bits)."""
    h = hashlib.sha256()
    h.update(f"{_CHECKPOINT_FORMAT} telvaro {_version()} m={m} normalize={normalize} "
             f"index={with_index} k={k} self={other is None} len={len(T)}"
             f" other={None if other is None else len(other)}\n".encode())
    h.update(memoryview(T).cast("B"))
    if other is not None:
        h.update(memoryview(other).cast("B"))
    return h.hexdigest()


def load_checkpoint(path: Path, expected: str, records):
    """(block side, finished blocks, pairs done) of the checkpoint at `path`,
    with its records restored into `records`; None when there is none.
    Refuses, with the reason, one that belongs to another call or cannot be
    read."""
    if not path.exists():
        return None
    try:
        with np.load(path, allow_pickle=False) as saved:
            contents = {key: saved[key] for key in saved.files}
        found = str(contents["fingerprint"])
    except (OSError, ValueError, EOFError, KeyError) as error:
        raise ValueError(f"checkpoint {path}: not a readable telvaro checkpoint ({error}); "
                         "not resuming from it (remove it or choose another path)") from None
    if found != expected:
        raise ValueError(
            f"checkpoint {path} belongs to a different call (other series, window size, "
            "mode, join or telvaro version); not resuming from it and not overwriting it "
            "(remove it or choose another path)")
    records.restore({key: contents[key] for key in ("score_a", "index_a", "score_b", "index_b")})
    return int(contents["side"]), contents["done"].astype(np.bool_), int(contents["pairs_done"])


def save_checkpoint(path: Path, fingerprint_: str, records, side: int, done: np.ndarray,
                    pairs_done: int) -> None:
    """Writes the records and the finished blocks to a temporary file next
    to `path` and moves it into place, so that `path` always holds a whole
    checkpoint."""
    path.parent.mkdir(parents=True, exist_ok=True)
    handle, temporary = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".tmp", dir=path.parent)
    try:
        with os.fdopen(handle, "wb") as out:
            np.savez(out, fingerprint=np.array(fingerprint_), side=np.int64(side), done=done,
                     pairs_done=np.int64(pairs_done), **records.snapshot())
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


class _Checkpointer:
    """Saves the run's state every `every` seconds, and never so often that
    saving takes more than about a twentieth of the time."""

    def __init__(self, path, fingerprint_, records, every: float):
        self.path, self.fingerprint, self.records, self.every = path, fingerprint_, records, every
        self.last = time.monotonic()
        self.cost = 0.0

    def maybe_save(self, side, done, pairs_done, force: bool = False) -> None:
        if self.path is None:
            return
        now = time.monotonic()
        if not force and now - self.last < max(self.every, 20.0 * self.cost):
            return
        save_checkpoint(self.path, self.fingerprint, self.records, side, done, pairs_done)
        self.last = time.monotonic()
        self.cost = self.last - now


# --- the run ------------------------------------------------------------------


def run_join(client, T, m, other, normalize, with_index, progress, checkpoint=None,
             task_pairs=None, checkpoint_seconds=CHECKPOINT_SECONDS, k=1):
    """The join of converted arguments on the cluster of `client`: returns
    ProfileJob.result()'s dict."""
    distributed = _distributed()
    threads = check_workers(client)
    self_join = other is None
    if self_join:
        rows = cols = _engine.prepare_self_join(T, m, normalize)
        l_rows = l_cols = len(T) - m + 1
    else:
        rows, cols = _engine.prepare_ab_join(T, other, m, normalize)
        l_rows, l_cols = len(other) - m + 1, len(T) - m + 1
    records = _engine.JoinRecords(l_cols, m, normalize, self_join, with_index, k)
    total = int(_engine.join_pairs(m, self_join, 0, l_rows, 0, l_cols))

    path = None if checkpoint is None else Path(os.fspath(checkpoint))
    stamp = None if path is None else fingerprint(T, other, m, normalize, with_index, k)
    resumed = None if path is None else load_checkpoint(path, stamp, records)
    if resumed is not None:
        # The blocks of the run that saved it, whatever this cluster's size.
        side, done, pairs_done = resumed
        blocks = Blocks(m, self_join, l_rows, l_cols, side)
        if done.shape != blocks.shape:
            raise ValueError(f"checkpoint {path}: its finished blocks do not fit this join; "
                             "not resuming from it")
    else:
        if task_pairs is None:
            task_pairs = _task_pairs(total, threads)
        blocks = Blocks(m, self_join, l_rows, l_cols, Blocks.side_for(m, task_pairs))
        done = np.zeros(blocks.shape, dtype=np.bool_)
        pairs_done = 0
    saver = _Checkpointer(path, stamp, records, checkpoint_seconds)
    join = (m, normalize, self_join, with_index, l_rows, l_cols, k)
    run_id = uuid.uuid4().hex

    def submit(R, C):
        area = blocks.area(R, C)
        r0, r1, c0, c1 = area
        if self_join and R == C:
            row_part, col_part = _slice(cols, r0, r1, m), None  # one slice for both
        else:
            row_part, col_part = _slice(rows, r0, r1, m), _slice(cols, c0, c1, m)
        # Keys of their own per call: a key left behind by a cancelled
        # earlier call must not stand for this call's task.
        return client.submit(run_block, area, row_part, col_part, join,
                             key=f"telvaro-block-{run_id}-{R}-{C}", pure=True)

    reporter = _run.Reporter(progress, total)
    pending = ((R, C) for R, C in blocks.order() if not done[R, C])
    running = {}
    completed = distributed.as_completed()
    looked_up = time.monotonic()

    def fill():
        for R, C in pending:
            pairs = blocks.pairs(R, C)
            if pairs == 0:  # only the exclusion zone
                done[R, C] = True
                continue
            future = submit(R, C)
            running[future.key] = (future, R, C, pairs)
            completed.add(future)
            if len(running) >= IN_FLIGHT_PER_THREAD * threads:
                return

    try:
        reporter.update(pairs_done)
        fill()
        for future in completed:
            _, R, C, pairs = running.pop(future.key)
            part = future.result()
            future.release()
            records.merge(part)
            done[R, C] = True
            pairs_done += pairs
            reporter.update(pairs_done)
            saver.maybe_save(blocks.side, done, pairs_done)
            if time.monotonic() - looked_up > _WORKER_LOOKUP_SECONDS:
                threads, looked_up = _worker_threads(client), time.monotonic()
            fill()
        saver.maybe_save(blocks.side, done, pairs_done, force=True)
    except BaseException:
        client.cancel([future for future, *_ in running.values()])
        if path is not None:
            # What was merged so far is kept for the next call.
            saver.maybe_save(blocks.side, done, pairs_done, force=True)
        raise
    finally:
        reporter.close()
    del rows, cols  # the prepared arrays, before the result's arrays are made
    return records.finish(T, other)


def matrix_profile(T, m, other=None, *, client, normalize=True, progress=None, checkpoint=None,
                   task_pairs=None, checkpoint_seconds=CHECKPOINT_SECONDS, k=1):
    """``telvaro.matrix_profile`` on the cluster of a ``distributed.Client``
    (see there); the result is identical bit for bit to the local run."""
    from ._profile import MatrixProfile, _pandas_index, exclusion_zone

    index = _pandas_index(T)
    normalize = _api.check_normalize(normalize)
    k = _api.check_neighbors(k)
    progress = _run.check_progress(progress)
    if task_pairs is not None and not (isinstance(task_pairs, (int, float)) and task_pairs > 0):
        raise ValueError(f"task_pairs must be a positive number of pairs; got {task_pairs!r}")
    if _api.is_batch(T):
        raise ValueError("client= runs one join of 1-D series; run a batch of series locally "
                         "or call matrix_profile once per row")
    if other is not None:
        T = _api.as_series(T, "T")
        other = _api.as_series(other, "other")
        m = _api.check_window(m, min(len(T), len(other)), "min(len(T), len(other))")
    else:
        T = _api.as_series(T)
        m = _api.check_window(m, len(T))
    result = run_join(client, T, m, other, normalize, True, progress, checkpoint=checkpoint,
                      task_pairs=task_pairs, checkpoint_seconds=checkpoint_seconds, k=k)
    return MatrixProfile(
        P=result["P"], I=result["I"], left_P=result["left_P"], left_I=result["left_I"],
        right_P=result["right_P"], right_I=result["right_I"], m=m, normalize=normalize,
        exclusion_zone=0 if other is not None else exclusion_zone(m), T=T, other=other,
        index=index, k=k)


def matrix_profile_on_cluster(address: str, T, m: int, normalize: bool = True, progress=None,
                              k: int = 1):
    """The command line's join on the scheduler at `address`: a
    MatrixProfile. Problems with the cluster come back as ValueError or
    OSError with a one-line message."""
    try:
        distributed = _distributed()
    except ImportError as error:
        raise ValueError(f"--scheduler: {error}") from None
    with distributed.Client(address, timeout="30s") as client:
        try:
            return matrix_profile(T, m, client=client, normalize=normalize, progress=progress,
                                  k=k)
        except WorkerMismatch as error:
            raise ValueError(f"--scheduler {address}: {error}") from None


# --- multi-dimensional profiles ---------------------------------------------------


def run_multi_tiles(values, m, normalize, include, discords, first, count):
    """A task of multi_profile: tiles [first, first + count) of the join,
    into records that the client merges."""
    job = _engine.MultiProfileJob(values, m, normalize, list(include), discords)
    job.run_tiles(first, count)
    return job.records()


def multi_profile(values, m, normalize, include, discords, *, client, progress=None):
    """``multi_profile(..., client=)``: the join's fixed tiles in groups of
    consecutive ones, a task each, every task sent the channels' values
    once (scattered); the client merges the tasks' records as they complete
    (in any order: the merge and the final recomputation give the local
    run's bits) and finishes them. Returns P, I, complete and fraction."""
    distributed = _distributed()
    threads = check_workers(client)
    job = _engine.MultiProfileJob(values, m, normalize, list(include), discords)
    tiles, total = int(job.tile_count), int(job.pairs_total)
    tasks = max(1, min(tiles, TASKS_PER_THREAD * threads))
    bounds = np.linspace(0, tiles, tasks + 1).astype(np.int64)
    reporter = _run.Reporter(_run.check_progress(progress), total)
    shared = client.scatter(values, broadcast=True)
    futures = {client.submit(run_multi_tiles, shared, m, normalize, tuple(include), discords,
                             int(first), int(stop - first), pure=False): int(stop - first)
               for first, stop in zip(bounds[:-1], bounds[1:]) if stop > first}
    done = 0
    try:
        reporter.update(0)
        for future in distributed.as_completed(futures):
            scores, indices = future.result()
            job.merge_records(scores, indices)
            done += futures[future]
            reporter.update(total * done // max(tiles, 1))
    except BaseException:
        client.cancel(list(futures))
        raise
    finally:
        reporter.close()
    result = job.result()
    return result["P"], result["I"], True, 1.0
