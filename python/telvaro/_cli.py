"""The ``telvaro`` command (also ``python -m telvaro``): arguments, the
commands and what they print."""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
import time
import warnings
from dataclasses import replace
from pathlib import Path

import numpy as np

from . import (_api, _demo, _io, _match, _motifs, _pan, _plot, _profile, _snippets, _system,
               _time)
from ._io import CommandError


def _require_matplotlib() -> None:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise CommandError("--plot needs matplotlib: pip install telvaro[plot]") from None


def _check_outputs(args) -> None:
    """Everything to be written is checked before anything is computed."""
    _io.check_writable(args.output, _io.PROFILE_FORMATS)
    if getattr(args, "plot", None):
        _require_matplotlib()
        _io.check_writable(args.plot)


def _window(m: int, length: int, what: str) -> int:
    if not 1 <= m <= length:
        raise CommandError(f"window size -m {m} must satisfy 1 <= m <= {length} ({what})")
    return m


# --- reporting --------------------------------------------------------------


def _timing(what: str, seconds: float, pairs: int, threads: int | None = None,
            local: bool = True) -> str:
    """The speed line; for a run on this machine, with the kernel version
    and the thread count it ran on."""
    rate = f", {pairs / seconds:.3g} pair evaluations per second" if seconds > 0 else ""
    where = ""
    if local:
        found = _system.info()
        count = threads or found.threads
        where = f" ({found.kernel} kernels, {count} thread{'s' if count != 1 else ''})"
    return f"{what} took {seconds:.3f} s for {pairs:,} pairs of windows{rate}{where}"


class _VersionAction(argparse.Action):
    """--version: the package version, the kernel version in use, the
    processor features found and the thread count."""

    def __init__(self, option_strings, dest=argparse.SUPPRESS, default=argparse.SUPPRESS,
                 help="show the version, the kernels in use and the thread count, and exit"):
        super().__init__(option_strings, dest=dest, default=default, nargs=0, help=help)

    def __call__(self, parser, namespace, values, option_string=None):
        try:
            text = str(_system.info())
        except ValueError as error:
            parser.exit(1, f"telvaro: error: {error}\n")
        print(text)
        parser.exit(0)


def _mode(normalize: bool) -> str:
    return "z-normalized" if normalize else "raw"


def _at(index: int, stamp) -> str:
    """A window's position, with the time stamp of its first value if known."""
    return f"{index}" if stamp is None else f"{index} ({_io.stamp_text(stamp)})"


def _print_findings(motifs, discords, k: int, pair=None) -> None:
    """Nothing when none were asked for (-k 0). ``pair``: the files of an
    AB-join, whose motifs are a window of the first matching one of the
    second."""
    if k == 0:
        return
    if motifs:
        if pair:
            print(f"closest matches (window of {pair[0]}, its nearest window of {pair[1]}):")
        else:
            print("top motifs (window, nearest neighbour, distance):")
        for n, motif in enumerate(motifs, 1):
            first = _at(motif.index, motif.time)
            second = _at(motif.neighbor, motif.neighbor_time)
            which = (f"window {first} of {pair[0]} matches window {second} of {pair[1]}" if pair
                     else f"windows {first} and {second}")
            print(f"  {n}. {which}, distance {motif.distance:.4f}")
    else:
        print("no motifs: no window has a valid partner")
    if discords:
        if pair:
            print(f"top discords (window of {pair[0]}, distance to its nearest window of "
                  f"{pair[1]}):")
        else:
            print("top discords (window, distance to nearest neighbour):")
        for n, discord in enumerate(discords, 1):
            print(f"  {n}. window {_at(discord.index, discord.time)}, "
                  f"distance {discord.distance:.4f}")


def _write(args, profile) -> None:
    if args.output:
        neighbors = profile.time if profile.other is None else profile.other_time
        if profile.k > 1:  # a time per neighbour would be a column per neighbour
            neighbors = None
        _io.write_profile(args.output, profile.P, profile.I, profile.left_P, profile.left_I,
                          profile.right_P, profile.right_I, time=profile.time,
                          neighbor_time=None if neighbors is None
                          else _time.take(neighbors, profile.I), stdout=args.stdout)
        if args.output != "-":
            print(f"profile written to {args.output}")


def _progress(args):
    """The progress= argument: a bar on stderr when it is a terminal, unless --quiet."""
    return False if args.quiet else None


def _budget_note(profile) -> None:
    if not profile.complete:
        print(f"time budget reached: {profile.fraction:.1%} of the pairs evaluated; every "
              "distance is an upper bound of the exact one")


# --- commands ---------------------------------------------------------------


def run_selfjoin(args) -> int:
    _check_outputs(args)
    series = _io.read_series(args.file, args.column, args.time)
    T = series.values
    m = _window(args.m, len(T), f"the series has {len(T)} values")
    normalize = not args.raw
    print(f"{args.file}: {len(T)} values, window m = {m}, {_mode(normalize)} distance")
    start = time.perf_counter()
    if args.scheduler:
        if args.threads is not None:
            raise CommandError("--threads is set by the cluster's workers with --scheduler")
        from ._dask import matrix_profile_on_cluster

        profile = replace(matrix_profile_on_cluster(args.scheduler, T, m, normalize,
                                                    progress=_progress(args), k=args.neighbors),
                          time=series.time)
    else:
        profile = _profile.matrix_profile(T, m, k=args.neighbors, normalize=normalize,
                                          progress=_progress(args), max_seconds=args.max_seconds,
                                          threads=args.threads, time=series.time)
    seconds = time.perf_counter() - start
    P = profile._nearest().P
    motifs = profile.motifs(args.top)
    discords = profile.discords(args.top)
    pairs = round(_profile.selfjoin_pairs(len(T), m) * profile.fraction)
    print(_timing("self-join", seconds, pairs, args.threads, local=not args.scheduler))
    _budget_note(profile)
    _print_findings(motifs, discords, args.top)
    _write(args, profile)
    if args.plot:
        _plot.plot_profile(T, P, m, motifs, discords, path=args.plot, time=series.time,
                           title=f"{args.file}: matrix profile, m = {m}, {_mode(normalize)}")
        print(f"plot written to {args.plot}")
    return 0


def run_discords(args) -> int:
    from ._discords import discords

    series = _io.read_series(args.file, args.column, args.time)
    T = series.values
    m = _window(args.m, len(T), f"the series has {len(T)} values")
    normalize = not args.raw
    print(f"{args.file}: {len(T)} values, window m = {m}, {_mode(normalize)} distance")
    start = time.perf_counter()
    found = discords(T, m, args.top, normalize=normalize, method=args.method, left=args.left,
                     progress=_progress(args), time=series.time, max_seconds=args.max_seconds,
                     threads=args.threads)
    seconds = time.perf_counter() - start
    kind = "left discords" if args.left else "discords"
    print(f"{found.method} search for the top {args.top} {kind} took {seconds:.3f} s")
    if not found.proven:
        print("time budget reached: the best discords among the windows examined so far "
              "(each distance exact)")
    if not found:
        print("no discords: no window has a valid neighbour")
    for n, d in enumerate(found, 1):
        print(f"  {n}. window {_at(d.index, d.time)}, distance {d.distance:.4f} to window "
              f"{_at(d.neighbor, d.neighbor_time)}")
    return 0


def run_abjoin(args) -> int:
    _check_outputs(args)
    series = _io.read_series(args.file_a, args.column, args.time)
    T1 = series.values
    series_b = _io.read_series(args.file_b, args.column_b if args.column_b is not None
                               else args.column, args.time_b)
    T2 = series_b.values
    m = _window(args.m, min(len(T1), len(T2)),
                f"the series have {len(T1)} and {len(T2)} values")
    normalize = not args.raw
    print(f"{args.file_a}: {len(T1)} values against {args.file_b}: {len(T2)} values, "
          f"window m = {m}, {_mode(normalize)} distance")
    start = time.perf_counter()
    profile = _profile.matrix_profile(T1, m, T2, normalize=normalize, progress=_progress(args),
                                      max_seconds=args.max_seconds, threads=args.threads,
                                      time=series.time, other_time=series_b.time)
    seconds = time.perf_counter() - start
    P = profile.P
    matches = profile.motifs(args.top)
    discords = profile.discords(args.top)
    l1, l2 = len(T1) - m + 1, len(T2) - m + 1
    print(_timing("AB-join", seconds, round(l1 * l2 * profile.fraction), args.threads))
    _budget_note(profile)
    _print_findings(matches, discords, args.top, pair=(args.file_a, args.file_b))
    _write(args, profile)
    if args.plot:
        _plot.plot_profile(T1, P, m, matches, discords, path=args.plot, time=series.time,
                           other=T2, other_time=series_b.time,
                           title=f"{args.file_a} against {args.file_b}: AB-join profile, "
                                 f"m = {m}, {_mode(normalize)}")
        print(f"plot written to {args.plot}")
    return 0


def _picture_and_series(args) -> _io.Series:
    """The picture's path is checked before anything is read or computed."""
    if args.plot:
        _require_matplotlib()
        _io.check_writable(args.plot)
    return _io.read_series(args.file, args.column, args.time)


def run_segments(args) -> int:
    series = _picture_and_series(args)
    T = series.values
    m = _window(args.m, len(T), f"the series has {len(T)} values")
    normalize = not args.raw
    print(f"{args.file}: {len(T)} values, window m = {m}, {_mode(normalize)} distance")
    start = time.perf_counter()
    profile = _profile.matrix_profile(T, m, normalize=normalize, progress=_progress(args),
                                      threads=args.threads, time=series.time)
    print(_timing("self-join", time.perf_counter() - start, _profile.selfjoin_pairs(len(T), m),
                  args.threads))
    found = profile.segments(args.regimes, args.L)
    if len(found.boundaries) == 0:
        print("no regime boundary: the arc curve has no dip below 1")
    else:
        print("regime boundaries (window, corrected arc curve there), deepest first:")
        for n, at in enumerate(found.boundaries, 1):
            print(f"  {n}. window {_at(at, None if profile.time is None else profile.time[at])}, "
                  f"curve {found.curve[at]:.3f}")
    if args.plot:
        _plot.plot_segments(T, found.curve, found.boundaries, m, path=args.plot,
                            time=profile.time)
        print(f"plot written to {args.plot}")
    return 0


def run_pan(args) -> int:
    series = _picture_and_series(args)
    T = series.values
    sizes = range(args.min, args.max + 1, args.step)
    print(f"{args.file}: {len(T)} values, window sizes {args.min} to {args.max} in steps of "
          f"{args.step} ({len(sizes)} sizes), z-normalized distance")
    start = time.perf_counter()
    pan = _pan.pan_profile(T, sizes, max_seconds=args.max_seconds, progress=_progress(args),
                           threads=args.threads, time=series.time)
    print(f"pan profile took {time.perf_counter() - start:.3f} s for {int(pan.computed.sum())} "
          f"of {len(sizes)} window sizes")
    scores = dict(zip(pan.m_values.tolist(), pan.motif_scores().tolist()))
    print("sharpest motifs (window size, best motif's distance / 2√m):")
    for n, m in enumerate(pan.best_window_sizes(args.top).tolist(), 1):
        print(f"  {n}. m = {m}, {scores[m]:.4f}")
    if args.plot:
        pan.plot(path=args.plot)
        print(f"plot written to {args.plot}")
    return 0


def run_snippets(args) -> int:
    series = _picture_and_series(args)
    T = series.values
    m = _window(args.m, len(T), f"the series has {len(T)} values")
    normalize = not args.raw
    print(f"{args.file}: {len(T)} values, snippets of m = {m}, {_mode(normalize)} distance")
    start = time.perf_counter()
    found = _snippets.snippets(T, m, args.k, percentage=args.percentage, s=args.s,
                               normalize=normalize, progress=_progress(args),
                               threads=args.threads)
    print(f"snippets took {time.perf_counter() - start:.3f} s over {len(T) // m} pieces, "
          f"subsequences of {found.s}")
    print("snippets (start, share of the windows, regions), best first:")
    for n, at in enumerate(found.indices.tolist(), 1):
        regions = int((found.regions[:, 0] == n - 1).sum())
        stamp = None if series.time is None else series.time[at]
        print(f"  {n}. {_at(at, stamp)}, {found.fractions[n - 1]:.1%}, {regions} regions")
    if args.plot:
        found.plot(path=args.plot, time=series.time)
        print(f"plot written to {args.plot}")
    return 0


def run_batch(args) -> int:
    _check_outputs(args)
    T = _io.read_batch(args.file)
    m = _window(args.m, T.shape[1], f"each series has {T.shape[1]} values")
    normalize = not args.raw
    print(f"{args.file}: {T.shape[0]} series of {T.shape[1]} values, window m = {m}, "
          f"{_mode(normalize)} distance")
    start = time.perf_counter()
    P = _api.selfjoin_batch(T, m, normalize, progress=_progress(args), threads=args.threads)
    seconds = time.perf_counter() - start
    pairs = T.shape[0] * _profile.selfjoin_pairs(T.shape[1], m)
    print(_timing("batch self-join", seconds, pairs, args.threads))
    shown = min(len(T), 10) if args.top > 0 else 0
    for row in range(shown):
        motif = _motifs.motifs(T[row], m, 1, normalize=normalize, profile=P[row])
        discord = _motifs.discords(T[row], m, 1, normalize=normalize, profile=P[row])
        best = (f"motif windows {motif[0].index} and {motif[0].neighbor} "
                f"({motif[0].distance:.4f})" if motif else "no motif")
        worst = (f"discord window {discord[0].index} ({discord[0].distance:.4f})"
                 if discord else "no discord")
        print(f"  row {row}: {best}, {worst}")
    if shown and len(T) > shown:
        print(f"  ... {len(T) - shown} more rows")
    if args.output:
        _io.write_batch(args.output, P, stdout=args.stdout)
        if args.output != "-":
            print(f"profiles written to {args.output} (one row per series)")
    return 0


def run_multi(args) -> int:
    from ._multi import multi_profile

    _io.check_writable(args.output, _io.PROFILE_FORMATS)
    if args.plot:
        _require_matplotlib()
        _io.check_writable(args.plot)
    columns = None if args.columns is None else [c.strip() for c in args.columns.split(",")]
    T, names = _io.read_channels(args.file, columns)
    m = _window(args.m, T.shape[1], f"the series have {T.shape[1]} values")
    normalize = not args.raw
    include = None
    if args.include is not None:
        wanted = [c.strip() for c in args.include.split(",")]
        missing = [c for c in wanted if c not in names]
        if missing:
            raise CommandError(f"--include {', '.join(missing)}: not among the channels "
                               f"({', '.join(names)})")
        include = [names.index(c) for c in wanted]
    print(f"{args.file}: {len(names)} channels ({', '.join(names)}) of {T.shape[1]} values, "
          f"window m = {m}, {_mode(normalize)} distance")
    start = time.perf_counter()
    profile = multi_profile(T, m, include=include, discords=args.discords, normalize=normalize,
                            progress=_progress(args), max_seconds=args.max_seconds,
                            threads=args.threads)
    profile = replace(profile, channels=tuple(names))
    seconds = time.perf_counter() - start
    pairs = round(_profile.selfjoin_pairs(T.shape[1], m) * profile.fraction) * len(names)
    print(_timing("multi-dimensional self-join", seconds, pairs, args.threads)
          .replace("pairs of windows", "pairs of windows x channels"))
    _budget_note(profile)
    if args.top > 0:
        found = profile.mdl()
        dims = max(found.best, 1)
        print(f"dimensionality of the best motif by description length: {dims} of "
              f"{len(names)} channels")
        for number, motif in enumerate(profile.motifs(args.top, dims), 1):
            print(f"  motif {number}: windows {motif.index} and {motif.neighbor}, mean distance "
                  f"{motif.distance:.4f} in {', '.join(motif.channels)}")
        for number, discord in enumerate(profile.discords(args.top), 1):
            print(f"  discord {number}: window {discord.index}, mean distance "
                  f"{discord.distance:.4f} over all channels")
    if args.output:
        _io.write_multi(args.output, profile.P, profile.I, stdout=args.stdout)
        if args.output != "-":
            print(f"profile written to {args.output}")
    if args.plot:
        profile.plot(args.plot, k=max(args.top, 1))
        print(f"plot written to {args.plot}")
    return 0


def run_match(args) -> int:
    _io.check_writable(args.output, _io.MATCH_FORMATS)
    Q = _io.read_series(args.query, args.query_column).values
    series = _io.read_series(args.file, args.column, args.time)
    T = series.values
    m = len(Q)
    if m > len(T):
        raise CommandError(f"the query ({m} values) is longer than {args.file} ({len(T)} values)")
    normalize = not args.raw
    _match.check_query(Q, normalize)
    print(f"{args.query}: query of {m} values; {args.file}: {len(T)} values, "
          f"{_mode(normalize)} distance")
    found = _match.match(Q, T, max_distance=args.max_distance, max_matches=args.max_matches,
                         normalize=normalize, time=series.time, threads=args.threads)
    if len(found):
        print(f"matches within distance {found.max_distance:.4f} (window, distance), "
              "nearest first:")
        stamps = [None] * len(found) if found.time is None else list(found.time)
        for n, ((index, distance), stamp) in enumerate(zip(found, stamps), 1):
            print(f"  {n}. window {_at(index, stamp)}, distance {distance:.4f}")
    elif found.max_distance != found.max_distance:  # NaN: nothing to compare
        print(f"no matches: no window of {args.file} is valid")
    else:
        print(f"no matches: no window within distance {found.max_distance:.4f}")
    if args.output:
        _io.write_matches(args.output, found.indices, found.distances, time=found.time,
                          stdout=args.stdout)
        if args.output != "-":
            print(f"matches written to {args.output}")
    return 0


def run_demo(args) -> int:
    picture = args.plot
    if picture is not None:
        _require_matplotlib()
        _io.check_writable(picture)
    elif not args.no_plot:
        try:
            import matplotlib  # noqa: F401
            picture = _demo.PICTURE
        except ImportError:
            picture = None
    demo = _demo.demo_series()
    T, m = demo.T, demo.m
    start = time.perf_counter()
    profile = _profile.matrix_profile(T, m, threads=args.threads)
    seconds = time.perf_counter() - start
    P = profile.P
    motifs, discords = profile.motifs(3), profile.discords(3)
    print(f"series of {len(T)} values, window m = {m}")
    print(f"planted: pattern at {demo.motif_at[0]} and {demo.motif_at[1]}, "
          f"anomaly at {demo.anomaly_at}")
    print(_timing("self-join", seconds, _profile.selfjoin_pairs(len(T), m), args.threads))
    _print_findings(motifs, discords, 3)
    found_motif, found_anomaly = demo.found_motif(motifs), demo.found_anomaly(discords)
    print(f"planted pattern {'found' if found_motif else 'NOT found'} as the top motif, "
          f"planted anomaly {'found' if found_anomaly else 'NOT found'} as the top discord")
    found = found_motif and found_anomaly
    print("both planted features found" if found else "planted features NOT found")
    if picture is not None:
        _plot.plot_profile(T, P, m, motifs[:1], discords[:1], path=picture,
                           title="telvaro demo: planted pattern (twice) and planted anomaly")
        print(f"plot written to {picture}")
    elif not args.no_plot:
        print(f"no plot written: {_plot.INSTALL_HINT}")
    return 0 if found else 1


class _TopDiscords:
    """The top left discords of a stream as windows arrive. A window's left
    distance is final on arrival, so the top set changes only when a window
    beats the k-th (or overlaps one it beats) or a discord leaves the
    history; only then are they selected again from the stream's profile."""

    def __init__(self, stream, k: int):
        self.stream, self.k = stream, k
        self.starts: list[int] = []  # positions among all values appended
        self.least = -np.inf  # the k-th discord's distance, once there are k

    def rank_of_new(self, start: int, score: float) -> int:
        """1 + the new window's rank among the top discords, 0 if none."""
        offset = self.stream.offset
        left = any(s < offset for s in self.starts)
        if not (score > self.least or left) or not score < np.inf:
            return 0
        found = self.stream.discords(self.k)
        self.starts = [offset + d.index for d in found]
        self.least = found[-1].distance if len(found) == self.k else -np.inf
        return self.starts.index(start) + 1 if start in self.starts else 0


def _value_blocks(file):
    """The values of `file` (one per line) in blocks of what has arrived:
    a read returns whatever the pipe holds, so a live feed is answered at
    once and a fast one in large blocks."""
    try:
        fd = file.fileno()
    except (AttributeError, OSError):  # an in-memory file: a line at a time
        fd = None
    rest, number = b"", 0
    while True:
        data = os.read(fd, 1 << 16) if fd is not None else file.readline().encode()
        if data:
            lines = (rest + data).split(b"\n")
            rest = lines.pop()  # a line not yet ended
        else:
            lines, rest = [rest] if rest else [], b""
        values = []
        for line in lines:
            number += 1
            cell = line.strip().decode("utf-8", "replace")
            if cell.startswith("#"):
                continue
            try:
                values.append(np.nan if cell in _io.MISSING else float(cell))
            except ValueError:
                print(f"telvaro stream: warning: line {number}: not a number, skipped: "
                      f"{cell[:40]!r}", file=sys.stderr)
        yield values
        if not data:
            return


def run_pruned_stream(args) -> int:
    """--discords K --pruned: no profile; the windows that enter the top K
    left discords, a line each, as they arrive."""
    from ._discords import DiscordStream, load_discord_stream

    if args.max_length is not None:
        raise CommandError("--pruned keeps every value: --max-length does not apply")
    if args.m < 1:
        raise CommandError(f"window size -m {args.m} must be at least 1")
    if args.state and Path(args.state).exists():
        found = load_discord_stream(args.state, threads=args.threads)
        wanted = dict(m=args.m, k=args.discords, normalize=not args.raw)
        kept = dict(m=found.m, k=found.k, normalize=found.normalize)
        if wanted != kept:
            raise CommandError(f"{args.state} holds a discord stream with {kept}, not {wanted}")
        print(f"telvaro stream: continuing {args.state}: {len(found)} values", file=sys.stderr)
    else:
        if args.state:
            _io.check_writable(args.state)
        found = DiscordStream(args.m, args.discords, normalize=not args.raw,
                              threads=args.threads)
    print(f"telvaro stream: m = {args.m}, {_mode(not args.raw)}; the top {args.discords} left "
          "discords by the pruned search; reading values from standard input, one per line",
          file=sys.stderr)
    out = args.stdout
    try:
        for values in _value_blocks(sys.stdin):
            if not values:
                continue
            new = found.extend(values)
            if not new:
                continue
            top = [i for i, _ in found.top()]
            for start, score in new:
                alert = "\tALERT" if args.alert is not None and args.alert < score else ""
                out.write(f"{start}\t{score:.6g}{alert}\tDISCORD {top.index(start) + 1}\n")
            out.flush()
    finally:
        if args.state:
            found.save(args.state)
    return 0


def run_stream(args) -> int:
    """Values from standard input as they arrive, one per line: each new
    window's position and left distance, a line each, flushed at once."""
    from . import _stream

    if args.pruned:
        if not args.discords:
            raise CommandError("--pruned needs --discords K")
        return run_pruned_stream(args)
    out = args.stdout
    if args.state and Path(args.state).exists():
        stream = _stream.load_stream(args.state, threads=args.threads)
        wanted = dict(m=args.m, normalize=not args.raw, max_length=args.max_length)
        found = dict(m=stream.m, normalize=stream.normalize, max_length=stream.max_length)
        if wanted != found:
            raise CommandError(f"{args.state} holds a stream with {found}, not {wanted}")
        print(f"telvaro stream: continuing {args.state}: {len(stream)} values kept",
              file=sys.stderr)
    else:
        if args.state:
            _io.check_writable(args.state)
        if args.max_length is not None and args.max_length < args.m:
            raise CommandError(f"--max-length {args.max_length} must be at least -m {args.m}")
        if args.m < 1:
            raise CommandError(f"window size -m {args.m} must be at least 1")
        stream = _stream.stream(m=args.m, normalize=not args.raw,
                                max_length=args.max_length, threads=args.threads)
    print(f"telvaro stream: m = {args.m}, {_mode(not args.raw)}; reading values from "
          "standard input, one per line", file=sys.stderr)

    def save() -> None:
        if args.state:
            stream.save(args.state)

    appended = stream.offset + len(stream)  # values so far, positions count from 0
    top = _TopDiscords(stream, args.discords) if args.discords else None
    try:
        for number, line in enumerate(iter(sys.stdin.readline, ""), 1):
            cell = line.strip()
            if cell.startswith("#"):
                continue
            try:
                value = np.nan if cell in _io.MISSING else float(cell)
            except ValueError:
                print(f"telvaro stream: warning: line {number}: not a number, skipped: "
                      f"{cell[:40]!r}", file=sys.stderr)
                continue
            score = stream.append(value)
            appended += 1
            if score is None:
                continue
            # +inf (no valid earlier window yet, or NaN in this one) is no
            # evidence of an anomaly: only finite distances raise alerts.
            alert = args.alert is not None and args.alert < score < np.inf
            mark = "\tALERT" if alert else ""
            if top is not None:
                rank = top.rank_of_new(appended - args.m, score)
                mark += f"\tDISCORD {rank}" if rank else ""
            out.write(f"{appended - args.m}\t{score:.6g}{mark}\n")
            out.flush()
    except KeyboardInterrupt:
        save()
        raise
    save()
    return 0


# --- parser -------------------------------------------------------------------


def _integer(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not an integer") from None


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be positive: {text!r}")
    return value


def _distance(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a distance: {text!r}") from None
    if not value >= 0:
        raise argparse.ArgumentTypeError(f"must be at least 0: {text!r}")
    return value


def _count(text: str) -> int:
    k = _integer(text)
    if k < 0:
        raise argparse.ArgumentTypeError(f"{text!r} is negative; it must be at least 0")
    return k


def _positive(text: str) -> int:
    k = _integer(text)
    if k < 1:
        raise argparse.ArgumentTypeError(f"{text!r} must be at least 1")
    return k


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="telvaro", description="Matrix profiles of time series: motifs and discords.")
    parser.add_argument("--version", action=_VersionAction)
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def common(sub, plot=True):
        sub.add_argument("-m", type=_integer, required=True, metavar="M", help="window size")
        sub.add_argument("--raw", action="store_true",
                         help="raw Euclidean distance (default: z-normalized)")
        sub.add_argument("-o", "--output", metavar="OUT",
                         help="write the profile to OUT (.npy, .npz, .csv or .txt; '-' for "
                              "CSV on standard output, the report then on standard error)")
        sub.add_argument("-q", "--quiet", action="store_true",
                         help="no progress bar (shown on a terminal for runs over a second)")
        sub.add_argument("--threads", type=_positive, metavar="N",
                         help="threads to compute on (default: every core); the result is "
                              "the same for any count")
        sub.add_argument("-k", "--top", type=_count, default=3, metavar="K",
                         help="how many motifs and discords to print (default 3, 0 for none)")
        if plot:
            sub.add_argument("--plot", metavar="PNG",
                             help="draw the series and its profile into PNG (needs matplotlib)")

    def one_series(sub):
        sub.add_argument("file", metavar="FILE",
                         help=".npy, .parquet, .csv or .txt file ('-' for standard input)")
        sub.add_argument("--column", metavar="NAME", help="column name or 0-based number")
        sub.add_argument("--time", metavar="NAME", help="column of time stamps")

    def analysis(sub, plot_help, raw=True):
        """The options the analyses share: mode, progress, threads, picture."""
        if raw:
            sub.add_argument("--raw", action="store_true",
                             help="raw Euclidean distance (default: z-normalized)")
        sub.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
        sub.add_argument("--threads", type=_positive, metavar="N",
                         help="threads to compute on (default: every core)")
        sub.add_argument("--plot", metavar="PNG", help=plot_help)

    def budget(sub):
        sub.add_argument("--max-seconds", type=_seconds, metavar="S",
                         help="stop after about S seconds with an approximate profile "
                              "(every distance an upper bound)")

    sub = commands.add_parser("selfjoin", help="matrix profile of one series against itself")
    sub.add_argument("file", metavar="FILE",
                     help=".npy, .parquet, .csv or .txt file ('-' for standard input)")
    sub.add_argument("--column", metavar="NAME", help="column name or 0-based number")
    sub.add_argument("--time", metavar="NAME",
                     help="column of time stamps (numbers or ISO 8601) for the plot and the output")
    sub.add_argument("--scheduler", metavar="ADDRESS",
                     help="run the join on the Dask cluster of this scheduler, e.g. "
                          "tcp://host:8786 (needs telvaro[dask] here and on the workers)")
    sub.add_argument("--neighbors", type=_positive, default=1, metavar="K",
                     help="the K nearest neighbours of every window (default 1): the output "
                          "gets the columns P_0 ... P_{K-1} and I_0 ... I_{K-1}")
    common(sub)
    budget(sub)
    sub.set_defaults(run=run_selfjoin)

    sub = commands.add_parser("abjoin", help="windows of FILE_A against the windows of FILE_B")
    sub.add_argument("file_a", metavar="FILE_A")
    sub.add_argument("file_b", metavar="FILE_B")
    sub.add_argument("--column", metavar="NAME", help="column of both files (name or 0-based number)")
    sub.add_argument("--column-b", metavar="NAME", help="column of FILE_B if it differs")
    sub.add_argument("--time", metavar="NAME",
                     help="column of FILE_A's time stamps for the plot and the output")
    sub.add_argument("--time-b", metavar="NAME",
                     help="column of FILE_B's time stamps, for the matches' times")
    common(sub)
    budget(sub)
    sub.set_defaults(run=run_abjoin)

    sub = commands.add_parser("segments", help="where a series changes regime (from its "
                                               "profile's neighbours)")
    one_series(sub)
    sub.add_argument("-m", type=_integer, required=True, metavar="M", help="window size")
    sub.add_argument("-r", "--regimes", type=_integer, default=2, metavar="N",
                     help="how many regimes to look for (default 2: one boundary)")
    sub.add_argument("-L", type=_positive, metavar="L",
                     help="scale of the edges left out, 5 L windows at each end (default m)")
    analysis(sub, "draw the series above its arc curve into PNG (needs matplotlib)")
    sub.set_defaults(run=run_segments)

    sub = commands.add_parser("pan", help="profiles over a range of window sizes: which sizes "
                                          "have the sharpest motifs")
    one_series(sub)
    sub.add_argument("--min", type=_integer, required=True, metavar="M", help="smallest window size")
    sub.add_argument("--max", type=_integer, required=True, metavar="M", help="largest window size")
    sub.add_argument("--step", type=_positive, default=1, metavar="S",
                     help="step between window sizes (default 1)")
    sub.add_argument("-k", "--top", type=_count, default=3, metavar="K",
                     help="how many window sizes to suggest (default 3)")
    analysis(sub, "draw the heat map into PNG (needs matplotlib)", raw=False)
    budget(sub)
    sub.set_defaults(run=run_pan)

    sub = commands.add_parser("snippets", help="the few windows that summarize a series, and "
                                               "where each fits")
    one_series(sub)
    sub.add_argument("-m", type=_integer, required=True, metavar="M", help="snippet size")
    sub.add_argument("-k", type=_positive, default=3, metavar="K",
                     help="how many snippets (default 3)")
    sizes = sub.add_mutually_exclusive_group()
    sizes.add_argument("--percentage", type=float, default=1.0, metavar="P",
                       help="subsequences of ceil(P m) values for MPdist (default 1)")
    sizes.add_argument("-s", type=_positive, metavar="S", help="subsequences of S values")
    analysis(sub, "draw the series coloured by snippet into PNG (needs matplotlib)")
    sub.set_defaults(run=run_snippets)

    sub = commands.add_parser("discords", help="the most unusual windows, found without the "
                                               "whole profile where the data allow")
    one_series(sub)
    sub.add_argument("-m", type=_integer, required=True, metavar="M", help="window size")
    sub.add_argument("-k", "--top", type=_count, default=3, metavar="K",
                     help="how many discords (default 3)")
    sub.add_argument("--raw", action="store_true",
                     help="raw Euclidean distance (default: z-normalized)")
    sub.add_argument("--method", choices=("auto", "profile", "pruned"), default="auto",
                     help="pruned search or full profile (default auto: the profile for "
                          "series of up to 50,000 windows)")
    sub.add_argument("--left", action="store_true",
                     help="left discords: nearest neighbours in the past only")
    sub.add_argument("--max-seconds", type=_seconds, metavar="S",
                     help="stop after about S seconds with the best discords found so far")
    sub.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    sub.add_argument("--threads", type=_positive, metavar="N",
                     help="threads to compute on (default: every core)")
    sub.set_defaults(run=run_discords)

    sub = commands.add_parser("batch", help="matrix profiles of many series of one length")
    sub.add_argument("file", metavar="FILE",
                     help="2-D .npy array or text file, one series per row")
    common(sub, plot=False)
    sub.set_defaults(run=run_batch)

    sub = commands.add_parser("multi", help="multi-dimensional profile: patterns across "
                                            "several channels (columns) at once")
    sub.add_argument("file", metavar="FILE",
                     help=".npy (one channel per column), .parquet, .csv or .txt file")
    sub.add_argument("--columns", metavar="A,B,...",
                     help="the channels: column names or 0-based numbers (default: every column)")
    sub.add_argument("--include", metavar="A,B,...",
                     help="channels that are always among the chosen")
    sub.add_argument("--discords", action="store_true",
                     help="fill the dimensions with the farthest channels (unusual windows)")
    common(sub)
    budget(sub)
    sub.set_defaults(run=run_multi)

    sub = commands.add_parser("match", help="every place where FILE comes close to the "
                                            "pattern in QUERY")
    sub.add_argument("query", metavar="QUERY",
                     help="the pattern: .npy, .parquet, .csv or .txt file; its length is the "
                          "window size")
    one_series(sub)
    sub.add_argument("--query-column", metavar="NAME",
                     help="column of QUERY (name or 0-based number)")
    sub.add_argument("--max-distance", type=_distance, metavar="D",
                     help="largest distance of a match (default: mean - 2 standard "
                          "deviations of the distances, at least the nearest)")
    sub.add_argument("--max-matches", type=_positive, metavar="N",
                     help="how many matches at most (default: every one within the distance)")
    sub.add_argument("--raw", action="store_true",
                     help="raw Euclidean distance (default: z-normalized)")
    sub.add_argument("-o", "--output", metavar="OUT",
                     help="write the matches to OUT (.npz, .csv or .txt; '-' for CSV on "
                          "standard output, the report then on standard error)")
    sub.add_argument("--threads", type=_positive, metavar="N",
                     help="threads to compute on (default: every core)")
    sub.set_defaults(run=run_match)

    sub = commands.add_parser("stream", help="score each new window of values arriving on "
                                             "standard input against everything before it")
    sub.add_argument("-m", type=_integer, required=True, metavar="M", help="window size")
    sub.add_argument("--max-length", type=_positive, metavar="N",
                     help="keep only the last N values (default: every value)")
    sub.add_argument("--alert", type=_distance, metavar="X",
                     help="mark windows whose (finite) left distance exceeds X with ALERT")
    sub.add_argument("--discords", type=_positive, metavar="K",
                     help="mark each window that arrives among the K top left discords "
                          "(non-overlapping) with DISCORD and its rank")
    sub.add_argument("--pruned", action="store_true",
                     help="with --discords K: keep no profile and print only the windows that "
                          "enter the top K, found by the pruned search (far faster on "
                          "repetitive data; every value is kept)")
    sub.add_argument("--state", metavar="FILE",
                     help="continue from the stream saved in FILE, and save it there on exit "
                          "(end of input or Ctrl-C)")
    sub.add_argument("--raw", action="store_true",
                     help="raw Euclidean distance (default: z-normalized)")
    sub.add_argument("--threads", type=_positive, metavar="N",
                     help="threads to compute on (default: every core)")
    sub.set_defaults(run=run_stream)

    sub = commands.add_parser("demo", help="find a planted motif and anomaly in a generated series")
    sub.add_argument("--plot", metavar="PNG",
                     help=f"where to draw the picture (default {_demo.PICTURE} when matplotlib is installed)")
    sub.add_argument("--no-plot", action="store_true", help="draw no picture")
    sub.add_argument("--threads", type=_positive, metavar="N",
                     help="threads to compute on (default: every core)")
    sub.set_defaults(run=run_demo)
    return parser


def main(argv=None) -> int:
    args = build_parser().parse_args(argv)
    shown = set()

    def show_warning(message, *_):
        # One line each, like the errors, and once even if several steps warn.
        if str(message) not in shown:
            shown.add(str(message))
            print(f"telvaro {args.command}: warning: {message}", file=sys.stderr)

    # With -o -, standard output carries the profile alone: the report
    # goes to standard error.
    args.stdout = sys.stdout
    report = sys.stderr if getattr(args, "output", None) == "-" else sys.stdout
    with warnings.catch_warnings(), contextlib.redirect_stdout(report):
        warnings.showwarning = show_warning
        try:
            return args.run(args)
        except (CommandError, ValueError, OSError) as error:
            print(f"telvaro {args.command}: error: {error}", file=sys.stderr)
            return 1
        except KeyboardInterrupt:
            # The join has stopped and nothing was written (a stream has
            # saved its state).
            print(f"telvaro {args.command}: interrupted", file=sys.stderr)
            return 130
