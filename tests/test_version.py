"""The version number is the package's metadata, written once."""

import re
import subprocess
from importlib.metadata import version
from pathlib import Path

import pytest

import telvaro

ROOT = Path(__file__).resolve().parent.parent


def test_package_and_cmake_package_carry_the_metadata_version():
    number = version("telvaro")
    assert telvaro.__version__ == number
    config = Path(telvaro.cmake_prefix()) / "lib" / "cmake" / "telvaro" / "telvaroConfigVersion.cmake"
    assert f'set(PACKAGE_VERSION "{number}")' in config.read_text()


def test_the_number_is_written_only_in_pyproject():
    # Markdown is left out: benchmark records name the version they measured.
    listing = subprocess.run(["git", "-C", str(ROOT), "ls-files"], capture_output=True, text=True)
    if listing.returncode != 0:
        pytest.skip("needs a git checkout")
    number = re.escape(version("telvaro"))
    written = re.compile(rf"(?<![\w.]){number}(?![\w.])")
    holders = [name for name in listing.stdout.splitlines()
               if not name.endswith(".md") and (ROOT / name).is_file()
               and written.search((ROOT / name).read_text(errors="replace"))]
    assert holders == ["pyproject.toml"]
