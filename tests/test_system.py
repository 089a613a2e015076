"""What the engine runs on: the kernel version in use (chosen, forced with
TELVARO_ISA, or refused), and the thread count of a call."""

import os
import subprocess
import sys

import numpy as np
import pytest

import _telvaro
import telvaro
from telvaro import _engine

INFO = telvaro.info()
FASTEST_FIRST = ["avx512", "avx2", "neon", "baseline"]
MISSING = [version for version in FASTEST_FIRST if version not in INFO.available]


def run(code, isa=None, *args):
    env = {key: value for key, value in os.environ.items() if key != "TELVARO_ISA"}
    if isa is not None:
        env["TELVARO_ISA"] = isa
    return subprocess.run([sys.executable, "-c", code, *args], env=env, capture_output=True,
                          text=True, timeout=120)


CLI = "import sys, runpy; sys.argv = ['telvaro'] + sys.argv[1:]; " \
      "runpy.run_module('telvaro', run_name='__main__')"


def test_info_names_the_fastest_version_this_processor_runs():
    chosen = run("import telvaro; print(telvaro.info().kernel)")
    assert chosen.returncode == 0, chosen.stderr
    assert chosen.stdout.strip() == next(v for v in FASTEST_FIRST if v in INFO.available)
    assert "baseline" in INFO.available and INFO.kernel in INFO.available
    if "avx2" in INFO.available:
        assert {"avx2", "fma"} <= set(INFO.features)
    assert INFO.threads == _engine.thread_count() >= 1


@pytest.mark.parametrize("isa", INFO.available)
def test_telvaro_isa_forces_the_version_and_version_says_so(isa):
    shown = run(CLI, isa, "--version")
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout.splitlines()[0] == f"telvaro {telvaro.__version__}"
    assert f"kernels: {isa} (available here: {', '.join(INFO.available)}" in shown.stdout
    demo = run(CLI, isa, "demo", "--no-plot", "--threads", "1")
    assert demo.returncode == 0, demo.stderr
    assert f"({isa} kernels, 1 thread)" in demo.stdout


REFUSE = """
import sys, numpy as np, _telvaro, telvaro
T = np.cumsum(np.random.default_rng(0).standard_normal(300))
for call in (telvaro.info, lambda: telvaro.matrix_profile(T, 10),
             lambda: (_telvaro.initialize(), _telvaro.selfjoin(T, 10, True))):
    try:
        call()
    except ValueError as error:
        print(error)
    else:
        print("no error")
"""


@pytest.mark.parametrize("isa, why", [("sse9", "unknown kernel version")] +
                         [(version, "lacks that kernel version") for version in MISSING])
def test_a_version_that_cannot_run_here_is_refused_with_its_reason(isa, why):
    """Never a silent fallback: a forced version is asked for to be tested."""
    result = run(REFUSE, isa)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 3 and all(line.startswith(f"TELVARO_ISA={isa}: ") for line in lines)
    assert all(why in line and "available: baseline" in line for line in lines)
    shown = run(CLI, isa, "--version")
    assert shown.returncode == 1 and why in shown.stderr


def test_threads_sets_the_count_of_one_call_and_keeps_its_bits():
    T = np.cumsum(np.random.default_rng(5).standard_normal(4000))
    before = _engine.thread_count()
    one = telvaro.matrix_profile(T, 30, threads=1)
    three = telvaro.matrix_profile(T, 30, threads=3)
    for name in ("P", "I", "left_P", "left_I", "right_P", "right_I"):
        assert getattr(one, name).tobytes() == getattr(three, name).tobytes(), name
    assert telvaro.selfjoin(T, 30, threads=2).tobytes() == one.P.tobytes()
    assert _engine.thread_count() == before


@pytest.mark.parametrize("threads, error", [(0, ValueError), (-2, ValueError), (1.5, TypeError),
                                            (True, TypeError), ("2", TypeError)])
def test_threads_must_be_a_positive_integer(threads, error):
    with pytest.raises(error, match="threads"):
        telvaro.matrix_profile(np.arange(100.0), 10, threads=threads)
    with pytest.raises(error, match="threads"):
        telvaro.abjoin(np.arange(100.0), np.arange(50.0), 10, threads=threads)
