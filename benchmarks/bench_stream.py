"""A profile that grows with the data: telvaro.stream against
stumpy.stumpi, one thread, m = 100, a seeded random walk, z-normalized.

    python benchmarks/bench_stream.py [--values 1000000]

in an environment with telvaro built from this tree and STUMPY 1.14.1 (or
PYTHONPATH pointing at a copy of the built package next to a STUMPY
install). Every figure comes from a fresh process with OMP_NUM_THREADS and
NUMBA_NUM_THREADS set to 1, after a warm-up on a small input (STUMPY's
compilation); the machine may be shared, so each row gives CPU seconds and
the rate per CPU-second, and the libraries alternate so that a change in
the machine's load hits them alike.

- single values: ``append`` (``stumpi.update``) of values one at a time
  onto a history of 10^4 and 10^5 values, growing (``egress=False``), and
  with a bounded history of 10^5 values (``max_length``, ``egress=True``);
- a chunk: ``extend`` of 10^4 values onto 10^5, in pairs of windows per
  CPU-second, beside ``matrix_profile`` of the 110,000 values;
- memory: ``--values`` values appended in chunks of 50,000 with
  ``max_length`` = 10^5, the resident memory after each chunk.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

CHILD = r"""
import json, sys, time
import numpy as np
M = 100
what, library, history, updates = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
T = np.cumsum(np.random.default_rng(7).standard_normal(history + max(updates, 1)))
new = T[history:history + updates]

def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20

import os
if library == "STUMPY":
    import stumpy
    warm = stumpy.stumpi(np.cumsum(np.random.default_rng(1).standard_normal(500)), M,
                         egress=what == "bounded")
    for v in range(3):
        warm.update(float(v))
    stream = stumpy.stumpi(T[:history], M, egress=what == "bounded")
    add = stream.update
else:
    import telvaro
    warm = telvaro.stream(np.cumsum(np.random.default_rng(1).standard_normal(500)), m=M)
    warm.append(1.0)
    if what == "memory":
        stream = telvaro.stream(T[:history], m=M, max_length=history)
        rng = np.random.default_rng(8)
        start, level, sizes = time.process_time(), T[history - 1], []
        for chunk in range(updates // 50_000):
            values = level + np.cumsum(rng.standard_normal(50_000))
            level = values[-1]
            stream.extend(values)
            sizes.append(rss_mb())
        print(json.dumps([time.process_time() - start, sizes, len(stream)]))
        sys.exit(0)
    if what == "chunk":
        stream = telvaro.stream(T[:history], m=M)
        cpu = time.process_time()
        stream.extend(new)
        chunk = time.process_time() - cpu
        cpu = time.process_time()
        telvaro.matrix_profile(T[:history + updates], M, progress=False)
        whole = time.process_time() - cpu
        print(json.dumps([chunk, whole]))
        sys.exit(0)
    stream = telvaro.stream(T[:history], m=M, max_length=history if what == "bounded" else None)
    add = stream.append
values = [float(v) for v in new]
wall, cpu = time.perf_counter(), time.process_time()
for v in values:
    add(v)
wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
print(json.dumps([wall, cpu]))
"""

M = 100


def run(what: str, library: str, history: int, updates: int):
    env = dict(os.environ, OMP_NUM_THREADS="1", NUMBA_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", CHILD, what, library, str(history),
                          str(updates)], env=env, capture_output=True, text=True)
    if out.returncode != 0:
        print(out.stderr[-2000:], file=sys.stderr)
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def window_pairs(first: int, last: int) -> int:
    """Pairs the columns of windows first .. last - 1 hold: each window
    against every earlier one beyond the exclusion zone."""
    dmin = -(-M // 4) + 1
    return sum(max(j - dmin + 1, 0) for j in range(first, last))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--values", type=int, default=1_000_000,
                        help="values appended in the memory run (default 10^6)")
    args = parser.parse_args()
    with open("/proc/cpuinfo") as f:
        cpu = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")),
                   "unknown CPU")
    import telvaro

    print(f"{cpu}, {os.cpu_count()} logical cores; telvaro {telvaro.__version__}; "
          f"{time.strftime('%Y-%m-%d %H:%M %Z')}; m = {M}, z-normalized, one thread; "
          f"load average before: {os.getloadavg()[0]:.1f}")

    print("\n| values one at a time | history | library | values | CPU seconds | "
          "values per CPU-second |")
    print("| --- | ---: | --- | ---: | ---: | ---: |")
    rates = {}
    for what, history, counts in (("growing", 10_000, {"STUMPY": 2000, "telvaro": 20000}),
                                  ("growing", 100_000, {"STUMPY": 300, "telvaro": 5000}),
                                  ("bounded", 100_000, {"STUMPY": 300, "telvaro": 300})):
        for library in ("STUMPY", "telvaro"):
            got = run(what, library, history, counts[library])
            if got is None:
                print(f"| {what} | {history:,} | {library} | failed | | |", flush=True)
                continue
            rate = counts[library] / got[1]
            rates[what, history, library] = rate
            print(f"| {what} | {history:,} | {library} | {counts[library]:,} | {got[1]:.2f} | "
                  f"{rate:,.0f} |", flush=True)
    for key in sorted({(w, h) for w, h, _ in rates}):
        if (*key, "STUMPY") in rates and (*key, "telvaro") in rates:
            print(f"\n{key[0]}, history {key[1]:,}: telvaro / stumpi = "
                  f"{rates[(*key, 'telvaro')] / rates[(*key, 'STUMPY')]:.1f}x", end="")
    print()

    got = run("chunk", "telvaro", 100_000, 10_000)
    if got is not None:
        chunk, whole = got
        l_old, l_new = 100_000 - M + 1, 110_000 - M + 1
        chunk_pairs = window_pairs(l_old, l_new)
        whole_pairs = window_pairs(0, l_new)
        print(f"\nextend 10^4 values onto 10^5: {chunk:.2f} CPU-s, {chunk_pairs / chunk:.3g} "
              f"pairs per CPU-second; matrix_profile of the 110,000 values: {whole:.2f} CPU-s, "
              f"{whole_pairs / whole:.3g} pairs per CPU-second; ratio "
              f"{(chunk_pairs / chunk) / (whole_pairs / whole):.2f}")

    got = run("memory", "telvaro", 100_000, args.values)
    if got is not None:
        seconds, sizes, kept = got
        print(f"\nmax_length 10^5, {args.values:,} values in chunks of 50,000: {seconds:.1f} "
              f"CPU-s; resident memory after each chunk (MB): "
              f"{', '.join(f'{s:.0f}' for s in sizes)}; values kept {kept:,}")
    print(f"\nload average after: {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
