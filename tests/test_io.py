"""Reading series and writing profiles: gaps keep every later value in its
place, line numbers in messages are the file's, and written profiles carry
a header, positions and time stamps."""

import csv
import sys

import numpy as np
import pytest

from telvaro import _io, _time
from telvaro._io import CommandError

nan = np.nan


def written(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


# Each reader on a file with an empty line and an empty cell: the gaps are
# NaN in place, so nothing after them moves.
GAPS = [
    ("one column", "t.txt", "1.5\n2\n\n4\n\n", None, [1.5, 2, nan, 4, nan]),
    ("one column, header", "t.csv", "load\n1\n\n3\n", None, [1, nan, 3]),
    ("leading gap", "t.txt", "\n\n5\n6\n", None, [nan, nan, 5, 6]),
    ("CSV", "t.csv", "t,v\n0,1\n1,\n\n3,4\n", "v", [1, nan, nan, 4]),
    ("CSV, quoted", "t.csv", '"t","v"\n"0","1"\n"1",""\n', "1", [1, nan]),
    ("semicolons", "t.csv", "t;v\n0;1\n1;\n2;3\n", "v", [1, nan, 3]),
    ("tabs", "t.tsv", "a\tb\n1\t\n\n2\t3\n", "b", [nan, nan, 3]),
    ("spaces", "t.txt", "1 10\n2\n\n4 40\n", "1", [10, nan, nan, 40]),
    # As pandas and R write missing values; a first line holding one is data.
    ("NA words", "t.csv", "NA\n1\nN/A\nnull\nNaN\n<NA>\n2\n", None, [nan, 1, nan, nan, nan, nan, 2]),
    ("NA in CSV", "t.csv", "t,v\n0,NA\n1,3\n2,NULL\n", "v", [nan, 3, nan]),
]


@pytest.mark.parametrize("name, text, column, want", [case[1:] for case in GAPS],
                         ids=[case[0] for case in GAPS])
def test_gaps_in_text_are_missing_values_in_place(tmp_path, name, text, column, want):
    got = _io.read_series(written(tmp_path, name, text), column).values
    np.testing.assert_array_equal(got, want)


def test_gaps_on_standard_input(monkeypatch):
    monkeypatch.setattr(sys, "stdin", __import__("io").StringIO("7\n\n9\n"))
    np.testing.assert_array_equal(_io.read_series("-").values, [7, nan, 9])


def test_gaps_in_a_batch_are_missing_values_in_place(tmp_path):
    path = written(tmp_path, "rows.csv", "1,2,3\n4,,6\n\n7,8,9\n")
    np.testing.assert_array_equal(_io.read_batch(path),
                                  [[1, 2, 3], [4, nan, 6], [nan, nan, nan], [7, 8, 9]])
    path = written(tmp_path, "rows.txt", "# one series per line\n1 2\n\n3 4\n")
    np.testing.assert_array_equal(_io.read_batch(path), [[1, 2], [nan, nan], [3, 4]])


def test_gaps_in_parquet_are_missing_values(tmp_path):
    pd = pytest.importorskip("pandas")
    pytest.importorskip("pyarrow")
    path = str(tmp_path / "t.parquet")
    pd.DataFrame({"v": pd.array([1.0, None, 3.0], dtype="Float64"),
                  "n": pd.array([1, None, 3], dtype="Int64")}).to_parquet(path)
    for column in ("v", "n", "1"):
        np.testing.assert_array_equal(_io.read_series(path, column).values, [1, nan, 3])


def test_parquet_time_column_and_choices(tmp_path):
    pd = pytest.importorskip("pandas")
    pytest.importorskip("pyarrow")
    path = str(tmp_path / "t.parquet")
    stamps = pd.date_range("2024-05-01 12:00", periods=3, freq="min", tz="Europe/Berlin")
    pd.DataFrame({"at": stamps, "load": [1.0, 2.0, 3.0], "note": ["a", "b", "c"]}).to_parquet(path)
    series = _io.read_series(path, "load", "at")
    np.testing.assert_array_equal(series.values, [1, 2, 3])
    # Zoned stamps are kept in UTC.
    assert str(series.time[0]) == "2024-05-01T10:00:00.000000000"
    with pytest.raises(CommandError, match=r"t.parquet: 2 columns \(load, note\); choose one"):
        _io.read_series(path, None, "at")
    with pytest.raises(CommandError, match=r"column 'note' holds \w+ values, not numbers$"):
        _io.read_series(path, "note")
    with pytest.raises(CommandError, match=r"no column 'x' \(columns: at, load, note\)$"):
        _io.read_series(path, "x")


def test_parquet_without_pandas_says_what_to_install(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)
    with pytest.raises(CommandError, match=r"^\S+x.parquet: reading .parquet needs pandas and "
                                           r"pyarrow: pip install telvaro\[parquet\]$"):
        _io.read_series(str(tmp_path / "x.parquet"))


def test_messages_name_the_files_line(tmp_path):
    # Line 5 of the file: a comment, the header and an empty line come first.
    path = written(tmp_path, "t.csv", "# sensor 7\nt,v\n1,2\n\n3,high\n")
    with pytest.raises(CommandError, match=r"column 'v' is not numeric: 'high' on line 5$"):
        _io.read_series(path, "v")
    path = written(tmp_path, "rows.txt", "1 2\n3 x\n")
    with pytest.raises(CommandError, match=r"column '1' is not numeric: 'x' on line 2$"):
        _io.read_batch(path)


def test_time_column_from_text(tmp_path):
    path = written(tmp_path, "t.csv", "at,v\n2024-01-01T10:00,1\n,2\n2024-01-01 10:02:30,3\n")
    series = _io.read_series(path, time_column="at")      # the other column is the series
    np.testing.assert_array_equal(series.values, [1, 2, 3])
    assert [str(t) for t in series.time] == ["2024-01-01T10:00:00", "NaT", "2024-01-01T10:02:30"]
    path = written(tmp_path, "s.csv", "seconds,v\n0.5,1\n1.5,2\n")
    np.testing.assert_array_equal(_io.read_series(path, "v", "seconds").time, [0.5, 1.5])
    path = written(tmp_path, "n.csv", "at,v\n2024-01-01,1\nNA,2\n")
    assert [str(t) for t in _io.read_series(path, "v", "at").time] == ["2024-01-01", "NaT"]
    path = written(tmp_path, "w.csv", "at,v\nmonday,1\n")
    with pytest.raises(CommandError, match=r"time column 'at' holds neither numbers nor ISO 8601"):
        _io.read_series(path, "v", "at")
    with pytest.raises(CommandError, match=r"no time column 'when' \(columns: at, v\)$"):
        _io.read_series(path, "v", "when")


def test_npy_holding_pickled_objects_is_no_numeric_array(tmp_path):
    path = tmp_path / "objects.npy"
    np.save(path, np.array([{"a": 1}, None], dtype=object), allow_pickle=True)
    with pytest.raises(CommandError, match=r"objects.npy: holds no numeric array \(it stores "
                                           r"pickled Python objects\)$"):
        _io.read_series(str(path))


# --- writing ----------------------------------------------------------------------


P = np.array([1.5, np.inf, 0.1])
INDEX = np.array([2, -1, 0])


def rows(path):
    with open(path, newline="") as file:
        return list(csv.reader(file))


def test_csv_profile_has_a_header_and_positions(tmp_path):
    path = str(tmp_path / "p.csv")
    _io.write_profile(path, P)
    assert rows(path) == [["window", "distance"], ["0", "1.5"], ["1", "inf"], ["2", "0.1"]]
    # Distances read back exactly.
    np.testing.assert_array_equal(np.loadtxt(path, delimiter=",", skiprows=1)[:, 1], P)


def test_profile_with_indices_and_time_stamps(tmp_path):
    time = np.array(["2024-01-01T00:00", "2024-01-01T00:01", "2024-01-01T00:02",
                     "2024-01-01T00:03"], dtype="datetime64[m]")      # one per value, m = 2
    path = str(tmp_path / "p.txt")
    neighbor_time = _time.take(time, INDEX)       # no neighbour (-1): no time
    _io.write_profile(path, P, INDEX, P, INDEX, None, None, time=time,
                      neighbor_time=neighbor_time)
    assert rows(path) == [["window", "time", "distance", "neighbor", "neighbor_time",
                           "left_neighbor"],
                          ["0", "2024-01-01T00:00", "1.5", "2", "2024-01-01T00:02", "2"],
                          ["1", "2024-01-01T00:01", "inf", "-1", "NaT", "-1"],
                          ["2", "2024-01-01T00:02", "0.1", "0", "2024-01-01T00:00", "0"]]
    path = str(tmp_path / "p.npz")
    _io.write_profile(path, P, INDEX, P, INDEX, P, INDEX, time=time, neighbor_time=neighbor_time)
    with np.load(path) as saved:
        assert saved.files == ["P", "I", "left_P", "left_I", "right_P", "right_I", "time",
                               "neighbor_time"]
        np.testing.assert_array_equal(saved["right_I"], INDEX)
        np.testing.assert_array_equal(saved["time"], time[:3])
        np.testing.assert_array_equal(saved["neighbor_time"], neighbor_time)
    _io.write_profile(path, P)
    with np.load(path) as saved:
        assert saved.files == ["P"]
    # Numbers as time stamps: a missing neighbour's time is NaN.
    path = str(tmp_path / "n.csv")
    _io.write_profile(path, P, INDEX, neighbor_time=_time.take(np.arange(4), INDEX))
    assert [row[3] for row in rows(path)] == ["neighbor_time", "2.0", "nan", "0.0"]


@pytest.mark.parametrize("name, message", [
    ("nowhere/p.csv", "no folder '{d}/nowhere' to write into"),
    ("folder.csv", "is a folder"),
    ("p.json", "unknown output format (use .npy, .npz, .csv or .txt)"),
])
def test_outputs_are_checked_before_any_work(tmp_path, name, message):
    (tmp_path / "folder.csv").mkdir()
    path = str(tmp_path / name)
    with pytest.raises(CommandError) as error:
        _io.check_writable(path, _io.PROFILE_FORMATS)
    assert str(error.value) == f"{path}: " + message.format(d=tmp_path)
