"""Online segmentation (FLOSS) against STUMPY's ``floss``: the corrected
arc curve of the right neighbours over the last values of a stream,
brought up to date after every value.

    python benchmarks/bench_floss.py [--history 16] [--values 2000]

A seeded series of two regimes (a sine, then a sawtooth of another period,
with a little noise), z-normalized, m = L = 50. Both start from the
profile of the first 2^history values and then take one value at a time,
keeping the last 2^history values; telvaro's step is
``ProfileStream.append`` followed by ``ProfileStream.segments``, STUMPY's
``floss.update`` (its curve, ``cac_1d_``, is computed in the update).
Threads as OMP_NUM_THREADS / NUMBA_NUM_THREADS say; seconds per value are
the mean over the values, after a warm-up of 20 values each, as elapsed
time and as CPU time of the process (all its threads: on a shared machine
the fairer figure).
"""

from __future__ import annotations

import argparse
import os
import time

import numpy as np

import telvaro

M = 50


def regimes(n: int, seed: int = 0) -> np.ndarray:
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    change = n // 2
    T = np.where((t // change) % 2 == 0, np.sin(2 * np.pi * t / 50), (t % 37) / 37.0)
    return T + 0.05 * rng.standard_normal(n)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--history", type=int, default=14, help="log2 of the values kept")
    parser.add_argument("--values", type=int, default=1000, help="values streamed in")
    args = parser.parse_args()
    with open("/proc/cpuinfo") as f:
        cpu = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")),
                   "unknown CPU")
    n = 2 ** args.history
    T = regimes(n + args.values + 20)
    start, rest = T[:n], T[n:]
    print(f"{cpu}, {os.cpu_count()} logical cores, OMP_NUM_THREADS="
          f"{os.environ.get('OMP_NUM_THREADS', 'unset')}; {time.strftime('%Y-%m-%d %H:%M %Z')}")

    s = telvaro.stream(start, M, max_length=n)
    for v in rest[:20]:
        s.append(v)
        s.segments(2, M)
    t0, c0 = time.perf_counter(), time.process_time()
    for v in rest[20:]:
        s.append(v)
        ours = s.segments(2, M)
    per_value_ours = (time.perf_counter() - t0) / args.values
    cpu_ours = (time.process_time() - c0) / args.values
    print(f"telvaro: {per_value_ours * 1e3:.3f} ms per value, {cpu_ours * 1e3:.3f} CPU ms; "
          f"boundary {ours.boundaries}")

    try:
        import stumpy
    except ImportError:
        print("STUMPY is not installed")
        return
    mp = stumpy.stump(start, M)
    floss = stumpy.floss(mp, start, M, M, excl_factor=5)
    for v in rest[:20]:
        floss.update(v)
    t0, c0 = time.perf_counter(), time.process_time()
    for v in rest[20:]:
        floss.update(v)
    per_value_stumpy = (time.perf_counter() - t0) / args.values
    cpu_stumpy = (time.process_time() - c0) / args.values
    print(f"STUMPY {stumpy.__version__}: {per_value_stumpy * 1e3:.3f} ms per value, "
          f"{cpu_stumpy * 1e3:.3f} CPU ms; lowest point {int(np.argmin(floss.cac_1d_))}")
    print(f"| {os.environ.get('OMP_NUM_THREADS', '?')} | 2^{args.history} | "
          f"{per_value_ours * 1e3:.3f} | {cpu_ours * 1e3:.3f} | {per_value_stumpy * 1e3:.3f} | "
          f"{cpu_stumpy * 1e3:.3f} | {per_value_stumpy / per_value_ours:.1f}× | "
          f"{cpu_stumpy / cpu_ours:.1f}× |")


if __name__ == "__main__":
    main()
