"""Command line of telvaro: ``telvaro demo`` (also ``python -m telvaro demo``)."""

from __future__ import annotations

import argparse
import sys
import time

import numpy as np

import telvaro


def demo_series(n: int = 20_000, m: int = 100, seed: int = 0):
    """A noisy signal with one pattern planted twice and one anomaly."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    T = np.sin(2 * np.pi * t / 250.0) + 0.3 * rng.standard_normal(n)
    pattern = np.sin(np.linspace(0, 6 * np.pi, m)) * np.linspace(1, 3, m)
    motif_at = (n // 5, 3 * n // 5)
    for start in motif_at:
        T[start:start + m] = pattern + 0.01 * rng.standard_normal(m)
    anomaly_at = 4 * n // 5
    T[anomaly_at:anomaly_at + m] = 2.5 * rng.standard_normal(m)
    return T, m, motif_at, anomaly_at


def run_demo(_args) -> int:
    T, m, motif_at, anomaly_at = demo_series()
    start = time.perf_counter()
    P = telvaro.selfjoin(T, m)
    seconds = time.perf_counter() - start
    l = len(P)
    pairs = l * l / 2
    motif = int(np.argmin(P))
    finite = np.where(np.isfinite(P), P, -np.inf)
    discord = int(np.argmax(finite))
    print(f"series of {len(T)} values, window m = {m}")
    print(f"planted: pattern at {motif_at[0]} and {motif_at[1]}, anomaly at {anomaly_at}")
    print(f"best motif window:  {motif} (distance {P[motif]:.4f})")
    print(f"top discord window: {discord} (distance {P[discord]:.4f})")
    print(f"self-join took {seconds:.3f} s, {pairs / seconds:.3g} pair evaluations per second")
    found = (min(abs(motif - s) for s in motif_at) <= m // 4
             and abs(discord - anomaly_at) <= m)
    print("both planted features found" if found else "planted features NOT found")
    return 0 if found else 1


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="telvaro", description="Matrix profiles of time series.")
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("demo", help="find a planted motif and anomaly in a generated series")
    args = parser.parse_args(argv)
    return {"demo": run_demo}[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
