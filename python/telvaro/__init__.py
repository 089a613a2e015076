"""telvaro: matrix profiles of time series on a parallel C++ engine.

The functions here check and convert their arguments, then call the
low-level extension module ``_telvaro``, whose backend they start on first
use, so no set-up call is needed.
"""

from __future__ import annotations

from importlib.metadata import version as _distribution_version
from pathlib import Path

from ._api import abjoin, compute_mean_std, selfjoin, selfjoin_batch, sliding_dot_product
from ._motifs import Discord, Motif, best_matches, discords, distance_profile, exclusion_zone, motifs
from ._plot import plot_profile

__version__ = _distribution_version("telvaro")

__all__ = [
    "Discord",
    "Motif",
    "__version__",
    "abjoin",
    "best_matches",
    "cmake_prefix",
    "compute_mean_std",
    "discords",
    "distance_profile",
    "exclusion_zone",
    "motifs",
    "plot_profile",
    "selfjoin",
    "selfjoin_batch",
    "sliding_dot_product",
]


def cmake_prefix() -> str:
    """Directory to add to CMAKE_PREFIX_PATH so that ``find_package(telvaro)``
    finds the installed engine library and headers."""
    return str(Path(__file__).resolve().parent)
