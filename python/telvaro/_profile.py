"""The full matrix profile: distances, neighbour indices, left and right
profiles, computed by the tiled engine."""

from __future__ import annotations

import warnings
from dataclasses import dataclass, field, replace

import numpy as np

from . import _api, _chains, _run, _system, _time
from ._engine import ProfileJob


@dataclass(frozen=True, eq=False)
class MatrixProfile:
    """A matrix profile with its neighbour indices.

    ``P[i]`` is the distance from window ``i`` (values ``T[i:i + m]``) to its
    nearest valid neighbour and ``I[i]`` that neighbour's start; +inf and
    -1 where the window has no valid partner. For a self-join, ``left_P`` /
    ``left_I`` keep only neighbours ``j <= i - exclusion_zone - 1`` and
    ``right_P`` / ``right_I`` only ``j >= i + exclusion_zone + 1``, so that
    ``P == minimum(left_P, right_P)``; an AB-join (``other`` given) has no
    sides (None) and ``I`` indexes ``other``. A 2-D input gives arrays of
    shape ``(rows, windows)``, one self-join per row.

    With ``k > 1`` neighbours, ``P`` and ``I`` get a last axis of ``k``:
    ``P[i, j]`` is the distance to the ``j + 1``-th nearest neighbour of
    window ``i`` (distinct windows, nearest first, the smaller index on equal
    distances; +inf and -1 past the valid partners), column 0 being the
    ``k = 1`` profile; the left and right profiles keep one neighbour each.
    Motifs, discords, plots and the other analyses use column 0.

    ``complete`` is False when a time budget ended the run early; then
    ``fraction`` is the share of pairs evaluated and every entry is an upper
    bound of the exact one, consistent with its index.

    ``time`` holds the time stamps of the values of ``T`` (from ``time=`` or
    a pandas DatetimeIndex or PeriodIndex) and ``other_time`` those of
    ``other``, or None: motifs, discords and the plot report them.
    """

    P: np.ndarray
    I: np.ndarray
    left_P: np.ndarray | None
    left_I: np.ndarray | None
    right_P: np.ndarray | None
    right_I: np.ndarray | None
    m: int
    normalize: bool
    exclusion_zone: int
    complete: bool = True
    fraction: float = 1.0
    k: int = 1
    T: np.ndarray | None = field(default=None, repr=False)
    other: np.ndarray | None = field(default=None, repr=False)
    index: object = field(default=None, repr=False)  # the pandas index of T, if any
    time: np.ndarray | None = field(default=None, repr=False)
    other_time: np.ndarray | None = field(default=None, repr=False)

    def _nearest(self) -> "MatrixProfile":
        """This profile with the nearest neighbour alone (column 0)."""
        if self.k == 1:
            return self
        return replace(self, P=self.P[..., 0], I=self.I[..., 0], k=1)

    def _series(self, what: str) -> np.ndarray:
        if self.P.ndim != (1 if self.k == 1 else 2):
            raise ValueError(f"{what} works on the profile of one series; "
                             "this one holds a profile per row")
        return self.T

    def motifs(self, k: int = 3):
        """The ``k`` best-matching pairs of windows, without overlaps (see
        ``telvaro.motifs``); for an AB-join the best matches of ``T`` in
        ``other`` (see ``telvaro.best_matches``)."""
        from . import _motifs

        self = self._nearest()
        T = self._series("motifs")
        if self.other is not None:
            return _motifs.best_matches(T, self.other, self.m, k, normalize=self.normalize,
                                        profile=self)
        return _motifs.motifs(T, self.m, k, normalize=self.normalize, profile=self)

    def discords(self, k: int = 3):
        """The ``k`` windows farthest from their nearest neighbours, without
        overlaps (see ``telvaro.discords``)."""
        from . import _motifs

        self = self._nearest()
        T = self._series("discords")
        return _motifs.discords(T, self.m, k, normalize=self.normalize, profile=self)

    def plot(self, path=None, k: int = 3):
        """The series with its ``k`` top motifs and discords over the profile
        (needs matplotlib), on a time axis when the series has one; for an
        AB-join the second series underneath, with the best matches marked in
        both. Saved to ``path`` when given; returns the figure."""
        from . import _plot

        self = self._nearest()
        T = self._series("plot")
        return _plot.plot_profile(T, self.P, self.m, self.motifs(k), self.discords(k),
                                  path=path, time=self.time, other=self.other,
                                  other_time=self.other_time)

    def _self_join(self, what: str) -> None:
        self._series(what)
        if self.other is not None:
            raise ValueError(f"{what} needs the profile of a self-join, not of an AB-join")

    def segments(self, n_regimes: int = 2, L: int | None = None):
        """The corrected arc curve and the ``n_regimes - 1`` regime
        boundaries of the series (FLUSS; see ``telvaro.segments``), with
        ``L`` (default ``m``) the scale of the edges left out."""
        from . import _segments

        self._self_join("segments")
        return _segments.segments(self._nearest().I, n_regimes, self.m if L is None else L)

    def chains(self):
        """Every time-series chain (windows each the nearest right neighbour
        of the one before, and that one its nearest left neighbour) as a
        ``Chains`` sequence of arrays ordered by first window, with their
        ``lengths``; and the longest."""
        self._self_join("chains")
        return _chains.all_chains(self.left_I, self.right_I)

    def chain_from(self, start: int):
        """The chain anchored at window ``start``: it and its followers."""
        self._self_join("chain_from")
        return _chains.chain_from(self.left_I, self.right_I, start)

    def plot_segments(self, n_regimes: int = 2, L: int | None = None, path=None):
        """The series above its arc curve, boundaries marked (needs
        matplotlib); saved to ``path`` when given; returns the figure."""
        from . import _plot

        found = self.segments(n_regimes, L)
        return _plot.plot_segments(self.T, found.curve, found.boundaries, self.m, path=path,
                                   time=self.time)

    def plot_chain(self, chain=None, path=None):
        """A chain's windows on the series and drawn in order, one above the
        next (default: the longest chain); needs matplotlib."""
        from . import _plot

        if chain is None:
            chain = self.chains()[1]
        return _plot.plot_chain(self.T, np.asarray(chain), self.m, path=path, time=self.time,
                                normalize=self.normalize)

    def to_frame(self):
        """A pandas DataFrame with a row per window: ``P``, ``I`` and the
        left and right columns when there are any; indexed like the input
        when it was a pandas Series (the label of each window's first value),
        else by window number."""
        import pandas as pd

        if self.P.ndim != (1 if self.k == 1 else 2):
            raise ValueError("to_frame works on the profile of one series")
        if self.k == 1:
            columns = {"P": self.P, "I": self.I}
        else:  # P_0 ... P_{k-1}, then I_0 ... I_{k-1}
            columns = {f"P_{j}": self.P[:, j] for j in range(self.k)}
            columns.update({f"I_{j}": self.I[:, j] for j in range(self.k)})
        if self.left_P is not None:
            columns.update(left_P=self.left_P, left_I=self.left_I,
                           right_P=self.right_P, right_I=self.right_I)
        if self.index is not None:
            index = self.index[:len(self.P)]
        else:
            index = pd.RangeIndex(len(self.P), name="window")
        return pd.DataFrame(columns, index=index)


def _pandas_index(T):
    index = getattr(T, "index", None)
    if index is None or not hasattr(T, "to_numpy"):
        return None
    return index


def _run_join(T, m, other, normalize, progress, max_seconds, seed, threads=None, batch=None,
              k=1):
    """Checks and converts the arguments, runs the join and returns the
    result dict, the job and the converted T, other, m and normalize.
    ``batch``: whether a self-join's T is one series per row (None: as its
    shape says)."""
    normalize = _api.check_normalize(normalize)
    progress = _run.check_progress(progress)
    max_seconds = _run.check_max_seconds(max_seconds)
    if other is not None:
        T = _api.as_series(T, "T")
        other = _api.as_series(other, "other")
        m = _api.check_window(m, min(len(T), len(other)), "min(len(T), len(other))")
        job = ProfileJob.ab_join(T, other, m, normalize, True, k=k)
    else:
        if _api.is_batch(T) if batch is None else batch:
            T = _api.as_series(T, ndim=2)
            m = _api.check_window(m, T.shape[1], _api.BATCH_LENGTH)
            job = ProfileJob.batch(T, m, normalize, True, k=k)
        else:
            T = _api.as_series(T)
            m = _api.check_window(m, len(T))
            job = ProfileJob.self_join(T, m, normalize, True, k=k)
    _api.warn_small_window(m, normalize)
    _run.run_job(job, progress, max_seconds, seed, threads)
    with _system.thread_count(threads):
        result = job.result()
    return result, job, T, other, m, normalize


def matrix_profile(T, m: int, other=None, *, k: int = 1, normalize: bool = True, progress=None,
                   max_seconds: float | None = None, seed: int = 0, threads: int | None = None,
                   client=None, checkpoint=None, task_pairs: float | None = None,
                   time=None, other_time=None) -> MatrixProfile:
    """Matrix profile of ``T`` with neighbour indices.

    Parameters
    ----------
    T : array_like, 1-D or 2-D
        The time series (NaN and +-inf allowed: windows holding them are
        invalid), or one series per row of a 2-D array.
    m : int
        Window size.
    other : array_like, 1-D, optional
        A second series: AB-join, ``P[i]`` is the distance from window ``i``
        of ``T`` to its nearest window of ``other``, ``I[i]`` indexes
        ``other``. Without it, a self-join with an exclusion zone of
        ``ceil(m / 4)`` windows on either side.
    k : int, default 1
        Nearest neighbours per window: with ``k > 1``, ``P`` and ``I`` have
        a last axis of ``k`` (see MatrixProfile).
    normalize : bool, default True
        Z-normalized Euclidean distance if True, raw Euclidean distance if
        False.
    progress : None, bool or callable, default None
        None: a progress bar on stderr when it is a terminal and the run
        takes more than about a second; True: always; False: never; a
        callable is called as ``progress(done, total)`` with pair counts.
    max_seconds : float, optional
        Time budget. A z-normalized self-join first looks for candidates
        among the windows nearest by a few features (random-projection
        trees over one window per block of a few), measured on the full
        windows and spread along their diagonals, so that most windows have
        a neighbour close to their nearest early (budgets from 1 ms; its
        first steps run whatever the budget); then the tiles
        of the join are taken in rounds that each reach every window, in an
        order shuffled by ``seed``, and the run stops when the time is up;
        the result then has ``complete=False``. A run that finishes is the
        unbudgeted one.
    threads : int, optional
        Threads to compute on (default: every core, or OMP_NUM_THREADS);
        the result is the same bit for bit for every count.
    client : distributed.Client, optional
        Run the join's tiles on that Dask cluster (``pip install
        telvaro[dask]``): tasks of a few seconds each, retried elsewhere
        when a worker dies; the result is identical bit for bit to the
        local run. Every worker must run the client's telvaro version.
    checkpoint : str or path, optional
        With ``client``: save the merged profile and the finished tiles to
        this file every so often (and on Ctrl-C); a later call with the
        same arguments and path resumes from it. A file from a different
        call is refused, never overwritten.
    task_pairs : float, optional
        With ``client``: pairs of windows per task (default: about 2.5 s
        of one core's work, less for small joins so that every worker gets
        several tasks). Larger tasks send fewer bytes per pair (see
        docs/scaling.md).
    time, other_time : array_like, optional
        Time stamps of the values of ``T`` and ``other`` (datetime64 or
        numbers), kept as ``time`` and ``other_time`` of the result; by
        default those of a pandas DatetimeIndex or PeriodIndex (a period
        stands for the timestamp of its start).

    Returns
    -------
    MatrixProfile

    Results are identical bit for bit for every thread count.
    """
    threads = _system.check_threads(threads)
    k = _api.check_neighbors(k)
    stamps = _stamps(T, time, other, other_time)
    if client is not None:
        if max_seconds is not None:
            raise ValueError("max_seconds is not supported with client=")
        if threads is not None:
            raise ValueError("threads= is set by the cluster's workers with client=")
        from . import _dask

        return replace(_dask.matrix_profile(T, m, other, client=client, normalize=normalize,
                                            progress=progress, checkpoint=checkpoint,
                                            task_pairs=task_pairs, k=k), **stamps)
    if checkpoint is not None or task_pairs is not None:
        raise ValueError("checkpoint= and task_pairs= belong to runs on a cluster; "
                         "pass client= too")
    return local_profile(T, m, other, normalize=normalize, progress=progress,
                         max_seconds=max_seconds, seed=seed, threads=threads, stamps=stamps,
                         k=k)


def local_profile(T, m, other=None, *, normalize=True, progress=None, max_seconds=None, seed=0,
                  threads=None, batch=None, stamps=None, k=1) -> MatrixProfile:
    """matrix_profile on this machine (``threads`` checked); ``batch`` as
    for _run_join, ``stamps`` the result's time fields (_stamps)."""
    index = _pandas_index(T)
    result, job, T, other, m, normalize = _run_join(T, m, other, normalize, progress,
                                                    max_seconds, seed, threads, batch, k)
    if job.complete:
        _warn_if_nothing_compared(result["P"], T, other, m, normalize)
    total = int(job.pairs_total)
    return MatrixProfile(
        P=result["P"], I=result["I"], left_P=result["left_P"], left_I=result["left_I"],
        right_P=result["right_P"], right_I=result["right_I"], m=m, normalize=normalize,
        exclusion_zone=0 if other is not None else exclusion_zone(m),
        complete=bool(job.complete), fraction=1.0 if total == 0 else job.pairs_done / total,
        T=T, other=other, index=index, k=k, **(stamps or {}))


def _stamps(T, time, other, other_time) -> dict:
    """The time and other_time fields of the result, checked before the
    join runs; none for a batch."""
    try:
        one_series = np.ndim(T) == 1 or (np.ndim(T) == 2 and not _api.is_batch(T))
    except ValueError:  # ragged nested sequences; the join's checks explain
        one_series = True
    if not one_series:
        if time is not None or other_time is not None:
            raise ValueError("time= belongs to one series; this T holds a series per row")
        return {}
    if other is None and other_time is not None:
        raise ValueError("other_time= belongs to an AB-join; pass other too")
    found = {}
    for name, series, stamps in (("time", T, time), ("other_time", other, other_time)):
        try:
            length = len(series)
        except TypeError:  # not a series at all: the join's checks explain
            continue
        found[name] = _time.stamps(series, stamps, length)
    return found


def _warn_if_nothing_compared(P, T, other, m, normalize) -> None:
    """A profile of +inf alone says nothing; the warning says why."""
    if P.size == 0 or np.isfinite(P).any() or (normalize and m == 1):
        return  # (m = 1 z-normalized has its own warning)
    from ._engine import valid_windows

    invalid = ("is constant or holds NaN or ±inf (a constant window has no z-normalized shape; "
               "normalize=False measures raw distances)" if normalize else "holds NaN or ±inf")
    for name, series in (("T", T), ("other", other)):
        if series is None:
            continue
        rows = series.reshape(-1, series.shape[-1])
        if not any(valid_windows(row, m, normalize).any() for row in rows):
            warnings.warn(f"every window of {name} {invalid}: every distance is +inf",
                          UserWarning, stacklevel=4)
            return
    if other is None:
        warnings.warn(f"no two valid windows lie more than the exclusion zone "
                      f"({exclusion_zone(m)}) apart: every distance is +inf",
                      UserWarning, stacklevel=4)


def selfjoin_pairs(length: int, m: int) -> int:
    """Pairs of windows a self-join of ``length`` values compares: those
    farther apart than the exclusion zone."""
    l, excl = length - m + 1, exclusion_zone(m)
    far = max(l - excl - 1, 0)
    return far * (far + 1) // 2


def exclusion_zone(m: int) -> int:
    """Half-width of the self-join exclusion zone, ``ceil(m / 4)``: windows
    ``i`` and ``j`` are compared only when ``abs(i - j) > exclusion_zone(m)``."""
    from ._engine import exclusion_zone as engine_rule

    if isinstance(m, (bool, np.bool_)) or not isinstance(m, (int, np.integer)) or m < 1:
        raise ValueError(f"window size m must be a positive integer; got {m!r}")
    return int(engine_rule(int(m)))
