"""The figures of docs/scaling.md from a measured single-core rate.

    python benchmarks/scaling_plan.py [pairs_per_second] [m]

pairs_per_second comes from benchmarks/single_core_rate.py. For self-joins
of 10^8 and 10^9 values and several task sizes (blocks of the tile grid, as
telvaro._dask cuts them) prints the pairs, core-hours, tasks, the bytes sent
to and returned from each task and in all, and the hours and traffic at the
client on 100 and 1,000 cores.
"""

import sys

from telvaro import _dask, _engine

# Per window: X (8 bytes; a slice holds m - 1 values more) and mu, df, dg,
# scale, norm2 (8 bytes each) go out; a score and an index (16 bytes) per window of
# each side come back.
SENT_PER_WINDOW = 48
RETURNED_PER_WINDOW = 16


def main():
    rate = float(sys.argv[1]) if len(sys.argv) > 1 else 1.24e9
    m = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    tile = _engine.join_tile_side(m)
    default = _dask.Blocks.side_for(m, _dask.TASK_SECONDS * _dask.PAIRS_PER_SECOND)
    print(f"{rate:.3g} pairs/s per core, m = {m}, tiles of {tile} windows "
          f"({tile * tile / rate * 1e3:.1f} ms), default block {default} windows")
    for n in (10**8, 10**9):
        l = n - m + 1
        pairs = int(_engine.join_pairs(m, True, 0, l, 0, l))
        core_hours = pairs / rate / 3600
        print(f"\nn = {n:.0e}: {pairs:.3e} pairs, {core_hours:,.0f} core-hours")
        for side in (default, 4 * default, 16 * default):
            blocks = -(-l // side)
            tasks = blocks * (blocks + 1) // 2
            sent = 2 * side * SENT_PER_WINDOW + 2 * (m - 1) * 8  # two slices
            sent_diagonal = side * SENT_PER_WINDOW + (m - 1) * 8  # one slice for both
            returned = 2 * side * RETURNED_PER_WINDOW
            total_sent = (tasks - blocks) * sent + blocks * sent_diagonal
            total_returned = tasks * returned
            print(f"  block {side} windows ({side // tile} tiles), task {side * side / rate:.1f} s: "
                  f"{tasks:.3g} tasks, {sent / 1e6:.2f} MB sent and {returned / 1e6:.2f} MB "
                  f"returned per task, {total_sent / 1e12:.3g} TB and "
                  f"{total_returned / 1e12:.3g} TB in all")
            for cores in (100, 1000):
                seconds = core_hours * 3600 / cores
                print(f"    {cores:>5} cores: {seconds / 3600:,.1f} h, {tasks / seconds:.3g} tasks/s, "
                      f"{total_sent / seconds / 1e6:,.0f} MB/s out of and "
                      f"{total_returned / seconds / 1e6:,.0f} MB/s into the client")


if __name__ == "__main__":
    main()
