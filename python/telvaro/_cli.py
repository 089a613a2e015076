"""The ``telvaro`` command (also ``python -m telvaro``)."""

from __future__ import annotations

import argparse
import csv
import io
import sys
import time
from pathlib import Path

import numpy as np

from . import _api, _motifs, _plot

DEMO_PICTURE = "telvaro-demo.png"


class CommandError(Exception):
    """A mistake in the command's input: reported in one line, exit status 1."""


# --- reading and writing ----------------------------------------------------


def _read_text(path: str) -> str:
    try:
        if path == "-":
            return sys.stdin.read()
        return Path(path).read_text()
    except FileNotFoundError:
        raise CommandError(f"{path}: no such file") from None
    except UnicodeDecodeError:
        raise CommandError(f"{path}: not a text file (use .npy for binary arrays)") from None
    except OSError as error:
        raise CommandError(f"{path}: {error.strerror or error}") from None


def _rows(text: str) -> list[list[str]]:
    lines = [line for line in text.splitlines() if line.strip() and not line.lstrip().startswith("#")]
    if not lines:
        return []
    first = lines[0]
    delimiter = next((d for d in (",", "\t", ";") if d in first), None)
    if delimiter is None:
        return [line.split() for line in lines]
    return [[cell.strip() for cell in row] for row in csv.reader(io.StringIO("\n".join(lines)),
                                                                 delimiter=delimiter)]


def _number(cell: str) -> float:
    # An empty cell is a missing value: it makes its windows invalid.
    return float(cell) if cell else float("nan")


def _is_number(cell: str) -> bool:
    try:
        _number(cell)
    except ValueError:
        return False
    return True


def _load_npy(path: str) -> np.ndarray:
    try:
        array = np.load(path, allow_pickle=False)
    except FileNotFoundError:
        raise CommandError(f"{path}: no such file") from None
    except (OSError, ValueError) as error:
        raise CommandError(f"{path}: not a readable .npy array ({error})") from None
    if not (np.issubdtype(array.dtype, np.number) or array.dtype == np.bool_):
        raise CommandError(f"{path}: holds {array.dtype} values, not numbers")
    return array.astype(np.float64)


def read_series(path: str, column: str | None) -> np.ndarray:
    """One time series from .npy (a 1-D array) or from text: CSV, TSV or
    whitespace-separated, one column or the column chosen by name or
    0-based number, with or without a header line."""
    if path.endswith(".npy"):
        array = _load_npy(path)
        if column is not None:
            if array.ndim != 2 or not column.isdigit() or int(column) >= array.shape[1]:
                raise CommandError(f"{path}: --column {column} does not select a column of an "
                                   f"array of shape {array.shape}")
            array = array[:, int(column)]
        if array.ndim != 1:
            raise CommandError(f"{path}: a time series must be a 1-D array; this one has shape "
                               f"{array.shape} (choose a column with --column)")
        return array
    rows = _rows(_read_text(path))
    if not rows:
        raise CommandError(f"{path}: no values")
    header = None
    if not all(_is_number(cell) for cell in rows[0]):
        header, rows = rows[0], rows[1:]
    width = len(header) if header else len(rows[0])
    if column is None:
        if width != 1:
            names = ", ".join(header) if header else f"0 to {width - 1}"
            raise CommandError(f"{path}: {width} columns ({names}); choose one with --column")
        index = 0
    elif header and column in header:
        index = header.index(column)
    elif column.isdigit() and int(column) < width:
        index = int(column)
    else:
        names = ", ".join(header) if header else f"0 to {width - 1}"
        raise CommandError(f"{path}: no column {column!r} (columns: {names})")
    name = header[index] if header else str(index)
    first_line = 2 if header else 1
    values = []
    for number, row in enumerate(rows):
        cell = row[index] if index < len(row) else ""
        try:
            values.append(_number(cell))
        except ValueError:
            raise CommandError(f"{path}: column {name!r} is not numeric: {cell!r} on data line "
                               f"{number + first_line}") from None
    if not values:
        raise CommandError(f"{path}: no values")
    return np.array(values)


def read_batch(path: str) -> np.ndarray:
    """Many series of one length: a 2-D .npy array or a text file with one
    series per line (the layout of the array and of the output)."""
    if path.endswith(".npy"):
        array = _load_npy(path)
    else:
        rows = _rows(_read_text(path))
        if not rows:
            raise CommandError(f"{path}: no values")
        if len({len(row) for row in rows}) != 1:
            raise CommandError(f"{path}: the lines hold different numbers of values; "
                               "every line must be one series of the same length")
        try:
            array = np.array([[_number(cell) for cell in row] for row in rows])
        except ValueError as error:
            raise CommandError(f"{path}: not numeric ({error})") from None
    if array.ndim != 2:
        raise CommandError(f"{path}: a batch must be a 2-D array (one series per row); "
                           f"this one has shape {array.shape}")
    return array


def write_profile(path: str, P: np.ndarray) -> None:
    try:
        if path.endswith(".npy"):
            np.save(path, P)
        elif path.endswith((".csv", ".txt")):
            np.savetxt(path, P, fmt="%.17g", delimiter=",")
        else:
            raise CommandError(f"{path}: unknown output format (use .npy, .csv or .txt)")
    except OSError as error:
        raise CommandError(f"{path}: {error.strerror or error}") from None


def _check_output(path: str | None) -> None:
    """Output names are checked before the join runs, not after."""
    if path is not None and not path.endswith((".npy", ".csv", ".txt")):
        raise CommandError(f"{path}: unknown output format (use .npy, .csv or .txt)")


def _require_matplotlib() -> None:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise CommandError("--plot needs matplotlib: pip install telvaro[plot]") from None


def _window(m: int, length: int, what: str) -> int:
    if not 1 <= m <= length:
        raise CommandError(f"window size -m {m} must satisfy 1 <= m <= {length} ({what})")
    return m


# --- reporting --------------------------------------------------------------


def selfjoin_pairs(length: int, m: int) -> int:
    """Pairs of windows a self-join compares: those farther apart than the
    exclusion zone."""
    l, excl = length - m + 1, _motifs.exclusion_zone(m)
    far = max(l - excl - 1, 0)
    return far * (far + 1) // 2


def _timing(what: str, seconds: float, pairs: int) -> str:
    rate = f", {pairs / seconds:.3g} pair evaluations per second" if seconds > 0 else ""
    return f"{what} took {seconds:.3f} s for {pairs:,} pairs of windows{rate}"


def _mode(normalize: bool) -> str:
    return "z-normalized" if normalize else "raw"


def _print_findings(motifs, discords, label_neighbor="and") -> None:
    if motifs:
        print("top motifs (window, nearest neighbour, distance):")
        for n, motif in enumerate(motifs, 1):
            print(f"  {n}. windows {motif.index} {label_neighbor} {motif.neighbor}, "
                  f"distance {motif.distance:.4f}")
    else:
        print("no motifs: no window has a valid partner")
    if discords:
        print("top discords (window, distance to nearest neighbour):")
        for n, discord in enumerate(discords, 1):
            print(f"  {n}. window {discord.index}, distance {discord.distance:.4f}")


# --- commands ---------------------------------------------------------------


def run_selfjoin(args) -> int:
    _check_output(args.output)
    if args.plot:
        _require_matplotlib()
    T = read_series(args.file, args.column)
    m = _window(args.m, len(T), f"the series has {len(T)} values")
    normalize = not args.raw
    start = time.perf_counter()
    if args.scheduler:
        from ._dask import matrix_profile_on_cluster

        P = matrix_profile_on_cluster(args.scheduler, T, m, normalize).P
    else:
        P = _api.selfjoin(T, m, normalize)
    seconds = time.perf_counter() - start
    motifs = _motifs.motifs(T, m, args.top, normalize=normalize, profile=P)
    discords = _motifs.discords(T, m, args.top, normalize=normalize, profile=P)
    print(f"{args.file}: {len(T)} values, window m = {m}, {_mode(normalize)} distance")
    print(_timing("self-join", seconds, selfjoin_pairs(len(T), m)))
    _print_findings(motifs, discords)
    if args.output:
        write_profile(args.output, P)
        print(f"profile written to {args.output}")
    if args.plot:
        _plot.plot_profile(T, P, m, motifs, discords, path=args.plot,
                           title=f"{args.file}: matrix profile, m = {m}, {_mode(normalize)}")
        print(f"plot written to {args.plot}")
    return 0


def run_abjoin(args) -> int:
    _check_output(args.output)
    if args.plot:
        _require_matplotlib()
    T1 = read_series(args.file_a, args.column)
    T2 = read_series(args.file_b, args.column_b if args.column_b is not None else args.column)
    m = _window(args.m, min(len(T1), len(T2)),
                f"the series have {len(T1)} and {len(T2)} values")
    normalize = not args.raw
    start = time.perf_counter()
    P = _api.abjoin(T1, T2, m, normalize)
    seconds = time.perf_counter() - start
    matches = _motifs.best_matches(T1, T2, m, args.top, normalize=normalize, profile=P)
    discords = _motifs.discords(T1, m, args.top, normalize=normalize, profile=P)
    print(f"{args.file_a}: {len(T1)} values against {args.file_b}: {len(T2)} values, "
          f"window m = {m}, {_mode(normalize)} distance")
    l1, l2 = len(T1) - m + 1, len(T2) - m + 1
    print(_timing("AB-join", seconds, l1 * l2))
    print(f"windows are positions in {args.file_a}; matches are positions in {args.file_b}")
    _print_findings(matches, discords, label_neighbor="matches")
    if args.output:
        write_profile(args.output, P)
        print(f"profile written to {args.output}")
    if args.plot:
        _plot.plot_profile(T1, P, m, matches[:0], discords, path=args.plot,
                           title=f"{args.file_a} against {args.file_b}: AB-join profile, "
                                 f"m = {m}, {_mode(normalize)}")
        print(f"plot written to {args.plot}")
    return 0


def run_batch(args) -> int:
    _check_output(args.output)
    T = read_batch(args.file)
    m = _window(args.m, T.shape[1], f"each series has {T.shape[1]} values")
    normalize = not args.raw
    start = time.perf_counter()
    P = _api.selfjoin_batch(T, m, normalize)
    seconds = time.perf_counter() - start
    print(f"{args.file}: {T.shape[0]} series of {T.shape[1]} values, window m = {m}, "
          f"{_mode(normalize)} distance")
    print(_timing("batch self-join", seconds, T.shape[0] * selfjoin_pairs(T.shape[1], m)))
    shown = min(len(T), 10)
    for row in range(shown):
        motif = _motifs.motifs(T[row], m, 1, normalize=normalize, profile=P[row])
        discord = _motifs.discords(T[row], m, 1, normalize=normalize, profile=P[row])
        best = (f"motif windows {motif[0].index} and {motif[0].neighbor} "
                f"({motif[0].distance:.4f})" if motif else "no motif")
        worst = (f"discord window {discord[0].index} ({discord[0].distance:.4f})"
                 if discord else "no discord")
        print(f"  row {row}: {best}, {worst}")
    if len(T) > shown:
        print(f"  ... {len(T) - shown} more rows")
    if args.output:
        write_profile(args.output, P)
        print(f"profiles written to {args.output} (one row per series)")
    return 0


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


def run_demo(args) -> int:
    picture = args.plot
    if picture is not None:
        _require_matplotlib()
    elif not args.no_plot:
        try:
            import matplotlib  # noqa: F401
            picture = DEMO_PICTURE
        except ImportError:
            picture = None
    T, m, motif_at, anomaly_at = demo_series()
    start = time.perf_counter()
    P = _api.selfjoin(T, m)
    seconds = time.perf_counter() - start
    motifs = _motifs.motifs(T, m, 3, profile=P)
    discords = _motifs.discords(T, m, 3, profile=P)
    print(f"series of {len(T)} values, window m = {m}")
    print(f"planted: pattern at {motif_at[0]} and {motif_at[1]}, anomaly at {anomaly_at}")
    print(_timing("self-join", seconds, selfjoin_pairs(len(T), m)))
    _print_findings(motifs, discords)
    near = m // 4
    pair = sorted((motifs[0].index, motifs[0].neighbor)) if motifs else None
    found_motif = pair is not None and all(abs(w - s) <= near for w, s in zip(pair, motif_at))
    found_anomaly = bool(discords) and abs(discords[0].index - anomaly_at) <= m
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


# --- parser -------------------------------------------------------------------


def _positive_int(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not an integer") from None


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="telvaro", description="Matrix profiles of time series: motifs and discords.")
    parser.add_argument("--version", action="version", version=f"telvaro {__import__('telvaro').__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def common(sub, plot=True):
        sub.add_argument("-m", type=_positive_int, required=True, metavar="M", help="window size")
        sub.add_argument("--raw", action="store_true",
                         help="raw Euclidean distance (default: z-normalized)")
        sub.add_argument("-o", "--output", metavar="OUT",
                         help="write the profile to OUT (.npy, .csv or .txt)")
        sub.add_argument("-k", "--top", type=_positive_int, default=3, metavar="K",
                         help="how many motifs and discords to print (default 3)")
        if plot:
            sub.add_argument("--plot", metavar="PNG",
                             help="draw the series and its profile into PNG (needs matplotlib)")

    sub = commands.add_parser("selfjoin", help="matrix profile of one series against itself")
    sub.add_argument("file", metavar="FILE", help=".npy, .csv or .txt file ('-' for standard input)")
    sub.add_argument("--column", metavar="NAME", help="column name or 0-based number")
    sub.add_argument("--scheduler", metavar="ADDRESS",
                     help="run the join on the Dask cluster of this scheduler, e.g. "
                          "tcp://host:8786 (needs telvaro[dask] here and on the workers)")
    common(sub)
    sub.set_defaults(run=run_selfjoin)

    sub = commands.add_parser("abjoin", help="windows of FILE_A against the windows of FILE_B")
    sub.add_argument("file_a", metavar="FILE_A")
    sub.add_argument("file_b", metavar="FILE_B")
    sub.add_argument("--column", metavar="NAME", help="column of both files (name or 0-based number)")
    sub.add_argument("--column-b", metavar="NAME", help="column of FILE_B if it differs")
    common(sub)
    sub.set_defaults(run=run_abjoin)

    sub = commands.add_parser("batch", help="matrix profiles of many series of one length")
    sub.add_argument("file", metavar="FILE",
                     help="2-D .npy array or text file, one series per row")
    common(sub, plot=False)
    sub.set_defaults(run=run_batch)

    sub = commands.add_parser("demo", help="find a planted motif and anomaly in a generated series")
    sub.add_argument("--plot", metavar="PNG",
                     help=f"where to draw the picture (default {DEMO_PICTURE} when matplotlib is installed)")
    sub.add_argument("--no-plot", action="store_true", help="draw no picture")
    sub.set_defaults(run=run_demo)
    return parser


def main(argv=None) -> int:
    args = build_parser().parse_args(argv)
    try:
        return args.run(args)
    except (CommandError, ValueError, OSError) as error:
        print(f"telvaro {args.command}: error: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
