"""The demo's data: a generated series with a planted repeated pattern and a
planted anomaly, and the check that the matrix profile finds both."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

PICTURE = "telvaro-demo.png"


@dataclass(frozen=True)
class Demo:
    T: np.ndarray
    m: int
    motif_at: tuple[int, int]
    anomaly_at: int

    def found_motif(self, motifs) -> bool:
        """The top motif is the planted pair, give or take a quarter window."""
        if not motifs:
            return False
        pair = sorted((motifs[0].index, motifs[0].neighbor))
        return all(abs(w - s) <= self.m // 4 for w, s in zip(pair, self.motif_at))

    def found_anomaly(self, discords) -> bool:
        """The top discord overlaps the planted anomaly."""
        return bool(discords) and abs(discords[0].index - self.anomaly_at) <= self.m


def demo_series(n: int = 20_000, m: int = 100, seed: int = 0) -> Demo:
    """A noisy signal with one pattern planted twice and one anomaly."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    T = np.sin(2 * np.pi * t / 250.0) + 0.3 * rng.standard_normal(n)
    pattern = np.sin(np.linspace(0, 6 * np.pi, m)) * np.linspace(1, 3, m)
    motif_at = (n // 5, 3 * n // 5)
    for start in motif_at:
        T[start:start + m] = pattern + 0.01 * rng.standard_normal(m)
    anomaly_at = 4 * n // 5
    T[anomaly_at:anomaly_at + m] = 2.5 * rng.standard_normal(m)
    return Demo(T, m, motif_at, anomaly_at)
