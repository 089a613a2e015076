"""The k nearest neighbours: telvaro's matrix_profile(k=) against
stumpy.stump(k=), and k = 1 against an earlier telvaro, at 1 and 2 threads.

    python benchmarks/bench_neighbors.py [--n-log2 17] [--baseline SITE_DIR] [--repeat 2]

in an environment with telvaro built from this tree and STUMPY. A seeded
random walk, z-normalized, m = 100. ``--baseline`` names a directory that
holds another telvaro build (its ``telvaro`` package and ``_telvaro``
module, e.g. a copy of an older install's site-packages entries): its
``matrix_profile`` is timed beside this one's, to show what a change costs.

Each figure is from a fresh process with OMP_NUM_THREADS and
NUMBA_NUM_THREADS set to the thread count, after a warm-up call on a small
input (STUMPY's compilation). The machine may be shared, so each row gives
the wall-clock seconds and the CPU seconds of the fastest of ``--repeat``
calls, and pairs per CPU-second; compare rows by the latter. The runs
alternate between the libraries so that a change in the machine's load hits
all of them alike.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

M = 100

CHILD = r"""
import json, sys, time
import numpy as np
M = 100
library, n, k, repeat = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
if library == "STUMPY":
    import stumpy
    call = lambda T: stumpy.stump(T, M, k=k)
else:
    import telvaro
    if k == 1 and library == "baseline":
        call = lambda T: telvaro.matrix_profile(T, M, progress=False)
    else:
        call = lambda T: telvaro.matrix_profile(T, M, k=k, progress=False)
rng = np.random.default_rng(1)
call(np.cumsum(rng.standard_normal(2048)))
T = np.cumsum(np.random.default_rng(17).standard_normal(n))
best = None
for _ in range(repeat):
    wall, cpu = time.perf_counter(), time.process_time()
    call(T)
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    if best is None or cpu < best[1]:
        best = (wall, cpu)
print(json.dumps(best))
"""


def run(library: str, n: int, k: int, threads: int, repeat: int, baseline: str | None):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), NUMBA_NUM_THREADS=str(threads))
    if library == "baseline":
        env["PYTHONPATH"] = baseline + os.pathsep + env.get("PYTHONPATH", "")
        # Its own engine library, not this build's.
        env["LD_LIBRARY_PATH"] = (os.path.join(baseline, "telvaro", "lib") + os.pathsep
                                  + env.get("LD_LIBRARY_PATH", ""))
    out = subprocess.run([sys.executable, "-c", CHILD, library, str(n), str(k), str(repeat)],
                         env=env, capture_output=True, text=True)
    if out.returncode != 0:
        print(out.stderr[-2000:], file=sys.stderr)
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n-log2", type=int, default=17)
    parser.add_argument("--baseline", metavar="SITE_DIR")
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--no-stumpy", action="store_true")
    args = parser.parse_args()
    n = 2**args.n_log2
    with open("/proc/cpuinfo") as f:
        cpu = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")),
                   "unknown CPU")
    import telvaro

    print(f"{cpu}, {os.cpu_count()} logical cores; telvaro {telvaro.__version__}; "
          f"{time.strftime('%Y-%m-%d %H:%M %Z')}; n = 2^{args.n_log2}, m = {M}, z-normalized; "
          f"load average before: {os.getloadavg()[0]:.1f}")
    pairs = (n - M + 1) ** 2 // 2  # about: the exclusion zone is negligible
    runs = [("telvaro", 1), ("telvaro", 4)]
    if args.baseline:
        runs.insert(0, ("baseline", 1))
    if not args.no_stumpy:
        runs += [("STUMPY", 1), ("STUMPY", 4)]
    print("\n| threads | library | k | seconds | CPU seconds | pairs per CPU-second |")
    print("| ---: | --- | ---: | ---: | ---: | ---: |")
    for threads in (1, 2):
        for library, k in runs:
            got = run(library, n, k, threads, args.repeat if library != "STUMPY" else 1,
                      args.baseline)
            name = "telvaro before" if library == "baseline" else library
            if got is None:
                print(f"| {threads} | {name} | {k} | failed | | |", flush=True)
                continue
            wall, cpu_s = got
            print(f"| {threads} | {name} | {k} | {wall:.2f} | {cpu_s:.2f} | "
                  f"{pairs / cpu_s:.3g} |", flush=True)
    print(f"\nload average after: {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
