"""Accuracy of telvaro, STUMPY and pyscamp against an exact reference.

    python benchmarks/accuracy.py [--out benchmarks/accuracy.md]

Run in benchmarks/.venv (benchmarks/run.sh installs the peers there); the
public series come from packages that bundle them (statsmodels, pmdarima,
heartpy's PPG recording), installed here on first use. For every input and mode, the
reference is a brute-force matrix profile in extended precision (NumPy's
long double): each window centred and scaled on its own, every distance the
norm of a difference, no recurrence. The table gives the largest
|P - P_exact| over the windows with a finite exact value, and for telvaro
also whether exact repeats give 0.0 and the largest error of the distance
to the reported neighbour (recomputed exactly) against its P.
"""

from __future__ import annotations

import argparse
import importlib
import math
import subprocess
import sys
from pathlib import Path

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

import telvaro

N, SEED = 2000, 20240601


def exact_profile(T, m, normalize):
    W = sliding_window_view(np.asarray(T, dtype=np.float64), m).astype(np.longdouble)
    valid = np.isfinite(W).all(axis=1)
    W = np.where(valid[:, None], W, 0)
    if normalize:
        C = W - W.mean(axis=1, keepdims=True)
        sd = np.sqrt((C * C).mean(axis=1))
        valid &= sd > 0
        W = C / np.where(valid, sd, 1)[:, None]
    l, excl = len(W), math.ceil(m / 4)
    P = np.full(l, np.inf)
    idx = np.arange(l)
    for i in np.flatnonzero(valid):
        d = np.sqrt(((W - W[i]) ** 2).sum(axis=1))
        d[~valid | (np.abs(idx - i) <= excl)] = np.inf
        P[i] = float(d.min())
    return P, W, valid


def synthetic():
    rng = np.random.default_rng(SEED)
    walk = np.cumsum(rng.standard_normal(N))
    shifted = walk.copy()
    shifted[N // 2:] += 1e6
    repeat = shifted.copy()
    repeat[1500:1550] = repeat[300:350]
    spike = rng.standard_normal(N)
    spike[1000] = 1e6
    flat = rng.standard_normal(N)
    flat[800:1100] = 1 + 1e-9 * rng.standard_normal(300)
    return {
        "random walk": walk,
        "random walk + 1e6": walk + 1e6,
        "trend 1e3/sample + unit noise": 1e3 * np.arange(N) + rng.standard_normal(N),
        "random walk, second half +1e6": shifted,
        "exact repeat in that series": repeat,
        "unit noise + spike of 1e6": spike,
        "1 + 1e-9 noise stretch in noise": flat,
    }


def public():
    def need(module, package):
        try:
            return importlib.import_module(module)
        except ImportError:
            subprocess.run([sys.executable, "-m", "pip", "install", "-q", package], check=True)
            return importlib.import_module(module)

    series = {}
    sm = need("statsmodels.datasets", "statsmodels")
    co2 = sm.co2.load_pandas().data["co2"].to_numpy(dtype=float)
    series["statsmodels co2 (weekly, NaN gaps)"] = co2
    pm = need("pmdarima.datasets", "pmdarima")
    series["pmdarima load_taylor"] = np.asarray(pm.load_taylor(), dtype=float)
    series["pmdarima load_msft (close)"] = pm.load_msft()["Close"].to_numpy(dtype=float)
    hp = need("heartpy", "heartpy")
    bundled = Path(hp.__file__).parent / "data" / "data.csv"
    series["heartpy PPG (data.csv, first 4000)"] = np.asarray(hp.get_data(str(bundled)), float)[:4000]
    return series


def peers():
    found = {}
    try:
        import stumpy

        found["STUMPY"] = lambda T, m, normalize: np.asarray(
            stumpy.stump(T, m, normalize=normalize)[:, 0], dtype=float)
    except ImportError:
        pass
    try:
        import pyscamp

        found["pyscamp"] = lambda T, m, normalize: (
            np.asarray(pyscamp.selfjoin(T, m)[0], dtype=float) if normalize else None)
    except ImportError:
        pass
    return found


def max_error(P, exact):
    finite = np.isfinite(exact)
    if P is None:
        return "n/a"
    with np.errstate(invalid="ignore"):
        return f"{np.max(np.abs(P[finite] - exact[finite])):.1e}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", default=None)
    parser.add_argument("--no-public", action="store_true")
    args = parser.parse_args()
    others = peers()
    inputs = [(name, T, m) for name, T in synthetic().items() for m in (50, 100)]
    if not args.no_public:
        inputs += [(name, T, 20 if "msft" in name else 50) for name, T in public().items()]
    names = ["telvaro", *others]
    lines = ["| input | n | m | mode | " + " | ".join(names) +
             " | telvaro: neighbour distance vs P | bound 1e-9·√(2m) |",
             "|---|---:|---:|---|" + "---:|" * len(names) + "---:|---:|"]
    for name, T, m in inputs:
        for normalize in (True, False):
            exact, W, valid = exact_profile(T, m, normalize)
            mp = telvaro.matrix_profile(T, m, normalize=normalize, progress=False)
            errors = [max_error(mp.P, exact)]
            for peer in others.values():
                try:
                    errors.append(max_error(peer(T, m, normalize), exact))
                except Exception as error:  # a peer that refuses an input
                    errors.append(f"fails ({type(error).__name__})")
            has = mp.I >= 0
            k = np.flatnonzero(has)
            neighbour = np.sqrt(((W[k] - W[mp.I[k]]) ** 2).sum(axis=1)).astype(float)
            consistency = np.max(np.abs(neighbour - mp.P[k])) if len(k) else 0.0
            mode = "z-norm" if normalize else "raw"
            lines.append(f"| {name} | {len(T)} | {m} | {mode} | " + " | ".join(errors) +
                         f" | {consistency:.1e} | {1e-9 * math.sqrt(2 * m):.1e} |")
            print(lines[-1], flush=True)
    text = "\n".join(lines) + "\n"
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
