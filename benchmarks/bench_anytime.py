"""How useful a time-budgeted profile is: for budgets of 1, 5 and 20 % of
the full run's time, the share of windows with a finite distance, the share
within 10 % of the exact distance, and whether the top-3 motifs and
discords are those of the full run.

    python benchmarks/bench_anytime.py [--sizes 16 20]

A seeded random walk, z-normalized, m = 100, every core; the full run is
timed once and the budgets are fractions of its time.
"""

from __future__ import annotations

import argparse
import os
import time

import numpy as np

import telvaro

M = 100
SHARES = [float(s) for s in os.environ.get("SHARES", "0.01 0.05 0.20").split()]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[16, 20],
                        help="log2 of the series lengths")
    args = parser.parse_args()
    with open("/proc/cpuinfo") as f:
        cpu = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")),
                   "unknown CPU")
    print(f"{cpu}, {os.cpu_count()} logical cores; telvaro {telvaro.__version__}; "
          f"{time.strftime('%Y-%m-%d %H:%M %Z')}")
    print("\n| n | budget | seconds | pairs evaluated | finite P | within 10 % | "
          "top-3 motifs | top-3 discords |")
    print("| --- | ---: | ---: | ---: | ---: | ---: | --- | --- |")
    for e in args.sizes:
        T = np.cumsum(np.random.default_rng(e).standard_normal(2**e))
        start = time.perf_counter()
        full = telvaro.matrix_profile(T, M, progress=False)
        seconds = time.perf_counter() - start
        motifs = [(x.index, x.neighbor) for x in full.motifs(3)]
        discords = [x.index for x in full.discords(3)]
        print(f"| 2^{e} | full | {seconds:.2f} | 100 % | | | | |", flush=True)
        for share in SHARES:
            mp = telvaro.matrix_profile(T, M, progress=False, max_seconds=share * seconds)
            finite = np.isfinite(mp.P)
            close = finite & (mp.P <= 1.1 * full.P)
            same_motifs = [(x.index, x.neighbor) for x in mp.motifs(3)] == motifs
            same_discords = [x.index for x in mp.discords(3)] == discords
            print(f"| 2^{e} | {share:.0%} | {share * seconds:.2f} | {mp.fraction:.1%} | "
                  f"{finite.mean():.1%} | {close.mean():.1%} | "
                  f"{'same' if same_motifs else 'differ'} | "
                  f"{'same' if same_discords else 'differ'} |", flush=True)


if __name__ == "__main__":
    main()
