"""What the engine runs on: ``info()``, and the thread count of a call."""

from __future__ import annotations

import contextlib
import operator
from dataclasses import dataclass

import numpy as np


@dataclass(frozen=True)
class Info:
    """The engine's kernel version, what this machine offers and the threads
    a call uses by default. ``str(info)`` is a short report."""

    version: str
    kernel: str
    available: tuple[str, ...]
    features: tuple[str, ...]
    threads: int

    def __str__(self) -> str:
        return (f"telvaro {self.version}\n"
                f"kernels: {self.kernel} (available here: {', '.join(self.available)}; "
                "TELVARO_ISA chooses one)\n"
                f"processor features: {', '.join(self.features) or 'none of those looked at'}\n"
                f"threads: {self.threads}")


def info() -> Info:
    """The kernel version the engine runs (``"avx512"``, ``"avx2"``,
    ``"neon"`` or ``"baseline"``: the fastest this processor has, or the one
    the environment variable ``TELVARO_ISA`` names; every version gives the
    same bits), the versions available, the processor features looked at
    and the number of threads a call uses when ``threads=`` is not given.
    Raises ValueError when ``TELVARO_ISA`` names a version this build or
    processor lacks."""
    from . import __version__
    from ._engine import kernel_info, thread_count

    found = kernel_info()
    return Info(__version__, found["version"], tuple(found["available"]),
                tuple(found["features"]), int(thread_count()))


def check_threads(threads) -> int | None:
    """``threads`` as a positive int, or None for the default."""
    if threads is None:
        return None
    if isinstance(threads, (bool, np.bool_)):
        raise TypeError(f"threads must be a positive integer or None, not {threads!r}")
    try:
        threads = operator.index(threads)
    except TypeError:
        raise TypeError(f"threads must be a positive integer or None, not {threads!r}") from None
    if threads < 1:
        raise ValueError(f"threads must be at least 1; got {threads}")
    return threads


@contextlib.contextmanager
def thread_count(threads: int | None):
    """The engine's calls made from this thread inside the block use
    ``threads`` threads (None: the default, all cores or OMP_NUM_THREADS)."""
    if threads is None:
        yield
        return
    from ._engine import set_thread_count

    previous = set_thread_count(threads)
    try:
        yield
    finally:
        set_thread_count(previous)

