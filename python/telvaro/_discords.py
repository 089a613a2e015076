"""Discords: from the full profile, or by the pruned search that finds the
same ones without it."""

from __future__ import annotations

import numbers
import threading
import time as _clock
from dataclasses import replace

import numpy as np

from . import _api, _motifs, _run, _system, _time
from ._engine import DiscordSearch
from ._motifs import Discord

METHODS = ("auto", "profile", "pruned")
# "auto" computes the whole profile up to this many windows: it then takes
# at most a second or two, and its cost does not depend on the data.
AUTO_PROFILE_WINDOWS = 50_000
# Above, "auto" starts the pruned search and turns to the profile when more
# than this share of the windows is still open after the first band: noise-
# like data, where the pruned search costs more than the profile. (Measured:
# at most 6 % on ECG-like series with little noise and random walks, 47 % and
# more on noisy beats, white noise and a recording full of premature beats.)
AUTO_GIVE_UP = 0.25


class Discords(list):
    """The discords found (a list of ``Discord``, largest distance first).

    ``proven`` is False when a time budget ended the search (or the profile
    it came from) early: the discords are then the best among the windows
    examined so far, each with its exact distance, but better ones may exist.
    ``method`` names the method used ("profile" or "pruned")."""

    def __init__(self, items=(), proven: bool = True, method: str = "profile"):
        super().__init__(items)
        self.proven = proven
        self.method = method


def discords(T, m: int, k: int = 3, *, normalize: bool = True, method: str = "auto",
             left: bool = False, profile=None, progress=None, time=None,
             max_seconds: float | None = None, threads: int | None = None) -> Discords:
    """The ``k`` most unusual windows, without overlaps.

    Windows are taken by decreasing nearest-neighbour distance (profile
    value); every window that overlaps a reported one (starts fewer than
    ``m`` positions away) is skipped. Windows without a valid partner (+inf)
    are never reported, so fewer than ``k`` discords may come back.

    Parameters
    ----------
    T : array_like, 1-D
        The time series.
    m : int
        Window size.
    k : int, default 3
        How many discords at most.
    normalize : bool, default True
        Z-normalized Euclidean distance if True, raw if False.
    method : {"auto", "profile", "pruned"}
        "profile" computes the full matrix profile (or takes ``profile``) and
        selects from it. "pruned" finds the same discords (windows and
        distances, bit for bit, ties and overlaps decided alike) without the
        full profile, each with the smallest-index neighbour at exactly its
        distance (the profile's ``I`` may name another equally distant one): every window first looks for a
        close neighbour among nearby windows, and only the windows that find
        none look further; a window is ruled out as soon as a neighbour
        closer than a proven lower bound of the k-th discord's distance turns
        up. Fast on data with repetitive structure (a neighbour close by for
        almost every window), no faster than the profile on noise. "auto":
        "profile" when ``profile`` is given or the series has at most
        ``AUTO_PROFILE_WINDOWS`` (50,000) windows; else "pruned", turning to
        the profile when more than ``AUTO_GIVE_UP`` (a quarter) of the
        windows are still open after the first, nearby neighbours are looked
        at (noise-like data).
    left : bool, default False
        Left discords: each window's nearest neighbour among the windows
        before it only (``j <= i - exclusion_zone(m) - 1``), what a stream
        knows when the window arrives (the left profile ``left_P``). The
        first windows have no neighbour in the past and are never reported.
    profile : MatrixProfile or array_like, optional
        ``matrix_profile(T, m, normalize=normalize)`` or
        ``selfjoin(T, m, normalize)`` if already computed (method "profile";
        with ``left=True`` a MatrixProfile, whose left profile is used).
    progress : None, bool or callable
        As for ``matrix_profile``; the pruned search counts windows settled
        (known or ruled out), scaled to the full profile's pairs.
    time : array_like, optional
        Time stamps of the values of ``T`` for ``Discord.time`` and
        ``Discord.neighbor_time``, as for ``motifs``.
    max_seconds : float, optional
        A time budget: the search stops when it is used up and returns the
        discords among the windows known so far, with ``proven`` False. For
        "profile", the budget of ``matrix_profile`` (distances that are upper
        bounds).
    threads : int, optional
        Threads to compute on (default: every core); the result is the same
        for any count.

    Returns
    -------
    Discords
        A list of Discord, ordered by distance, largest first, with
        ``proven`` and ``method``.
    """
    if not isinstance(method, str) or method not in METHODS:
        raise ValueError(f"method must be one of {', '.join(map(repr, METHODS))}; got {method!r}")
    if not isinstance(left, bool):
        raise TypeError(f"left must be True or False, not {left!r}")
    max_seconds = _run.check_max_seconds(max_seconds)
    threads = _system.check_threads(threads)
    progress = _run.check_progress(progress)
    raw = T
    T = _api.as_series(T)
    m = _api.check_window(m, len(T))
    k = _motifs._check_count(k)
    normalize = _api.check_normalize(normalize)
    give_up = 0.0
    if method == "auto":
        method = "profile" if profile is not None or len(T) - m + 1 <= AUTO_PROFILE_WINDOWS \
            else "pruned"
        give_up = AUTO_GIVE_UP
    if method == "pruned":
        if profile is not None:
            raise ValueError('profile= is for method="profile"; the pruned search needs none')
        started = _clock.monotonic()
        found = _pruned(raw, T, m, k, normalize, left, progress, time, max_seconds, threads,
                        give_up)
        if found is not None:
            return found
        if max_seconds is not None:
            max_seconds = max(max_seconds - (_clock.monotonic() - started), 1e-3)
    return _from_profile(raw, m, k, normalize, left, profile, progress, time, max_seconds,
                         threads)


def _from_profile(T, m, k, normalize, left, profile, progress, time, max_seconds,
                  threads) -> Discords:
    """T as given (a pandas index carries the time stamps)."""
    from ._profile import MatrixProfile, matrix_profile

    if profile is None:
        profile = matrix_profile(T, m, normalize=normalize, progress=progress,
                                 max_seconds=max_seconds, threads=threads, time=time)
    proven = not isinstance(profile, MatrixProfile) or profile.complete
    if left:
        if not isinstance(profile, MatrixProfile) or profile.left_P is None:
            raise ValueError("left=True needs the left profile: pass profile= a MatrixProfile "
                             "of the self-join (or none)")
        profile = replace(profile, P=profile.left_P, I=profile.left_I)
    found = _motifs.discords(T, m, k, normalize=normalize, profile=profile, progress=progress,
                             time=time)
    return Discords(found, proven=proven, method="profile")


class _SearchJob:
    """The search as a job of ``_run.run_job``: windows settled, counted
    in the full profile's pairs so that the progress bar reads as for the
    profile."""

    def __init__(self, search: DiscordSearch, pairs: int, give_up: float):
        self.search = search
        self.pairs_total = pairs
        self.give_up = give_up

    @property
    def pairs_done(self) -> int:
        total = self.search.windows_total
        return self.pairs_total * self.search.windows_done // total if total else 0

    def run(self, max_seconds: float, seed: int) -> None:
        self.search.run(max_seconds, self.give_up)

    def cancel(self) -> None:
        self.search.cancel()


def _pruned(raw, T, m, k, normalize, left, progress, time, max_seconds, threads,
            give_up) -> Discords | None:
    """The pruned search's discords; None when it gave up (``give_up``)."""
    from ._profile import selfjoin_pairs

    _api.warn_small_window(m, normalize)
    time = _time.stamps(raw, time, len(T))
    with _system.thread_count(threads):
        search = DiscordSearch(T, m, normalize, left, k)
    _run.run_job(_SearchJob(search, max(1, selfjoin_pairs(len(T), m)), give_up), progress,
                 max_seconds, threads=threads)
    r = search.result()
    if r["gave_up"]:
        return None
    found = [Discord(int(i), float(d), int(j), _time.at(time, int(i)), _time.at(time, int(j)))
             for i, j, d in zip(r["index"], r["neighbor"], r["distance"])]
    return Discords(found, proven=bool(r["proven"]), method="pruned")


class DiscordStream:
    """The top ``k`` left discords of a series that grows (made by
    ``telvaro.discord_stream``), found without the profile.

    A window's left distance (to its nearest neighbour in the past) is final
    when the window arrives, so each arriving window is either ruled out at
    once (some earlier window is closer than the ``k``-th discord so far)
    or gets its exact left distance; only those few look further back than
    the first ``8 m`` or so windows. After every call, ``discords()`` equals
    ``telvaro.discords(T, m, k, left=True)`` of every value so far (windows,
    distances and neighbours, bit for bit), however the values were split
    into calls. Fast on data with repetitive structure (most windows have a
    close neighbour a few periods back), no faster than a profile on noise;
    chunks of a few hundred values cost far less per value than single
    values. Every value is kept (8 bytes each, and as much again in window
    terms).

    The methods may be called from several threads; each call sees the
    state between two appends.
    """

    def __init__(self, m: int, k: int = 3, *, normalize: bool = True,
                 threads: int | None = None):
        normalize = _api.check_normalize(normalize)
        k = _motifs._check_count(k)
        if isinstance(m, bool) or not isinstance(m, numbers.Integral) or m < 1:
            raise ValueError(f"window size m must be a positive integer; got {m!r}")
        m = int(m)
        self._threads = _system.check_threads(threads)
        _api.warn_small_window(m, normalize)
        self._m, self._k, self._normalize = m, k, normalize
        self._search = DiscordSearch(np.empty(0), m, normalize, True, k)
        self._lock = threading.RLock()
        self._top: list[int] = []
        self._version = 0  # the engine's top_version that _top is of

    @property
    def m(self) -> int:
        return self._m

    @property
    def k(self) -> int:
        return self._k

    @property
    def normalize(self) -> bool:
        return self._normalize

    def __len__(self) -> int:
        """Values taken so far."""
        return self._search.values

    def __repr__(self) -> str:
        return (f"DiscordStream(m={self._m}, k={self._k}, normalize={self._normalize}, "
                f"values={len(self)})")

    def extend(self, values) -> list[tuple[int, float]]:
        """Appends ``values`` (NaN and ±inf allowed: windows holding them
        are invalid) and returns the windows that entered the top ``k`` with
        them, as (window start, left distance) pairs, largest distance
        first: the alerts of an anomaly detector. A window can enter late,
        when a discord's overlap with a newer one pushes it back in."""
        return self._take(_api.as_series(values, "values"))

    def append(self, value) -> list[tuple[int, float]]:
        """Appends one value; returns what ``extend`` returns."""
        if isinstance(value, (str, bytes)) or value is None or np.ndim(value) != 0:
            raise TypeError(f"value must be one real number, not {value!r}")
        return self._take(_api.as_series(np.array([value]), "value"))

    def _take(self, values: np.ndarray) -> list[tuple[int, float]]:
        with self._lock:
            if len(values):
                if self._threads is None:
                    self._search.extend(values)
                else:
                    with _system.thread_count(self._threads):
                        self._search.extend(values)
            if self._search.top_version == self._version:
                return []
            self._version = self._search.top_version
            r = self._search.result(False)
            top = [int(i) for i in r["index"]]
            new = [(i, float(d)) for i, d in zip(top, r["distance"]) if i not in self._top]
            self._top = top
            return new

    def top(self) -> list[tuple[int, float]]:
        """The top ``k`` left discords so far as (window start, left
        distance) pairs, largest first, without their neighbours (cheaper
        than ``discords()``)."""
        with self._lock:
            r = self._search.result(False)
        return [(int(i), float(d)) for i, d in zip(r["index"], r["distance"])]

    @property
    def threshold(self) -> float:
        """The ``k``-th discord's left distance so far (-inf while fewer
        than ``k`` discords are known): a new window is a discord only if it
        is at least this far from every earlier window."""
        with self._lock:
            d = self._search.result(False)["distance"]
        return float(d[-1]) if len(d) == self._k and self._k else -np.inf

    def discords(self) -> Discords:
        """The top ``k`` left discords of every value so far, largest
        distance first, each with the smallest-index neighbour at exactly
        its distance (as ``telvaro.discords(..., left=True)``)."""
        with self._lock:
            r = self._search.result(True)
        found = [Discord(int(i), float(d), int(j)) for i, j, d in
                 zip(r["index"], r["neighbor"], r["distance"])]
        return Discords(found, proven=True, method="pruned")

    def save(self, path) -> None:
        """Writes the settings and every value so far to ``path`` (a NumPy
        .npz archive without pickled objects), replacing the file at once;
        ``telvaro.load_discord_stream(path)`` continues where this one is
        (it searches the values again: about a second per 10^6 values)."""
        from ._stream import save_state

        with self._lock:
            T = self._search.values_array()
        save_state(path, STREAM_FORMAT, dict(m=np.array(self._m), k=np.array(self._k),
                                             normalize=np.array(self._normalize), T=T))

    def counts(self) -> dict:
        """Windows whose left distance was computed exactly (``known``) and
        windows ruled out; the rest are invalid or not yet complete."""
        with self._lock:
            r = self._search.result(False)
        return dict(known=int(r["known"]), ruled_out=int(r["ruled_out"]))


def discord_stream(T=(), m: int | None = None, k: int = 3, *, normalize: bool = True,
                   threads: int | None = None) -> DiscordStream:
    """Left discords of a series as it grows, without its profile.

    Parameters
    ----------
    T : array_like, 1-D, optional
        The values so far (may be empty or shorter than ``m``).
    m : int
        Window size.
    k : int, default 3
        How many discords to keep track of.
    normalize : bool, default True
        Z-normalized Euclidean distance if True, raw if False.
    threads : int, optional
        Threads for chunks of values (default: every core).

    Returns
    -------
    DiscordStream
        ``append(value)`` and ``extend(values)`` add values and return the
        windows that became top-``k`` discords; ``discords()`` gives the
        current ones, equal to ``telvaro.discords(T, m, k, left=True)`` of
        every value so far.
    """
    if m is None:
        raise TypeError("discord_stream() needs the window size m")
    s = DiscordStream(m, k, normalize=normalize, threads=threads)
    values = _api.as_series(T)
    if len(values):
        s.extend(values)
    return s


# What DiscordStream.save writes; load_discord_stream refuses anything else.
STREAM_FORMAT = "telvaro.DiscordStream"


def load_discord_stream(path, *, threads: int | None = None) -> DiscordStream:
    """The stream saved by ``DiscordStream.save(path)``, continuing where it
    stopped (its values are searched again). A file of another kind, of
    another format version, or truncated is refused with a ValueError that
    says so."""
    from ._stream import load_state

    fields = load_state(path, STREAM_FORMAT, {"m", "k", "normalize", "T"},
                        dict(m=int, k=int, normalize=bool))
    return discord_stream(fields["T"], fields["m"], fields["k"], normalize=fields["normalize"],
                          threads=threads)
