"""The array functions of ``telvaro``: input checks and conversions in front
of the engine. The joins run on the package's tiled engine; the building
blocks call ``_telvaro``, whose backend is started on first use."""

from __future__ import annotations

import operator
import threading
import warnings

import numpy as np

import _telvaro

_init_lock = threading.Lock()


def _ensure_initialized() -> None:
    # The lock keeps two threads from both seeing "not initialized" and
    # the second initialize() failing with "already initialized".
    with _init_lock:
        try:
            _telvaro.get_device_count()
        except RuntimeError:
            _telvaro.initialize()


_KIND_NAMES = {"c": "complex numbers", "O": "Python objects", "U": "strings", "S": "bytes",
               "M": "dates and times", "m": "time differences", "V": "records"}


def as_series(T, name: str = "T", ndim: int = 1) -> np.ndarray:
    """``T`` as a C-contiguous float64 array with ``ndim`` dimensions.

    Lists, tuples, pandas Series/DataFrames (with their missing values as
    NaN) and arrays of real numbers or booleans are converted; anything
    else (None, strings, complex numbers, Python objects) is rejected with a
    message that names the argument."""
    if type(T).__module__.partition(".")[0] == "pandas" and hasattr(T, "to_numpy"):
        # Nullable and Arrow-backed columns would otherwise become objects.
        try:
            T = T.to_numpy(dtype=np.float64, na_value=np.nan)
        except (TypeError, ValueError) as error:
            raise TypeError(f"{name} must hold numbers ({error})") from None
    if isinstance(T, (str, bytes)) or T is None:
        raise TypeError(f"{name} must be an array of numbers, not {type(T).__name__}")
    try:
        array = np.asarray(T)
    except ValueError as error:             # ragged nested sequences
        raise TypeError(f"{name} must be an array of numbers ({error})") from None
    if array.dtype.kind not in "biuf":
        hint = " (NaN, not None, marks a missing value)" if array.dtype.kind == "O" and any(
            value is None for value in array.flat) else ""
        raise TypeError(f"{name} must be an array of real numbers; it holds "
                        f"{_KIND_NAMES.get(array.dtype.kind, array.dtype)}{hint}")
    # Aligned too: arrays over a byte buffer (np.frombuffer at an odd offset)
    # are copied, since the engine reads whole doubles.
    array = np.require(array, dtype=np.float64, requirements="CA")
    if ndim == 1 and array.ndim == 2 and array.shape[1] == 1:
        # A column: one series, as a one-column DataFrame holds it.
        array = np.ascontiguousarray(array[:, 0])
    if array.ndim != ndim:
        want = "one-dimensional (one time series)" if ndim == 1 else \
            "two-dimensional (one time series per row)"
        raise ValueError(f"{name} must be {want}; got an array of shape {array.shape}")
    return array


def is_batch(T, name: str = "T") -> bool:
    """Whether ``T`` is many series, one per row: a 2-D array of more than
    one column. A column (shape (n, 1), a one-column DataFrame) is one
    series; a DataFrame of several columns is refused, since its columns
    are usually the series."""
    try:
        shape = np.shape(T)
    except ValueError:  # ragged nested sequences; as_series explains
        return False
    if len(shape) != 2 or shape[1] == 1:
        return False
    if type(T).__module__.partition(".")[0] == "pandas":
        raise ValueError(f"{name} is a DataFrame of {shape[1]} columns: pass the column to "
                         f"analyse ({name}['name']), or {name}.to_numpy().T for one series "
                         "per column")
    return True


BATCH_LENGTH = ("the length of each row of T (a 2-D T holds one series per row; "
                "T.T reads its columns as series)")


def check_window(m, length: int, what: str = "len(T)") -> int:
    """``m`` as an int, checked against the series length."""
    if isinstance(m, (bool, np.bool_)):
        raise TypeError(f"window size m must be an integer, not {type(m).__name__}")
    try:
        m = operator.index(m)
    except TypeError:
        raise TypeError(f"window size m must be an integer, not {type(m).__name__}") from None
    if not 1 <= m <= length:
        raise ValueError(f"window size m = {m} must satisfy 1 <= m <= {what} = {length}")
    return m


def check_neighbors(k) -> int:
    """The number of nearest neighbours per window: a positive int."""
    if isinstance(k, (bool, np.bool_)) or not isinstance(k, (int, np.integer)):
        raise TypeError(f"k (neighbours per window) must be a positive int, not {k!r}")
    if k < 1:
        raise ValueError(f"k (neighbours per window) must be at least 1; got {k}")
    return int(k)


def warn_small_window(m: int, normalize: bool) -> None:
    """Warns when a z-normalized window is too short to have a shape."""
    if normalize and m < 3:
        why = ("a single value has no z-normalized shape, so every window is invalid and "
               "every profile value is +inf" if m == 1 else
               "two values z-normalize to (-1, 1), (1, -1) or, when equal, to nothing, so "
               "every distance is 0, 2·√2 or +inf")
        warnings.warn(f"window size m = {m} in the z-normalized mode: {why}; use m >= 3 or "
                      "normalize=False", UserWarning, stacklevel=3)


def check_normalize(normalize) -> bool:
    if not isinstance(normalize, (bool, np.bool_)):
        raise TypeError(f"normalize must be True or False, not {normalize!r}")
    return bool(normalize)


def selfjoin(T, m: int, normalize: bool = True, *, progress=None, threads=None) -> np.ndarray:
    """Matrix profile of a time series against itself.

    Parameters
    ----------
    T : array_like, 1-D
        The time series (converted to float64; NaN and ±inf are allowed and
        make the windows that contain them invalid).
    m : int
        Window size, ``1 <= m <= len(T)``.
    normalize : bool, default True
        Z-normalized Euclidean distance if True, raw Euclidean distance if
        False.
    progress : None, bool or callable
        As for ``matrix_profile``.
    threads : int, optional
        As for ``matrix_profile``: the result is the same for every count.

    Returns
    -------
    numpy.ndarray
        ``len(T) - m + 1`` distances: for each window, the distance to its
        nearest neighbour outside the exclusion zone of ``ceil(m / 4)``
        windows on either side; +inf where the window has no valid partner.
        The same as ``matrix_profile(T, m).P``.
    """
    T = as_series(T)
    return _distances_only(T, m, None, normalize, progress, threads)


def selfjoin_batch(T, m: int, normalize: bool = True, *, progress=None, threads=None) -> np.ndarray:
    """Matrix profiles of many series of the same length.

    Parameters
    ----------
    T : array_like, 2-D
        One time series per row.
    m : int
        Window size, ``1 <= m <= T.shape[1]``.
    normalize : bool, default True
        Z-normalized Euclidean distance if True, raw if False.
    progress, threads
        As for ``matrix_profile``.

    Returns
    -------
    numpy.ndarray
        Shape ``(T.shape[0], T.shape[1] - m + 1)``: row ``r`` equals
        ``selfjoin(T[r], m, normalize)``.
    """
    T = as_series(T, ndim=2)
    return _distances_only(T, m, None, normalize, progress, threads)


def abjoin(T1, T2, m: int, normalize: bool = True, *, progress=None, threads=None) -> np.ndarray:
    """Matrix profile of the windows of ``T1`` against those of ``T2``.

    Parameters
    ----------
    T1, T2 : array_like, 1-D
        The two time series. No exclusion zone applies: a window of ``T1``
        may match any window of ``T2``.
    m : int
        Window size, at most the length of the shorter series.
    normalize : bool, default True
        Z-normalized Euclidean distance if True, raw if False.
    progress, threads
        As for ``matrix_profile``.

    Returns
    -------
    numpy.ndarray
        ``len(T1) - m + 1`` distances: for each window of ``T1``, the
        distance to its nearest window in ``T2``; +inf where there is none
        that is valid.
    """
    T1 = as_series(T1, "T1")
    T2 = as_series(T2, "T2")
    m = check_window(m, min(len(T1), len(T2)), "min(len(T1), len(T2))")
    return _distances_only(T1, m, T2, normalize, progress, threads)


def _distances_only(T, m, other, normalize, progress, threads) -> np.ndarray:
    # The distances of the full profile, so that they are the same numbers
    # (polished against the neighbours) as matrix_profile's.
    from . import _system
    from ._profile import local_profile

    return local_profile(T, m, other, normalize=normalize, progress=progress,
                         threads=_system.check_threads(threads), batch=T.ndim == 2).P


def compute_mean_std(T, m: int) -> tuple[np.ndarray, np.ndarray]:
    """Mean and (population) standard deviation of every window.

    Parameters
    ----------
    T : array_like, 1-D
        The time series.
    m : int
        Window size, ``1 <= m <= len(T)``.

    Returns
    -------
    (mean, std) : tuple of numpy.ndarray
        Each of length ``len(T) - m + 1``; a constant window has a standard
        deviation of exactly 0.
    """
    T = as_series(T)
    m = check_window(m, len(T))
    _ensure_initialized()
    return _telvaro.compute_mean_std(T, m)


def sliding_dot_product(T, Q) -> np.ndarray:
    """Dot product of the query ``Q`` with every window of ``T``.

    Parameters
    ----------
    T : array_like, 1-D
        The time series.
    Q : array_like, 1-D
        The query, ``1 <= len(Q) <= len(T)``.

    Returns
    -------
    numpy.ndarray
        ``len(T) - len(Q) + 1`` values: ``dot(Q, T[i:i + len(Q)])``.
    """
    T = as_series(T)
    Q = as_series(Q, "Q")
    check_query_length(Q, len(T))
    _ensure_initialized()
    return _telvaro.sliding_dot_product(T, Q)


def check_query_length(Q: np.ndarray, length: int) -> None:
    """A query fits the series it is compared with."""
    if not 1 <= len(Q) <= length:
        raise ValueError(f"the query Q must hold 1 to len(T) = {length} values; it holds {len(Q)}")
