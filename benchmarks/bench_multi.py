"""Multi-dimensional matrix profiles: telvaro's multi_profile against
stumpy.mstump, and against telvaro's one-channel matrix_profile, at 1 and 2
threads.

    python benchmarks/bench_multi.py [--n-log2 15] [--channels 4] [--repeat 2]

in an environment with telvaro built from this tree and STUMPY. Seeded
random walks, z-normalized, m = 100.

Each figure is from a fresh process with OMP_NUM_THREADS and
NUMBA_NUM_THREADS set to the thread count, after a warm-up call on a small
input (STUMPY's compilation). The machine may be shared, so each row gives
the wall-clock seconds and the CPU seconds of the fastest of ``--repeat``
calls (one for STUMPY), and pairs (pairs x channels for the multi-dimensional
profiles) per CPU-second; compare rows by the latter. The libraries
alternate so that a change in the machine's load hits all of them alike.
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
library, d, n, repeat = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
if library == "stumpy.mstump":
    import stumpy
    call = lambda T: stumpy.mstump(T, M)
elif library == "telvaro.multi_profile":
    import telvaro
    call = lambda T: telvaro.multi_profile(T, M, progress=False)
else:
    import telvaro
    call = lambda T: telvaro.matrix_profile(T[0], M, progress=False)
rng = np.random.default_rng(1)
call(np.cumsum(rng.standard_normal((d, 1024)), axis=1))
T = np.cumsum(np.random.default_rng(17).standard_normal((d, n)), axis=1)
best = None
for _ in range(repeat):
    wall, cpu = time.perf_counter(), time.process_time()
    call(T)
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    if best is None or cpu < best[1]:
        best = (wall, cpu)
print(json.dumps(best))
"""


def run(library: str, d: int, n: int, threads: int, repeat: int):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), NUMBA_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", CHILD, library, str(d), str(n), str(repeat)],
                         env=env, capture_output=True, text=True)
    if out.returncode != 0:
        print(out.stderr[-2000:], file=sys.stderr)
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n-log2", type=int, default=15)
    parser.add_argument("--channels", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--no-stumpy", action="store_true")
    args = parser.parse_args()
    n, d = 2**args.n_log2, args.channels
    with open("/proc/cpuinfo") as f:
        cpu = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")),
                   "unknown CPU")
    import telvaro

    print(f"{cpu}, {os.cpu_count()} logical cores; telvaro {telvaro.__version__} "
          f"({telvaro.info().kernel} kernels); {time.strftime('%Y-%m-%d %H:%M %Z')}; "
          f"d = {d}, n = 2^{args.n_log2}, m = {M}, z-normalized; "
          f"load average before: {os.getloadavg()[0]:.1f}")
    pairs = (n - M + 1) ** 2 // 2  # about: the exclusion zone is negligible
    libraries = ["telvaro.multi_profile", "telvaro.matrix_profile"]
    if not args.no_stumpy:
        libraries.append("stumpy.mstump")
    print("\n| threads | function | channels | seconds | CPU seconds "
          "| pairs x channels per CPU-second |")
    print("| ---: | --- | ---: | ---: | ---: | ---: |")
    for threads in (1, 2):
        for library in libraries:
            channels = 1 if library == "telvaro.matrix_profile" else d
            got = run(library, d, n, threads, 1 if library.startswith("stumpy") else args.repeat)
            if got is None:
                print(f"| {threads} | {library} | {channels} | failed | | |", flush=True)
                continue
            wall, cpu_s = got
            print(f"| {threads} | {library} | {channels} | {wall:.2f} | {cpu_s:.2f} | "
                  f"{pairs * channels / cpu_s:.3g} |", flush=True)
    print(f"\nload average after: {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
