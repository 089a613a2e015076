"""The installed type stub of _telvaro matches the checked-in reference, and
the telvaro package is marked as typed."""

import ast
from pathlib import Path

import _telvaro
import telvaro

EXPECTED = Path(__file__).with_name("_telvaro.pyi.expected")


def test_installed_stub_matches_reference():
    installed = Path(_telvaro.__file__).with_name("_telvaro.pyi")
    assert installed.is_file(), "no _telvaro.pyi next to the module"
    # Regenerate the reference with: python -m nanobind.stubgen -m _telvaro -o tests/_telvaro.pyi.expected
    assert installed.read_text() == EXPECTED.read_text()


def test_stub_declares_every_public_function():
    tree = ast.parse(EXPECTED.read_text())
    declared = [node.name for node in tree.body if isinstance(node, ast.FunctionDef)]
    public = [name for name in vars(_telvaro) if not name.startswith("_")]
    assert declared == public


def test_package_is_typed():
    assert (Path(telvaro.__file__).parent / "py.typed").is_file()
