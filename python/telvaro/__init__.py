"""telvaro: matrix profiles of time series on a parallel C++ engine.

``matrix_profile`` gives distances with neighbour indices and left and right
profiles; ``selfjoin``, ``abjoin`` and ``selfjoin_batch`` the distances
alone; ``mpdist``, ``mpdist_matrix`` and ``consensus_motif`` compare whole
series. The functions check and convert their arguments and need no set-up
call. ``snippets`` summarizes a series by a few of its windows; ``stream``
grows a profile as values arrive (``load_stream`` continues a saved one).
"""

from __future__ import annotations

from importlib.metadata import version as _distribution_version
from pathlib import Path

from ._api import abjoin, compute_mean_std, selfjoin, selfjoin_batch, sliding_dot_product
from ._chains import Chains, all_chains, chain_from
from ._compare import Consensus, consensus_motif, mpdist, mpdist_matrix
from ._discords import Discords, DiscordStream, discord_stream, discords, load_discord_stream
from ._match import Matches, match
from ._motifs import Discord, Motif, best_matches, distance_profile, motifs
from ._multi import MDL, MultiDiscord, MultiMotif, MultiProfile, multi_profile
from ._pan import PanProfile, pan_profile
from ._plot import plot_chain, plot_profile, plot_segments, plot_snippets
from ._profile import MatrixProfile, exclusion_zone, matrix_profile
from ._segments import Segments, segments
from ._snippets import Snippets, snippets
from ._stream import ProfileStream, load_stream, stream
from ._system import Info, info

__version__ = _distribution_version("telvaro")

__all__ = [
    "Chains",
    "Consensus",
    "Discord",
    "DiscordStream",
    "Discords",
    "Info",
    "Matches",
    "MatrixProfile",
    "MDL",
    "Motif",
    "MultiDiscord",
    "MultiMotif",
    "MultiProfile",
    "PanProfile",
    "ProfileStream",
    "Segments",
    "Snippets",
    "__version__",
    "abjoin",
    "all_chains",
    "best_matches",
    "chain_from",
    "cmake_prefix",
    "compute_mean_std",
    "consensus_motif",
    "discord_stream",
    "discords",
    "distance_profile",
    "exclusion_zone",
    "info",
    "load_discord_stream",
    "load_stream",
    "match",
    "matrix_profile",
    "motifs",
    "multi_profile",
    "mpdist",
    "mpdist_matrix",
    "pan_profile",
    "plot_chain",
    "plot_profile",
    "plot_segments",
    "plot_snippets",
    "segments",
    "selfjoin",
    "selfjoin_batch",
    "sliding_dot_product",
    "snippets",
    "stream",
]


def cmake_prefix() -> str:
    """Directory to add to CMAKE_PREFIX_PATH so that ``find_package(telvaro)``
    finds the installed engine library and headers."""
    return str(Path(__file__).resolve().parent)
