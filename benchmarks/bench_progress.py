"""What progress reporting costs: a join with the bar drawn against one
without, and a Ctrl-C's time to the end of the process.

    python benchmarks/bench_progress.py [n]

Times telvaro.matrix_profile (n = 2^17 values, m = 100) with progress=False
and with progress=True (a tqdm bar on stderr, sent to /dev/null here),
interleaved, best of three each, in this process. Then starts
`telvaro selfjoin` on 2^19 values in a child process, sends SIGINT 1.5 s
in and reports the time until the child has ended (five times).
"""

import os
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np

import telvaro


def join_cost(n):
    T = np.cumsum(np.random.default_rng(0).standard_normal(n))
    telvaro.matrix_profile(T, 100, progress=False)
    best = {False: float("inf"), True: float("inf")}
    stderr = sys.stderr
    with open(os.devnull, "w") as sink:
        for _ in range(3):
            for progress in (False, True):
                sys.stderr = sink
                start = time.perf_counter()
                telvaro.matrix_profile(T, 100, progress=progress)
                best[progress] = min(best[progress], time.perf_counter() - start)
                sys.stderr = stderr
    print(f"| n | bar off s | bar on s | cost |")
    print(f"| ---: | ---: | ---: | ---: |")
    print(f"| {n} | {best[False]:.3f} | {best[True]:.3f} | "
          f"{(best[True] / best[False] - 1) * 100:+.1f} % |")


def interrupt_times():
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "long.npy")
        np.save(source, np.cumsum(np.random.default_rng(1).standard_normal(2 ** 19)))
        times = []
        for _ in range(5):
            child = subprocess.Popen([sys.executable, "-m", "telvaro", "selfjoin", source,
                                      "-m", "100"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
            time.sleep(1.5)
            child.send_signal(signal.SIGINT)
            sent = time.monotonic()
            status = child.wait(timeout=120)
            times.append(time.monotonic() - sent)
            assert status == 130, status
    print(f"command line, SIGINT 1.5 s into a self-join of 2^19 values: exit 130 after "
          f"{min(times):.3f} to {max(times):.3f} s (5 runs)")


if __name__ == "__main__":
    join_cost(int(sys.argv[1]) if len(sys.argv) > 1 else 2 ** 17)
    interrupt_times()
