"""Time telvaro's analyses of a finished profile against STUMPY's: regimes
(`MatrixProfile.segments` against `stumpy.fluss`) and chains
(`MatrixProfile.chains` / `chain_from` against `stumpy.allc` / `atsc`,
the anchored chain also on a pattern that drifts a little at each of its
repeats, one every 100 values, m = 40: one chain through all of them);
and the profile over window sizes (`telvaro.pan_profile` against
`stumpy.stimp` with `percentage=1.0`, exact profiles, on 2^15 values); and
snippets (`telvaro.snippets` against `stumpy.snippets`, on 2^14 values).

Run in benchmarks/.venv (where benchmarks/run.sh installs STUMPY):

    benchmarks/.venv/bin/python benchmarks/bench_analyses.py [--quick]

Both libraries get the same profile (telvaro's, of a seeded random walk,
z-normalized, m = 100), so only the analysis is timed. Each thread count
runs in a fresh process with OMP_NUM_THREADS and NUMBA_NUM_THREADS set; a
warm-up call on a small profile comes first (STUMPY compiles with Numba),
then the fastest of three calls. `fluss` is timed as users call it (it fits
its ideal arc curve to random indices) and with the parabola telvaro uses
passed as `custom_iac`, which gives the same curve as telvaro's. The pan
profiles include computing the profiles: sizes 20 to 100 in steps of 10
(9 sizes), each library's fastest of two runs.

Snippets: k = 3 of m = 100 on the 2^14-value walk (163 pieces), with
subsequences of the whole snippet (`percentage=1.0`, both libraries'
default) and of half of it (`percentage=0.5`); the snippets found are
checked to agree. Each is timed once for STUMPY (a minute or more) and
fastest of three for telvaro, in wall and in CPU seconds (on a busy
machine the CPU seconds are the figure to compare).
"""

from __future__ import annotations

import argparse
import json
import math
import os
import subprocess
import sys
import time

import numpy as np

M = 100
SEED = 20240601
PAN_VALUES = 2**15
PAN_WITH = 2**14  # the pan profiles are timed in the process of this size


def _seconds(call) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def best_of_three(call) -> float:
    return min(_seconds(call) for _ in range(3))


SNIPPET_M = 100
DRIFT_M = 40


def drifting(n: int) -> np.ndarray:
    """A shape of DRIFT_M values repeated every 100 values between stretches
    of noise, bent a little further at each repeat."""
    rng = np.random.default_rng(SEED)
    shape = np.sin(np.linspace(0, 2 * np.pi, DRIFT_M))
    bend = 0.1 * np.linspace(0, 1, DRIFT_M) ** 2
    repeats = -(-n // 100)
    parts = [np.concatenate([rng.standard_normal(100 - DRIFT_M), shape + r * bend])
             for r in range(repeats)]
    return np.concatenate(parts)[:n]


def _wall_and_cpu(call) -> tuple[float, float]:
    wall, cpu = time.perf_counter(), time.process_time()
    call()
    return time.perf_counter() - wall, time.process_time() - cpu


def snippet_rows(n: int) -> dict:
    """{name: (telvaro, STUMPY, n)} in wall and in CPU seconds."""
    import stumpy

    import telvaro

    small = np.cumsum(np.random.default_rng(SEED).standard_normal(2_048))
    stumpy.snippets(small, SNIPPET_M, 2, percentage=0.5)  # warm-up: Numba's compilation
    telvaro.snippets(small, SNIPPET_M, 2, percentage=0.5)
    T = np.cumsum(np.random.default_rng(SEED).standard_normal(n))
    rows = {}
    for percentage in (1.0, 0.5):
        found = []
        ours = min(_wall_and_cpu(lambda: found.append(telvaro.snippets(
            T, SNIPPET_M, 3, percentage=percentage, progress=False))) for _ in range(3))
        theirs = _wall_and_cpu(lambda: found.append(stumpy.snippets(
            T, SNIPPET_M, 3, percentage=percentage)))
        if found[0].indices.tolist() != found[-1][1].tolist():
            raise SystemExit(f"snippets disagree: {found[0].indices} and {found[-1][1]}")
        name = f"snippets, k = 3, s = {math.ceil(percentage * SNIPPET_M)}"
        rows[name] = (ours[0], theirs[0], n)
        rows[f"{name}, CPU seconds"] = (ours[1], theirs[1], n)
    return rows


def measure(n: int) -> dict:
    import stumpy

    import telvaro
    from telvaro import _segments

    def profile(size):
        return telvaro.matrix_profile(np.cumsum(np.random.default_rng(SEED).standard_normal(size)),
                                      M, progress=False)

    small = profile(2_048)  # warm-up: STUMPY's compilation, telvaro's first call
    walk = np.cumsum(np.random.default_rng(SEED).standard_normal(PAN_VALUES))
    stumpy.fluss(small.I, M, 2, excl_factor=5)
    stumpy.allc(small.left_I, small.right_I)
    small.segments(2), small.chains()
    mp = profile(n)
    ideal = _segments.ideal_arc_counts(len(mp.I))
    start = int(mp.chains()[1][0])
    # A random walk's chains are a few windows long; a pattern that drifts
    # a little at each of its repeats makes one chain through all of them.
    drift = telvaro.matrix_profile(drifting(n), DRIFT_M, progress=False)
    drift_chain = drift.chains()[1]
    drift_start = int(drift_chain[0])

    def stimp():
        pan = stumpy.stimp(walk, 20, 100, 10, percentage=1.0, pre_scrump=False)
        for _ in range(9):
            pan.update()

    pans = {}
    if n == PAN_WITH:
        pans |= snippet_rows(n)
        stumpy.stimp(walk[:2_048], 20, 30, 10, percentage=1.0, pre_scrump=False).update()
        pans["pan profile, 9 sizes"] = (
            min(_seconds(lambda: telvaro.pan_profile(walk, range(20, 101, 10))) for _ in "ab"),
            min(_seconds(stimp) for _ in "ab"), PAN_VALUES)
    return pans | {name: (ours, theirs, n) for name, (ours, theirs) in {
        "regimes": (best_of_three(lambda: mp.segments(2)),
                    best_of_three(lambda: stumpy.fluss(mp.I, M, 2, excl_factor=5))),
        "regimes, same ideal curve": (
            best_of_three(lambda: mp.segments(2)),
            best_of_three(lambda: stumpy.fluss(mp.I, M, 2, excl_factor=5,
                                               custom_iac=ideal.copy()))),
        "all chains": (best_of_three(mp.chains),
                       best_of_three(lambda: stumpy.allc(mp.left_I, mp.right_I))),
        "chain from the longest's start": (
            best_of_three(lambda: mp.chain_from(start)),
            best_of_three(lambda: stumpy.atsc(mp.left_I, mp.right_I, start))),
        f"chain from the longest's start, drifting pattern ({len(drift_chain)} windows)": (
            best_of_three(lambda: drift.chain_from(drift_start)),
            best_of_three(lambda: stumpy.atsc(drift.left_I, drift.right_I, drift_start))),
    }.items()}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes only")
    parser.add_argument("--snippets", action="store_true", help="the snippets rows only")
    parser.add_argument("--child", nargs=1, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        n = int(args.child[0])
        print(json.dumps(snippet_rows(n) if args.snippets else measure(n)))
        return 0
    with open("/proc/cpuinfo") as f:
        cpu = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")),
                   "unknown CPU")
    import stumpy

    import telvaro

    print(f"{cpu}, {os.cpu_count()} logical cores; telvaro {telvaro.__version__}, "
          f"STUMPY {stumpy.__version__}, NumPy {np.__version__}; {time.strftime('%Y-%m-%d %H:%M %Z')}")
    print("\n| threads | analysis | n | telvaro s | STUMPY s | telvaro speed-up |")
    print("| ---: | --- | --- | ---: | ---: | ---: |")
    for threads in (1, 2):
        for e in (14,) if args.snippets else (14, 15) if args.quick else (14, 17):
            # OpenBLAS (NumPy's matrix products) reads OMP_NUM_THREADS too.
            env = dict(os.environ, OMP_NUM_THREADS=str(threads), NUMBA_NUM_THREADS=str(threads))
            run = subprocess.run([sys.executable, __file__, "--child", str(2**e)]
                                 + ["--snippets"] * args.snippets, env=env,
                                 capture_output=True, text=True, check=True)
            for name, (ours, theirs, n) in json.loads(run.stdout.splitlines()[-1]).items():
                print(f"| {threads} | {name} | 2^{int(n).bit_length() - 1} | {ours:.3g} | {theirs:.3g} | "
                      f"{theirs / ours:.3g}× |", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
