"""The telvaro command: success paths, outputs, and one-line errors."""

import subprocess
import sys

import numpy as np
import pytest

import telvaro
from conftest import CTRL_C_SECONDS, default_sigint, seconds_to_exit_after_sigint

try:
    import matplotlib  # noqa: F401
    HAVE_MATPLOTLIB = True
except ImportError:
    HAVE_MATPLOTLIB = False


def telvaro_cli(*args, cwd=None, hide_matplotlib=False, hide_pandas=False, stdin=None):
    code = "import sys, runpy; sys.argv = ['telvaro'] + sys.argv[1:]; "
    for module, hidden in (("matplotlib", hide_matplotlib), ("pandas", hide_pandas)):
        if hidden:
            code += f"sys.modules['{module}'] = None; "
    code += "runpy.run_module('telvaro', run_name='__main__')"
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], cwd=cwd, input=stdin,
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
    # Column by number, CSV output with positions that reads back exactly, raw mode.
    result = telvaro_cli(*args[:-4], "--column", 1, "--raw", "-o", tmp_path / "p.csv")
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "p.csv").read_text().startswith(
        "window,distance,neighbor,left_neighbor,right_neighbor\n0,")
    window, distance, neighbor, left, right = np.loadtxt(tmp_path / "p.csv", delimiter=",",
                                                         skiprows=1, unpack=True)
    want = telvaro.matrix_profile(walk, 20, normalize=False)
    np.testing.assert_array_equal(window, np.arange(len(walk) - 19))
    np.testing.assert_array_equal(distance, want.P)
    np.testing.assert_array_equal(neighbor, want.I)
    np.testing.assert_array_equal(left, want.left_I)
    np.testing.assert_array_equal(right, want.right_I)


def test_one_column_on_standard_input_keeps_its_gaps(walk):
    """Empty lines are missing values: every later window keeps its position."""
    text = [repr(float(v)) for v in walk]
    for gap in (10, 11, 200, len(walk) - 1):
        text[gap] = ""
    with_gaps = walk.copy()
    with_gaps[[10, 11, 200, len(walk) - 1]] = np.nan
    result = telvaro_cli("selfjoin", "-", "-m", 20, "-k", 1, stdin="\n".join(text) + "\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"-: {len(walk)} values")
    motif = telvaro.motifs(with_gaps, 20, 1)[0]
    assert f"1. windows {motif.index} and {motif.neighbor}," in result.stdout


def test_time_column_goes_into_the_output(tmp_path, walk):
    stamps = np.datetime64("2024-06-01T00:00") + np.arange(len(walk)) * np.timedelta64(15, "m")
    source = tmp_path / "data.csv"
    source.write_text("at,load\n" + "".join(f"{t},{float(v)!r}\n" for t, v in zip(stamps, walk)))
    result = telvaro_cli("selfjoin", source, "--column", "load", "--time", "at", "-m", 20,
                         "-o", tmp_path / "p.csv")
    assert result.returncode == 0, result.stderr
    lines = (tmp_path / "p.csv").read_text().splitlines()
    P = telvaro.selfjoin(walk, 20)
    I = telvaro.matrix_profile(walk, 20)
    assert lines[0] == ("window,time,distance,neighbor,neighbor_time,left_neighbor,"
                        "right_neighbor")
    assert len(lines) == len(P) + 1
    neighbor = I.I[2]
    assert lines[3] == (f"2,2024-06-01T00:30,{float(P[2])!r},{neighbor},"
                        f"{stamps[neighbor]},{I.left_I[2]},{I.right_I[2]}")
    # The printed motifs and discords carry their times too.
    motif, discord = I.motifs(1)[0], I.discords(1)[0]
    assert (f"1. windows {motif.index} ({stamps[motif.index]}) and {motif.neighbor} "
            f"({stamps[motif.neighbor]}), distance") in result.stdout
    assert f"1. window {discord.index} ({stamps[discord.index]}), distance" in result.stdout


def test_abjoin_takes_the_matches_times_from_file_b(tmp_path, walk):
    stamps = np.datetime64("2024-06-01T00:00") + np.arange(len(walk)) * np.timedelta64(1, "h")
    (tmp_path / "a.csv").write_text("at,load\n" + "".join(
        f"{t},{float(v)!r}\n" for t, v in zip(stamps, walk)))
    (tmp_path / "b.csv").write_text("when,load\n" + "".join(
        f"{t},{float(v)!r}\n" for t, v in zip(stamps[:300] + np.timedelta64(7, "D"), walk[100:])))
    result = telvaro_cli("abjoin", tmp_path / "a.csv", tmp_path / "b.csv", "--column", "load",
                         "--time", "at", "--time-b", "when", "-m", 20, "-o", tmp_path / "p.csv")
    assert result.returncode == 0, result.stderr
    mp = telvaro.matrix_profile(walk, 20, walk[100:])
    lines = (tmp_path / "p.csv").read_text().splitlines()
    assert lines[0] == "window,time,distance,neighbor,neighbor_time"
    b_time = stamps[mp.I[5]] + np.timedelta64(7, "D")
    assert lines[6] == f"5,{stamps[5]},{float(mp.P[5])!r},{mp.I[5]},{b_time}"
    match = mp.motifs(1)[0]
    assert (f"window {match.index} ({stamps[match.index]}) of {tmp_path / 'a.csv'} matches "
            f"window {match.neighbor} ({stamps[match.neighbor] + np.timedelta64(7, 'D')}) of "
            f"{tmp_path / 'b.csv'}") in result.stdout


def test_parquet_input(tmp_path, walk):
    pd = pytest.importorskip("pandas")
    pytest.importorskip("pyarrow")
    stamps = pd.date_range("2024-06-01", periods=len(walk), freq="h")
    pd.DataFrame({"at": stamps, "load": walk}).to_parquet(tmp_path / "t.parquet")
    result = telvaro_cli("selfjoin", tmp_path / "t.parquet", "--time", "at", "-m", 20,
                         "-o", tmp_path / "p.npz")
    assert result.returncode == 0, result.stderr
    with np.load(tmp_path / "p.npz") as saved:
        np.testing.assert_array_equal(saved["P"], telvaro.selfjoin(walk, 20))
        np.testing.assert_array_equal(saved["time"], stamps[:len(walk) - 19].to_numpy())
    result = telvaro_cli("selfjoin", tmp_path / "t.parquet", "-m", 20, hide_pandas=True)
    assert result.returncode == 1 and result.stderr == (
        f"telvaro selfjoin: error: {tmp_path}/t.parquet: reading .parquet needs pandas and "
        "pyarrow: pip install telvaro[parquet]\n")


def test_k_0_prints_no_findings_and_short_windows_warn_once(tmp_path, walk):
    np.save(tmp_path / "t.npy", walk)
    result = telvaro_cli("selfjoin", tmp_path / "t.npy", "-m", 10, "-k", 0)
    assert result.returncode == 0, result.stderr
    assert "motif" not in result.stdout and "discord" not in result.stdout
    result = telvaro_cli("selfjoin", tmp_path / "t.npy", "-m", 2)
    assert result.returncode == 0
    assert result.stderr.startswith("telvaro selfjoin: warning: window size m = 2 in the "
                                    "z-normalized mode: ")
    assert len(result.stderr.splitlines()) == 1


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
    a, b = tmp_path / "a.npy", tmp_path / "b.csv"
    line = next(l for l in result.stdout.splitlines() if l.startswith("  1. window "))
    words = line.split()
    assert words[3:5] == ["of", f"{a}"] and words[5:7] == ["matches", "window"]
    assert words[8:10] == ["of", f"{b},"]
    assert int(words[2]) - int(words[7]) == 50 and line.endswith("distance 0.0000")
    np.testing.assert_array_equal(np.load(tmp_path / "ab.npy"), telvaro.abjoin(walk, walk[50:250], 30))
    rows = walk[:360].reshape(3, 120)
    np.savetxt(tmp_path / "rows.txt", rows)
    result = telvaro_cli("batch", tmp_path / "rows.txt", "-m", 12, "-o", tmp_path / "rows.npy")
    assert result.returncode == 0, result.stderr
    assert "3 series of 120 values" in result.stdout and "row 2:" in result.stdout
    np.testing.assert_array_equal(np.load(tmp_path / "rows.npy"), telvaro.selfjoin_batch(rows, 12))


def test_report_starts_before_the_join_and_dash_o_writes_csv_to_stdout(tmp_path, walk):
    np.save(tmp_path / "t.npy", walk)
    # The join is interrupted as it starts: the line naming the input is
    # out already.
    code = ("import sys, telvaro._cli as c\n"
            "def stop(*a, **k): raise KeyboardInterrupt\n"
            "c._profile.matrix_profile = stop\n"
            f"sys.exit(c.main(['selfjoin', r'{tmp_path / 't.npy'}', '-m', '10']))")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 130
    assert result.stdout == f"{tmp_path / 't.npy'}: 400 values, window m = 10, z-normalized distance\n"
    result = telvaro_cli("selfjoin", tmp_path / "t.npy", "-m", 10, "-o", "-")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "window,distance,neighbor,left_neighbor,right_neighbor"
    profile = telvaro.matrix_profile(walk, 10)
    assert len(lines) == 1 + len(profile.P)
    assert [float(line.split(",")[1]) for line in lines[1:]] == profile.P.tolist()
    assert "self-join took" in result.stderr and "top motifs" in result.stderr
    rows = walk[:360].reshape(3, 120)
    np.save(tmp_path / "rows.npy", rows)
    result = telvaro_cli("batch", tmp_path / "rows.npy", "-m", 12, "-o", "-")
    assert result.returncode == 0, result.stderr
    np.testing.assert_array_equal(np.loadtxt(result.stdout.splitlines(), delimiter=","),
                                  telvaro.selfjoin_batch(rows, 12))


def test_constant_series_warns_that_nothing_was_compared(tmp_path):
    np.save(tmp_path / "flat.npy", np.full(50, 3.0))
    result = telvaro_cli("selfjoin", tmp_path / "flat.npy", "-m", 10)
    assert result.returncode == 0
    assert result.stderr == ("telvaro selfjoin: warning: every window of T is constant or holds "
                             "NaN or ±inf (a constant window has no z-normalized shape; "
                             "normalize=False measures raw distances): every distance is +inf\n")
    assert "no motifs: no window has a valid partner" in result.stdout
    result = telvaro_cli("selfjoin", tmp_path / "flat.npy", "-m", 10, "--raw")
    assert result.returncode == 0 and result.stderr == ""


def test_segments_command(tmp_path):
    t = np.arange(3000)
    T = np.where(t < 1600, np.sin(2 * np.pi * t / 50), (t % 37) / 37.0)
    T = T + 0.05 * np.random.default_rng(0).standard_normal(3000)
    np.save(tmp_path / "t.npy", T)
    args = ["segments", tmp_path / "t.npy", "-m", 50]
    if HAVE_MATPLOTLIB:
        args += ["--plot", tmp_path / "r.png"]
    result = telvaro_cli(*args)
    assert result.returncode == 0, result.stderr
    at = telvaro.matrix_profile(T, 50).segments(2).boundaries[0]
    assert f"  1. window {at}, curve " in result.stdout
    if HAVE_MATPLOTLIB:
        assert (tmp_path / "r.png").read_bytes()[:4] == b"\x89PNG"
    result = telvaro_cli("segments", tmp_path / "t.npy", "-m", 50, "-r", 1)
    assert result.returncode == 1
    assert result.stderr == "telvaro segments: error: n_regimes must be at least 2 (one boundary); got 1\n"


def test_pan_command(tmp_path):
    rng = np.random.default_rng(11)
    T = np.cumsum(rng.standard_normal(3000))
    for at in (500, 2000):
        T[at:at + 60] = T[at] + 8 * np.sin(np.linspace(0, 3 * np.pi, 60))
    np.save(tmp_path / "t.npy", T)
    args = ["pan", tmp_path / "t.npy", "--min", 20, "--max", 120, "--step", 10, "-k", 1]
    if HAVE_MATPLOTLIB:
        args += ["--plot", tmp_path / "pan.png"]
    result = telvaro_cli(*args)
    assert result.returncode == 0, result.stderr
    assert "11 sizes" in result.stdout and "  1. m = 60, 0.0000" in result.stdout
    if HAVE_MATPLOTLIB:
        assert (tmp_path / "pan.png").read_bytes()[:4] == b"\x89PNG"


ERRORS = [
    (["selfjoin", "{d}/missing.csv", "-m", 5], "{d}/missing.csv: no such file"),
    (["selfjoin", "{d}/words.csv", "-m", 5, "--column", "v"],
     "{d}/words.csv: column 'v' is not numeric: 'high' on line 3"),
    (["selfjoin", "{d}/words.csv", "-m", 5], "{d}/words.csv: 2 columns (t, v); choose one with --column"),
    (["selfjoin", "{d}/words.csv", "-m", 5, "--column", "x"], "{d}/words.csv: no column 'x' (columns: t, v)"),
    (["selfjoin", "{d}/ok.npy", "-m", 11], "window size -m 11 must satisfy 1 <= m <= 10 (the series has 10 values)"),
    (["selfjoin", "{d}/ok.npy", "-m", 0], "window size -m 0 must satisfy 1 <= m <= 10 (the series has 10 values)"),
    (["selfjoin", "{d}/ok.npy", "-m", 3, "-o", "{d}/p.json"], "{d}/p.json: unknown output format (use .npy, .npz, .csv or .txt)"),
    (["selfjoin", "{d}/ok.npy", "-m", 3, "-o", "{d}/nowhere/p.csv"], "{d}/nowhere/p.csv: no folder '{d}/nowhere' to write into"),
    (["batch", "{d}/grid.npy", "-m", 3, "-o", "{d}/nowhere/p.npy"], "{d}/nowhere/p.npy: no folder '{d}/nowhere' to write into"),
    (["selfjoin", "{d}/pickled.npy", "-m", 3], "{d}/pickled.npy: holds no numeric array (it stores pickled Python objects)"),
    (["selfjoin", "{d}/grid.npy", "-m", 3], "{d}/grid.npy: a time series must be a 1-D array; this one has shape (2, 5) (choose a column with --column)"),
    (["selfjoin", "{d}/bad.npy", "-m", 3], None),
    (["selfjoin", "{d}", "-m", 3], None),
    (["abjoin", "{d}/ok.npy", "{d}/ok.npy", "-m", 12], "window size -m 12 must satisfy 1 <= m <= 10 (the series have 10 and 10 values)"),
    (["batch", "{d}/ragged.txt", "-m", 2], "{d}/ragged.txt: the lines hold different numbers of values; every line must be one series of the same length"),
    (["batch", "{d}/ok.npy", "-m", 2], "{d}/ok.npy: a batch must be a 2-D array (one series per row); this one has shape (10,)"),
    (["selfjoin", "{d}/ok.npy", "-m", 3, "--plot", "{d}/nowhere/p.png"], "{d}/nowhere/p.png: no folder '{d}/nowhere' to write into"),
]


@pytest.mark.parametrize("args, message", ERRORS)
def test_bad_input_gives_one_line_and_status_1(tmp_path, args, message):
    (tmp_path / "words.csv").write_text("t,v\n1,2.5\n2,high\n")
    np.save(tmp_path / "ok.npy", np.arange(10.0) ** 2)
    np.save(tmp_path / "grid.npy", np.zeros((2, 5)))
    (tmp_path / "bad.npy").write_bytes(b"not an array")
    (tmp_path / "ragged.txt").write_text("1 2 3\n4 5\n")
    np.save(tmp_path / "pickled.npy", np.array([None, 1], dtype=object), allow_pickle=True)
    if "--plot" in args and not HAVE_MATPLOTLIB:
        pytest.skip("needs matplotlib")
    result = telvaro_cli(*[str(a).format(d=tmp_path) for a in args])
    # Every mistake is found before any work: nothing else is printed.
    assert result.returncode == 1 and result.stdout == ""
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
    result = telvaro_cli("selfjoin", "x.csv", "-m", "5", "-k", "-1")
    assert result.returncode == 2 and "'-1' is negative; it must be at least 0" in result.stderr


def test_ctrl_c_ends_the_command_at_once_without_output(tmp_path):
    np.save(tmp_path / "long.npy", np.cumsum(np.random.default_rng(2).standard_normal(2 ** 19)))
    out = tmp_path / "p.csv"
    code = "import sys, runpy; sys.argv = ['telvaro'] + sys.argv[1:]; runpy.run_module('telvaro', run_name='__main__')"
    proc = subprocess.Popen([sys.executable, "-c", code, "selfjoin", str(tmp_path / "long.npy"),
                             "-m", "100", "-o", str(out)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=default_sigint)
    elapsed = seconds_to_exit_after_sigint(proc, 1.5)
    assert proc.returncode == 130
    assert proc.stderr.read().endswith("telvaro selfjoin: interrupted\n")
    assert not out.exists()
    # Required: at most 0.5 s from the signal to the end of the process.
    assert elapsed < CTRL_C_SECONDS


def test_time_budget_gives_an_approximate_profile(tmp_path):
    T = np.cumsum(np.random.default_rng(3).standard_normal(2 ** 17))
    np.save(tmp_path / "t.npy", T)
    result = telvaro_cli("selfjoin", tmp_path / "t.npy", "-m", 100, "--max-seconds", 0.3,
                         "--quiet", "-o", tmp_path / "p.npz")
    assert result.returncode == 0, result.stderr
    assert "time budget reached:" in result.stdout and result.stderr == ""
    with np.load(tmp_path / "p.npz") as saved:
        P, I = saved["P"], saved["I"]
        assert set(saved.files) == {"P", "I", "left_P", "left_I", "right_P", "right_I"}
    # Every entry is the distance to its (real) neighbour, so an upper bound.
    found = np.flatnonzero(I >= 0)
    assert 0 < len(found) and np.array_equal(np.isinf(P), I < 0)
    for i in found[:: max(1, len(found) // 20)]:
        want = telvaro.distance_profile(T, int(i), 100)[I[i]]
        assert abs(P[i] - want) <= 1e-9 * want + 1e-12
    assert telvaro_cli("selfjoin", tmp_path / "t.npy", "-m", 10, "--max-seconds", 0).returncode == 2


def test_snippets_command(tmp_path):
    t = np.arange(100)
    shapes = [np.sin(2 * np.pi * t / 50), np.sign(np.sin(2 * np.pi * t / 25))]
    T = np.concatenate([shapes[o] for o in (0, 0, 1, 1, 1, 0, 1, 0)])
    T = T + 0.05 * np.random.default_rng(0).standard_normal(len(T))
    np.save(tmp_path / "t.npy", T)
    args = ["snippets", tmp_path / "t.npy", "-m", 100, "-k", 2, "--percentage", 0.5]
    if HAVE_MATPLOTLIB:
        args += ["--plot", tmp_path / "s.png"]
    result = telvaro_cli(*args)
    assert result.returncode == 0, result.stderr
    found = telvaro.snippets(T, 100, 2, percentage=0.5)
    assert f"  1. {found.indices[0]}, {found.fractions[0]:.1%}, " in result.stdout
    assert "8 pieces, subsequences of 50" in result.stdout
    if HAVE_MATPLOTLIB:
        assert (tmp_path / "s.png").read_bytes()[:4] == b"\x89PNG"
    result = telvaro_cli("snippets", tmp_path / "t.npy", "-m", 100, "-k", 9)
    assert result.returncode == 1
    assert result.stderr == ("telvaro snippets: error: k = 9 must satisfy 1 <= k <= the number "
                             "of pieces of size m, len(T) // m = 8\n")
