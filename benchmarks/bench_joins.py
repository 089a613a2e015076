"""Pair evaluations per second of telvaro's joins in both modes.

    python benchmarks/bench_joins.py [n] [m]

Times selfjoin, abjoin (two series of n values) and selfjoin_batch (2,000
series of 1,000 values, m = 50, against a loop of single self-joins), z-normalized
and raw, on one seeded random walk; the best of three runs of each.
"""

import sys
import time

import numpy as np

import _telvaro


def best_of(repeats, f, *args):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        f(*args)
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2**16
    m = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    _telvaro.initialize()
    T = np.cumsum(np.random.default_rng(0).standard_normal(n))
    l = n - m + 1
    print(f"| function | n | m | mode | seconds | pairs/s |")
    print(f"| --- | ---: | ---: | --- | ---: | ---: |")
    for normalize in (True, False):
        mode = "z-normalized" if normalize else "raw"
        seconds = best_of(3, _telvaro.selfjoin, T, m, normalize)
        print(f"| selfjoin | {n} | {m} | {mode} | {seconds:.3f} | {l * l / 2 / seconds:.3g} |")
        seconds = best_of(3, _telvaro.abjoin, T, T, m, normalize)
        print(f"| abjoin | {n} | {m} | {mode} | {seconds:.3f} | {l * l / seconds:.3g} |")
    batch = np.cumsum(np.random.default_rng(1).standard_normal((2000, 1000)), axis=1)
    lb = 1000 - 50 + 1
    for normalize in (True, False):
        mode = "z-normalized" if normalize else "raw"
        seconds = best_of(3, _telvaro.selfjoin_batch, batch, 50, normalize)
        loop = best_of(3, lambda: [_telvaro.selfjoin(row, 50, normalize) for row in batch])
        pairs = 2000 * lb * lb / 2
        print(f"| selfjoin_batch 2000 x 1000 | 1000 | 50 | {mode} | {seconds:.3f} | {pairs / seconds:.3g} |")
        print(f"| loop of selfjoin 2000 x 1000 | 1000 | 50 | {mode} | {loop:.3f} | {pairs / loop:.3g} |")


if __name__ == "__main__":
    main()
