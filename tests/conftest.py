import subprocess
import sys
import textwrap

import pytest

import _telvaro


@pytest.fixture
def initialized():
    """The module initialized for one test, finalized afterwards."""
    try:
        _telvaro.finalize()
    except RuntimeError:
        pass
    _telvaro.initialize()
    yield _telvaro
    try:
        _telvaro.finalize()
    except RuntimeError:
        pass


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter, where the module state is new."""

    def run(code: str) -> subprocess.CompletedProcess:
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                              capture_output=True, text=True, timeout=120)

    return run
