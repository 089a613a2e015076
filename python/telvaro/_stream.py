"""A matrix profile that grows with the data: values are appended as they
arrive, each new window is scored against everything before it at once,
and the profile is always the self-join profile of the values kept."""

from __future__ import annotations

import os
import tempfile
import threading
import zipfile
from pathlib import Path

import numpy as np

from . import _api, _system
from ._engine import ProfileStream as _EngineStream
from ._profile import MatrixProfile, exclusion_zone

# What a saved state holds, and which layout: load_stream refuses any other.
FORMAT = "telvaro.ProfileStream"
FORMAT_VERSION = 1
_FIELDS = {"m", "normalize", "k", "max_length", "offset", "T"}


def _windows(n: int, m: int) -> int:
    return max(n - m + 1, 0)


class ProfileStream:
    """The self-join profile of a series that grows by ``append`` and
    ``extend`` (made by ``telvaro.stream``).

    After every call the arrays are those of ``telvaro.matrix_profile`` of
    the values kept (``T``), bit for bit, however the values were split
    into calls: ``P`` and ``I`` (with a last axis of ``k`` when ``k > 1``),
    ``left_P``, ``left_I``, ``right_P``, ``right_I``. A new window's left
    distance, to its nearest neighbour in the past, is final when the window
    completes: it is the online anomaly score ``extend`` returns.

    With ``max_length`` only the last ``max_length`` values are kept; the
    profile is then that of those values, and every index (``I``, the
    windows of ``profile()``) is a position in the values kept, ``T``: window
    ``i`` starts at value ``offset + i`` of everything appended.

    The methods may be called from several threads: each call sees the
    state between two appends, never a half-done one. Each array property
    is a copy taken at one such moment; ``profile()`` takes all of them at
    the same moment.
    """

    def __init__(self, m: int, *, normalize: bool = True, k: int = 1,
                 max_length: int | None = None, threads: int | None = None):
        normalize = _api.check_normalize(normalize)
        k = _api.check_neighbors(k)
        if isinstance(m, (bool, np.bool_)) or not isinstance(m, (int, np.integer)) or m < 1:
            raise ValueError(f"window size m must be a positive integer; got {m!r}")
        m = int(m)
        if max_length is not None:
            if isinstance(max_length, (bool, np.bool_)) or not isinstance(
                    max_length, (int, np.integer)):
                raise TypeError(f"max_length must be an int or None, not {max_length!r}")
            if max_length < m:
                raise ValueError(f"max_length = {max_length} must be at least m = {m}")
            max_length = int(max_length)
        self._threads = _system.check_threads(threads)
        _api.warn_small_window(m, normalize)
        self._engine = _EngineStream(m, normalize, k, max_length or 0)
        self._lock = threading.RLock()
        self._appended = 0  # values ever appended, those of a loaded state included
        self._offset_base = 0  # values that had left before a loaded state
        self._cache = None

    # --- growing ---------------------------------------------------------

    def extend(self, values) -> np.ndarray:
        """Appends ``values`` (NaN and ±inf allowed: the windows holding
        them are invalid, as in ``matrix_profile``) and returns the left
        distances of the windows they complete, oldest first (+inf for a
        window without a valid earlier partner). With ``max_length``, only
        the completed windows still kept are returned."""
        values = _api.as_series(values, "values")
        with self._lock:
            m = self._engine.m
            before = _windows(self._appended, m)
            if len(values):
                with _system.thread_count(self._threads):
                    self._engine.append(values, 0)
                self._appended += len(values)
                self._cache = None
            new = min(_windows(self._appended, m) - before, self._engine.windows)
            return self._engine.left_distances(self._engine.windows - new)

    def append(self, value) -> float | None:
        """Appends one value; returns the left distance of the window it
        completes, or None while fewer than ``m`` values have arrived."""
        if isinstance(value, (str, bytes)) or value is None or np.ndim(value) != 0:
            raise TypeError(f"value must be one real number, not {value!r}")
        scores = self.extend(np.array([value]))
        return float(scores[0]) if len(scores) else None

    # --- reading ---------------------------------------------------------

    def _result(self) -> dict:
        with self._lock:
            if self._cache is None:
                result = self._engine.result()
                result["T"] = self._engine.values()
                result["offset"] = self._offset_base + self._engine.dropped
                self._cache = result
            return self._cache

    def _array(self, name: str) -> np.ndarray:
        return self._result()[name].copy()

    P = property(lambda self: self._array("P"), doc="Distances to the nearest neighbours.")
    I = property(lambda self: self._array("I"), doc="Starts of the nearest neighbours.")
    left_P = property(lambda self: self._array("left_P"),
                      doc="Distances to the nearest earlier neighbours.")
    left_I = property(lambda self: self._array("left_I"), doc="Their starts.")
    right_P = property(lambda self: self._array("right_P"),
                       doc="Distances to the nearest later neighbours.")
    right_I = property(lambda self: self._array("right_I"), doc="Their starts.")
    T = property(lambda self: self._array("T"), doc="The values kept.")

    @property
    def offset(self) -> int:
        """Values appended before the first one kept (0 without max_length)."""
        return self._result()["offset"]

    @property
    def m(self) -> int:
        return self._engine.m

    @property
    def k(self) -> int:
        return self._engine.k

    @property
    def normalize(self) -> bool:
        return self._engine.normalize

    @property
    def max_length(self) -> int | None:
        return self._engine.max_length or None

    def __len__(self) -> int:
        """Values kept."""
        with self._lock:
            return self._engine.length

    def __repr__(self) -> str:
        return (f"ProfileStream(m={self.m}, normalize={self.normalize}, k={self.k}, "
                f"max_length={self.max_length}, values={len(self)}, offset={self.offset})")

    def profile(self) -> MatrixProfile:
        """The profile of the values kept as a ``MatrixProfile`` (motifs,
        discords, plot, to_frame as usual), all arrays of one moment."""
        r = self._result()
        if len(r["T"]) < self.m:
            raise ValueError(f"no window yet: {len(r['T'])} values, fewer than m = {self.m}")
        return MatrixProfile(P=r["P"].copy(), I=r["I"].copy(), left_P=r["left_P"].copy(),
                             left_I=r["left_I"].copy(), right_P=r["right_P"].copy(),
                             right_I=r["right_I"].copy(), m=self.m, normalize=self.normalize,
                             exclusion_zone=exclusion_zone(self.m), k=self.k,
                             T=r["T"].copy())

    def discords(self, k: int = 3, *, left: bool = True):
        """The ``k`` top discords of the values kept (``telvaro.discords``
        with ``profile=`` this stream's profile), positions in ``T``. Left
        discords by default: a window's left distance is final when it
        arrives, so a window is a left discord from its arrival until one
        more unusual arrives or it leaves the history."""
        from ._discords import discords

        mp = self.profile()
        return discords(mp.T, self.m, k, normalize=self.normalize, left=left, profile=mp)

    def segments(self, n_regimes: int = 2, L: int | None = None):
        """Online segmentation (FLOSS, Gharghabi et al., ICDM 2017): the
        corrected arc curve of the right neighbours of the windows kept
        (``right_I``; a window's later neighbours are all kept, so the
        curve of the last ``max_length`` values is that of their own
        profile) and the ``n_regimes - 1`` boundaries, as
        ``telvaro.segments(right_I, n_regimes, L, one_directional=True)``
        (L defaults to m). Call it after each value for the curve as it
        moves; a new regime shows as a dip near the end once enough of it
        has arrived (the last ``5 L`` windows are left out, as at every
        edge)."""
        from . import _segments

        # The arcs counted in the engine: no copy of the profile per call.
        with self._lock:
            counts = self._engine.right_arc_counts()
        return _segments.segments_of_arc_counts(counts, n_regimes, self.m if L is None else L,
                                                one_directional=True, reuse=True)

    def _segments_of(self, result: dict, n_regimes, L):
        from . import _segments

        return _segments.segments(result["right_I"], n_regimes, self.m if L is None else L,
                                  one_directional=True)

    def plot_segments(self, n_regimes: int = 2, L: int | None = None, path=None):
        """The values kept above their online arc curve, boundaries marked
        (needs matplotlib); saved to ``path`` when given; returns the
        figure."""
        from . import _plot

        r = self._result()  # the values and the curve of one moment
        found = self._segments_of(r, n_regimes, L)
        return _plot.plot_segments(r["T"].copy(), found.curve, found.boundaries, self.m,
                                   path=path)

    # --- saving ----------------------------------------------------------

    def save(self, path) -> None:
        """Writes the state to ``path`` (a NumPy .npz archive without
        pickled objects: the settings and the values kept), replacing the
        file at once so that a crash never leaves half a state;
        ``telvaro.load_stream(path)`` continues where this one is."""
        with self._lock:
            fields = dict(m=np.array(self.m), normalize=np.array(self.normalize),
                          k=np.array(self.k), max_length=np.array(self.max_length or 0),
                          offset=np.array(self._offset_base + self._engine.dropped),
                          T=self._engine.values())
        save_state(path, FORMAT, fields)


def save_state(path, kind: str, fields: dict) -> None:
    """Writes `fields` (arrays) and the format's name and version to `path`
    as an .npz archive without pickled objects, replacing the file at once
    so that a crash never leaves half a state."""
    path = Path(path)
    fields = dict(format=np.array(kind), version=np.array(FORMAT_VERSION), **fields)
    handle, temporary = tempfile.mkstemp(dir=path.parent or ".", prefix=path.name,
                                         suffix=".tmp")
    try:
        with os.fdopen(handle, "wb") as out:
            np.savez(out, **fields)
        os.replace(temporary, path)
    except BaseException:
        Path(temporary).unlink(missing_ok=True)
        raise


def stream(T=(), m: int | None = None, *, normalize: bool = True, k: int = 1,
           max_length: int | None = None, threads: int | None = None) -> ProfileStream:
    """A matrix profile that grows with the data.

    Parameters
    ----------
    T : array_like, 1-D, optional
        The values so far (may be empty or shorter than ``m``).
    m : int
        Window size.
    normalize, k
        As for ``matrix_profile``: z-normalized or raw distances, and the
        nearest neighbours per window.
    max_length : int, optional
        Keep only the last ``max_length`` values (at least ``m``): older
        ones leave as new ones arrive, and the profile is that of the
        values kept, with indices into them; memory stays bounded.
    threads : int, optional
        Threads for chunks of values (single values take one).

    Returns
    -------
    ProfileStream
        ``append(value)`` and ``extend(values)`` add values and return the
        new windows' left distances; ``P``, ``I``, the left and right
        profiles and ``T`` are those of ``matrix_profile`` of the values
        kept, bit for bit.
    """
    if m is None:
        raise TypeError("stream() needs the window size m")
    s = ProfileStream(m, normalize=normalize, k=k, max_length=max_length, threads=threads)
    values = _api.as_series(T)
    if len(values):
        s.extend(values)
    return s


def _refuse(path, why: str):
    return ValueError(f"{path} is not a telvaro stream state that this version can read: {why}")


def load_state(path, kind: str, names: set, scalars: dict) -> dict:
    """The fields saved by save_state(path, kind, ...): exactly `names`
    (besides the format's), each of `scalars` a 0-d array of that Python
    type, "T" a 1-D float64 array. A file of another kind, of another
    format version, or truncated is refused with a ValueError that says
    so; nothing is half-read."""
    names = names | {"format", "version"}
    try:
        archive = np.load(path, allow_pickle=False)
        if not isinstance(archive, np.lib.npyio.NpzFile):
            raise _refuse(path, "not an .npz archive")
        with archive:
            found = set(archive.files)
            if "format" not in found or str(archive["format"]) != kind:
                raise _refuse(path, f"not a saved {kind.rpartition('.')[2]}")
            version = archive["version"]
            if version.shape != () or int(version) != FORMAT_VERSION:
                raise _refuse(path, f"format version {version}, this version reads "
                                    f"{FORMAT_VERSION}")
            if found != names:
                raise _refuse(path, f"fields {sorted(found)} instead of {sorted(names)}")
            fields = {name: archive[name] for name in names}
    except FileNotFoundError:
        raise
    except (zipfile.BadZipFile, EOFError, OSError, KeyError) as error:
        raise _refuse(path, f"unreadable or truncated ({error})") from None
    except ValueError as error:
        if str(error).startswith(f"{path} is not"):
            raise
        raise _refuse(path, f"unreadable ({error})") from None
    T = fields["T"]
    if T.ndim != 1 or T.dtype != np.float64 or any(fields[x].shape != () for x in scalars):
        raise _refuse(path, "fields of the wrong shape or type")
    out = {name: fields[name].item() for name in scalars}
    if not all(isinstance(out[name], kind_of) and not (kind_of is int and isinstance(
            out[name], bool)) for name, kind_of in scalars.items()):
        raise _refuse(path, "settings of the wrong type")
    out["T"] = T
    return out


def load_stream(path, *, threads: int | None = None) -> ProfileStream:
    """The stream saved by ``ProfileStream.save(path)``, continuing where it
    stopped: its settings, its values and its profile as they were. A file
    of another kind, of another format version, or truncated is refused
    with a ValueError that says so; nothing is half-read."""
    fields = load_state(path, FORMAT, _FIELDS,
                        dict(m=int, normalize=bool, k=int, max_length=int, offset=int))
    T = fields["T"]
    m, normalize, k, max_length, offset = (fields[name] for name in (
        "m", "normalize", "k", "max_length", "offset"))
    if offset < 0:
        raise _refuse(path, "settings of the wrong type")
    if max_length and len(T) > max_length:
        raise _refuse(path, f"{len(T)} values for max_length = {max_length}")
    s = ProfileStream(m, normalize=normalize, k=k, max_length=max_length or None,
                      threads=threads)
    s._offset_base = offset
    s.extend(T)
    s._appended = offset + len(T)
    return s
