"""Time telvaro's matrix profile against STUMPY and pyscamp, at 1 and 2 threads.

Run through benchmarks/run.sh, which installs the peers into benchmarks/.venv
and first runs tests/test_peers.py, the check that their results agree:

    bash benchmarks/run.sh [--quick]

Every library computes distances with neighbour indices, z-normalized,
m = 100, on the same seeded random walks: `telvaro.matrix_profile`,
`stumpy.stump` and pyscamp's `selfjoin` / `abjoin` (CPU, precision="double").
Each measurement runs in a fresh process with OMP_NUM_THREADS and
NUMBA_NUM_THREADS set to the thread count (pyscamp is given it too): a
warm-up call on a small input keeps STUMPY's JIT compilation and thread
start-up out of the timing, then the fastest of up to three timed calls,
fewer when they take over 3 s together, but at least two when a call takes
under 10 s (so that one call slowed by the machine does not stand alone
where a second costs little). Pairs/s divide the pairs the engine
evaluates (a self-join's exclusion zone left out) by the seconds, the same
count for every library.
"""

from __future__ import annotations

import argparse
import importlib.metadata
import importlib.util
import json
import os
import platform
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

SEED = 20240601
M = 100
MODULES = {"telvaro": "telvaro", "STUMPY": "stumpy", "pyscamp": "pyscamp"}


def random_walk(n: int, seed: int) -> np.ndarray:
    return np.cumsum(np.random.default_rng(seed).standard_normal(n))


def inputs(function: str, n: int):
    """T and, for an AB-join, the other series."""
    return random_walk(n, SEED), (None if function == "self-join" else random_walk(n, SEED + 1))


def join_of(library: str, threads: int):
    """The library's join with neighbour indices, as join(T, other or None)."""
    if library == "telvaro":
        import telvaro

        return lambda T, other: telvaro.matrix_profile(T, M, other, progress=False)
    if library == "STUMPY":
        import stumpy

        return lambda T, other: (stumpy.stump(T, M) if other is None
                                 else stumpy.stump(T, M, other, ignore_trivial=False))
    import pyscamp

    options = dict(threads=threads, gpus=[], precision="double")
    return lambda T, other: (pyscamp.selfjoin(T, M, **options) if other is None
                             else pyscamp.abjoin(T, other, M, **options))


def fastest(call) -> float:
    """Seconds of the fastest of up to three calls (fewer when they take
    over 3 s together, but two when one takes under 10 s)."""
    times = []
    while len(times) < 3 and (sum(times) < 3.0 or (len(times) == 1 and times[0] < 10.0)):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def child(library: str, function: str, n: int, threads: int):
    join = join_of(library, threads)
    join(*inputs(function, 2_048))  # compiles STUMPY's kernels, starts the threads
    T, other = inputs(function, n)
    print(json.dumps({"seconds": fastest(lambda: join(T, other))}))


def seconds(library: str, function: str, n: int, threads: int, script: str = __file__) -> float | None:
    """Seconds of one call in a fresh process running `script --child`;
    None when the process failed."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), NUMBA_NUM_THREADS=str(threads))
    run = subprocess.run([sys.executable, script, "--child", library, function, str(n), str(threads)],
                         env=env, capture_output=True, text=True)
    if run.returncode != 0:
        print(run.stderr, file=sys.stderr)
        return None
    return json.loads(run.stdout.splitlines()[-1])["seconds"]


def pairs(function: str, n: int) -> int:
    from telvaro._engine import ProfileJob

    T, other = inputs(function, n)
    job = (ProfileJob.self_join(T, M, True, False) if other is None
           else ProfileJob.ab_join(T, other, M, True, False))
    return int(job.pairs_total)


def machine(title: str, versions: list[str], elapsed: float) -> list[str]:
    """The heading and the lines on the processor, the versions and the run."""
    cpu = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        cpu = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), cpu)
    return [
        f"# {title}", "",
        f"- Machine: {cpu}, {os.cpu_count()} logical cores ({len(os.sched_getaffinity(0))} usable), "
        f"{platform.system()} {platform.release()}",
        f"- Versions: {', '.join(versions)}, NumPy {np.__version__}, Python {platform.python_version()}",
        f"- Date: {time.strftime('%Y-%m-%d %H:%M %Z')}; run time {elapsed:.0f} s (installs excluded)", "",
    ]


def header(title: str, versions: list[str], elapsed: float) -> list[str]:
    return machine(title, versions, elapsed) + [
        f"Z-normalized, m = {M}, distances with neighbour indices: `telvaro.matrix_profile`, "
        "`stumpy.stump`, `pyscamp.selfjoin` / `pyscamp.abjoin` (CPU build, precision='double'). "
        "Each figure is from a fresh process with that many threads, after a warm-up call; "
        "seconds are the fastest of up to three calls (two for calls of 1.5 to 10 s, one above), pairs/s use the engine's pair count "
        "(exclusion zone left out) for every library, and *telvaro speed-up* is the peer's "
        "seconds over telvaro's.", "",
    ]


def arguments(parser: argparse.ArgumentParser, child) -> argparse.Namespace:
    """The command line with --quick; as a child process (--child library
    function n threads, from seconds()) runs child() and exits instead."""
    parser.add_argument("--quick", action="store_true", help="small sizes only: a smoke test")
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        library, function, n, threads = args.child
        child(library, function, int(n), int(threads))
        sys.exit(0)
    return args


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", default=str(Path(__file__).with_name("peers.md")))
    args = arguments(parser, child)

    start = time.perf_counter()
    exponents = [("self-join", 13), ("self-join", 14), ("AB-join", 13)] if args.quick \
        else [("self-join", 16), ("self-join", 17), ("AB-join", 16)]
    libraries, versions = [], []
    for library, module in MODULES.items():
        if importlib.util.find_spec(module) is None:
            versions.append(f"{library} not installed")
        else:
            libraries.append(library)
            versions.append(f"{library} {importlib.metadata.version(module)}")

    table = ["| threads | function | n | library | seconds | pairs/s | telvaro speed-up |",
             "| ---: | --- | --- | --- | ---: | ---: | ---: |"]
    failed = False
    for threads in (1, 2):
        for function, e in exponents:
            n, count = 2**e, pairs(function, 2**e)
            size = f"2^{e}" if function == "self-join" else f"2^{e} × 2^{e}"
            base = None
            for library in libraries:
                s = seconds(library, function, n, threads)
                failed |= s is None
                base = s if library == "telvaro" else base
                cells = ["failed", "", ""] if s is None else \
                    [f"{s:.3g}", f"{count / s:.3g}", f"{s / base:.2f}×" if base and library != "telvaro" else ""]
                table.append(f"| {threads} | {function} | {size} | {library} | " + " | ".join(cells) + " |")
                print(table[-1], flush=True)

    title = "Smoke run (--quick): small sizes, not for quoting" if args.quick else "Benchmark results"
    text = "\n".join(header(title, versions, time.perf_counter() - start) + table) + "\n"
    Path(args.output).write_text(text)
    print("\n" + text)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
