"""How useful a time-budgeted profile is: for budgets of 1, 5 and 20 % of
the full run's time, the share of windows with a finite distance, the share
within 10 % of the exact distance, and whether the top-3 motifs and
discords are those of the full run; with --scrump, STUMPY's scrump side by
side, stopped at the same wall time.

    python benchmarks/bench_anytime.py [--sizes 16 20] [--shares 0.01 0.05 0.2] [--scrump]

A seeded random walk, z-normalized, m = 100, every core; the full run is
timed once and the budgets are fractions of its time. STUMPY's scrump runs
with pre_scrump=True (its constructor cannot be stopped: its row shows the
time it took) and with pre_scrump=False, updated until the budget is spent;
its JIT compilation is done on a small series first.
"""

from __future__ import annotations

import argparse
import os
import time

import numpy as np

import telvaro

M = 100


def quality(P, I, full, motifs, discords):
    finite = np.isfinite(P)
    close = finite & (P <= 1.1 * full.P)
    return finite.mean(), close.mean()


def same_top(mp, motifs, discords):
    return ([(x.index, x.neighbor) for x in mp.motifs(3)] == motifs,
            [x.index for x in mp.discords(3)] == discords)


def scrump_rows(T, budget, full, pre):
    import stumpy

    start = time.perf_counter()
    approx = stumpy.scrump(T, M, percentage=0.001, pre_scrump=pre)
    while time.perf_counter() - start < budget:
        try:
            approx.update()
        except StopIteration:
            break
    seconds = time.perf_counter() - start
    P = np.asarray(approx.P_, dtype=float)
    finite, close = quality(P, None, full, None, None)
    return seconds, finite, close


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[16, 20],
                        help="log2 of the series lengths")
    parser.add_argument("--shares", type=float, nargs="+", default=[0.01, 0.05, 0.20],
                        help="budgets as shares of the full run's time")
    parser.add_argument("--scrump", action="store_true", help="STUMPY's scrump side by side")
    args = parser.parse_args()
    with open("/proc/cpuinfo") as f:
        cpu = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")),
                   "unknown CPU")
    print(f"{cpu}, {os.cpu_count()} logical cores; telvaro {telvaro.__version__}; "
          f"{time.strftime('%Y-%m-%d %H:%M %Z')}")
    if args.scrump:
        import stumpy

        stumpy.scrump(np.cumsum(np.random.default_rng(0).standard_normal(2000)), M,
                      pre_scrump=True).update()
        print(f"STUMPY {stumpy.__version__}")
    print("\n| n | budget | library | seconds | pairs evaluated | finite P | within 10 % | "
          "top-3 motifs | top-3 discords |")
    print("| --- | ---: | --- | ---: | ---: | ---: | ---: | --- | --- |")
    for e in args.sizes:
        T = np.cumsum(np.random.default_rng(e).standard_normal(2**e))
        start = time.perf_counter()
        full = telvaro.matrix_profile(T, M, progress=False)
        seconds = time.perf_counter() - start
        motifs = [(x.index, x.neighbor) for x in full.motifs(3)]
        discords = [x.index for x in full.discords(3)]
        print(f"| 2^{e} | full | telvaro | {seconds:.2f} | 100 % | | | | |", flush=True)
        for share in args.shares:
            budget = share * seconds
            start = time.perf_counter()
            mp = telvaro.matrix_profile(T, M, progress=False, max_seconds=budget)
            took = time.perf_counter() - start
            finite, close = quality(mp.P, mp.I, full, motifs, discords)
            same_motifs, same_discords = same_top(mp, motifs, discords)
            print(f"| 2^{e} | {share:.0%} | telvaro | {took:.2f} | {mp.fraction:.1%} | "
                  f"{finite:.1%} | {close:.1%} | {'same' if same_motifs else 'differ'} | "
                  f"{'same' if same_discords else 'differ'} |", flush=True)
            if args.scrump:
                for pre in (True, False):
                    took, finite, close = scrump_rows(T, budget, full, pre)
                    print(f"| 2^{e} | {share:.0%} | scrump, pre_scrump={pre} | {took:.2f} | | "
                          f"{finite:.1%} | {close:.1%} | | |", flush=True)


if __name__ == "__main__":
    main()
