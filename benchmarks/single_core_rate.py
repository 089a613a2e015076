"""Single-core pair evaluations per second of telvaro.matrix_profile: the
figure that docs/scaling.md and the Dask task sizes start from.

    OMP_NUM_THREADS=1 python benchmarks/single_core_rate.py [n] [m] [repeats]

A self-join with indices (z-normalized) of a seeded random walk of n values
(default 2^17, m = 100); prints every run and the best one. On a shared
machine the best run is the one least disturbed by other work.
"""

import os
import sys
import time

import numpy as np

import telvaro
from telvaro._engine import ProfileJob


def main():
    if os.environ.get("OMP_NUM_THREADS") != "1":
        sys.exit("run with OMP_NUM_THREADS=1")
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2**17
    m = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    T = np.cumsum(np.random.default_rng(0).standard_normal(n))
    pairs = ProfileJob.self_join(T, m, True, True).pairs_total
    telvaro.matrix_profile(T[:4096], m, progress=False)  # warm-up
    best = float("inf")
    for run in range(repeats):
        start = time.perf_counter()
        telvaro.matrix_profile(T, m, progress=False)
        seconds = time.perf_counter() - start
        best = min(best, seconds)
        print(f"run {run + 1}: {seconds:.3f} s, {pairs / seconds:.4g} pairs/s")
    print(f"n = {n}, m = {m}, {pairs:,} pairs; best {best:.3f} s: "
          f"{pairs / best:.4g} pairs/s on one core")


if __name__ == "__main__":
    main()
