"""Draws the README's pictures of regimes, chains, the pan profile and
snippets into docs/ (needs matplotlib): python docs/pictures.py"""

from pathlib import Path

import numpy as np

import telvaro

here = Path(__file__).parent
rng = np.random.default_rng(0)

# Two regimes: a sine, then a sawtooth of another period, from 1,600 on.
t = np.arange(3000)
T = np.where(t < 1600, np.sin(2 * np.pi * t / 50), (t % 37) / 37.0) + 0.05 * rng.standard_normal(3000)
mp = telvaro.matrix_profile(T, 50)
print("boundaries:", mp.segments(2).boundaries)
mp.plot_segments(2, path=here / "regimes.png")

# A pattern whose shape drifts at each repeat (a growing second harmonic),
# between stretches of noise.
x = np.linspace(0, 2 * np.pi, 40)
parts = []
for k in range(8):
    parts += [rng.standard_normal(60), 2 * (np.sin(x) + 0.15 * k * np.sin(2 * x))]
mp = telvaro.matrix_profile(np.concatenate(parts), 40)
print("longest chain:", mp.chains()[1])
mp.plot_chain(path=here / "chain.png")

# A random walk with a pattern of 120 values planted three times: the pan
# profile is darkest around m = 120.
T = np.cumsum(rng.standard_normal(6000))
pattern = 8 * np.sin(np.linspace(0, 3 * np.pi, 120)) * np.linspace(1, 0.3, 120)
for at in (1000, 3000, 4800):
    T[at:at + 120] = T[at] + pattern
pan = telvaro.pan_profile(T, range(20, 401, 10))
print("sharpest window sizes:", pan.best_window_sizes(3))
pan.plot(path=here / "pan.png")

# Pieces of a sine, a square wave and a sawtooth in a jumbled order: one
# snippet of each shape.
t = np.arange(100)
shapes = [np.sin(2 * np.pi * t / 50), np.sign(np.sin(2 * np.pi * t / 25)), (t % 33) / 33.0]
T = np.concatenate([shapes[o] for o in (0, 0, 0, 1, 1, 0, 0, 2, 2, 2, 1, 1, 1, 0, 2, 2)])
found = telvaro.snippets(T + 0.05 * rng.standard_normal(len(T)), 100, 3, percentage=0.5)
print("snippets:", found.indices, "shares:", found.fractions.round(3))
found.plot(path=here / "snippets.png")

# Six sensors: slow drifts and noise, with one event planted twice in three
# of them (vibration, pressure, current).
import pandas as pd  # noqa: E402

rng = np.random.default_rng(1)
n, m = 4000, 100
names = ["speed", "temperature", "vibration", "pressure", "current", "flow"]
sensors = pd.DataFrame((np.cumsum(rng.standard_normal((6, n)), axis=1) * 0.1
                        + 0.2 * rng.standard_normal((6, n))).T, columns=names)
s = np.linspace(0, 1, m)
event = {"vibration": 12 * np.sin(6 * np.pi * s) * np.exp(-3 * s),
         "pressure": 15 * np.exp(-((s - 0.5) / 0.12) ** 2),
         "current": 10 * np.sign(np.sin(4 * np.pi * s))}
for name, shape in event.items():
    for start in (700, 2900):
        sensors.loc[start:start + m - 1, name] += shape + rng.normal(0, 0.05, m)
mp = telvaro.multi_profile(sensors, m)
print("dimensionality by description length:", mp.mdl().best, "motif:", mp.motifs(1)[0])
mp.plot(here / "multi.png", k=1)
