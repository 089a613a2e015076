"""Pictures of a series and its matrix profile (needs matplotlib)."""

from __future__ import annotations

import numpy as np

INSTALL_HINT = "plotting needs matplotlib: pip install telvaro[plot]"

_MOTIF_COLORS = ("tab:green", "tab:purple", "tab:orange", "tab:cyan", "tab:olive", "tab:brown")
_DISCORD_COLOR = "tab:red"


def _figure_class():
    try:
        from matplotlib.figure import Figure
    except ImportError:
        raise ImportError(INSTALL_HINT) from None
    return Figure


def plot_profile(T, P, m: int, motifs=(), discords=(), *, title: str | None = None,
                 path=None):
    """The series on top and its matrix profile underneath, on a shared x-axis.

    Motif pairs are shaded in the series in one colour per pair and marked
    on the profile; discords are shaded and marked in red. Entries of +inf
    (windows without a valid partner) leave gaps in the profile line.

    Parameters
    ----------
    T : array_like, 1-D
        The time series.
    P : array_like, 1-D
        Its matrix profile, ``len(T) - m + 1`` values.
    m : int
        Window size (the width of the shaded windows).
    motifs, discords : sequences of Motif and Discord
        What to mark, e.g. from ``telvaro.motifs`` and ``telvaro.discords``.
    title : str, optional
        Title above the series.
    path : str or path-like, optional
        Where to save the picture (the format follows the suffix, e.g. .png).

    Returns
    -------
    matplotlib.figure.Figure
        The figure; it is not attached to pyplot, so no window opens.
    """
    Figure = _figure_class()
    T = np.asarray(T, dtype=np.float64)
    P = np.asarray(P, dtype=np.float64)
    fig = Figure(figsize=(12, 6), layout="constrained")
    top, bottom = fig.subplots(2, 1, sharex=True, height_ratios=(3, 2))

    top.plot(np.arange(len(T)), T, color="0.25", linewidth=0.6)
    top.set_ylabel("value")
    top.set_title(title or f"time series ({len(T)} values, window m = {m})")
    bottom.plot(np.arange(len(P)), np.where(np.isfinite(P), P, np.nan),
                color="tab:blue", linewidth=0.7)
    bottom.set_ylabel("distance to nearest neighbour")
    bottom.set_xlabel("position (window start)")

    for number, motif in enumerate(motifs):
        color = _MOTIF_COLORS[number % len(_MOTIF_COLORS)]
        label = f"motif {number + 1}: {motif.index} ↔ {motif.neighbor}, d = {motif.distance:.3g}"
        for start in (motif.index, motif.neighbor):
            top.axvspan(start, start + m - 1, color=color, alpha=0.3, linewidth=0,
                        label=label if start == motif.index else None)
            top.plot(np.arange(start, start + m), T[start:start + m], color=color, linewidth=1.2)
        bottom.plot([motif.index, motif.neighbor], [motif.distance] * 2, "v", color=color,
                    markersize=8, linestyle="none")
    for number, discord in enumerate(discords):
        start = discord.index
        top.axvspan(start, start + m - 1, color=_DISCORD_COLOR, alpha=0.2, linewidth=0,
                    label=f"discord {number + 1}: {start}, d = {discord.distance:.3g}")
        top.plot(np.arange(start, start + m), T[start:start + m], color=_DISCORD_COLOR,
                 linewidth=1.2)
        bottom.plot([start], [discord.distance], "^", color=_DISCORD_COLOR, markersize=8)
    if len(motifs) or len(discords):
        top.legend(loc="upper left", fontsize="small", framealpha=0.9)
    for ax in (top, bottom):
        ax.margins(x=0.005)
        ax.grid(True, linewidth=0.3, alpha=0.5)
    if path is not None:
        fig.savefig(path, dpi=110)
    return fig
