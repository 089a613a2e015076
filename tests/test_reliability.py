"""Failing allocations, many threads at once, finalize() during a join, and
memory that stays flat over many calls."""

import os
import threading

import numpy as np
import pytest

from conftest import plain_build_only

# --- allocation failures -------------------------------------------------------

# Each case: an array call whose result buffer (`result` bytes) fits under the
# limit while the engine's own working arrays do not. The limit is the address
# space in use plus the result plus 4 MB, so the engine's first large array
# (a working copy, a transform buffer or the window statistics' scratch, each
# at least 8 MB here) is refused inside the engine.
ALLOCATION_CASES = """
import ctypes, os, resource, numpy as np, _telvaro as t

def address_space():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")

class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]
libc = ctypes.CDLL(None)
libc.mallinfo2.restype = MallInfo2

def allocated():
    # Bytes the C heap has handed out and not got back, in every arena.
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd

t.initialize()
n = 2_000_000
big = np.cumsum(np.random.default_rng(0).standard_normal(n))
cases = {
    "selfjoin":          (lambda: t.selfjoin(big, 50), 8 * n),
    "selfjoin raw":      (lambda: t.selfjoin(big, 50, False), 8 * n),
    "abjoin":            (lambda: t.abjoin(big, big, 50), 8 * n),
    "abjoin raw":        (lambda: t.abjoin(big, big, 50, False), 8 * n),
    "selfjoin_batch":    (lambda: t.selfjoin_batch(big.reshape(1, n), 50), 8 * n),
    "selfjoin_batch raw":(lambda: t.selfjoin_batch(big.reshape(1, n), 50, False), 8 * n),
    "sliding_dot_product": (lambda: t.sliding_dot_product(big, big[:50]), 8 * n),
    "compute_mean_std":  (lambda: t.compute_mean_std(big, n // 2), 16 * (n // 2 + 1)),
}
small = np.cumsum(np.random.default_rng(1).standard_normal(3000))
def normal_calls():
    return [t.selfjoin(small, 20), t.selfjoin(small, 20, False), t.abjoin(small, small[::-1].copy(), 20),
            t.selfjoin_batch(small.reshape(3, 1000), 20), t.sliding_dot_product(small, small[:20]),
            *t.compute_mean_std(small, 20)]
expected = normal_calls()   # also starts the OpenMP threads before the limit
_, hard = resource.getrlimit(resource.RLIMIT_AS)
for name, (call, result) in cases.items():
    held = allocated()
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + result + (4 << 20), hard))
    try:
        call()
        outcome = "no error"
    except MemoryError:
        outcome = "MemoryError"
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    kept = allocated() - held
    same = all(np.array_equal(a, b, equal_nan=True) for a, b in zip(normal_calls(), expected))
    print(name, outcome, "kept %d kB" % (kept >> 10), "later calls equal" if same else "later calls differ")
"""


@plain_build_only
def test_refused_allocations_raise_memory_error_and_leave_nothing(run_python):
    """Every join in both modes, the batch, the FFT product and the window
    statistics: MemoryError, the process goes on, no heap memory stays
    allocated (a kilobyte of slack for the interpreter's own objects), and
    later calls give the results they gave before."""
    result = run_python(ALLOCATION_CASES)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 8, result.stdout
    for line in lines:
        assert line.endswith("MemoryError kept 0 kB later calls equal"), line


# --- threads ---------------------------------------------------------------------


def test_many_threads_calling_every_function_equal_serial_calls(initialized, run_concurrently):
    """32 threads start together, four on each function and mode, each with
    its own input; every result equals the serial call's bit for bit."""
    t = initialized
    rng = np.random.default_rng(17)
    calls = []
    for k in range(32):
        T = np.cumsum(rng.standard_normal(1200 + 37 * k)) + 10.0 ** (k % 7)
        T[k * 13 % len(T)] = np.nan if k % 3 == 0 else T[0]
        m = 8 + k % 25
        normalize = k % 2 == 0
        kind = k % 8
        if kind in (0, 1):
            calls.append((t.selfjoin, (T, m, normalize)))
        elif kind in (2, 3):
            calls.append((t.abjoin, (T, T[::-3].copy(), m, normalize)))
        elif kind in (4, 5):
            calls.append((t.selfjoin_batch, (T[:1000].reshape(4, 250), m, normalize)))
        elif kind == 6:
            calls.append((t.compute_mean_std, (T, m)))
        else:
            calls.append((t.sliding_dot_product, (T, T[:m].copy())))
    serial = [f(*args) for f, args in calls]
    results = run_concurrently(calls)
    for got, want in zip(results, serial):
        np.testing.assert_array_equal(got, want)


def test_finalize_from_another_thread_lets_a_running_join_finish(initialized):
    t = initialized
    T = np.cumsum(np.random.default_rng(3).standard_normal(30000))
    started, result = threading.Event(), {}

    def join():
        started.set()
        result["P"] = t.selfjoin(T, 64)

    worker = threading.Thread(target=join)
    worker.start()
    started.wait()
    # The join holds no lock while it computes: finalize() returns at once.
    t.finalize()
    worker.join()
    t.initialize()
    np.testing.assert_array_equal(result["P"], t.selfjoin(T, 64))


# --- memory ----------------------------------------------------------------------

MEMORY_GROWTH = """
import numpy as np, _telvaro as t

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

t.initialize()
T = np.cumsum(np.random.default_rng(0).standard_normal(2_000))
T[1000] = np.nan
for _ in range(50):
    t.selfjoin(T, 100)
before = resident()
for k in range(1000):
    t.selfjoin(T, 100, k % 2 == 0)
    if k % 10 == 0:
        t.abjoin(T, T[:700], 100)
        t.selfjoin_batch(T.reshape(4, 500), 50)
        t.compute_mean_std(T, 100)
        t.sliding_dot_product(T, T[:100])
print(resident() - before)
"""


@plain_build_only
def test_repeated_calls_keep_resident_memory_flat(run_python):
    """1,000 self-joins of 2,000 values (and 100 of every other function):
    the resident size grows by less than 4 MB (the allocator's own churn is
    well under that), where one leaked result per call would add 16 MB.
    Small joins, so that a slow machine finishes well within the limit."""
    result = run_python(MEMORY_GROWTH)
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) < 4 << 20
