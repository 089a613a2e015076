"""Pictures of a series and its matrix profile (needs matplotlib)."""

from __future__ import annotations

import numpy as np

from . import _time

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
    """The x-axis: the time stamps of ``T``'s values (see ``_time.stamps``),
    or positions."""
    x = _time.stamps(T, time, length)
    return np.arange(length) if x is None else x


def _xlabel(x: np.ndarray, time, what: str) -> str:
    return (f"time ({what})" if time is not None or x.dtype.kind == "M"
            else f"position ({what})")


# Tags sit this many points from what they tag; stacked tags 1 point apart.
_TAG_GAP = 2
_TITLE_PAD = 14


class _Tags:
    """The M1, D1, ... tags of one axes: ``above`` the axes at their
    window's start, or ``inside`` it next to their mark on the profile.
    They stay out of the layout: ``arrange`` moves them apart once the
    layout has placed the axes."""

    def __init__(self, ax, above: bool):
        self.ax, self.above, self.texts = ax, above, []

    def add(self, x, y, tag: str, color: str) -> None:
        at = self.ax.convert_xunits(x)  # annotations take no units: dates as the axis' numbers
        if self.above:
            text = self.ax.annotate(tag, (at, 1.0), xycoords=self.ax.get_xaxis_transform(),
                                    xytext=(0, _TAG_GAP), textcoords="offset points",
                                    ha="left", va="bottom", annotation_clip=False)
        else:
            text = self.ax.annotate(tag, (at, y), xytext=(4, 4), textcoords="offset points",
                                    ha="left", va="bottom")
        text.set(fontsize="small", fontweight="bold", color=color, in_layout=False)
        self.texts.append(text)

    def arrange(self) -> int:
        """Moves each tag to the first free place: rows above the axes, or
        above and below the mark inside it; each kept within the axes' width
        (so a tag of the last window is not cut off at the right edge).
        Returns the rows used above the axes."""
        fig = self.ax.get_figure(root=True)
        points = 72 / fig.dpi
        frame = self.ax.get_window_extent()
        placed, rows = [], 0
        for text in sorted(self.texts, key=lambda t: t.xy[0]):
            box = text.get_window_extent()
            height = box.height * points + 1
            dx = text.xyann[0] + min(0.0, frame.x1 - box.x1) * points
            if self.above:
                offsets = [_TAG_GAP + row * height for row in range(len(self.texts))]
            else:
                offsets = [dy for row in range(len(self.texts))
                           for dy in (4 + row * height, -4 - height - row * height)]
            choice = None
            for dy in offsets:
                text.xyann = (dx, dy)
                box = text.get_window_extent()
                inside = self.above or (box.y0 >= frame.y0 and box.y1 <= frame.y1)
                if inside and not any(box.overlaps(other) for other in placed):
                    choice = dy
                    break
            if choice is None:  # nowhere free: the first place that stays inside
                choice = offsets[0] if self.above else offsets[1 if box.y1 > frame.y1 else 0]
                text.xyann = (dx, choice)
            placed.append(text.get_window_extent())
            if self.above:
                rows = max(rows, offsets.index(choice) + 1)
        return rows


def _shade(ax, x, T, m: int, start: int, color: str, label: str | None) -> None:
    """Shades the window from ``start`` and draws its values in ``color``."""
    end = start + m - 1
    ax.axvspan(x[start], x[end], color=color, alpha=0.25, linewidth=0, label=label)
    ax.plot(x[start:end + 1], T[start:end + 1], color=color, linewidth=1.2)


def plot_profile(T, P, m: int, motifs=(), discords=(), *, title: str | None = None,
                 path=None, time=None, other=None, other_time=None):
    """The series on top and its matrix profile underneath, on a shared x-axis.

    Motif pairs are shaded in the series in one colour per pair and tagged
    M1, M2, ... (both members); discords are shaded in reds, darkest for the
    strongest, and tagged D1, D2, ...; the tags repeat at the marks on the
    profile. The legend sits beside the series, clear of the data. Entries
    of +inf (windows without a valid partner) leave gaps in the profile line.
    For an AB-join (``other`` given) the second series is drawn underneath
    on its own x-axis, and each best match (``motifs``, e.g. from
    ``telvaro.best_matches``) is tagged in both series.

    Parameters
    ----------
    T : array_like, 1-D
        The time series; a pandas Series with a DatetimeIndex or
        PeriodIndex puts its time stamps on the x-axis.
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
    other : array_like, 1-D, optional
        The second series of an AB-join: ``P`` holds the distances from the
        windows of ``T`` to their nearest windows of ``other``, and the
        ``neighbor`` of each motif is a window of ``other``.
    other_time : array_like, optional
        Time stamps of the values of ``other``, as ``time`` for ``T``.

    Returns
    -------
    matplotlib.figure.Figure
        The figure; it is not attached to pyplot, so no window opens.
    """
    Figure = _figure_class()
    x = _positions(T, time, len(T))
    T = np.asarray(T, dtype=np.float64)
    P = np.asarray(P, dtype=np.float64)
    joined = other is not None
    fig = Figure(figsize=(13, 8 if joined else 6), layout="constrained")
    if joined:
        x2 = _positions(other, other_time, len(other))
        other = np.asarray(other, dtype=np.float64)
        top, bottom, second = fig.subplots(3, 1, height_ratios=(3, 2, 2))
        bottom.sharex(top)
        top.tick_params(labelbottom=False)
    else:
        top, bottom = fig.subplots(2, 1, sharex=True, height_ratios=(3, 2))

    top.plot(x, T, color="0.25", linewidth=0.6)
    top.set_ylabel("value")
    if title is None and joined:
        title = (f"AB-join: windows of series A ({len(T)} values) against series B "
                 f"({len(other)} values), window m = {m}")
    top.set_title(title or f"time series ({len(T)} values, window m = {m})")
    bottom.plot(x[:len(P)], np.where(np.isfinite(P), P, np.nan), color="tab:blue", linewidth=0.7)
    bottom.set_ylabel("distance to nearest window of B" if joined
                      else "distance to nearest neighbour")
    bottom.set_xlabel(_xlabel(x, time, "window start" + (" in A" if joined else "")))
    above, inside = [_Tags(top, above=True)], _Tags(bottom, above=False)
    if joined:
        second.plot(x2, other, color="0.25", linewidth=0.6)
        second.set_ylabel("value")
        second.set_title(f"series B ({len(other)} values): the nearest windows of the matches")
        second.set_xlabel(_xlabel(x2, other_time, "window start in B"))
        above.append(_Tags(second, above=True))

    def mark(start, distance, tag, color, label, marker):
        _shade(top, x, T, m, start, color, label)
        above[0].add(x[start], None, tag, color)
        bottom.plot([x[start]], [distance], marker, color=color, markersize=8)
        inside.add(x[start], distance, tag, color)

    for number, motif in enumerate(motifs, 1):
        color = _MOTIF_COLORS[(number - 1) % len(_MOTIF_COLORS)]
        tag = f"M{number}"
        mark(motif.index, motif.distance, tag, color,
             f"{tag}: {motif.index} ↔ {motif.neighbor}, d = {motif.distance:.3g}", "v")
        if joined:  # the neighbour is a window of the second series
            _shade(second, x2, other, m, motif.neighbor, color, None)
            above[1].add(x2[motif.neighbor], None, tag, color)
        else:
            mark(motif.neighbor, motif.distance, tag, color, None, "v")
    for number, discord in enumerate(discords, 1):
        color = _DISCORD_COLORS[(number - 1) % len(_DISCORD_COLORS)]
        mark(discord.index, discord.distance, f"D{number}", color,
             f"D{number}: {discord.index}, d = {discord.distance:.3g}", "^")
    if len(motifs) or len(discords):
        top.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0,
                   fontsize="small")
    for ax in fig.axes:
        ax.margins(x=0.005)
        ax.grid(True, linewidth=0.3, alpha=0.5)
    _arrange(fig, above, inside)
    if path is not None:
        fig.savefig(path, dpi=110)
    return fig


def _arrange(fig, above: list[_Tags], inside: _Tags) -> None:
    """Moves the tags apart once the layout has sized the axes: the rows of
    tags above an axes widen the space under its title, which moves the
    axes down, so the tags inside are placed after the layout is redone."""
    layout = fig.get_layout_engine()
    layout.execute(fig)
    for tags in above:
        rows = tags.arrange()
        height = max((t.get_window_extent().height for t in tags.texts), default=0)
        tags.ax.set_title(tags.ax.get_title(),
                          pad=_TITLE_PAD + max(rows - 1, 0) * (height * 72 / fig.dpi + 1))
    layout.execute(fig)
    inside.arrange()


def plot_segments(T, curve, boundaries, m: int, *, path=None, time=None,
                  title: str | None = None):
    """The series above its corrected arc curve (``MatrixProfile.segments``),
    each regime boundary a dashed line through both. Saved to ``path`` when
    given; returns the figure."""
    Figure = _figure_class()
    x = _positions(T, time, len(T))
    T = np.asarray(T, dtype=np.float64)
    curve = np.asarray(curve, dtype=np.float64)
    fig = Figure(figsize=(13, 6), layout="constrained")
    top, bottom = fig.subplots(2, 1, sharex=True, height_ratios=(3, 2))
    top.plot(x, T, color="0.25", linewidth=0.6)
    top.set_ylabel("value")
    top.set_title(title or f"time series ({len(T)} values): {len(boundaries) + 1} regimes, "
                           f"window m = {m}")
    bottom.plot(x[:len(curve)], curve, color="tab:blue", linewidth=0.8)
    bottom.set_ylim(0, 1.05)
    bottom.set_ylabel("corrected arc curve")
    bottom.set_xlabel(_xlabel(x, time, "window start"))
    for number, at in enumerate(boundaries, 1):
        for ax in (top, bottom):
            ax.axvline(x[at], color="tab:red", linestyle="--", linewidth=1.2,
                       label=f"boundary {number}: {at}" if ax is top else None)
    if len(boundaries):
        top.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0,
                   fontsize="small")
    return _finish(fig, path)


def plot_chain(T, chain, m: int, *, path=None, time=None, normalize: bool = True,
               title: str | None = None):
    """A time-series chain: its windows shaded on the series (lightest
    first), and below, the windows drawn in chain order one above the next
    (z-normalized when ``normalize``), so that the drift shows. Saved to
    ``path`` when given; returns the figure."""
    from matplotlib import colormaps

    Figure = _figure_class()
    x = _positions(T, time, len(T))
    T = np.asarray(T, dtype=np.float64)
    chain = np.asarray(chain, dtype=np.int64)
    fig = Figure(figsize=(13, 7), layout="constrained")
    top, bottom = fig.subplots(2, 1, height_ratios=(2, 3))
    top.plot(x, T, color="0.25", linewidth=0.6)
    top.set_ylabel("value")
    top.set_title(title or f"time series ({len(T)} values): a chain of {len(chain)} windows, "
                           f"window m = {m}")
    colors = colormaps["viridis"](np.linspace(0.85, 0.0, max(len(chain), 1)))
    step = 0.0
    for number, (start, color) in enumerate(zip(chain, colors)):
        _shade(top, x, T, m, int(start), color, None)
        window = T[start:start + m]
        if normalize and window.std() > 0:
            window = (window - window.mean()) / window.std()
        if number == 0:
            step = 0.8 * (np.nanmax(window) - np.nanmin(window) or 1.0)
        bottom.plot(np.arange(m), window - number * step, color=color, linewidth=1.2)
        bottom.annotate(f"{start}", (m - 1, window[-1] - number * step), xytext=(4, 0),
                        textcoords="offset points", va="center", fontsize="small")
    bottom.set_xlabel("position in the window")
    bottom.set_yticks([])
    bottom.set_ylabel("windows in chain order (first on top)"
                      + (", z-normalized" if normalize else ""))
    return _finish(fig, path, margin=0.01)


def plot_snippets(found, *, path=None, time=None, title: str | None = None):
    """The series coloured by snippet (``telvaro.snippets``): each value in
    the colour of the snippet of the window centred on it (near the ends,
    of the first or last window), grey where no snippet is near; the
    snippets shaded where they are. Below, the snippets themselves with
    their shares. Saved to ``path`` when given; returns the figure."""
    Figure = _figure_class()
    T, m, k = found.T, found.m, len(found.indices)
    x = _positions(T, time, len(T))
    owner = found.owner[np.clip(np.arange(len(T)) - m // 2, 0, len(found.owner) - 1)]
    colors = [_MOTIF_COLORS[i % len(_MOTIF_COLORS)] for i in range(k)]
    fig = Figure(figsize=(13, 6), layout="constrained")
    grid = fig.add_gridspec(2, k, height_ratios=(3, 2))
    series = fig.add_subplot(grid[0, :])
    # Each run of one owner, drawn with the next value so that runs join.
    breaks = np.flatnonzero(np.diff(owner)) + 1
    for start, stop in zip(np.r_[0, breaks], np.r_[breaks, len(T)]):
        who = owner[start]
        series.plot(x[start:stop + 1], T[start:stop + 1], linewidth=0.7,
                    color=colors[who] if who >= 0 else "0.6")
    for i, at in enumerate(found.indices):
        series.axvspan(x[at], x[at + m - 1], color=colors[i], alpha=0.2, linewidth=0)
    series.set_ylabel("value")
    series.set_xlabel(_xlabel(x, time, "coloured by the snippet of the window centred there"))
    series.set_title(title or f"time series ({len(T)} values): {k} snippets of m = {m} "
                              f"(subsequences of {found.s})")
    first = None
    for i, at in enumerate(found.indices):
        ax = fig.add_subplot(grid[1, i], sharey=first)
        first = first or ax
        ax.plot(np.arange(m), T[at:at + m], color=colors[i], linewidth=1.2)
        ax.set_title(f"snippet {i + 1} at {at}: {found.fractions[i]:.0%} of the windows",
                     fontsize="small", color=colors[i])
        ax.set_xlabel("position in the snippet")
    return _finish(fig, path)


def _finish(fig, path, margin: float = 0.005):
    """The pictures' common look, and saving when asked."""
    for ax in fig.axes:
        ax.margins(x=margin)
        ax.grid(True, linewidth=0.3, alpha=0.5)
    if path is not None:
        fig.savefig(path, dpi=110)
    return fig


def plot_pan(pan, *, path=None, title: str | None = None):
    """The pan profile as a heat map: window size up, window start across,
    dark where a window has a close match (normalized distance near 0);
    rows not computed are blank. Beside it, each size's best motif score.
    Saved to ``path`` when given; returns the figure."""
    Figure = _figure_class()
    fig = Figure(figsize=(13, 6), layout="constrained")
    heat, scores = fig.subplots(1, 2, width_ratios=(6, 1), sharey=True)
    m = pan.m_values
    # Row edges halfway between the sizes, so that uneven steps show true.
    edges = np.r_[m[0] - 0.5, (m[1:] + m[:-1]) / 2, m[-1] + 0.5] if len(m) > 1 else \
        np.array([m[0] - 0.5, m[0] + 0.5])
    columns = np.arange(pan.P.shape[1] + 1) - 0.5
    shown = np.where(np.isfinite(pan.P), pan.P, np.nan)
    mesh = heat.pcolormesh(columns, edges, shown, cmap="viridis", vmin=0, vmax=1,
                           shading="flat", rasterized=True)
    fig.colorbar(mesh, ax=heat, label="distance / 2√m", location="left", pad=0.01)
    heat.set_xlabel("window start")
    heat.set_ylabel("window size m")
    heat.set_title(title or f"pan matrix profile: {len(pan.T)} values, m = {m[0]} to {m[-1]} "
                            f"({int(pan.computed.sum())} of {len(m)} sizes computed)")
    best = pan.motif_scores()
    scores.plot(best, m, "o-", color="tab:blue", markersize=3)
    for size in pan.best_window_sizes(3):
        scores.axhline(size, color="tab:red", linewidth=0.8, linestyle="--")
    scores.set_xlabel("best motif\n(distance / 2√m)")
    scores.grid(True, linewidth=0.3, alpha=0.5)
    if path is not None:
        fig.savefig(path, dpi=110)
    return fig


def plot_multi(T, P, m: int, motifs=(), channels=(), dims: int = 1, *, path=None,
               title: str | None = None):
    """The channels of a multi-dimensional series stacked on a shared
    x-axis, each motif pair shaded and tagged M1, M2, ... in the channels
    it matches in (its subspace) only, and the ``dims``-dimensional profile
    ``P`` underneath. Saved to ``path`` when given; returns the figure."""
    Figure = _figure_class()
    T = np.asarray(T, dtype=np.float64)
    d, n = T.shape
    x = np.arange(n)
    fig = Figure(figsize=(13, 1.3 * d + 2.2), layout="constrained")
    axes = fig.subplots(d + 1, 1, sharex=True, height_ratios=[1] * d + [1.4])
    names = list(channels) or [str(c) for c in range(d)]
    for c, ax in enumerate(axes[:d]):
        ax.plot(x, T[c], color="0.25", linewidth=0.6)
        ax.set_ylabel(names[c], rotation=0, ha="right", va="center")
    for number, motif in enumerate(motifs):
        color = _MOTIF_COLORS[number % len(_MOTIF_COLORS)]
        for name in motif.channels:
            ax = axes[names.index(name)]
            for start in (motif.index, motif.neighbor):
                _shade(ax, x, T[names.index(name)], m, start, color, None)
                ax.annotate(f"M{number + 1}", (start, 1.0), xycoords=ax.get_xaxis_transform(),
                            xytext=(0, 1), textcoords="offset points", ha="left",
                            va="bottom", fontsize="small", fontweight="bold", color=color)
    profile = axes[d]
    profile.plot(x[:len(P)], P, color="tab:blue", linewidth=0.8)
    for number, motif in enumerate(motifs):
        color = _MOTIF_COLORS[number % len(_MOTIF_COLORS)]
        profile.plot([motif.index, motif.neighbor], [motif.distance] * 2, "o", color=color,
                     markersize=5, label=f"M{number + 1}: channels {', '.join(motif.channels)}")
    profile.set_ylabel(f"{dims}-dim.\nprofile", rotation=0, ha="right", va="center")
    profile.set_xlabel("position (window start)")
    if motifs:
        profile.legend(loc="upper right", fontsize="small")
    axes[0].set_title(title or f"{d} channels ({n} values each), window m = {m}: motifs in "
                               f"{dims} of {d} channels, marked where they match", pad=_TITLE_PAD)
    return _finish(fig, path)
