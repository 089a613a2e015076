"""Reading series and writing profiles for the command line.

Every reader keeps positions: a gap (an empty line or an empty cell) is a
missing value, NaN, so the values after it keep their places."""

from __future__ import annotations

import csv
import os
import sys
import warnings
from dataclasses import dataclass
from pathlib import Path

import numpy as np

PROFILE_FORMATS = (".npy", ".npz", ".csv", ".txt")
# Cells that mark a missing value: pandas' read_csv defaults (R writes NA),
# the empty cell among them.
MISSING = frozenset({"", "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan",
                     "1.#IND", "1.#QNAN", "<NA>", "N/A", "NA", "NULL", "NaN", "None", "n/a",
                     "nan", "null"})
PARQUET_HINT = "reading .parquet needs pandas and pyarrow: pip install telvaro[parquet]"


class CommandError(Exception):
    """A mistake in the command's input: reported in one line, exit status 1."""


@dataclass
class Series:
    """A series read from a file, with its time stamps (datetime64 or float)
    when a time column was chosen."""

    values: np.ndarray
    time: np.ndarray | None = None


# --- text ---------------------------------------------------------------------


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


@dataclass
class _Table:
    """The rows of a text file: ``lines[k]`` is the file's line number of
    ``rows[k]``; an empty line is a row without cells."""

    rows: list[list[str]]
    lines: list[int]
    header: list[str] | None


def _split(lines: list[str]) -> list[list[str]]:
    """Cells of each line: CSV with the delimiter that csv.Sniffer finds
    (comma, tab or semicolon), otherwise separated by whitespace."""
    sample = "\n".join(line for line in lines[:64] if line.strip())
    try:
        dialect = csv.Sniffer().sniff(sample, delimiters=",\t;")
    except csv.Error:
        return [line.split() for line in lines]
    return [[cell.strip() for cell in row] for row in csv.reader(lines, dialect)]


def _number(cell: str) -> float:
    """The cell's number, NaN for a missing value; ValueError otherwise."""
    return np.nan if cell in MISSING else float(cell)


def _is_number(cell: str) -> bool:
    try:
        _number(cell)
    except ValueError:
        return False
    return True


def _table(path: str) -> _Table:
    """Comment lines (#) are left out. A first line with a cell that is not
    a number is the header; empty lines before it are ignored, every line
    after it is one row."""
    numbered = [(number, line) for number, line in enumerate(_read_text(path).splitlines(), 1)
                if not line.lstrip().startswith("#")]
    rows = _split([line for _, line in numbered])
    lines = [number for number, _ in numbered]
    first = next((k for k, row in enumerate(rows) if any(row)), None)
    if first is None:
        raise CommandError(f"{path}: no values")
    header, start = None, 0
    if not all(_is_number(cell) for cell in rows[first]):
        header, start = rows[first], first + 1
    if start == len(rows):
        raise CommandError(f"{path}: no values")
    return _Table(rows[start:], lines[start:], header)


def _width(table: _Table) -> int:
    return len(table.header) if table.header else max(len(row) for row in table.rows)


def _column_names(table: _Table) -> str:
    return ", ".join(table.header) if table.header else f"0 to {_width(table) - 1}"


def _column_index(path: str, table: _Table, column: str, what: str = "column") -> int:
    if table.header and column in table.header:
        return table.header.index(column)
    if column.isdigit() and int(column) < _width(table):
        return int(column)
    raise CommandError(f"{path}: no {what} {column!r} (columns: {_column_names(table)})")


def _cells(table: _Table, index: int) -> list[str]:
    return [row[index] if index < len(row) else "" for row in table.rows]


def _numbers(path: str, table: _Table, index: int) -> np.ndarray:
    """The column's values; a missing value (an empty or absent cell, NA,
    null, ...) is NaN."""
    values = np.empty(len(table.rows))
    for k, cell in enumerate(_cells(table, index)):
        try:
            values[k] = _number(cell)
        except ValueError:
            name = table.header[index] if table.header else str(index)
            raise CommandError(f"{path}: column {name!r} is not numeric: {cell!r} on line "
                               f"{table.lines[k]}") from None
    return values


def _times(path: str, cells: list[str], name: str) -> np.ndarray:
    """Numbers, or ISO 8601 dates and times; a missing value is NaN or NaT."""
    try:
        return np.array([_number(cell) for cell in cells])
    except ValueError:
        pass
    try:
        with warnings.catch_warnings():
            # A zone suffix such as Z is converted to UTC; NumPy warns that
            # it keeps no zone.
            warnings.simplefilter("ignore")
            return np.array(["NaT" if cell in MISSING else cell for cell in cells],
                            dtype="datetime64")
    except ValueError:
        raise CommandError(f"{path}: time column {name!r} holds neither numbers nor ISO 8601 "
                           "dates and times") from None


def _series_from_text(path: str, column: str | None, time_column: str | None) -> Series:
    table = _table(path)
    time_index = None if time_column is None else _column_index(path, table, time_column,
                                                                  "time column")
    if column is not None:
        index = _column_index(path, table, column)
    else:
        rest = [k for k in range(_width(table)) if k != time_index]
        if len(rest) != 1:
            raise CommandError(f"{path}: {_width(table)} columns ({_column_names(table)}); "
                               "choose one with --column")
        index = rest[0]
    time = None if time_index is None else _times(path, _cells(table, time_index), time_column)
    return Series(_numbers(path, table, index), time)


# --- binary and columnar ------------------------------------------------------


def _load_npy(path: str) -> np.ndarray:
    try:
        array = np.load(path, allow_pickle=False)
    except FileNotFoundError:
        raise CommandError(f"{path}: no such file") from None
    except ValueError as error:
        if "allow_pickle" in str(error):
            raise CommandError(f"{path}: holds no numeric array (it stores pickled Python "
                               "objects)") from None
        raise CommandError(f"{path}: not a readable .npy array ({error})") from None
    except OSError as error:
        raise CommandError(f"{path}: not a readable .npy array ({error})") from None
    if not (np.issubdtype(array.dtype, np.number) or array.dtype == np.bool_):
        raise CommandError(f"{path}: holds {array.dtype} values, not numbers")
    return array.astype(np.float64)


def _npy_column(path: str, array: np.ndarray, column: str, option: str) -> np.ndarray:
    if array.ndim != 2 or not column.isdigit() or int(column) >= array.shape[1]:
        raise CommandError(f"{path}: {option} {column} does not select a column of an "
                           f"array of shape {array.shape}")
    return array[:, int(column)]


def _series_from_npy(path: str, column: str | None, time_column: str | None) -> Series:
    array = _load_npy(path)
    time = None if time_column is None else _npy_column(path, array, time_column, "--time")
    if column is not None:
        array = _npy_column(path, array, column, "--column")
    elif array.ndim == 2 and array.shape[1] == 1:
        array = array[:, 0]  # a column is one series
    if array.ndim != 1:
        raise CommandError(f"{path}: a time series must be a 1-D array; this one has shape "
                           f"{array.shape} (choose a column with --column)")
    return Series(array, time)


def _read_parquet(path: str):
    try:
        import pandas as pd
        frame = pd.read_parquet(path)
    except ImportError:
        raise CommandError(f"{path}: {PARQUET_HINT}") from None
    except FileNotFoundError:
        raise CommandError(f"{path}: no such file") from None
    except Exception as error:  # pyarrow raises its own error types
        raise CommandError(f"{path}: not a readable Parquet file ({error})") from None
    return frame


def _frame_column(path: str, frame, column: str, what: str = "column"):
    names = [str(name) for name in frame.columns]
    if column in names:
        return frame.iloc[:, names.index(column)]
    if column.isdigit() and int(column) < len(names):
        return frame.iloc[:, int(column)]
    raise CommandError(f"{path}: no {what} {column!r} (columns: {', '.join(names)})")


def _series_from_parquet(path: str, column: str | None, time_column: str | None) -> Series:
    frame = _read_parquet(path)
    import pandas as pd
    time = None
    if time_column is not None:
        stamps = _frame_column(path, frame, time_column, "time column")
        if isinstance(stamps.dtype, pd.DatetimeTZDtype):
            stamps = stamps.dt.tz_convert("UTC").dt.tz_localize(None)
        if pd.api.types.is_datetime64_any_dtype(stamps):
            time = stamps.to_numpy(dtype="datetime64[ns]")
        elif pd.api.types.is_numeric_dtype(stamps):
            time = stamps.to_numpy(dtype=np.float64, na_value=np.nan)
        else:
            raise CommandError(f"{path}: time column {time_column!r} holds {stamps.dtype} "
                               "values, neither numbers nor dates and times")
    if column is None:
        rest = [name for name in frame.columns if str(name) != time_column]
        if len(rest) != 1:
            raise CommandError(f"{path}: {len(rest)} columns ({', '.join(map(str, rest))}); "
                               "choose one with --column")
        values = frame[rest[0]]
    else:
        values = _frame_column(path, frame, column)
    if not pd.api.types.is_numeric_dtype(values) or pd.api.types.is_bool_dtype(values):
        raise CommandError(f"{path}: column {str(values.name)!r} holds {values.dtype} values, "
                           "not numbers")
    return Series(values.to_numpy(dtype=np.float64, na_value=np.nan), time)


def read_series(path: str, column: str | None = None, time_column: str | None = None) -> Series:
    """One time series from .npy (a 1-D array, or a column of a 2-D one),
    .parquet or text (CSV, TSV or whitespace-separated, ``-`` for standard
    input): one column or the one chosen by name or 0-based number, with or
    without a header line, and optionally a time column."""
    if path.endswith(".npy"):
        series = _series_from_npy(path, column, time_column)
    elif path.endswith(".parquet"):
        series = _series_from_parquet(path, column, time_column)
    else:
        series = _series_from_text(path, column, time_column)
    if len(series.values) == 0:
        raise CommandError(f"{path}: no values")
    return series


def read_batch(path: str) -> np.ndarray:
    """Many series of one length: a 2-D .npy array or a text file with one
    series per line (the layout of the array and of the output); an empty
    line is a series of missing values."""
    if path.endswith(".npy"):
        array = _load_npy(path)
    else:
        table = _table(path)
        widths = {len(row) for row in table.rows if row}
        if len(widths) != 1:
            raise CommandError(f"{path}: the lines hold different numbers of values; "
                               "every line must be one series of the same length")
        width = widths.pop()
        array = np.empty((len(table.rows), width))
        for index in range(width):
            array[:, index] = _numbers(path, table, index)
    if array.ndim != 2:
        raise CommandError(f"{path}: a batch must be a 2-D array (one series per row); "
                           f"this one has shape {array.shape}")
    return array


BATCH_HEADER = "one row per series; column j is the distance of window j"

# --- writing --------------------------------------------------------------------


def check_writable(path: str | None, formats: tuple[str, ...] | None = None) -> None:
    """Output paths are checked before the join runs, not after: a known
    format, an existing folder, and permission to write there."""
    if path is None or path == "-":
        return
    if formats and not path.endswith(formats):
        raise CommandError(f"{path}: unknown output format (use {', '.join(formats[:-1])} "
                           f"or {formats[-1]})")
    target = Path(path)
    folder = target.parent
    if target.is_dir():
        raise CommandError(f"{path}: is a folder")
    if not folder.is_dir():
        raise CommandError(f"{path}: no folder {str(folder)!r} to write into")
    if not os.access(target if target.exists() else folder, os.W_OK):
        raise CommandError(f"{path}: permission denied")


def _text(values: np.ndarray) -> list[str]:
    if np.issubdtype(values.dtype, np.datetime64):
        return list(np.datetime_as_string(values))
    if np.issubdtype(values.dtype, np.integer):
        return [str(v) for v in values.tolist()]
    return [repr(v) for v in values.tolist()]     # shortest text that reads back exactly


def _write_csv(file, columns: dict) -> None:
    writer = csv.writer(file, lineterminator="\n")
    writer.writerow(columns)
    writer.writerows(zip(*(_text(values) for values in columns.values())))


def stamp_text(stamp) -> str:
    """One time stamp as the text output writes it."""
    return _text(np.asarray([stamp]))[0]


def write_profile(path: str, P, I=None, left_P=None, left_I=None, right_P=None, right_I=None,
                  *, time=None, neighbor_time=None, stdout=None) -> None:
    """Writes a matrix profile with whatever of its parts are given.

    ``.npy``: the distances ``P`` alone. ``.npz``: arrays named ``P``,
    ``I``, ``left_P``, ``left_I``, ``right_P``, ``right_I``, ``time`` and
    ``neighbor_time``, those given. ``.csv``/``.txt``: a header line, then
    one line per window with the columns ``window`` (its position), ``time``
    (the time stamp of its first value), ``distance``, ``neighbor``,
    ``neighbor_time`` (the neighbour's time stamp, NaT or nan for none),
    ``left_neighbor`` and ``right_neighbor``, those given; for ``P`` and
    ``I`` of k > 1 neighbours (a column each), ``P_0`` ... ``P_{k-1}`` and
    ``I_0`` ... ``I_{k-1}`` in place of ``distance`` and ``neighbor``.
    ``time`` holds a stamp per value of the series, ``neighbor_time`` one
    per window. ``-``: that text on ``stdout``."""
    P = np.asarray(P)
    arrays = {"P": P, "I": I, "left_P": left_P, "left_I": left_I, "right_P": right_P,
              "right_I": right_I, "time": None if time is None else np.asarray(time)[:len(P)],
              "neighbor_time": neighbor_time}
    arrays = {name: np.asarray(value) for name, value in arrays.items() if value is not None}
    try:
        if path.endswith(".npy"):
            np.save(path, P)
        elif path.endswith(".npz"):
            np.savez(path, **arrays)
        elif path.endswith((".csv", ".txt")) or path == "-":
            columns = {"window": np.arange(len(P))}
            for name, title in (("time", "time"), ("P", "distance"), ("I", "neighbor"),
                                ("neighbor_time", "neighbor_time"),
                                ("left_I", "left_neighbor"), ("right_I", "right_neighbor")):
                if name not in arrays:
                    continue
                if arrays[name].ndim == 2:  # k neighbours
                    columns.update({f"{name}_{j}": arrays[name][:, j]
                                    for j in range(arrays[name].shape[1])})
                else:
                    columns[title] = arrays[name]
            if path == "-":
                _write_csv(stdout or sys.stdout, columns)
            else:
                with open(path, "w", newline="") as file:
                    _write_csv(file, columns)
        else:
            raise CommandError(f"{path}: unknown output format (use .npy, .npz, .csv or .txt)")
    except OSError as error:
        raise CommandError(f"{path}: {error.strerror or error}") from None


def write_batch(path: str, P: np.ndarray, *, stdout=None) -> None:
    """Profiles of a batch, one row per series: ``.npy``, ``.npz`` (array
    ``P``) or text with a comment line and one comma-separated row per
    series (``-``: on ``stdout``)."""
    try:
        if path == "-":
            np.savetxt(stdout or sys.stdout, P, fmt="%.17g", delimiter=",", header=BATCH_HEADER)
        elif path.endswith(".npy"):
            np.save(path, P)
        elif path.endswith(".npz"):
            np.savez(path, P=P)
        else:
            np.savetxt(path, P, fmt="%.17g", delimiter=",", header=BATCH_HEADER)
    except OSError as error:
        raise CommandError(f"{path}: {error.strerror or error}") from None


MATCH_FORMATS = (".npz", ".csv", ".txt")


def write_matches(path: str, indices, distances, *, time=None, stdout=None) -> None:
    """Writes the matches of a search, nearest first: ``.csv``/``.txt`` (or
    ``-``, that text on ``stdout``) with a header line and the columns
    ``window`` (its start), ``time`` (the stamp of its first value, with
    stamps only) and ``distance``; ``.npz`` the same columns as arrays."""
    columns = {"window": np.asarray(indices)}
    if time is not None:
        columns["time"] = np.asarray(time)
    columns["distance"] = np.asarray(distances)
    try:
        if path == "-":
            _write_csv(stdout or sys.stdout, columns)
        elif path.endswith(".npz"):
            np.savez(path, **columns)
        elif path.endswith((".csv", ".txt")):
            with open(path, "w", newline="") as file:
                _write_csv(file, columns)
        else:
            raise CommandError(f"{path}: unknown output format (use .npz, .csv or .txt)")
    except OSError as error:
        raise CommandError(f"{path}: {error.strerror or error}") from None


def read_channels(path: str, columns: list[str] | None = None) -> tuple[np.ndarray, list[str]]:
    """Several series of one length, one per column, as a (channels, n)
    array with the channels' names: the named (or 0-based numbered)
    columns, or every column. A 2-D .npy holds one channel per column."""
    if path.endswith(".npy"):
        array = _load_npy(path)
        if array.ndim == 1:
            array = array[:, None]
        names = columns or [str(c) for c in range(array.shape[1])]
        values = [_npy_column(path, array, name, "--columns") for name in names]
    elif path.endswith(".parquet"):
        frame = _read_parquet(path)
        names = columns or [str(c) for c in frame.columns]
        values = [read_series(path, name).values for name in names]
    else:
        table = _table(path)
        if columns is None:
            indices = list(range(_width(table)))
            names = list(table.header) if table.header else [str(c) for c in indices]
        else:
            indices = [_column_index(path, table, name) for name in columns]
            names = [table.header[c] if table.header else str(c) for c in indices]
        values = [_numbers(path, table, index) for index in indices]
    if not values or len(values[0]) == 0:
        raise CommandError(f"{path}: no values")
    return np.ascontiguousarray(np.stack(values)), names


def write_multi(path: str, P: np.ndarray, I: np.ndarray, *, stdout=None) -> None:
    """A multi-dimensional profile (channels x windows): ``.npy`` (P),
    ``.npz`` (arrays ``P`` and ``I``) or text: a header line
    ``window,P_1,...,P_d,I_1,...,I_d`` (the number counts the channels),
    then a line per window (``-``: on ``stdout``)."""
    try:
        if path.endswith(".npy"):
            np.save(path, P)
        elif path.endswith(".npz"):
            np.savez(path, P=P, I=I)
        else:
            columns = {"window": np.arange(P.shape[1])}
            columns.update({f"P_{k + 1}": P[k] for k in range(len(P))})
            columns.update({f"I_{k + 1}": I[k] for k in range(len(I))})
            if path == "-":
                _write_csv(stdout or sys.stdout, columns)
            else:
                with open(path, "w", newline="") as file:
                    _write_csv(file, columns)
    except OSError as error:
        raise CommandError(f"{path}: {error.strerror or error}") from None
