"""Running an engine job: progress, Ctrl-C and a time budget.

The engine computes on its own threads while the calling thread waits in
short steps; between them it reports progress and lets Python handle
signals, so a KeyboardInterrupt cancels the job within a step or two."""

from __future__ import annotations

import sys
import threading
import time

import numpy as np

from ._system import thread_count

# Jobs smaller than this many pairs run on the calling thread: they take a
# few milliseconds, less than it would take to start a waiting thread.
_INLINE_PAIRS = 20_000_000
# How long the calling thread waits between two looks at the job. A signal
# ends the wait at once, so this sets only how often progress is reported:
# rarely enough that the waiting thread takes no noticeable time from the
# engine's threads.
_STEP_SECONDS = 0.25
# With progress=None a bar appears only for runs that last longer.
_QUIET_SECONDS = 1.0


def check_max_seconds(max_seconds):
    """A time budget: None, or a positive number of seconds."""
    if max_seconds is None:
        return None
    if isinstance(max_seconds, bool) or not isinstance(max_seconds, (int, float, np.number)):
        raise TypeError(f"max_seconds must be a number of seconds, not {max_seconds!r}")
    if not max_seconds > 0:
        raise ValueError(f"max_seconds must be a positive number of seconds; got {max_seconds}")
    return max_seconds


def check_progress(progress):
    if progress is None or isinstance(progress, bool) or callable(progress):
        return progress
    raise TypeError(f"progress must be None, True, False or a callable progress(done, total); got {progress!r}")


class Reporter:
    """Turns (done, total) counts into calls of a callable or a tqdm bar."""

    def __init__(self, progress, total: int):
        self.progress = progress
        self.total = total
        self.started = time.monotonic()
        self.bar = None
        self.last = -1

    def update(self, done: int) -> None:
        if callable(self.progress) and not isinstance(self.progress, bool):
            if done > self.last:
                self.last = done
                self.progress(done, self.total)
            return
        if self.progress is False:
            return
        if self.bar is None:
            wanted = self.progress is True or (
                sys.stderr is not None and sys.stderr.isatty()
                and time.monotonic() - self.started > _QUIET_SECONDS)
            if not wanted:
                return
            from tqdm.auto import tqdm

            self.bar = tqdm(total=self.total, unit=" pairs", unit_scale=True, file=sys.stderr,
                            mininterval=0.5, dynamic_ncols=True, leave=False)
        if done > self.bar.n:
            self.bar.update(done - self.bar.n)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def run_job(job, progress=None, max_seconds: float | None = None, seed: int = 0,
            threads: int | None = None) -> None:
    """Runs ``job`` to the end (or to its time budget) on ``threads`` threads
    (None: the default), reporting progress;
    on KeyboardInterrupt (or any other exception in the waiting thread) the
    job is cancelled, its threads are waited for, and the exception goes on."""
    total = int(job.pairs_total)
    budget = float(max_seconds) if max_seconds else 0.0
    reporter = Reporter(progress, total)
    if total < _INLINE_PAIRS:
        try:
            with thread_count(threads):
                job.run(budget, seed)
            reporter.update(int(job.pairs_done))
        finally:
            reporter.close()
        return
    failure: list[BaseException] = []
    # The worker's end is signalled by an event rather than watched through
    # the thread: in Python 3.11, a Thread.join interrupted by Ctrl-C marks
    # the still running thread as stopped, and is_alive() and join() then
    # return at once while the job goes on.
    finished = threading.Event()

    def work() -> None:
        try:
            with thread_count(threads):
                job.run(budget, seed)
        except BaseException as error:  # handed to the waiting thread
            failure.append(error)
        finally:
            finished.set()

    worker = threading.Thread(target=work, name="telvaro-join", daemon=True)
    try:
        reporter.update(0)
        worker.start()
        while not finished.wait(_STEP_SECONDS):
            reporter.update(int(job.pairs_done))
        if failure:
            raise failure[0]
        reporter.update(int(job.pairs_done))
    except BaseException:
        job.cancel()
        if worker.ident is not None:
            finished.wait()
        raise
    finally:
        reporter.close()
