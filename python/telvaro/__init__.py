"""telvaro: matrix profiles of time series on a parallel C++ engine.

The functions here wrap the low-level extension module ``_telvaro`` and start
its backend on first use, so no set-up call is needed.
"""

from __future__ import annotations

from pathlib import Path

import _telvaro

__version__ = "0.1.0"

__all__ = [
    "__version__",
    "abjoin",
    "cmake_prefix",
    "compute_mean_std",
    "selfjoin",
    "selfjoin_batch",
    "sliding_dot_product",
]


def _ensure_initialized() -> None:
    try:
        _telvaro.get_device_count()
    except RuntimeError:
        _telvaro.initialize()


def cmake_prefix() -> str:
    """Directory to add to CMAKE_PREFIX_PATH so that ``find_package(telvaro)``
    finds the installed engine library and headers."""
    return str(Path(__file__).resolve().parent)


def selfjoin(T, m, normalize=True):
    """Matrix profile of ``T`` against itself (see ``_telvaro.selfjoin``)."""
    _ensure_initialized()
    return _telvaro.selfjoin(T, m, normalize)


def selfjoin_batch(T, m, normalize=True):
    """Matrix profiles of every row of the 2-D array ``T``."""
    _ensure_initialized()
    return _telvaro.selfjoin_batch(T, m, normalize)


def abjoin(T1, T2, m, normalize=True):
    """Matrix profile of the windows of ``T1`` against those of ``T2``."""
    _ensure_initialized()
    return _telvaro.abjoin(T1, T2, m, normalize)


def compute_mean_std(T, m):
    """Mean and standard deviation of every window of ``m`` values."""
    _ensure_initialized()
    return _telvaro.compute_mean_std(T, m)


def sliding_dot_product(T, Q):
    """Dot product of ``Q`` with every window of ``T``."""
    _ensure_initialized()
    return _telvaro.sliding_dot_product(T, Q)
