"""Time compute_mean_std on 10 million values for small, medium and large m.

The window statistics cost O(n) whatever the window size, so the three rows
should take about the same time.

    python benchmarks/bench_window_stats.py [--n N] [--repeats R]
"""

import argparse
import statistics
import time

import numpy as np

import _telvaro


def median_seconds(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=10_000_000)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    T = np.cumsum(rng.standard_normal(args.n)) + 1e3

    _telvaro.initialize()
    try:
        _telvaro.compute_mean_std(T, 10)  # warm up: page in the output buffers
        print(f"compute_mean_std, n = {args.n:,}, median of {args.repeats}")
        print(f"{'m':>9}  {'seconds':>8}  {'values/s':>10}")
        for m in (10, 1_000, 100_000):
            seconds = median_seconds(lambda: _telvaro.compute_mean_std(T, m), args.repeats)
            print(f"{m:>9,}  {seconds:>8.3f}  {args.n / seconds:>10.3g}")
    finally:
        _telvaro.finalize()


if __name__ == "__main__":
    main()
