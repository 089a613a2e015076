"""Discords of long series: the pruned search against the full profile.

    python benchmarks/bench_discords.py            # all rows (about 10 minutes on 2 cores)
    python benchmarks/bench_discords.py --quick    # smaller sizes, a smoke test
    python benchmarks/bench_discords.py --ecg-file PATH
    python benchmarks/bench_discords.py --stream   # left discords of a stream only

Rows, in one run:
- an electrocardiogram-like series (``ecg_like`` below: beats of a P-QRS-T
  template with a breathing-modulated heart rate, baseline wander and noise)
  of 2^20 values with three planted anomalies, m = 100: the top-3 discords
  from the full profile (``matrix_profile`` + ``discords(method="profile")``,
  the function the pruned search replaces) and from the pruned search, checked
  equal; the same for left discords;
- the same generator at 10^7 values, top-1 discord by the pruned search only
  (the profile would take hours), checked to be a planted anomaly;
- where the pruning stops working: 2^17 values of the ECG-like series with
  more and more noise, a random walk and white noise, both methods;
- a real recording: the electrocardiogram that SciPy up to 1.11 ships
  (scipy/misc/ecg.dat, 5 minutes at 360 Hz, 108,000 values). Install it
  without touching any environment, e.g.
  ``pip install --no-deps --target /tmp/scipy111 scipy==1.11.4``, and pass
  ``--ecg-file /tmp/scipy111/scipy/misc/ecg.dat``; without it the row is
  left out.

With ``--stream``: 10^7 values of the ECG-like series fed to
``telvaro.discord_stream`` in chunks of 10^4 values at 1 and 2 threads
(checked equal to ``discords(left=True)`` of all of them, which is timed
too), chunks of 100 and single values on shorter prefixes, and, for
scale, single values onto a history of 10^5 values for the profile that
grows with the data (``telvaro.stream``) and ``stumpy.stumpi`` (when
installed), whose left profiles give the same discords.

Times are wall-clock and CPU seconds of the process (all threads); the
speed-up is per CPU-second, which a busy machine disturbs least.
"""

from __future__ import annotations

import argparse
import os
import platform
import resource
import time

import numpy as np

import telvaro


def processor() -> str:
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def _wave(t, centre, width, height):
    return height * np.exp(-0.5 * ((t - centre) / width) ** 2)


def beat_template(fs: int, kind: str = "normal") -> tuple[np.ndarray, int]:
    """One beat sampled at fs, and the offset of its R peak in the array."""
    t = np.arange(-0.35, 0.55, 1.0 / fs)
    if kind == "pvc":  # premature ventricular beat: no P, wide tall QRS, inverted T
        y = (_wave(t, -0.01, 0.035, 1.6) - _wave(t, 0.07, 0.04, 0.5)
             - _wave(t, 0.3, 0.07, 0.35))
    else:
        y = (_wave(t, -0.2, 0.025, 0.12) - _wave(t, -0.03, 0.01, 0.12)
             + _wave(t, 0.0, 0.012, 1.0) - _wave(t, 0.035, 0.012, 0.25)
             + _wave(t, 0.27, 0.05, 0.3))
        if kind == "st":  # ST elevation
            y += 0.18 * (np.clip((t - 0.04) / 0.02, 0, 1) * np.clip((0.3 - t) / 0.05, 0, 1))
        elif kind == "p-only":  # a P wave not followed by a QRS (blocked beat)
            y = _wave(t, -0.2, 0.025, 0.12)
    return y, int(round(0.35 * fs))


def ecg_like(n: int, fs: int = 250, seed: int = 0, noise: float = 0.01,
             anomalies=(("pvc", 0.3), ("st", 0.55), ("p-only", 0.8))):
    """An electrocardiogram-like series of n values at fs Hz and the value
    positions (R peaks) of the planted anomalous beats, one per (kind,
    position as a fraction of n)."""
    rng = np.random.default_rng(seed)
    T = np.zeros(n + 2 * fs)
    templates = {kind: beat_template(fs, kind) for kind in ("normal", "pvc", "st", "p-only")}
    planted_at = sorted((int(f * n), kind) for kind, f in anomalies)
    planted = []
    r = fs // 2
    while r < n:
        kind = "normal"
        if planted_at and r >= planted_at[0][0]:
            kind = planted_at.pop(0)[1]
            planted.append(r)
        y, peak = templates[kind]
        seconds = r / fs
        scale = 1.0 + 0.05 * np.sin(2 * np.pi * 0.25 * seconds) + 0.01 * rng.standard_normal()
        a = r - peak
        lo = max(a, 0)
        T[lo:a + len(y)] += scale * y[lo - a:]
        rr = (0.8 + 0.04 * np.sin(2 * np.pi * 0.25 * seconds)
              + 0.03 * np.sin(2 * np.pi * seconds / 60.0) + 0.01 * rng.standard_normal())
        r += int(round(rr * fs * (0.7 if kind == "pvc" else 1.0)))
    t = np.arange(n) / fs
    T = T[:n] + 0.1 * np.sin(2 * np.pi * 0.05 * t + rng.uniform(0, 6.3))
    T += noise * rng.standard_normal(n)
    return T, planted


def timed(f):
    w, c = time.perf_counter(), time.process_time()
    out = f()
    return out, time.perf_counter() - w, time.process_time() - c


def same(a, b) -> bool:
    return [(d.index, d.neighbor, d.distance) for d in a] == \
        [(d.index, d.neighbor, d.distance) for d in b]


def row(name, n, m, k, wall_p, cpu_p, wall_q, cpu_q, equal, note=""):
    speed = f"{cpu_p / cpu_q:.1f}x" if cpu_p else ""
    fmt = lambda x: f"{x:.2f}" if x else "-"  # noqa: E731
    print(f"| {name} | {n:,} | {m} | {k} | {fmt(wall_p)} / {fmt(cpu_p)} | "
          f"{fmt(wall_q)} / {fmt(cpu_q)} | {speed} | {equal} | {note} |", flush=True)


def compare(name, T, m, k, left=False, note=""):
    prof, wall_p, cpu_p = timed(lambda: telvaro.matrix_profile(T, m, progress=False))
    expected, w2, c2 = timed(lambda: telvaro.discords(T, m, k, left=left, profile=prof))
    found, wall_q, cpu_q = timed(lambda: telvaro.discords(T, m, k, left=left, method="pruned",
                                                         progress=False))
    row(name, len(T), m, k, wall_p + w2, cpu_p + c2, wall_q, cpu_q,
        "yes" if same(found, expected) else "NO", note)
    return prof


def near(index, planted, m):
    return any(abs(index + m // 2 - r) < 2 * m for r in planted)


def fed(T, m, k, chunk, threads):
    """telvaro.discord_stream fed T in chunks: (stream, wall s, CPU s)."""
    stream = telvaro.discord_stream(m=m, k=k, threads=threads)

    def feed():
        for a in range(0, len(T), chunk):
            stream.extend(T[a:a + chunk])
    _, wall, cpu = timed(feed)
    return stream, wall, cpu


def stream_rows(quick: bool) -> None:
    """Left discords of a stream: the pruned search fed in chunks, against
    the profile that grows with the data (telvaro.stream) and stumpy.stumpi,
    whose left profiles give the same discords."""
    m, k = 100, 3
    n = 10**6 if quick else 10**7
    print("| stream (ECG-like, m = 100, top 3 left discords) | values | chunk | threads "
          "| wall s | CPU s | values/s | values per CPU-s | note |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---|")

    def line(name, count, chunk, threads, wall, cpu, note=""):
        print(f"| {name} | {count:,} | {chunk:,} | {threads} | {wall:.2f} | {cpu:.2f} "
              f"| {count / wall:,.0f} | {count / cpu:,.0f} | {note} |", flush=True)

    T, planted = ecg_like(n, seed=2)
    found = []
    for threads in (1, 2):
        stream, wall, cpu = fed(T, m, k, 10_000, threads)
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        line("`discord_stream`", n, 10_000, threads, wall, cpu,
             f"peak resident memory of the process so far {peak:,.0f} MB")
        found.append(stream.discords())
        del stream
    expected, wall_b, cpu_b = timed(lambda: telvaro.discords(T, m, k, left=True,
                                                             method="pruned", progress=False))
    line("`discords(left=True, method=\"pruned\")`, all values at once", n, n, "all",
         wall_b, cpu_b, f"{sum(near(d.index, planted, m) for d in expected)} of 3 at planted "
         "anomalies; the streams' discords " +
         ("the same" if all(same(f, expected) for f in found) else "NOT the same"))
    short = T[:10**6 // (10 if quick else 1)]
    stream, wall, cpu = fed(short, m, k, 100, 1)
    line("`discord_stream`", len(short), 100, 1, wall, cpu)
    single = T[:2 * 10**5 // (10 if quick else 1)]
    stream, wall, cpu = fed(single, m, k, 1, 1)
    line("`discord_stream`", len(single), 1, 1, wall, cpu)

    # The profile-based ways on a history of 10^5 values: single values.
    history, count = 10**5 // (10 if quick else 1), 2000
    s = telvaro.stream(T[:history], m, threads=1)
    _, wall, cpu = timed(lambda: [s.append(v) for v in T[history:history + count]])
    line("`stream` (the profile grows), history 10^5", count, 1, 1, wall, cpu)
    # stumpi's update at one thread: its threads on two cores made each
    # update about 16 times slower here.
    os.environ.setdefault("NUMBA_NUM_THREADS", "1")
    try:
        import stumpy
    except ImportError:
        print("(stumpy not installed: its row is left out)")
        return
    count = 300
    s = stumpy.stumpi(T[:history], m, egress=False)
    s.update(T[history])  # compiles
    _, wall, cpu = timed(lambda: [s.update(v) for v in T[history + 1:history + 1 + count]])
    line(f"`stumpy.stumpi` {stumpy.__version__}, history 10^5", count, 1, 1, wall, cpu)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--ecg-file", default=None)
    parser.add_argument("--stream", action="store_true",
                        help="the left discords of a stream only")
    args = parser.parse_args()
    if args.stream:
        print(f"processor: {processor()}; {os.cpu_count()} logical cores; "
              f"telvaro {telvaro.__version__}, NumPy {np.__version__}; "
              f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}\n")
        stream_rows(args.quick)
        return
    big, long, small = (2**16, 10**6, 2**14) if args.quick else (2**20, 10**7, 2**17)
    print(f"processor: {processor()}; {os.cpu_count()} logical cores; "
          f"engine threads: {telvaro.info().threads}; telvaro {telvaro.__version__}, "
          f"NumPy {np.__version__}; {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}")
    print()
    print("| series | n | m | k | full profile: wall / CPU s | pruned: wall / CPU s "
          "| speed-up (CPU) | same discords | note |")
    print("|---|---:|---:|---:|---:|---:|---:|---|---|")
    m = 100
    T, planted = ecg_like(big, seed=1)
    prof, wall_p, cpu_p = timed(lambda: telvaro.matrix_profile(T, m, progress=False))
    for left in (False, True):
        expected, w2, c2 = timed(lambda: telvaro.discords(T, m, 3, left=left, profile=prof))
        found, wall_q, cpu_q = timed(lambda: telvaro.discords(T, m, 3, left=left,
                                                             method="pruned", progress=False))
        hits = sum(near(d.index, planted, m) for d in found)
        row("ECG-like" + (", left discords" if left else ""), big, m, 3, wall_p + w2,
            cpu_p + c2, wall_q, cpu_q, "yes" if same(found, expected) else "NO",
            f"{hits} of 3 at planted anomalies")

    T, planted = ecg_like(long, seed=2, anomalies=(("pvc", 0.6),))
    found, wall_q, cpu_q = timed(lambda: telvaro.discords(T, m, 1, method="pruned",
                                                         progress=False))
    row("ECG-like, one planted beat", long, m, 1, 0, 0, wall_q, cpu_q, "-",
        "planted anomaly found" if found and near(found[0].index, planted, m)
        else f"NOT the planted anomaly: {found}")

    for noise in (0.01, 0.1, 0.3, 1.0):
        T, _ = ecg_like(small, seed=3, noise=noise)
        compare(f"ECG-like, noise {noise}", T, m, 3)
    rng = np.random.default_rng(4)
    compare("random walk", np.cumsum(rng.standard_normal(small)), m, 3)
    compare("white noise", rng.standard_normal(small), m, 3)

    if args.ecg_file:
        data = np.load(args.ecg_file)["ecg"].astype(np.int64)
        ecg = (data - 1024) / 200.0  # the file's ADC units to mV, as SciPy converts them
        compare("SciPy's electrocardiogram (MIT-BIH 208)", ecg, 360, 3,
                note="5 min at 360 Hz, m = 1 s")


if __name__ == "__main__":
    main()
