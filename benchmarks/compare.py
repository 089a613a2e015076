"""Time telvaro against STUMPY and pyscamp on the same inputs and check that
their distances agree.

Run through benchmarks/run.sh, which installs the peers into benchmarks/.venv:

    bash benchmarks/run.sh [--quick]

Every library gets the same seeded random walks (no constant windows, so the
z-normalized definitions of all three agree) and the same thread count. Each
timing is the median of its repeats, after a warm-up call on a small input
that keeps JIT compilation and thread start-up out of the figures. Pair
evaluations per second count the pairs the definition asks for (self-join:
pairs of windows further apart than the exclusion zone; AB-join: every window
of one series with every window of the other), the same count for every
library, whatever work it actually does.

Exit status 1 when a peer's distances disagree with telvaro's beyond the
stated tolerance.
"""

from __future__ import annotations

import argparse
import importlib.metadata
import json
import math
import os
import platform
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

import telvaro

SEED = 20240601
M_JOIN = 100
M_BATCH = 50
BATCH_LENGTH = 1_000

# The z-normalized distance is d^2 = 2m(1 - rho), so the agreement checks
# compare rho = 1 - d^2 / 2m, where a tolerance means the same at every m.
# STUMPY and telvaro work in double precision; both take rho from running
# updates along diagonals, whose rounding grows with n (about 1e-10 apart at
# n = 2^16 on random walks). 1e-8 leaves room for that growth up to 2^18 and
# is still orders of magnitude below what a wrong neighbour or a wrong
# exclusion zone makes (adjacent windows of a random walk differ by ~1e-4).
DOUBLE_RHO_TOL = 1e-8
# pyscamp's profile is float32: its double-precision rho is rounded to float32
# (<= 2^-25 near 1), converted to a distance in double and rounded to float32
# again (relative 2^-24 on d, 2^-23 on d^2, and d^2 / 2m = 1 - rho <= 2), so
# its rho is off by at most 2^-22 + 2^-25 plus double-precision noise.
PYSCAMP_RHO_TOL = 2.0**-21
# Windows whose exact nearest-neighbour rho is computed directly (two-pass
# z-normalization, one dot product per pair) to check telvaro on its own,
# including at the sizes no peer runs.
REFERENCE_SAMPLES = 64


def exclusion_zone(m: int) -> int:
    return math.ceil(m / 4)


def selfjoin_pairs(n: int, m: int) -> int:
    l = n - m + 1
    k = max(l - exclusion_zone(m) - 1, 0)
    return k * (k + 1) // 2


def abjoin_pairs(n1: int, n2: int, m: int) -> int:
    return (n1 - m + 1) * (n2 - m + 1)


def random_walk(n: int, seed: int) -> np.ndarray:
    return np.cumsum(np.random.default_rng(seed).standard_normal(n))


# --------------------------------------------------------------------------
# Libraries. Each returns float64 distances, +inf where there is no partner.


class Telvaro:
    name = "telvaro"

    def version(self):
        return telvaro.__version__

    def warm_up(self):
        T = random_walk(4_096, 1)
        telvaro.selfjoin(T, M_JOIN)
        telvaro.abjoin(T, T, M_JOIN)

    def selfjoin(self, T, m):
        return telvaro.selfjoin(T, m)

    def abjoin(self, TA, TB, m):
        return telvaro.abjoin(TA, TB, m)


class Stumpy:
    name = "STUMPY"

    def __init__(self):
        import stumpy

        self.stumpy = stumpy
        denom = stumpy.config.STUMPY_EXCL_ZONE_DENOM
        # STUMPY excludes |i - j| <= ceil(m / denom), as telvaro does with 4.
        self.same_exclusion = denom == 4
        self.note = f"exclusion zone ceil(m/{denom}), float64"

    def version(self):
        return self.stumpy.__version__

    def warm_up(self):
        # Compiles the numba kernels, once for each call signature used.
        T = random_walk(2_048, 1)
        self.stumpy.stump(T, M_JOIN)
        self.stumpy.stump(T, M_JOIN, random_walk(2_048, 2), ignore_trivial=False)
        self.stumpy.stump(T[:BATCH_LENGTH], M_BATCH)

    def selfjoin(self, T, m):
        return self.stumpy.stump(T, m)[:, 0].astype(np.float64)

    def abjoin(self, TA, TB, m):
        # Rows follow the windows of T_A; each holds its nearest window in T_B.
        return self.stumpy.stump(TA, m, TB, ignore_trivial=False)[:, 0].astype(np.float64)


class Pyscamp:
    name = "pyscamp"

    def __init__(self, threads):
        import pyscamp

        self.pyscamp = pyscamp
        # gpus=[] asks for the CPU path with this many threads; "double" is
        # SCAMP's most precise mode short of "ultra" and its default in pyscamp.
        self.kwargs = dict(threads=threads, gpus=[], precision="double")
        self.note = (
            "CPU-only build, precision='double', float32 output; "
            f"gpu_supported()={pyscamp.gpu_supported()}"
        )
        self.last_index = None

    def version(self):
        return importlib.metadata.version("pyscamp")

    def warm_up(self):
        T = random_walk(4_096, 1)
        self.selfjoin(T, M_JOIN)
        self.abjoin(T, T, M_JOIN)

    def _distances(self, result):
        profile, index = result
        self.last_index = np.asarray(index)
        P = np.asarray(profile, dtype=np.float64)
        # pyscamp reports a window without a match as NaN; telvaro as +inf.
        P[np.isnan(P)] = np.inf
        return P

    def selfjoin(self, T, m):
        return self._distances(self.pyscamp.selfjoin(T, m, **self.kwargs))

    def abjoin(self, TA, TB, m):
        # For each window of a, its nearest neighbour in b.
        return self._distances(self.pyscamp.abjoin(TA, TB, m, **self.kwargs))


def load_peers(threads):
    peers, unavailable = [], {}
    for name, make in (("STUMPY", Stumpy), ("pyscamp", lambda: Pyscamp(threads))):
        try:
            peer = make()
            peer.warm_up()
        except Exception as error:  # an uninstalled or broken peer is reported, not fatal
            unavailable[name] = f"{type(error).__name__}: {error}"
            continue
        peers.append(peer)
    return peers, unavailable


# --------------------------------------------------------------------------
# Timing


def time_call(fn, min_total, max_repeats):
    """Median seconds of fn() over repeats, with the last result. Repeats until
    min_total seconds have been spent or max_repeats calls were made."""
    times, result = [], None
    while len(times) < max_repeats and (not times or sum(times) < min_total):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), len(times), result


@dataclass
class Row:
    function: str
    n: int
    m: int
    library: str
    pairs: int
    seconds: float | None = None
    repeats: int = 0
    skipped: str = ""
    telvaro_seconds: float | None = None
    extra: dict = field(default_factory=dict)


def fmt_seconds(s):
    return f"{s:.3g}" if s < 10 else f"{s:.1f}"


def fmt_rate(r):
    return f"{r:.3g}"


# --------------------------------------------------------------------------
# Agreement


@dataclass
class Check:
    function: str
    n: int
    peer: str
    compared: int
    max_abs_distance: float
    max_abs_rho: float
    tolerance: float
    note: str = ""

    @property
    def ok(self):
        return self.max_abs_rho <= self.tolerance


def rho(P, m):
    return 1.0 - P * P / (2.0 * m)


def reference_rows(l):
    return np.sort(np.random.default_rng(SEED).choice(l, min(REFERENCE_SAMPLES, l), replace=False))


def znormalized_windows(T, m, start, stop):
    W = np.lib.stride_tricks.sliding_window_view(T, m)[start:stop]
    Z = W - W.mean(axis=1, keepdims=True)
    Z /= np.sqrt(np.einsum("ij,ij->i", Z, Z))[:, None]
    return Z


def exact_rho(TA, TB, m, rows, self_join, chunk=1 << 15):
    """Best rho of the windows `rows` of TA over the windows of TB."""
    ZA = np.stack([znormalized_windows(TA, m, i, i + 1)[0] for i in rows])
    best = np.full(len(rows), -np.inf)
    lB = len(TB) - m + 1
    for start in range(0, lB, chunk):
        stop = min(start + chunk, lB)
        R = znormalized_windows(TB, m, start, stop) @ ZA.T
        if self_join:
            j = np.arange(start, stop)[:, None]
            R[np.abs(j - rows[None, :]) <= exclusion_zone(m)] = -np.inf
        best = np.maximum(best, R.max(axis=0))
    return best


def reference_check(function, n, m, TA, TB, P_sampled, rows):
    expected = exact_rho(TA, TB, m, rows, function == "selfjoin")
    got = rho(np.asarray(P_sampled), m)
    d_expected = np.sqrt(np.maximum(2 * m * (1 - expected), 0))
    return Check(function, n, "exact, sampled", len(rows),
                 float(np.max(np.abs(np.asarray(P_sampled) - d_expected))),
                 float(np.max(np.abs(got - expected))), DOUBLE_RHO_TOL,
                 "telvaro against a direct computation")


def agreement(function, n, m, peer, P_telvaro, P_peer, index=None):
    tol = PYSCAMP_RHO_TOL if peer.name == "pyscamp" else DOUBLE_RHO_TOL
    note = ""
    keep = np.ones(P_telvaro.shape, dtype=bool)
    if P_telvaro.shape != P_peer.shape:
        return Check(function, n, peer.name, 0, math.inf, math.inf, tol,
                     f"shapes differ: {P_telvaro.shape} vs {P_peer.shape}")
    if peer.name == "pyscamp" and function != "abjoin" and index is not None:
        # SCAMP's self-join also admits the pair at distance exactly ceil(m/4),
        # which telvaro (and STUMPY) exclude. Where SCAMP's neighbour lies at that
        # distance its candidate set is larger, so it may only be closer; where
        # it lies further away, both minimise over the same windows.
        boundary = np.abs(index - np.arange(index.shape[-1])) <= exclusion_zone(m)
        closer = P_peer[boundary] <= P_telvaro[boundary] * (1 + 1e-6) + 1e-6
        if not closer.all():
            note = f"{int((~closer).sum())} boundary windows farther than telvaro's; "
            tol = -1.0  # forces FAIL
        keep = ~boundary
        note += f"{int(boundary.sum())} windows with a neighbour at distance ceil(m/4) checked as <= only"
    if peer.name == "STUMPY" and not peer.same_exclusion:
        return Check(function, n, peer.name, 0, math.nan, math.nan, tol,
                     "exclusion zone differs from ceil(m/4): not compared")
    a, b = P_telvaro[keep], P_peer[keep]
    finite = np.isfinite(a) & np.isfinite(b)
    mismatch_inf = int((np.isfinite(a) != np.isfinite(b)).sum())
    if mismatch_inf:
        note += f"; {mismatch_inf} windows finite in one and not the other"
        tol = -1.0
    a, b = a[finite], b[finite]
    if a.size == 0:
        return Check(function, n, peer.name, 0, 0.0, 0.0, tol, note.lstrip("; "))
    return Check(
        function, n, peer.name, int(a.size),
        float(np.max(np.abs(a - b))),
        float(np.max(np.abs(rho(a, m) - rho(b, m)))),
        tol, note.lstrip("; "),
    )


# --------------------------------------------------------------------------
# Peak memory of one self-join, in a fresh process


def status_kib(field_name):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field_name + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field_name} not in /proc/self/status")


def measure_peak_child(n, m):
    """Runs in the child: one self-join of n values, reporting its time and the
    resident-set high-water mark above what was resident just before."""
    T = np.empty(n)
    np.random.default_rng(SEED).standard_normal(out=T)  # the series random_walk(n, SEED) gives
    np.cumsum(T, out=T)  # in place: no temporary raises the high-water mark
    telvaro.selfjoin(T[:4_096], m)  # starts the backend and the thread pool
    try:
        # Writing 5 resets VmHWM to the current RSS (Linux >= 4.0).
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        reset = True
    except OSError:
        reset = False
    before = status_kib("VmRSS")
    hwm_before = status_kib("VmHWM")
    start = time.perf_counter()
    P = telvaro.selfjoin(T, m)
    seconds = time.perf_counter() - start
    peak = status_kib("VmHWM")
    print(json.dumps(dict(seconds=seconds, rss_before_kib=before, hwm_kib=peak,
                          sampled=P[reference_rows(P.size)].tolist(),
                          hwm_before_kib=hwm_before, reset=reset, l=int(P.size))))


def measure_peak(n, m, threads):
    out = subprocess.run(
        [sys.executable, __file__, "--peak-child", str(n), str(m)],
        check=True, capture_output=True, text=True,
    ).stdout
    r = json.loads(out.strip().splitlines()[-1])
    l = r["l"]
    mib = 1024 * 1024
    delta = (r["hwm_kib"] - r["rss_before_kib"]) * 1024
    # The target: the output twice (result buffer and returned array), the
    # working copy (n), two statistics arrays and one partial profile per
    # thread, all doubles; per-thread tiles come on top.
    target_doubles = 2 * l + n + 2 * l + threads * l
    r.update(
        n=n, m=m, threads=threads,
        delta_mib=delta / mib,
        delta_l=delta / (8 * l),
        target_mib=8 * target_doubles / mib,
        input_mib=8 * n / mib,
    )
    return r


# --------------------------------------------------------------------------


def machine_header(args, libraries, unavailable):
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    versions = [f"telvaro {telvaro.__version__}"]
    for lib in libraries[1:]:
        versions.append(f"{lib.name} {lib.version()}")
    for name in unavailable:
        versions.append(f"{name} unavailable")
    versions += [f"NumPy {np.__version__}", f"Python {platform.python_version()}"]
    lines = [
        f"- Machine: {cpu}, {os.cpu_count()} logical cores "
        f"({len(os.sched_getaffinity(0))} usable), {platform.system()} {platform.release()}",
        f"- Threads: {args.threads} for every library "
        f"(OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}, "
        f"NUMBA_NUM_THREADS={os.environ.get('NUMBA_NUM_THREADS', 'unset')}, pyscamp threads={args.threads})",
        f"- Versions: {', '.join(versions)}",
    ]
    for lib in libraries[1:]:
        lines.append(f"- {lib.name}: {lib.note}")
    for name, why in unavailable.items():
        lines.append(f"- {name}: unavailable ({why})")
    lines.append(f"- Date: {time.strftime('%Y-%m-%d %H:%M %Z')}")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes only: a smoke test")
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--peer-limit", type=float, default=150.0,
                        help="skip a call whose predicted time exceeds this many seconds")
    parser.add_argument("--solo-limit", type=float, default=200.0,
                        help="the same for telvaro's sizes beyond the peers' (the self-join there always runs)")
    parser.add_argument("--output", default=str(Path(__file__).with_name("results.md")))
    parser.add_argument("--peak-child", nargs=2, type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.peak_child:
        measure_peak_child(*args.peak_child)
        return 0

    run_start = time.perf_counter()
    if args.quick:
        join_sizes, telvaro_only_sizes, batch_count, peak_n = [2**14, 2**16], [], 200, 2**16
        min_total, max_repeats = 1.0, 3
    else:
        join_sizes, telvaro_only_sizes, batch_count, peak_n = [2**14, 2**16, 2**17, 2**18], [2**20], 2_000, 2**20
        min_total, max_repeats = 3.0, 5

    tv = Telvaro()
    tv.warm_up()
    peers, unavailable = load_peers(args.threads)
    libraries = [tv] + peers
    rows: list[Row] = []
    checks: list[Check] = []
    # Seconds per pair of each library's last timed call, to predict the next.
    pace: dict[tuple[str, str], float] = {}

    def run(function, n, lib, fn, pairs, limit=None):
        """Times fn unless its time, predicted from the library's pace on the
        previous size, exceeds limit (default: the peer limit, none for telvaro)."""
        row = Row(function, n, M_JOIN if function != "batch" else M_BATCH, lib.name, pairs)
        if limit is None and lib is not tv:
            limit = args.peer_limit
        predicted = pace.get((function, lib.name), 0.0) * pairs
        if limit is not None and predicted > limit:
            row.skipped = f"skipped (>{limit:g} s)"
            rows.append(row)
            print(f"  {lib.name:8s} {row.skipped}, predicted {predicted:.0f} s", flush=True)
            return row, None
        row.seconds, row.repeats, result = time_call(fn, min_total, max_repeats)
        pace[(function, lib.name)] = row.seconds / pairs
        rows.append(row)
        print(f"  {lib.name:8s} {row.seconds:9.4f} s  ({row.repeats} repeats)", flush=True)
        return row, result

    for function in ("selfjoin", "abjoin"):
        for n in join_sizes:
            TA = random_walk(n, SEED)
            TB = random_walk(n, SEED + 1)
            if function == "selfjoin":
                pairs = selfjoin_pairs(n, M_JOIN)
                call = lambda lib: (lambda: lib.selfjoin(TA, M_JOIN))  # noqa: E731
            else:
                pairs = abjoin_pairs(n, n, M_JOIN)
                call = lambda lib: (lambda: lib.abjoin(TA, TB, M_JOIN))  # noqa: E731
            print(f"{function} n={n} m={M_JOIN}", flush=True)
            base, P_tv = run(function, n, tv, call(tv), pairs)
            rows_ref = reference_rows(P_tv.size)
            checks.append(reference_check(function, n, M_JOIN, TA, TA if function == "selfjoin" else TB,
                                          P_tv[rows_ref], rows_ref))
            for peer in peers:
                row, P_peer = run(function, n, peer, call(peer), pairs)
                row.telvaro_seconds = base.seconds
                if P_peer is not None:
                    checks.append(agreement(function, n, M_JOIN, peer, P_tv, P_peer,
                                            getattr(peer, "last_index", None)))
        for n in telvaro_only_sizes:
            pairs = selfjoin_pairs(n, M_JOIN) if function == "selfjoin" else abjoin_pairs(n, n, M_JOIN)
            print(f"{function} n={n} m={M_JOIN} (telvaro only)", flush=True)
            if function == "selfjoin" and n == peak_n:
                continue  # timed by the peak-memory run below, in its own process
            TA = random_walk(n, SEED)
            TB = random_walk(n, SEED + 1)
            fn = (lambda: tv.selfjoin(TA, M_JOIN)) if function == "selfjoin" else (lambda: tv.abjoin(TA, TB, M_JOIN))
            _, P_tv = run(function, n, tv, fn, pairs, limit=args.solo_limit)
            if P_tv is not None:
                rows_ref = reference_rows(P_tv.size)
                checks.append(reference_check(function, n, M_JOIN, TA, TB, P_tv[rows_ref], rows_ref))

    # Batch: many short series at once against a loop of single self-joins.
    print(f"batch {batch_count} x {BATCH_LENGTH} m={M_BATCH}", flush=True)
    rng = np.random.default_rng(SEED)
    B = np.cumsum(rng.standard_normal((batch_count, BATCH_LENGTH)), axis=1)
    pairs = batch_count * selfjoin_pairs(BATCH_LENGTH, M_BATCH)

    class Loop:
        """A loop of single self-joins over the rows, the alternative to a batch."""

        def __init__(self, lib):
            self.lib, self.name = lib, f"{lib.name} loop"
            self.index = None

        def __call__(self):
            profiles, indices = [], []
            for series in B:
                profiles.append(self.lib.selfjoin(series, M_BATCH))
                indices.append(getattr(self.lib, "last_index", None))
            if indices[0] is not None:
                self.index = np.stack(indices)
            return np.stack(profiles)

    base, P_batch = run("batch", BATCH_LENGTH, tv, lambda: telvaro.selfjoin_batch(B, M_BATCH), pairs)
    base.library = "telvaro batch"
    for lib in libraries:
        loop = Loop(lib)
        row, P_loop = run("batch", BATCH_LENGTH, loop, loop, pairs)
        row.telvaro_seconds = base.seconds
        if P_loop is None:
            continue
        if lib is tv:
            # One thread per series in the batch, all threads on each single
            # self-join: different reduction orders, so rounding may differ.
            print(f"  telvaro batch vs loop: max abs difference {np.max(np.abs(P_loop - P_batch)):.3g}",
                  flush=True)
        else:
            checks.append(agreement("batch", BATCH_LENGTH, M_BATCH, lib, P_batch, P_loop, loop.index))

    print(f"peak memory: telvaro selfjoin n={peak_n} in a fresh process", flush=True)
    peak = measure_peak(peak_n, M_JOIN, args.threads)
    if peak_n in telvaro_only_sizes:
        rows.insert(
            [i for i, r in enumerate(rows) if r.function == "selfjoin"][-1] + 1,
            Row("selfjoin", peak_n, M_JOIN, "telvaro", selfjoin_pairs(peak_n, M_JOIN),
                peak["seconds"], 1),
        )
        T = random_walk(peak_n, SEED)
        checks.append(reference_check("selfjoin", peak_n, M_JOIN, T, T, peak["sampled"],
                                      reference_rows(peak["l"])))

    # ----------------------------------------------------------------------
    elapsed = time.perf_counter() - run_start
    title = "Smoke run (--quick): small sizes on a shared machine; not for quoting" if args.quick \
        else "Benchmark results"
    out = [f"# {title}", ""]
    out += machine_header(args, libraries, unavailable)
    out += [f"- Run time: {elapsed:.0f} s (installs excluded)", ""]
    out += [
        "Seconds are the median of the repeats shown. Pairs/s counts the pairs of windows the "
        "definition asks for, the same for every library. *telvaro speed-up* is the peer's "
        "seconds over telvaro's on the same input (for the batch: over `selfjoin_batch`). "
        f"All joins are z-normalized, m = {M_JOIN} for the joins, {M_BATCH} for the batch "
        f"of {batch_count} series of {BATCH_LENGTH} values.",
        "",
        "| function | n | m | mode | library | seconds | repeats | pairs/s | telvaro speed-up |",
        "|---|---:|---:|---|---|---:|---:|---:|---:|",
    ]
    for r in rows:
        n = f"{batch_count} × {r.n}" if r.function == "batch" else f"2^{int(math.log2(r.n))}"
        if r.seconds is None:
            cells = [r.skipped, "", "", ""]
        else:
            ratio = f"{r.seconds / r.telvaro_seconds:.2f}×" if r.telvaro_seconds else ""
            cells = [fmt_seconds(r.seconds), str(r.repeats), fmt_rate(r.pairs / r.seconds), ratio]
        out.append(f"| {r.function} | {n} | {r.m} | z-norm | {r.library} | " + " | ".join(cells) + " |")
    for name in unavailable:
        out.append(f"| all | | | | {name} | unavailable | | | |")

    out += [
        "",
        "## Agreement with telvaro",
        "",
        "Max differences over the windows compared, on random walks (no constant windows). "
        "ρ = 1 − d²/2m is compared against the tolerance: "
        f"STUMPY and the direct computation {DOUBLE_RHO_TOL:g} (double precision), "
        f"pyscamp 2^-21 = {PYSCAMP_RHO_TOL:.3g} (its profile is float32).",
        "",
        "| function | n | peer | windows compared | max abs Δd | max abs Δρ | tolerance | verdict | note |",
        "|---|---:|---|---:|---:|---:|---:|---|---|",
    ]
    for c in checks:
        n = f"{batch_count} × {c.n}" if c.function == "batch" else f"2^{int(math.log2(c.n))}"
        out.append(
            f"| {c.function} | {n} | {c.peer} | {c.compared} | {c.max_abs_distance:.3g} | "
            f"{c.max_abs_rho:.3g} | {max(c.tolerance, 0):.3g} | {'ok' if c.ok else '**FAIL**'} | {c.note} |"
        )

    out += [
        "",
        "## Peak memory of one telvaro self-join",
        "",
        f"n = 2^{int(math.log2(peak_n))}, m = {M_JOIN}, {args.threads} threads, in a fresh process "
        f"(l = {peak['l']} windows; the input, {peak['input_mib']:.1f} MiB, was resident before). "
        "Measured as the rise of the resident-set high-water mark (VmHWM) over the resident set "
        "just before the call" + ("" if peak["reset"] else " (VmHWM could not be reset: an upper bound)") + ".",
        "",
        f"- Measured peak above what was resident before the call: **{peak['delta_mib']:.1f} MiB** = {peak['delta_l']:.2f} l doubles "
        f"(the call took {peak['seconds']:.2f} s).",
        f"- Target without the per-thread tiles: output twice (2 l) + working copy (n) + statistics (2 l) "
        f"+ partial profiles ({args.threads} l) = {peak['target_mib']:.1f} MiB. The measured peak is "
        f"{abs(peak['delta_mib'] - peak['target_mib']):.1f} MiB "
        f"{'below' if peak['delta_mib'] <= peak['target_mib'] else 'above'} it, per-thread tiles included.",
    ]
    text = "\n".join(out) + "\n"
    Path(args.output).write_text(text)
    print()
    print(text)
    failed = [c for c in checks if not c.ok]
    if failed:
        print(f"FAIL: {len(failed)} agreement check(s) beyond tolerance", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
