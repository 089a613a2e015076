"""The join on a Dask cluster against the local run on the same cores.

    python benchmarks/bench_dask.py [n] [m] [repeats]

A self-join with indices (z-normalized) of a seeded random walk of n values
(default 2^18, m = 100): telvaro.matrix_profile on two threads in this
process, and matrix_profile(client=...) on a distributed.LocalCluster of two
single-threaded worker processes, with the default task sizes. The runs
alternate (local, cluster, local, ...) so that other load on a shared
machine falls on both alike; the cluster's result must equal the local one
byte for byte. Prints every run, the best of each, the tasks and the bytes
of window slices sent to the workers.
"""

import logging
import os
import sys
import time

import numpy as np

import telvaro
from telvaro import _dask


class CountingClient:
    """Passes everything to the client and counts the tasks and the bytes
    of the slices they are sent."""

    def __init__(self, client):
        self._client = client
        self.tasks = 0
        self.bytes = 0

    def __getattr__(self, name):
        return getattr(self._client, name)

    def submit(self, function, area, rows, cols, *args, **kwargs):
        self.tasks += 1
        for part in (rows, cols):
            if part is not None:
                self.bytes += sum(a.nbytes for a in part.values() if isinstance(a, np.ndarray))
        return self._client.submit(function, area, rows, cols, *args, **kwargs)


def main():
    import distributed

    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2**18
    m = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    T = np.cumsum(np.random.default_rng(0).standard_normal(n))
    print(f"self-join of {n} values, m = {m}, z-normalized, with indices; "
          f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')} locally")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None,
                                  silence_logs=logging.ERROR) as cluster, \
            distributed.Client(cluster) as client:
        # Loads the engine on the workers and in this process.
        telvaro.matrix_profile(T[:20_000], m, client=client, progress=False)
        telvaro.matrix_profile(T[:20_000], m, progress=False)
        local, remote = [], []
        expected = None
        for run in range(repeats):
            start = time.perf_counter()
            expected = telvaro.matrix_profile(T, m, progress=False)
            local.append(time.perf_counter() - start)
            counting = CountingClient(client)
            start = time.perf_counter()
            got = _dask.matrix_profile(T, m, client=counting, progress=False)
            remote.append(time.perf_counter() - start)
            same = all(getattr(got, k).tobytes() == getattr(expected, k).tobytes()
                       for k in ("P", "I", "left_P", "left_I", "right_P", "right_I"))
            print(f"run {run + 1}: local (2 threads) {local[-1]:.2f} s, "
                  f"cluster (2 workers x 1 thread) {remote[-1]:.2f} s, "
                  f"{counting.tasks} tasks, {counting.bytes / 1e6:.1f} MB of slices sent, "
                  f"identical bytes: {same}")
            if not same:
                sys.exit("the cluster's result differs from the local one")
    pairs = telvaro._engine.ProfileJob.self_join(T, m, True, True).pairs_total
    best_local, best_remote = min(local), min(remote)
    print(f"best: local {best_local:.2f} s ({pairs / best_local:.3g} pairs/s), cluster "
          f"{best_remote:.2f} s ({pairs / best_remote:.3g} pairs/s): cluster / local = "
          f"{best_remote / best_local:.3f}")


if __name__ == "__main__":
    main()
