"""Snippets (Imani et al., ICBK 2018): the few windows that best summarize a
series, each standing for the regions of the series that look like it.

The series is cut into non-overlapping pieces of the snippet size m. Each
piece has an MPdist profile: its MPdist (with subsequences of size s) to
every window of size m of the series. The snippets are picked greedily:
each time the piece whose profile, with those of the snippets already
picked, leaves the least area under the elementwise minimum. Every window
then belongs to the snippet nearest to it."""

from __future__ import annotations

import math
from concurrent.futures import ThreadPoolExecutor, as_completed
from dataclasses import dataclass, field

import numpy as np
from threadpoolctl import threadpool_limits

from . import _api, _run, _system
from ._compare import _check_percentage, _warn_if_invalid
from ._segments import _positive_int

# Subsequences of pieces whose distances are computed together, and the
# distances a thread holds at a time (2 MB).
_ROWS = 256
_CACHED = 1 << 18


@dataclass(frozen=True, eq=False)
class Snippets:
    """The snippets of a series, best first.

    ``indices[i]``: the start of snippet ``i`` in the series (a multiple of
    ``m``); ``profiles[i, w]``: the MPdist from snippet ``i`` to window
    ``w`` of size ``m``; ``fractions[i]``: the share of the windows whose
    nearest snippet is snippet ``i``; ``areas[i]``: the area under the
    elementwise minimum of the profiles of snippets ``0 .. i``;
    ``owner[w]``: the snippet nearest to window ``w`` (the first on ties;
    -1 when every distance is +inf); ``regions``: one row ``(snippet,
    start, stop)`` per run of windows ``start .. stop - 1`` owned by one
    snippet, ordered by snippet and then start.
    """

    indices: np.ndarray
    profiles: np.ndarray
    fractions: np.ndarray
    areas: np.ndarray
    owner: np.ndarray
    regions: np.ndarray
    m: int
    s: int
    T: np.ndarray = field(repr=False)

    @property
    def snippets(self) -> np.ndarray:
        """The values of each snippet, one row each."""
        return np.stack([self.T[i:i + self.m] for i in self.indices])

    def __len__(self) -> int:
        return len(self.indices)

    def plot(self, path=None, time=None):
        """The series coloured by snippet (see ``telvaro.plot_snippets``)."""
        from ._plot import plot_snippets

        return plot_snippets(self, path=path, time=time)


def _subsequence_size(m: int, percentage, s) -> int:
    if s is None:
        if isinstance(percentage, (bool, np.bool_)) or not isinstance(
                percentage, (int, float, np.number)):
            raise TypeError(f"percentage must be a number in (0, 1], not {percentage!r}")
        if not 0 < percentage <= 1:
            raise ValueError(f"percentage must satisfy 0 < percentage <= 1; got {percentage}")
        return max(1, min(math.ceil(percentage * m), m))
    s = _positive_int(s, "s")
    if not 1 <= s <= m:
        raise ValueError(f"subsequence size s = {s} must satisfy 1 <= s <= m = {m}")
    return s


class _Windows:
    """Every subsequence of size s of T, ready for distances by matrix
    products: z-normalized (or, raw, shifted by the series' mean, which
    no distance sees and which keeps the products small), invalid ones
    zero and flagged."""

    def __init__(self, T: np.ndarray, s: int, normalize: bool):
        from ._engine import valid_windows

        self.valid = valid_windows(T, s, normalize).astype(bool)
        W = np.lib.stride_tricks.sliding_window_view(T, s)
        W = np.where(self.valid[:, None], W, 0.0)
        if normalize:
            W = W - W.mean(axis=1, keepdims=True)
            scale = np.sqrt((W * W).mean(axis=1, keepdims=True))
            W = np.divide(W, scale, out=np.zeros_like(W), where=scale > 0)
            # Unit variance: |a - b|^2 = 2 s - 2 a.b.
            self.squares, self.offset = None, 2.0 * s
        else:
            finite = T[np.isfinite(T)]
            W = np.where(self.valid[:, None], W - (finite.mean() if finite.size else 0.0), 0.0)
            self.squares, self.offset = np.einsum("ij,ij->i", W, W), 0.0
        self.W = np.ascontiguousarray(W)

    def scores(self, rows: np.ndarray, first: int, stop: int) -> np.ndarray:
        """``X[b, r]``: the squared distance less ``offset`` from subsequence
        ``first + b`` (up to ``stop``) to the one starting at ``rows[r]``;
        +inf where either is invalid. Minima and order statistics of
        scores are those of the distances, so the square root waits for the
        few values picked."""
        X = self.W[first:stop] @ (-2.0 * self.W[rows]).T
        if self.squares is not None:
            X += self.squares[first:stop, None]
            X += self.squares[rows]
        if not self.valid.all():
            X[~self.valid[first:stop]] = np.inf
            X[:, ~self.valid[rows]] = np.inf
        return X

    def distances(self, X: np.ndarray) -> np.ndarray:
        """The distances of scores, in place."""
        X += self.offset
        np.maximum(X, 0.0, out=X)
        return np.sqrt(X, out=X)


def _profiles_of(windows: _Windows, ps: np.ndarray, m: int, j: int, k: int,
                 D: np.ndarray) -> None:
    """Rows ``ps`` of ``mpdist_profiles``, a cache-sized run of windows at
    a time."""
    from ._engine import joint_profile_order_statistic

    l = D.shape[1]
    rows = (ps[:, None] * m + np.arange(j)).ravel()
    chunk = max(64, _CACHED // len(rows))
    for start in range(0, l, chunk):
        stop = min(start + chunk, l)
        X = windows.scores(rows, start, stop + j - 1).reshape(-1, len(ps), j)
        if j == 1:
            # One subsequence a window: both halves are the one distance.
            picked = X[:, :, 0]
        else:
            picked = np.empty((stop - start, len(ps)))
            joint_profile_order_statistic(X, k, picked)
        D[ps, start:stop] = windows.distances(picked).T


def mpdist_profiles(T: np.ndarray, m: int, s: int, k: int, normalize: bool,
                    reporter=None, threads: int = 1) -> np.ndarray:
    """``D[p, w]``: the MPdist (subsequence size s, position k of the joint
    profile) from piece p, ``T[p m:(p + 1) m]``, to window w of size m.

    Within piece p the j = m - s + 1 subsequences have distance rows to
    every subsequence of T. The AB half of the joint profile with window w
    is each row's minimum over the subsequences of window w (a sliding
    minimum of width j); the BA half is, for each subsequence of window w,
    its nearest subsequence of the piece (the column minimum); the engine
    takes both halves and the position k of their union in one pass.
    Blocks of pieces go to ``threads`` threads (NumPy's matrix products and
    the engine let go of the interpreter lock)."""
    n = len(T)
    pieces, l, j = n // m, n - m + 1, m - s + 1
    windows = _Windows(T, s, normalize)
    D = np.empty((pieces, l))
    # Enough rows of pieces for an efficient matrix product.
    block = max(1, _ROWS // j)
    blocks = [np.arange(first, min(first + block, pieces)) for first in range(0, pieces, block)]
    done = 0
    # Each thread multiplies its own small matrices: BLAS threads of their
    # own would only contend with them (and spin between the products).
    with threadpool_limits(1, user_api="blas"), ThreadPoolExecutor(threads) as pool:
        futures = {pool.submit(_profiles_of, windows, ps, m, j, k, D): len(ps) for ps in blocks}
        try:
            for future in as_completed(futures):
                future.result()
                done += futures[future]
                if reporter is not None:
                    reporter.update(done * j * (n - s + 1))
        except BaseException:
            for future in futures:
                future.cancel()
            raise
    return D


def _greedy(D: np.ndarray, k: int):
    """The k rows of D picked one by one, each time the one that leaves the
    fewest windows at +inf and then the least area under the elementwise
    minimum with the rows picked before (a row picked once is not picked
    again); (rows, areas)."""
    cover = np.full(D.shape[1], np.inf)
    lower = np.empty_like(D)
    gaps = not np.isfinite(D).all()
    chosen, areas = [], []
    for _ in range(k):
        np.minimum(D, cover, out=lower)
        if gaps:
            finite = np.isfinite(lower)
            uncovered = (~finite).sum(axis=1)
            area = np.where(finite, lower, 0.0).sum(axis=1)
        else:
            uncovered = np.zeros(len(D), dtype=np.int64)
            area = lower.sum(axis=1)
        uncovered[chosen] = D.shape[1] + 1
        best = np.flatnonzero(uncovered == uncovered.min())
        row = int(best[np.argmin(area[best])])
        chosen.append(row)
        areas.append(area[row])
        cover = lower[row].copy()
    return np.array(chosen, dtype=np.int64), np.array(areas)


def _regions(owner: np.ndarray, k: int) -> np.ndarray:
    rows = []
    for snippet in range(k):
        mine = np.r_[False, owner == snippet, False]
        edges = np.flatnonzero(mine[1:] != mine[:-1]).reshape(-1, 2)
        rows.append(np.column_stack([np.full(len(edges), snippet), edges]))
    return np.concatenate(rows).astype(np.int64)


def snippets(T, m: int, k: int, *, percentage: float = 1.0, s: int | None = None,
             mpdist_percentage: float = 0.05, normalize: bool = True,
             progress=None, threads: int | None = None) -> Snippets:
    """The ``k`` snippets of a series: the pieces that best summarize it
    under MPdist, with the share of the series and the regions each covers.

    ``T`` is cut into ``len(T) // m`` non-overlapping pieces, ``T[p m:(p +
    1) m]``. The MPdist profile of a piece holds its MPdist to every window
    of size ``m`` of ``T``, computed over subsequences of size ``s`` (as
    ``mpdist(piece, window, s, mpdist_percentage)``). The first snippet is
    the piece whose profile has the least area; each next one the piece
    that, with those before, leaves the least area under the elementwise
    minimum of their profiles. Each window belongs to the snippet nearest
    to it.

    Parameters
    ----------
    T : array_like, 1-D
        The time series. NaN and ±inf are allowed: subsequences holding
        them are invalid, as are constant ones in the z-normalized mode.
    m : int
        Snippet size, ``1 <= m <= len(T)``.
    k : int
        How many snippets, ``1 <= k <= len(T) // m``.
    percentage : float, default 1.0
        The subsequence size as a share of ``m``, ``0 < percentage <= 1``:
        ``s = ceil(percentage * m)``. With 1.0 the MPdist of two windows is
        their distance.
    s : int, optional
        The subsequence size, ``1 <= s <= m``; takes the place of
        ``percentage``.
    mpdist_percentage : float, default 0.05
        As ``percentage`` of ``mpdist``: the MPdist of a piece and a window
        is the value at position ``ceil(mpdist_percentage * 2 m)`` of their
        sorted joint profile.
    normalize : bool, default True
        Z-normalized Euclidean distance if True, raw Euclidean distance if
        False.
    progress : None, bool or callable
        As for ``matrix_profile``; counts the pairs of subsequences compared.
    threads : int, optional
        Threads to compute on (default: the engine's, every core or
        OMP_NUM_THREADS); the result is the same for any count.

    Returns
    -------
    Snippets
        ``indices``, ``profiles``, ``fractions``, ``areas``, ``owner`` and
        ``regions`` of the snippets, best first; ``.snippets`` their values.

    Notes
    -----
    Imani et al., "Matrix Profile XIII: Time Series Snippets: A New
    Primitive for Time Series Data Mining", ICBK 2018. The distances
    between the subsequences of a block of pieces and a run of those of
    ``T`` come from one matrix product of z-normalized subsequences
    (NumPy's BLAS, one thread for each of ``threads``). The memory is ``len(T) // m *
    (len(T) - m + 1)`` profile values, plus a few MB. A distance from a
    correlation ``r`` is ``sqrt(2 s (1 - r))``, good to about ``sqrt(s) *
    3e-8`` near 0 and far better for larger distances.

    Agrees with ``stumpy.snippets(T, m, k, percentage, s,
    mpdist_percentage)`` (same pieces, subsequence size, position in the
    joint profile and fallback to the largest finite distance), except:

    - constant subsequences are invalid here (no distance) where STUMPY
      gives them one;
    - a piece is picked once; STUMPY picks a piece again when nothing left
      lowers the area and that piece comes first;
    - a window at +inf from every piece (one made of invalid
      subsequences) makes every area +inf in STUMPY, so the first pieces
      win whatever their profiles; here the areas leave such windows out,
      and fewer windows left at +inf counts before a smaller area;
    - a window belongs to one snippet, or to none when all its distances
      are +inf, so ``fractions`` sum to at most 1 (STUMPY gives such a
      window to every snippet);
    - ``m`` may be up to ``len(T)`` (STUMPY: ``len(T) // 2``), ``s`` above
      ``m``, ``k`` above the number of pieces and a ``percentage`` outside
      (0, 1] are errors, which STUMPY clips or lets through; STUMPY's
      ``mpdist_k`` (the position given directly) is not offered.
    """
    normalize = _api.check_normalize(normalize)
    T = _api.as_series(T)
    m = _api.check_window(m, len(T))
    k = _positive_int(k, "k")
    pieces = len(T) // m
    if not 1 <= k <= pieces:
        raise ValueError(f"k = {k} must satisfy 1 <= k <= the number of pieces of size m, "
                         f"len(T) // m = {pieces}")
    s = _subsequence_size(m, percentage, s)
    mpdist_percentage = _check_percentage(mpdist_percentage)
    _api.warn_small_window(s, normalize)
    _warn_if_invalid({"T": T}, s, normalize, "every MPdist is +inf and no window has a snippet")
    threads = _system.check_threads(threads)
    if threads is None:
        from ._engine import thread_count

        threads = thread_count()
    position = math.ceil(mpdist_percentage * 2 * m)
    reporter = _run.Reporter(_run.check_progress(progress),
                             pieces * (m - s + 1) * (len(T) - s + 1))
    try:
        D = mpdist_profiles(T, m, s, position, normalize, reporter, threads)
    finally:
        reporter.close()
    chosen, areas = _greedy(D, k)
    profiles = D[chosen]
    owner = np.argmin(profiles, axis=0)
    owner[~np.isfinite(profiles).any(axis=0)] = -1
    fractions = np.bincount(owner[owner >= 0], minlength=k)[:k] / profiles.shape[1]
    return Snippets(chosen * m, profiles, fractions, areas, owner, _regions(owner, k), m, s, T)
