import gc
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _telvaro

# Under AddressSanitizer (tests/run_sanitizers.sh) the address space holds the
# sanitizer's shadow memory, so it cannot be limited, a refused operator new
# stops the process instead of throwing, freed memory sits in quarantine and
# a child interpreter reports what it leaves at exit: such checks run in the
# plain build, the leak checker covers the rest there.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
plain_build_only = pytest.mark.skipif(SANITIZED, reason="address space and heap belong to the sanitizer")


@pytest.fixture
def initialized():
    """The module initialized for one test, finalized afterwards."""
    try:
        _telvaro.finalize()
    except RuntimeError:
        pass
    _telvaro.initialize()
    yield _telvaro
    try:
        _telvaro.finalize()
    except RuntimeError:
        pass


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter, where the module state is new."""

    def run(code: str) -> subprocess.CompletedProcess:
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                              capture_output=True, text=True, timeout=120)

    return run


@pytest.fixture
def run_concurrently():
    """Runs calls [(f, args), ...] on one thread each, released together;
    returns their results in order."""

    def run(calls):
        results = [None] * len(calls)
        start = threading.Barrier(len(calls))

        def work(k):
            f, args = calls[k]
            start.wait()
            results[k] = f(*args)

        threads = [threading.Thread(target=work, args=(k,)) for k in range(len(calls))]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        return results

    return run


def pytest_sessionfinish(session, exitstatus):
    # Objects caught in reference cycles (tracebacks of the interrupted joins
    # hold their frames) are collected here, while every module is intact;
    # the interpreter's exit would leave some of them for the leak checker.
    gc.collect()


def default_sigint():
    """For a child that must see Ctrl-C: a shell starts background jobs with
    SIGINT ignored, which their children inherit, and Python then leaves it
    ignored instead of raising KeyboardInterrupt."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


# Required: at most 0.5 s from Ctrl-C to the end of the process. Under the
# sanitizers the code runs several times slower and the exit runs the leak
# check (0.52 s was seen there once), so that build is allowed 2 s.
CTRL_C_SECONDS = 2.0 if SANITIZED else 0.5


def interrupted_snippet(code: str, after: float = 1.5):
    """Runs a snippet that prints a line when its long call starts and
    exits with 3 on KeyboardInterrupt; sends SIGINT `after` seconds later.
    Returns (first line, the rest of its output, exit code, seconds from the
    signal to the end)."""
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)],
                            stdout=subprocess.PIPE, text=True, preexec_fn=default_sigint)
    started = proc.stdout.readline()
    elapsed = seconds_to_exit_after_sigint(proc, after)
    return started, proc.stdout.read(), proc.returncode, elapsed


def seconds_to_exit_after_sigint(proc, after: float) -> float:
    """Sends SIGINT to the running child `proc` `after` seconds from now and
    returns the time from the signal to the end of the process."""
    try:
        time.sleep(after)
        proc.send_signal(signal.SIGINT)
        sent = time.monotonic()
        proc.wait(timeout=60)
        return time.monotonic() - sent
    finally:
        proc.kill()
