"""The telvaro command: success paths, outputs, and one-line errors."""

import subprocess
import sys

import numpy as np
import pytest

import telvaro

try:
    import matplotlib  # noqa: F401
    HAVE_MATPLOTLIB = True
except ImportError:
    HAVE_MATPLOTLIB = False


def telvaro_cli(*args, cwd=None, hide_matplotlib=False):
    code = "import sys, runpy; sys.argv = ['telvaro'] + sys.argv[1:]; "
    if hide_matplotlib:
        code += "sys.modules['matplotlib'] = None; "
    code += "runpy.run_module('telvaro', run_name='__main__')"
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=120)


@pytest.fixture
def walk():
    return np.cumsum(np.random.default_rng(1).standard_normal(400))


def test_demo_finds_the_planted_features(tmp_path):
    result = telvaro_cli("demo", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "planted: pattern at 4000 and 12000, anomaly at 16000" in out
    assert "1. windows 4000 and 12000" in out
    assert "both planted features found" in out and "pair evaluations per second" in out
    if HAVE_MATPLOTLIB:
        assert (tmp_path / "telvaro-demo.png").read_bytes()[:4] == b"\x89PNG"


def test_demo_without_matplotlib_still_runs(tmp_path):
    result = telvaro_cli("demo", cwd=tmp_path, hide_matplotlib=True)
    assert result.returncode == 0, result.stderr
    assert "no plot written: plotting needs matplotlib: pip install telvaro[plot]" in result.stdout
    assert list(tmp_path.iterdir()) == []


def test_python_dash_m_runs_the_same_command():
    result = subprocess.run([sys.executable, "-m", "telvaro", "demo", "--no-plot"],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0 and "both planted features found" in result.stdout


def test_selfjoin_of_a_csv_column_writes_the_profile(tmp_path, walk):
    source = tmp_path / "data.csv"
    source.write_text("time,load\n" + "".join(f"{t},{float(v)!r}\n" for t, v in enumerate(walk)))
    args = ["selfjoin", source, "-m", 20, "--column", "load", "-k", 2]
    result = telvaro_cli(*args, "-o", tmp_path / "p.npy")
    assert result.returncode == 0, result.stderr
    want = telvaro.selfjoin(walk, 20)
    np.testing.assert_array_equal(np.load(tmp_path / "p.npy"), want)
    motif, discord = telvaro.motifs(walk, 20, 1)[0], telvaro.discords(walk, 20, 1)[0]
    assert f"1. windows {motif.index} and {motif.neighbor}, distance {motif.distance:.4f}" in result.stdout
    assert f"1. window {discord.index}, distance {discord.distance:.4f}" in result.stdout
    assert "  3. " not in result.stdout
    # Column by number, CSV output that reads back exactly, raw mode.
    result = telvaro_cli(*args[:-4], "--column", 1, "--raw", "-o", tmp_path / "p.csv")
    assert result.returncode == 0, result.stderr
    np.testing.assert_array_equal(np.loadtxt(tmp_path / "p.csv"), telvaro.selfjoin(walk, 20, False))


def test_selfjoin_of_npy_and_plain_text_with_missing_values(tmp_path, walk):
    np.save(tmp_path / "t.npy", walk)
    text = [repr(float(v)) for v in walk]
    text[100] = "nan"
    (tmp_path / "t.txt").write_text("\n".join(text))
    text[100] = ""                                  # an empty cell is a missing value too
    (tmp_path / "t.csv").write_text("".join(f"{t},{v}\n" for t, v in enumerate(text)))
    result = telvaro_cli("selfjoin", tmp_path / "t.npy", "-m", 10)
    assert result.returncode == 0 and "self-join took" in result.stdout
    with_gap = walk.copy()
    with_gap[100] = np.nan
    for source, column in (("t.txt", []), ("t.csv", ["--column", 1])):
        result = telvaro_cli("selfjoin", tmp_path / source, "-m", 10, *column, "-o", tmp_path / "o.npy")
        assert result.returncode == 0, result.stderr
        np.testing.assert_array_equal(np.load(tmp_path / "o.npy"), telvaro.selfjoin(with_gap, 10))


def test_selfjoin_plot(tmp_path, walk):
    if not HAVE_MATPLOTLIB:
        pytest.skip("needs matplotlib")
    np.save(tmp_path / "t.npy", walk)
    result = telvaro_cli("selfjoin", tmp_path / "t.npy", "-m", 10, "--plot", tmp_path / "t.png")
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "t.png").read_bytes()[:4] == b"\x89PNG"


def test_abjoin_and_batch(tmp_path, walk):
    np.save(tmp_path / "a.npy", walk)
    np.savetxt(tmp_path / "b.csv", walk[50:250])
    result = telvaro_cli("abjoin", tmp_path / "a.npy", tmp_path / "b.csv", "-m", 30, "-o", tmp_path / "ab.npy")
    assert result.returncode == 0, result.stderr
    # Windows 50 to 220 of A reappear in B from 0 on: the top match is one of them.
    line = next(l for l in result.stdout.splitlines() if l.startswith("  1. windows "))
    index, neighbor = int(line.split()[2]), int(line.split()[4].rstrip(","))
    assert index - neighbor == 50 and line.endswith("distance 0.0000")
    np.testing.assert_array_equal(np.load(tmp_path / "ab.npy"), telvaro.abjoin(walk, walk[50:250], 30))
    rows = walk[:360].reshape(3, 120)
    np.savetxt(tmp_path / "rows.txt", rows)
    result = telvaro_cli("batch", tmp_path / "rows.txt", "-m", 12, "-o", tmp_path / "rows.npy")
    assert result.returncode == 0, result.stderr
    assert "3 series of 120 values" in result.stdout and "row 2:" in result.stdout
    np.testing.assert_array_equal(np.load(tmp_path / "rows.npy"), telvaro.selfjoin_batch(rows, 12))


ERRORS = [
    (["selfjoin", "{d}/missing.csv", "-m", 5], "{d}/missing.csv: no such file"),
    (["selfjoin", "{d}/words.csv", "-m", 5, "--column", "v"],
     "{d}/words.csv: column 'v' is not numeric: 'high' on data line 3"),
    (["selfjoin", "{d}/words.csv", "-m", 5], "{d}/words.csv: 2 columns (t, v); choose one with --column"),
    (["selfjoin", "{d}/words.csv", "-m", 5, "--column", "x"], "{d}/words.csv: no column 'x' (columns: t, v)"),
    (["selfjoin", "{d}/ok.npy", "-m", 11], "window size -m 11 must satisfy 1 <= m <= 10 (the series has 10 values)"),
    (["selfjoin", "{d}/ok.npy", "-m", 0], "window size -m 0 must satisfy 1 <= m <= 10 (the series has 10 values)"),
    (["selfjoin", "{d}/ok.npy", "-m", 3, "-o", "{d}/p.json"], "{d}/p.json: unknown output format (use .npy, .csv or .txt)"),
    (["selfjoin", "{d}/grid.npy", "-m", 3], "{d}/grid.npy: a time series must be a 1-D array; this one has shape (2, 5) (choose a column with --column)"),
    (["selfjoin", "{d}/bad.npy", "-m", 3], None),
    (["selfjoin", "{d}", "-m", 3], None),
    (["abjoin", "{d}/ok.npy", "{d}/ok.npy", "-m", 12], "window size -m 12 must satisfy 1 <= m <= 10 (the series have 10 and 10 values)"),
    (["batch", "{d}/ragged.txt", "-m", 2], "{d}/ragged.txt: the lines hold different numbers of values; every line must be one series of the same length"),
    (["batch", "{d}/ok.npy", "-m", 2], "{d}/ok.npy: a batch must be a 2-D array (one series per row); this one has shape (10,)"),
    (["selfjoin", "{d}/ok.npy", "-m", 3, "--plot", "{d}/nowhere/p.png"], None),
]


@pytest.mark.parametrize("args, message", ERRORS)
def test_bad_input_gives_one_line_and_status_1(tmp_path, args, message):
    (tmp_path / "words.csv").write_text("t,v\n1,2.5\n2,high\n")
    np.save(tmp_path / "ok.npy", np.arange(10.0) ** 2)
    np.save(tmp_path / "grid.npy", np.zeros((2, 5)))
    (tmp_path / "bad.npy").write_bytes(b"not an array")
    (tmp_path / "ragged.txt").write_text("1 2 3\n4 5\n")
    if "--plot" in args and not HAVE_MATPLOTLIB:
        pytest.skip("needs matplotlib")
    result = telvaro_cli(*[str(a).format(d=tmp_path) for a in args])
    assert result.returncode == 1 and result.stdout.count("error") == 0
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and "Traceback" not in result.stderr, result.stderr
    assert lines[0].startswith(f"telvaro {args[0]}: error: ")
    if message is not None:
        assert lines[0] == f"telvaro {args[0]}: error: " + message.format(d=tmp_path)


def test_plot_without_matplotlib_is_refused_before_computing(tmp_path):
    np.save(tmp_path / "ok.npy", np.arange(10.0) ** 2)
    for args in (["selfjoin", tmp_path / "ok.npy", "-m", 3, "--plot", tmp_path / "p.png"],
                 ["demo", "--plot", tmp_path / "p.png"]):
        result = telvaro_cli(*args, hide_matplotlib=True)
        assert result.returncode == 1 and result.stdout == ""
        assert result.stderr == f"telvaro {args[0]}: error: --plot needs matplotlib: pip install telvaro[plot]\n"


def test_usage_errors_exit_2():
    result = telvaro_cli("selfjoin", "x.csv")
    assert result.returncode == 2 and "-m" in result.stderr and "Traceback" not in result.stderr
    result = telvaro_cli("selfjoin", "x.csv", "-m", "ten")
    assert result.returncode == 2 and "'ten' is not an integer" in result.stderr
