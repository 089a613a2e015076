"""Pictures of a series and its matrix profile (needs matplotlib)."""

from __future__ import annotations

import numpy as np

INSTALL_HINT = "plotting needs matplotlib: pip install telvaro[plot]"

_MOTIF_COLORS = ("tab:green", "tab:purple", "tab:orange", "tab:cyan", "tab:olive", "tab:brown")
# Reds from dark to light: the strongest discord is the darkest.
_DISCORD_COLORS = ("#99000d", "#cb181d", "#ef3b2c", "#fb6a4a", "#fc9272", "#fcbba1")


def _figure_class():
    try:
        from matplotlib.figure import Figure
    except ImportError:
        raise ImportError(INSTALL_HINT) from None
    return Figure


def _positions(T, time, length: int) -> np.ndarray:
    """The x-axis: the given time stamps, a pandas DatetimeIndex of ``T``,
    or positions."""
    if time is None and type(getattr(T, "index", None)).__name__ == "DatetimeIndex":
        time = T.index
    if time is None:
        return np.arange(length)
    x = np.asarray(time)
    if x.shape != (length,):
        raise ValueError(f"time must hold {length} stamps (one per value); got shape {x.shape}")
    return x


def _mark(top, bottom, x, T, m: int, start: int, color: str, tag: str, distance: float,
          label: str | None) -> None:
    """Shades the window from ``start`` in the series and tags it with
    ``tag`` above the band and at its profile value."""
    end = start + m - 1
    # Annotations take no units: dates go in as the axis' numbers.
    at = top.convert_xunits(x[start])
    top.axvspan(x[start], x[end], color=color, alpha=0.25, linewidth=0, label=label)
    top.plot(x[start:end + 1], T[start:end + 1], color=color, linewidth=1.2)
    top.annotate(tag, (at, 1.0), xycoords=top.get_xaxis_transform(), xytext=(0, 2),
                 textcoords="offset points", ha="left", va="bottom", fontsize="small",
                 fontweight="bold", color=color, annotation_clip=False)
    bottom.plot([x[start]], [distance], "v" if tag.startswith("M") else "^", color=color,
                markersize=8)
    bottom.annotate(tag, (at, distance), xytext=(4, 4), textcoords="offset points",
                    fontsize="small", fontweight="bold", color=color)


def plot_profile(T, P, m: int, motifs=(), discords=(), *, title: str | None = None,
                 path=None, time=None):
    """The series on top and its matrix profile underneath, on a shared x-axis.

    Motif pairs are shaded in the series in one colour per pair and tagged
    M1, M2, ... (both members); discords are shaded in reds, darkest for the
    strongest, and tagged D1, D2, ...; the tags repeat at the marks on the
    profile. The legend sits beside the series, clear of the data. Entries
    of +inf (windows without a valid partner) leave gaps in the profile line.

    Parameters
    ----------
    T : array_like, 1-D
        The time series; a pandas Series with a DatetimeIndex puts its time
        stamps on the x-axis.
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
    time : array_like, optional
        Time stamps of the values of ``T`` (datetime64 or numbers) for the
        x-axis; profile values are drawn at the time of their window's start.

    Returns
    -------
    matplotlib.figure.Figure
        The figure; it is not attached to pyplot, so no window opens.
    """
    Figure = _figure_class()
    x = _positions(T, time, len(T))
    T = np.asarray(T, dtype=np.float64)
    P = np.asarray(P, dtype=np.float64)
    fig = Figure(figsize=(13, 6), layout="constrained")
    top, bottom = fig.subplots(2, 1, sharex=True, height_ratios=(3, 2))

    top.plot(x, T, color="0.25", linewidth=0.6)
    top.set_ylabel("value")
    top.set_title(title or f"time series ({len(T)} values, window m = {m})", pad=14)
    bottom.plot(x[:len(P)], np.where(np.isfinite(P), P, np.nan), color="tab:blue", linewidth=0.7)
    bottom.set_ylabel("distance to nearest neighbour")
    bottom.set_xlabel("time (window start)" if time is not None or x.dtype.kind == "M"
                      else "position (window start)")

    for number, motif in enumerate(motifs, 1):
        color = _MOTIF_COLORS[(number - 1) % len(_MOTIF_COLORS)]
        label = f"M{number}: {motif.index} ↔ {motif.neighbor}, d = {motif.distance:.3g}"
        for start in (motif.index, motif.neighbor):
            _mark(top, bottom, x, T, m, start, color, f"M{number}", motif.distance,
                  label if start == motif.index else None)
    for number, discord in enumerate(discords, 1):
        color = _DISCORD_COLORS[(number - 1) % len(_DISCORD_COLORS)]
        _mark(top, bottom, x, T, m, discord.index, color, f"D{number}", discord.distance,
              f"D{number}: {discord.index}, d = {discord.distance:.3g}")
    if len(motifs) or len(discords):
        top.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0,
                   fontsize="small")
    for ax in (top, bottom):
        ax.margins(x=0.005)
        ax.grid(True, linewidth=0.3, alpha=0.5)
    if path is not None:
        fig.savefig(path, dpi=110)
    return fig
