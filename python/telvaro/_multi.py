"""Multi-dimensional matrix profiles: patterns across several channels
(sensors, leads, meters) at once."""

from __future__ import annotations

import operator
import statistics
import warnings
from dataclasses import dataclass, field
from functools import lru_cache

import numpy as np

from . import _api, _run, _system
from ._engine import MultiProfileJob, distance_profile as _engine_distance_profile
from ._motifs import _check_count as _count, _set_aside
from ._profile import exclusion_zone


@dataclass(frozen=True)
class MultiMotif:
    """A pair of windows that match in ``dims`` channels: ``distance`` is the
    mean of their distances in ``channels`` (the channels they match in,
    those that form the ``dims``-dimensional profile)."""

    index: int
    neighbor: int
    distance: float
    dims: int
    channels: tuple


@dataclass(frozen=True)
class MultiDiscord:
    """A window far from every other in ``dims`` channels: ``distance`` is
    its ``dims``-dimensional profile value, reached at ``neighbor`` in
    ``channels``."""

    index: int
    neighbor: int
    distance: float
    dims: int
    channels: tuple


@dataclass(frozen=True)
class MDL:
    """The description length of each dimensionality's best motif:
    ``bits[k - 1]`` for ``k`` channels, ``best`` the ``k`` with the fewest
    bits, ``subspaces[k - 1]`` the channels and ``indices[k - 1]``,
    ``neighbors[k - 1]`` the motif's windows."""

    bits: np.ndarray
    best: int
    subspaces: list
    indices: np.ndarray
    neighbors: np.ndarray


@dataclass(frozen=True, eq=False)
class MultiProfile:
    """The multi-dimensional matrix profile of a series of ``d`` channels.

    ``P[k - 1, i]`` is, over the windows ``j`` outside the exclusion zone of
    window ``i``, the smallest mean of the ``k`` smallest per-channel
    distances between windows ``i`` and ``j`` (each channel z-normalized on
    its own, or raw); ``I[k - 1, i]`` is that ``j``. With ``include``, those
    channels come first, in the order given, and the others fill up the
    ``k`` nearest first; with ``discords=True`` the others come farthest
    first. +inf and -1 where a window has no valid partner; a window
    invalid in a channel (NaN, +-inf, constant in the z-normalized mode) is
    at +inf in that channel, which sorts last.

    ``channels`` names the channels (the columns of a DataFrame, else
    their numbers as strings); ``complete`` and ``fraction`` as for
    ``MatrixProfile``.
    """

    P: np.ndarray
    I: np.ndarray
    m: int
    normalize: bool
    include: tuple
    discords_mode: bool
    exclusion_zone: int
    channels: tuple
    complete: bool = True
    fraction: float = 1.0
    T: np.ndarray | None = field(default=None, repr=False)
    index: object = field(default=None, repr=False)  # the pandas index of T, if any

    @property
    def d(self) -> int:
        return self.P.shape[0]

    def _dims(self, dims) -> int:
        if isinstance(dims, (bool, np.bool_)):
            raise TypeError("dims must be an integer")
        dims = operator.index(dims)
        if not 1 <= dims <= self.d:
            raise ValueError(f"dims must be between 1 and {self.d}; got {dims}")
        return dims

    def channel_distances(self, i: int, j: int) -> np.ndarray:
        """The distances between windows ``i`` and ``j`` in each channel,
        measured directly from the values (+inf where either window is
        invalid in the channel)."""
        l = self.P.shape[1]
        i, j = _window(i, l, "i"), _window(j, l, "j")
        return np.array([_engine_distance_profile(row, i, self.m, self.normalize,
                                                  row[j:j + self.m])[0] for row in self.T])

    def subspace(self, i: int, j: int, dims: int, *, n_bit: int | None = None) -> np.ndarray:
        """The ``dims`` channels in which windows ``i`` and ``j`` form the
        ``dims``-dimensional profile: the included channels first, in their
        order, then the others by their distance, nearest first (farthest
        first for a profile of discords), the smaller channel number on
        equal distances. With ``n_bit``, the distances are those of the
        windows z-normalized and discretized into ``2**n_bit`` values, as
        the description length (``mdl``) takes them."""
        dims = self._dims(dims)
        if n_bit is None:
            D = self.channel_distances(i, j)
        else:
            l = self.P.shape[1]
            i, j = _window(i, l, "i"), _window(j, l, "j")
            D = np.linalg.norm(self._discretized(i, n_bit) - self._discretized(j, n_bit), axis=1)
        return _ordered_channels(D, self.include, self.discords_mode)[:dims]

    def _discretized(self, i: int, n_bit: int) -> np.ndarray:
        windows = self.T[:, i:i + self.m]
        mean = windows.mean(axis=1, keepdims=True)
        std = windows.std(axis=1, keepdims=True)
        with np.errstate(invalid="ignore", divide="ignore"):
            z = (windows - mean) / std
        z[~(std[:, 0] > 0)] = 0.0  # a constant window has no shape
        return np.digitize(z, _bins(n_bit), right=True)

    def mdl(self, n_bit: int = 8) -> MDL:
        """The minimum description length of each dimensionality (Yeh,
        Kavantzas and Keogh, ICDM 2017, as STUMPY's ``mdl``): for ``k``
        channels, the best motif of ``P[k - 1]`` (its smallest entry and
        that window's neighbour) is discretized into ``2**n_bit`` values
        per z-normalized sample, and ``bits[k - 1]`` is the cost of storing
        both windows with the ``k`` channels of its ``subspace`` (in the
        discretized distances) stored as differences. ``best`` is the ``k``
        with the fewest bits: the motif's dimensionality."""
        if isinstance(n_bit, (bool, np.bool_)):
            raise TypeError("n_bit must be an integer")
        n_bit = operator.index(n_bit)
        if not 1 <= n_bit <= 16:
            raise ValueError(f"n_bit must be between 1 and 16; got {n_bit}")
        d, m = self.d, self.m
        bits = np.full(d, np.inf)
        subspaces = []
        indices = np.full(d, -1, dtype=np.int64)
        neighbors = np.full(d, -1, dtype=np.int64)
        for k in range(d):
            row = self.P[k]
            if not np.isfinite(row).any():
                subspaces.append(np.empty(0, dtype=np.int64))
                continue
            i = int(np.argmin(row))
            j = int(self.I[k, i])
            indices[k], neighbors[k] = i, j
            a, b = self._discretized(i, n_bit), self._discretized(j, n_bit)
            S = _ordered_channels(np.linalg.norm(a - b, axis=1), self.include,
                                  self.discords_mode)[:k + 1]
            subspaces.append(S)
            n_val = len(np.unique(a[S] - b[S]))
            sub_dims = len(S)
            bits[k] = (n_bit * (2 * d * m - sub_dims * m) + sub_dims * m * np.log2(n_val)
                       + n_val * n_bit)
        best = int(np.argmin(bits)) + 1 if np.isfinite(bits).any() else 0
        return MDL(bits, best, subspaces, indices, neighbors)

    def _default_dims(self, dims, what: str) -> int:
        if dims is not None:
            return self._dims(dims)
        if what == "motifs":
            best = self.mdl().best
            return best if best > 0 else 1
        return self.d

    def motifs(self, k: int = 3, dims: int | None = None) -> list[MultiMotif]:
        """The ``k`` best-matching pairs of windows in ``dims`` channels
        (default: the dimensionality ``mdl()`` chooses), without overlaps:
        the window with the smallest ``P[dims - 1]`` and its neighbour, then
        the next among the windows that overlap (start fewer than ``m``
        positions from) no reported one. A window whose neighbour overlaps
        an earlier motif is another occurrence of it, not a new one."""
        k = _count(k)
        dims = self._default_dims(dims, "motifs")
        P, I = self.P[dims - 1], self.I[dims - 1]
        available = np.isfinite(P)
        found = []
        while len(found) < k and available.any():
            i = int(np.argmin(np.where(available, P, np.inf)))
            j = int(I[i])
            if available[j]:
                found.append(MultiMotif(i, j, float(P[i]), dims,
                                        tuple(self._names(self.subspace(i, j, dims)))))
                _set_aside(available, j, self.m)
            _set_aside(available, i, self.m)
        return found

    def discords(self, k: int = 3, dims: int | None = None) -> list[MultiDiscord]:
        """The ``k`` windows with the largest finite ``P[dims - 1]``
        (default: all channels), without overlaps."""
        k = _count(k)
        dims = self._default_dims(dims, "discords")
        P, I = self.P[dims - 1], self.I[dims - 1]
        available = np.isfinite(P)
        found = []
        while len(found) < k and available.any():
            i = int(np.argmax(np.where(available, P, -np.inf)))
            j = int(I[i])
            found.append(MultiDiscord(i, j, float(P[i]), dims,
                                      tuple(self._names(self.subspace(i, j, dims)))))
            _set_aside(available, i, self.m)
        return found

    def _names(self, channels) -> list:
        return [self.channels[c] for c in channels]

    def plot(self, path=None, k: int = 3, dims: int | None = None):
        """The channels stacked, each motif's windows marked in the channels
        it matches in, over ``P[dims - 1]`` (default: the dimensionality
        ``mdl()`` chooses); needs matplotlib. Saved to ``path`` when given;
        returns the figure."""
        from . import _plot

        dims = self._default_dims(dims, "motifs")
        return _plot.plot_multi(self.T, self.P[dims - 1], self.m, self.motifs(k, dims),
                                self.channels, dims, path=path)

    def to_frame(self):
        """A pandas DataFrame with a row per window: ``P_1 ... P_d`` and
        ``I_1 ... I_d`` (the number counts the channels), indexed like a
        pandas input (the label of each window's first value), else by
        window number."""
        import pandas as pd

        columns = {f"P_{k + 1}": self.P[k] for k in range(self.d)}
        columns.update({f"I_{k + 1}": self.I[k] for k in range(self.d)})
        l = self.P.shape[1]
        index = self.index[:l] if self.index is not None else pd.RangeIndex(l, name="window")
        return pd.DataFrame(columns, index=index)


@lru_cache
def _bins(n_bit: int) -> np.ndarray:
    """The edges that cut the standard normal distribution into 2**n_bit
    parts of equal probability."""
    normal = statistics.NormalDist()
    return np.array([normal.inv_cdf(q / 2**n_bit) for q in range(1, 2**n_bit)])


def _ordered_channels(D: np.ndarray, include: tuple, discords: bool) -> np.ndarray:
    """Channels in the order the profile takes them: the included first, in
    their order, then the others by distance (stable: the smaller channel
    number on equal distances); nearest first, farthest first for discords."""
    rest = np.array([c for c in range(len(D)) if c not in include], dtype=np.int64)
    key = -D[rest] if discords else D[rest]
    rest = rest[np.argsort(key, kind="stable")]
    return np.concatenate([np.array(include, dtype=np.int64), rest])


def _window(i, l: int, name: str) -> int:
    if isinstance(i, (bool, np.bool_)):
        raise TypeError(f"{name} must be a window index")
    i = operator.index(i)
    if not 0 <= i < l:
        raise IndexError(f"{name} = {i} is not a window (0 <= {name} < {l})")
    return i


def as_channels(T):
    """T as a (d, n) float64 array and the channels' names: a DataFrame's
    columns are its channels, a 2-D array's rows, a 1-D array is one."""
    if type(T).__module__.partition(".")[0] == "pandas" and hasattr(T, "columns"):
        names = tuple(str(c) for c in T.columns)
        values = _api.as_series(T, "T", ndim=2) if T.shape[1] > 1 else \
            _api.as_series(T, "T")[:, None]
        return np.ascontiguousarray(values.T), names, T.index
    index = getattr(T, "index", None) if hasattr(T, "to_numpy") else None
    if np.ndim(T) == 1:
        values = _api.as_series(T, "T")[None, :]
    else:
        values = _api.as_series(T, "T", ndim=2)
    return values, tuple(str(c) for c in range(values.shape[0])), index


def check_include(include, names: tuple) -> tuple:
    """``include`` as a tuple of distinct channel numbers (names of a
    DataFrame's columns allowed); a repeated channel is dropped with a
    warning, as STUMPY does."""
    if include is None:
        return ()
    if isinstance(include, (str, int, np.integer)):
        include = [include]
    found = []
    for c in include:
        if isinstance(c, str):
            if c not in names:
                raise ValueError(f"include: no channel named {c!r} (channels: {', '.join(names)})")
            c = names.index(c)
        elif isinstance(c, (bool, np.bool_)):
            raise TypeError("include holds channel numbers or names")
        else:
            try:
                c = operator.index(c)
            except TypeError:
                raise TypeError(f"include holds channel numbers or names, not {c!r}") from None
            if not 0 <= c < len(names):
                raise ValueError(f"include: channel {c} out of range (0 <= c < {len(names)})")
        if c in found:
            warnings.warn(f"include names channel {names[c]!r} twice; the repeat is dropped",
                          UserWarning, stacklevel=3)
            continue
        found.append(c)
    return tuple(found)


def multi_profile(T, m: int, *, include=None, discords: bool = False, normalize: bool = True,
                  progress=None, max_seconds: float | None = None, seed: int = 0,
                  threads: int | None = None, client=None) -> MultiProfile:
    """Multi-dimensional matrix profile of the channels of ``T``.

    Parameters
    ----------
    T : array_like of shape (d, n), or a pandas DataFrame
        One channel per row, or per column of a DataFrame (its column
        names become the channels' names); a 1-D series is one channel.
        NaN and +-inf make the windows holding them invalid in their
        channel.
    m : int
        Window size.
    include : sequence of int or str, optional
        Channels that are always among the chosen: ``P[k - 1]`` for ``k``
        up to their count takes the first ``k`` of them, in this order.
    discords : bool, default False
        Fill the dimensions with the farthest channels instead of the
        nearest (the profile of windows unusual in many channels).
    normalize : bool, default True
        Z-normalized Euclidean distances if True, raw if False.
    progress, max_seconds, seed, threads
        As for ``matrix_profile``.
    client : distributed.Client, optional
        Run the join's tiles on that Dask cluster; the result is identical
        bit for bit to the local run.

    Returns
    -------
    MultiProfile

    Results are identical bit for bit for every thread count.
    """
    threads = _system.check_threads(threads)
    values, names, index = as_channels(T)
    m = _api.check_window(m, values.shape[1])
    include = check_include(include, names)
    discords = bool(discords)
    normalize = _api.check_normalize(normalize)
    progress = _run.check_progress(progress)
    max_seconds = _run.check_max_seconds(max_seconds)
    _api.warn_small_window(m, normalize)
    if client is not None:
        if max_seconds is not None:
            raise ValueError("max_seconds is not supported with client=")
        if threads is not None:
            raise ValueError("threads= is set by the cluster's workers with client=")
        from . import _dask

        P, I, complete, fraction = _dask.multi_profile(values, m, normalize, include, discords,
                                                       client=client, progress=progress)
    else:
        job = MultiProfileJob(values, m, normalize, list(include), discords)
        _run.run_job(job, progress, max_seconds, seed, threads)
        with _system.thread_count(threads):
            result = job.result()
        P, I = result["P"], result["I"]
        total = int(job.pairs_total)
        complete = bool(job.complete)
        fraction = 1.0 if total == 0 else job.pairs_done / total
    return MultiProfile(P=P, I=I, m=m, normalize=normalize, include=include,
                        discords_mode=discords, exclusion_zone=exclusion_zone(m),
                        channels=names, complete=complete, fraction=fraction, T=values,
                        index=index)
