"""The installed engine is usable from C++ through find_package(telvaro)."""

import shutil
import subprocess

import pytest

import telvaro


@pytest.mark.skipif(shutil.which("cmake") is None, reason="needs cmake")
def test_cpp_program_links_the_installed_engine(tmp_path):
    source = __import__("pathlib").Path(__file__).parent / "consumer"
    build = tmp_path / "build"
    run = lambda *cmd: subprocess.run(cmd, check=True, capture_output=True, text=True)
    run("cmake", "-S", str(source), "-B", str(build), f"-DCMAKE_PREFIX_PATH={telvaro.cmake_prefix()}")
    run("cmake", "--build", str(build))
    assert run(str(build / "consumer")).stdout == "0.000 0.000\npieces match: 1\n"
