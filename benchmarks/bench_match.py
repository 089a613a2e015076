"""Time telvaro's search for a query and its motif sets against STUMPY's:
`telvaro.match` against `stumpy.match`, and `telvaro.motifs` (with every
occurrence) against `stumpy.motifs`.

Run where STUMPY is installed (benchmarks/run.sh puts it in
benchmarks/.venv):

    benchmarks/.venv/bin/python benchmarks/bench_match.py [--quick]

A seeded random walk with a pattern of m = 100 values planted 8 times (with
a little noise), z-normalized. `match` searches for the pattern with each
library's default limit and no limit on the count. `motifs` gets the same
profile in both libraries (telvaro's, computed beforehand), so only the
search for 3 motifs with up to 10 occurrences each is timed, each library
with its own default limit. Each thread count runs in a fresh process with
OMP_NUM_THREADS and NUMBA_NUM_THREADS set; a warm-up call on a small series
comes first (STUMPY compiles with Numba), then the fastest of three calls,
wall-clock and the process's CPU seconds (all threads) of that call.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

M = 100
SEED = 20240601


def walk_with_pattern(n: int):
    rng = np.random.default_rng(SEED)
    T = np.cumsum(rng.standard_normal(n))
    pattern = np.cumsum(rng.standard_normal(M)) * 2
    for start in np.linspace(0, n - M, 10).astype(int)[1:-1]:
        T[start:start + M] = pattern + T[start] + rng.standard_normal(M) * 0.1
    return T, pattern


def fastest(call) -> tuple[float, float]:
    """(wall seconds, CPU seconds) of the fastest of three calls."""
    runs = []
    for _ in range(3):
        wall, cpu = time.perf_counter(), time.process_time()
        call()
        runs.append((time.perf_counter() - wall, time.process_time() - cpu))
    return min(runs)


def measure(n: int) -> dict:
    import stumpy

    import telvaro

    small, q = walk_with_pattern(4_096)  # warm-up: STUMPY's compilation, telvaro's first call
    mp_small = telvaro.matrix_profile(small, M, progress=False)
    stumpy.match(q, small), telvaro.match(q, small)
    stumpy.motifs(small, mp_small.P, max_motifs=3), telvaro.motifs(small, M, 3, profile=mp_small)
    T, pattern = walk_with_pattern(n)
    mp = telvaro.matrix_profile(T, M, progress=False)
    found = {"match": len(telvaro.match(pattern, T)), "stumpy match": len(stumpy.match(pattern, T))}
    return {
        "match": (fastest(lambda: telvaro.match(pattern, T)),
                  fastest(lambda: stumpy.match(pattern, T)), found),
        "3 motifs with occurrences": (
            fastest(lambda: telvaro.motifs(T, M, 3, profile=mp)),
            fastest(lambda: stumpy.motifs(T, mp.P, max_motifs=3)), None),
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes only")
    parser.add_argument("--child", nargs=1, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure(int(args.child[0]))))
        return 0
    with open("/proc/cpuinfo") as f:
        cpu = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")),
                   "unknown CPU")
    import stumpy

    import telvaro

    print(f"{cpu}, {os.cpu_count()} logical cores; telvaro {telvaro.__version__}, "
          f"STUMPY {stumpy.__version__}, NumPy {np.__version__}; "
          f"{time.strftime('%Y-%m-%d %H:%M %Z')}")
    print("\n| threads | search | n | telvaro s | STUMPY s | telvaro CPU s | STUMPY CPU s "
          "| speed-up per CPU-second |")
    print("| ---: | --- | --- | ---: | ---: | ---: | ---: | ---: |")
    notes = []
    for threads in (1, 2):
        for e in ((12, 14) if args.quick else (14, 17)):
            env = dict(os.environ, OMP_NUM_THREADS=str(threads), NUMBA_NUM_THREADS=str(threads))
            run = subprocess.run([sys.executable, __file__, "--child", str(2**e)], env=env,
                                 capture_output=True, text=True, check=True)
            for name, (ours, theirs, found) in json.loads(run.stdout.splitlines()[-1]).items():
                print(f"| {threads} | {name} | 2^{e} | {ours[0]:.3g} | {theirs[0]:.3g} | "
                      f"{ours[1]:.3g} | {theirs[1]:.3g} | {theirs[1] / ours[1]:.3g}× |",
                      flush=True)
                if found and threads == 1:
                    notes.append(f"2^{e}: telvaro {found['match']} matches, STUMPY "
                                 f"{found['stumpy match']} (its matches may overlap)")
    print("\n" + "; ".join(notes))
    return 0


if __name__ == "__main__":
    sys.exit(main())
