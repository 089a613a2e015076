"""Time telvaro's MPdist and consensus motif against STUMPY's, at 1 and 2 threads.

    benchmarks/.venv/bin/python benchmarks/bench_compare.py [--quick]

in an environment with telvaro built from this tree and STUMPY (benchmarks/
run.sh makes one). Z-normalized, m = 100, on seeded random walks of 2^14
values each (2^11 with --quick):

- mpdist: two series, `telvaro.mpdist` against `stumpy.mpdist`;
- mpdist matrix: four series, `telvaro.mpdist_matrix` against
  `stumpy.mpdist` of every pair (STUMPY has no matrix function);
- consensus motif: six series, `telvaro.consensus_motif` against
  `stumpy.ostinato`.

Each figure is from a fresh process with OMP_NUM_THREADS and
NUMBA_NUM_THREADS set to the thread count, after a warm-up call on small
inputs (STUMPY's compilation), timed as in compare.py. Before timing, the
run checks that both libraries give the same answer on the inputs.
"""

from __future__ import annotations

import argparse
import importlib.metadata
import itertools
import json
import sys
import time
from pathlib import Path

import numpy as np

from compare import SEED, arguments, fastest, machine, random_walk, seconds

M = 100
COUNTS = {"mpdist": 2, "mpdist matrix": 4, "consensus motif": 6}


def series(function: str, n: int) -> list[np.ndarray]:
    return [random_walk(n, SEED + k) for k in range(COUNTS[function])]


def call_of(library: str, function: str):
    """The library's function as call(list of series)."""
    if library == "telvaro":
        import telvaro

        return {
            "mpdist": lambda Ts: telvaro.mpdist(Ts[0], Ts[1], M, progress=False),
            "mpdist matrix": lambda Ts: telvaro.mpdist_matrix(Ts, M, progress=False),
            "consensus motif": lambda Ts: tuple(telvaro.consensus_motif(Ts, M, progress=False)),
        }[function]
    import stumpy

    def matrix(Ts):
        D = np.zeros((len(Ts), len(Ts)))
        for i, j in itertools.combinations(range(len(Ts)), 2):
            D[i, j] = D[j, i] = stumpy.mpdist(Ts[i], Ts[j], M)
        return D

    return {
        "mpdist": lambda Ts: stumpy.mpdist(Ts[0], Ts[1], M),
        "mpdist matrix": matrix,
        "consensus motif": lambda Ts: tuple(stumpy.ostinato(Ts, M)),
    }[function]


def child(library: str, function: str, n: int, threads: int):
    call = call_of(library, function)
    call(series(function, 1_024))
    Ts = series(function, n)
    print(json.dumps({"seconds": fastest(lambda: call(Ts))}))


def check(function: str, n: int) -> None:
    """Stops the run when the two libraries disagree on these inputs."""
    Ts = series(function, n)
    ours, theirs = (np.array(call_of(library, function)(Ts), dtype=float)
                    for library in ("telvaro", "STUMPY"))
    if function == "consensus motif":  # (radius, series, window)
        same = np.isclose(ours[0], theirs[0], rtol=1e-7) and (ours[1:] == theirs[1:]).all()
    else:
        same = np.allclose(ours, theirs, rtol=1e-7)
    if not same:
        sys.exit(f"{function}: telvaro gives {ours}, STUMPY {theirs}; not timing a wrong answer")


def main() -> int:
    args = arguments(argparse.ArgumentParser(description=__doc__.splitlines()[0]), child)

    start = time.perf_counter()
    e = 11 if args.quick else 14
    n = 2**e
    for function in COUNTS:
        check(function, n)
    table = ["| threads | function | series | library | seconds | telvaro speed-up |",
             "| ---: | --- | --- | --- | ---: | ---: |"]
    failed = False
    for threads in (1, 2):
        for function, count in COUNTS.items():
            base = None
            for library in ("telvaro", "STUMPY"):
                s = seconds(library, function, n, threads, script=__file__)
                failed |= s is None
                base = s if library == "telvaro" else base
                cells = ["failed", ""] if s is None else \
                    [f"{s:.3g}", f"{s / base:.1f}×" if base and library != "telvaro" else ""]
                table.append(f"| {threads} | {function} | {count} × 2^{e} | {library} | "
                             + " | ".join(cells) + " |")
                print(table[-1], flush=True)

    versions = [f"telvaro {importlib.metadata.version('telvaro')}",
                f"STUMPY {importlib.metadata.version('stumpy')}"]
    title = "Smoke run (--quick): small sizes, not for quoting" if args.quick else \
        "MPdist and the consensus motif against STUMPY"
    text = "\n".join(machine(title, versions, time.perf_counter() - start) + [
        f"Z-normalized, m = {M}, random walks of 2^{e} values each. `telvaro.mpdist` against "
        "`stumpy.mpdist`; `telvaro.mpdist_matrix` against `stumpy.mpdist` of every pair; "
        "`telvaro.consensus_motif` against `stumpy.ostinato`. Each figure is from a fresh "
        "process with that many threads, after a warm-up call; seconds are the fastest of up "
        "to three calls, and *telvaro speed-up* is STUMPY's seconds over telvaro's. The run "
        "first checked that both give the same results on these inputs.", ""] + table) + "\n"
    print("\n" + text)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
