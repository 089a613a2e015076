"""The package's matrix profile against the low-level join, and its memory.

    python benchmarks/bench_profile.py [n] [m]          # speed, 1 and 2 threads
    python benchmarks/bench_profile.py --memory [n]     # peak memory, 1 and 2 threads
    python benchmarks/bench_profile.py --scaling        # pairs/s at 2^16, 2^18, 2^20

Speed: pair evaluations per second (the engine's own pair count, exclusion
zone left out) of `_telvaro.selfjoin`, of the tiled engine without indices
(the distance-only path) and of `telvaro.matrix_profile` with indices,
z-normalized and raw, on one seeded random walk (n = 2^17, m = 100 by
default); each measurement in a fresh process with OMP_NUM_THREADS set, the
best of three runs. Memory: the peak resident size above what was resident
before the call, of a self-join with indices, for each thread count.
Scaling: `matrix_profile` with indices, z-normalized, at n = 2^16, 2^18 and
2^20 on every core, one run each (the largest takes about two minutes).
"""

import json
import os
import subprocess
import sys

CHILD = r"""
import json, resource, sys, time
import numpy as np
import _telvaro, telvaro
from telvaro import _engine
what, n, m, normalize = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
T = np.cumsum(np.random.default_rng(0).standard_normal(n))
pairs = _engine.ProfileJob.self_join(T, m, True, False).pairs_total
if what == "memory":
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    telvaro.matrix_profile(T, m, normalize=normalize, progress=False)
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"peak_mib": (after - before) / 1024}))
    sys.exit()
_telvaro.initialize()
def distance_only():
    job = _engine.ProfileJob.self_join(T, m, normalize, False)
    job.run()
    return job.result()
if what == "once":
    start = time.perf_counter()
    telvaro.matrix_profile(T, m, normalize=normalize, progress=False)
    print(json.dumps({"seconds": time.perf_counter() - start, "pairs": pairs}))
    sys.exit()
calls = {
    "_telvaro.selfjoin": lambda: _telvaro.selfjoin(T, m, normalize),
    "tiled, distances only": distance_only,
    "matrix_profile (indices)": lambda: telvaro.matrix_profile(T, m, normalize=normalize, progress=False),
}
f = calls[what]
f()
best = float("inf")
for _ in range(3):
    start = time.perf_counter(); f(); best = min(best, time.perf_counter() - start)
print(json.dumps({"seconds": best, "pairs": pairs}))
"""


def child(args, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", CHILD, *map(str, args)], env=env,
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def speed(n, m):
    print(f"| threads | mode | function | seconds | pairs/s | vs _telvaro.selfjoin |")
    print(f"| ---: | --- | --- | ---: | ---: | ---: |")
    for threads in (1, 2):
        for normalize in (1, 0):
            base = None
            for what in ("_telvaro.selfjoin", "tiled, distances only", "matrix_profile (indices)"):
                r = child([what, n, m, normalize], threads)
                rate = r["pairs"] / r["seconds"]
                base = base or rate
                mode = "z-norm" if normalize else "raw"
                print(f"| {threads} | {mode} | {what} | {r['seconds']:.3f} | {rate:.3g} | "
                      f"{rate / base:.2f} |", flush=True)


def memory(n):
    print(f"| threads | n | peak MiB above resident |")
    print(f"| ---: | ---: | ---: |")
    for threads in (1, 2):
        r = child(["memory", n, 100, 1], threads)
        print(f"| {threads} | {n} | {r['peak_mib']:.1f} |", flush=True)


def scaling():
    threads = len(os.sched_getaffinity(0))
    print(f"| threads | n | seconds | pairs/s | vs 2^16 |")
    print(f"| ---: | ---: | ---: | ---: | ---: |")
    base = None
    for e in (16, 18, 20):
        r = child(["once", 2**e, 100, 1], threads)
        rate = r["pairs"] / r["seconds"]
        base = base or rate
        print(f"| {threads} | 2^{e} | {r['seconds']:.2f} | {rate:.3g} | {rate / base:.2f} |",
              flush=True)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--scaling"]:
        scaling()
    elif sys.argv[1:2] == ["--memory"]:
        memory(int(sys.argv[2]) if len(sys.argv) > 2 else 2**20)
    else:
        speed(int(sys.argv[1]) if len(sys.argv) > 1 else 2**17,
              int(sys.argv[2]) if len(sys.argv) > 2 else 100)
