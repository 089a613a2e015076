"""Time stamps of a series' values: where they come from and how a window's
or a neighbour's stamp is looked up."""

from __future__ import annotations

import numpy as np


def stamps(T, time, length: int) -> np.ndarray | None:
    """The time stamps of the ``length`` values of ``T``: ``time`` when
    given, else the DatetimeIndex or PeriodIndex of a pandas ``T``; None
    when there are none. Periods become the timestamps of their start."""
    if time is None and type(getattr(T, "index", None)).__name__ in ("DatetimeIndex",
                                                                    "PeriodIndex"):
        time = T.index
    if time is None:
        return None
    if type(getattr(time, "dtype", None)).__name__ == "PeriodDtype":
        import pandas as pd

        time = pd.PeriodIndex(time).to_timestamp()
    x = np.asarray(time)
    if x.shape != (length,):
        raise ValueError(f"time must hold {length} stamps (one per value); got shape {x.shape}")
    return x


def at(time: np.ndarray | None, index: int):
    """The stamp of the value at ``index``; None without stamps or for -1
    (no neighbour)."""
    if time is None or index < 0:
        return None
    return time[index]


def take(time: np.ndarray, indices) -> np.ndarray:
    """The stamps at ``indices``, missing (NaT, NaN or None) where an index
    is -1."""
    indices = np.asarray(indices)
    found = time[np.maximum(indices, 0)]
    missing = indices < 0
    if missing.any():
        if found.dtype.kind in "mM":
            found[missing] = np.datetime64("NaT") if found.dtype.kind == "M" else np.timedelta64("NaT")
        elif found.dtype.kind in "biuf":
            found = found.astype(np.float64)
            found[missing] = np.nan
        else:
            found = found.astype(object)
            found[missing] = None
    return found
