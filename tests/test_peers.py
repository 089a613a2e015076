"""telvaro.matrix_profile against its peers, STUMPY and pyscamp: the same
distances within each peer's precision and the same neighbours wherever the
nearest window is nearest by a clear margin.

Skipped where a peer is not installed; benchmarks/run.sh installs both into
benchmarks/.venv and runs this file before its timings.
"""

import numpy as np
import pytest

import reference as ref
import telvaro

# m / 4 = 12.5 is not a whole number of windows: the exclusion zone's edge,
# ceil(m / 4) = 13, is then a choice the peers must make the same way.
M = 50

# Agreement is judged on the correlation rho = 1 - d^2 / 2m, where one
# tolerance means the same at every m. STUMPY, like telvaro, works in double
# precision, and both take rho from running updates along diagonals whose
# rounding grows with n (about 1e-10 apart at n = 2^16 on random walks):
# 1e-8 leaves room for that growth up to 2^18 and is still far below what a
# wrong neighbour or a wrong exclusion zone makes (on these series the
# second-nearest window is typically 1e-3 further in rho, rarely less than
# 1e-4).
STUMPY_RHO_TOL = 1e-8
# pyscamp's profile is float32: its double-precision rho is rounded to float32
# (<= 2^-25 near 1), converted to a distance in double and rounded to float32
# again (relative 2^-24 on d, 2^-23 on d^2, and d^2 / 2m = 1 - rho <= 2), so
# its rho is off by at most 2^-22 + 2^-25 plus double-precision noise.
PYSCAMP_RHO_TOL = 2.0**-21


def walk(n, seed):
    # A random walk has no constant windows, where the peers' conventions differ.
    return np.cumsum(np.random.default_rng(seed).standard_normal(n))


def stumpy_profile(T, m, other):
    stumpy = pytest.importorskip("stumpy")
    # STUMPY excludes |i - j| <= ceil(m / denominator); telvaro's denominator is 4.
    assert stumpy.config.STUMPY_EXCL_ZONE_DENOM == 4
    if other is None:
        out = stumpy.stump(T, m)
    else:
        out = stumpy.stump(T, m, other, ignore_trivial=False)
    return out[:, 0].astype(np.float64), out[:, 1].astype(np.int64)


def pyscamp_profile(T, m, other):
    pyscamp = pytest.importorskip("pyscamp")
    options = dict(threads=2, gpus=[], precision="double")
    if other is None:
        P, I = pyscamp.selfjoin(T, m, **options)
    else:
        P, I = pyscamp.abjoin(T, other, m, **options)
    return np.asarray(P, dtype=np.float64), np.asarray(I, dtype=np.int64)


PEERS = {"STUMPY": (stumpy_profile, STUMPY_RHO_TOL), "pyscamp": (pyscamp_profile, PYSCAMP_RHO_TOL)}


@pytest.mark.parametrize("join", ["self-join", "AB-join"])
@pytest.mark.parametrize("peer", PEERS)
def test_peer_finds_the_same_profile_and_neighbours(peer, join):
    profile_of, tol = PEERS[peer]
    T = walk(2_000, seed=1)
    # Of another length, so that swapped roles of the two series show.
    other = None if join == "self-join" else walk(1_500, seed=2)
    P, I = profile_of(T, M, other)
    mp = telvaro.matrix_profile(T, M, other, progress=False)
    assert P.shape == I.shape == mp.P.shape
    # Every window has a partner here; a peer's NaN must not pass as agreement.
    assert np.isfinite(P).all() and np.isfinite(mp.P).all()

    rho_peer, rho = 1 - P**2 / (2 * M), 1 - mp.P**2 / (2 * M)
    offset = np.abs(I - np.arange(len(I)))
    # SCAMP's self-join also admits the partner exactly ceil(m/4) windows
    # away, which telvaro and STUMPY exclude. Where its neighbour sits there
    # it chose among more windows than telvaro, so it may only be nearer.
    edge = np.zeros(len(I), dtype=bool)
    if peer == "pyscamp" and other is None:
        edge = offset <= mp.exclusion_zone
        assert (offset[edge] == mp.exclusion_zone).all()
        assert (rho_peer[edge] >= rho[edge] - tol).all()
        assert edge.mean() < 0.05, "the zone's edge should be the exception"
    far = np.abs(rho_peer - rho) > tol
    assert not (far & ~edge).any(), (
        f"windows {np.flatnonzero(far & ~edge)[:10]}: Δρ up to {np.abs(rho_peer - rho)[~edge].max():.3g}")

    # Each library's rho is within tol of the exact one, so where the nearest
    # window beats the second-nearest by more than 2 tol, no rounding can
    # change which one is nearest.
    D = ref.distances(T, M, other=other)
    nearest, second = np.partition(D, 1, axis=1)[:, :2].T
    clear = ((second**2 - nearest**2) / (2 * M) > 2 * tol) & ~edge
    assert clear.mean() > 0.9  # most windows, or the check would say little
    differ = np.flatnonzero(clear & (I != mp.I))
    assert differ.size == 0, f"windows {differ[:10]}: {I[differ[:10]]} vs {mp.I[differ[:10]]}"


def test_stumpy_calls_a_window_constant_only_when_its_values_are_equal():
    """What the README says of STUMPY's constant windows: stump treats a
    window as constant when its largest and smallest values are equal (its
    1e-7 threshold belongs to z_norm alone), and on a stretch of 1 + 1e-9
    noise its correlations lose every digit and come out as 0."""
    stumpy = pytest.importorskip("stumpy")
    m = 20
    rng = np.random.default_rng(0)
    T = rng.standard_normal(600)
    T[200:400] = 1 + 1e-9 * rng.standard_normal(200)
    T[500:523] = 3.0  # four constant windows, all inside one exclusion zone
    constant = stumpy.core.rolling_isconstant(T, m)
    assert constant[500:504].all() and not constant[200:381].any()
    P = stumpy.stump(T, m)[:, 0].astype(np.float64)
    np.testing.assert_allclose(P[500:504], np.sqrt(m))  # constant against the rest: sqrt(m)
    exact = ref.distances(T, m).min(axis=1)
    assert (P[210:370] < 1e-6).all() and (exact[210:370] > 1).all()
    mp = telvaro.matrix_profile(T, m, progress=False)
    # The accuracy the README promises: 1e-9 sqrt(2m).
    np.testing.assert_allclose(mp.P[210:370], exact[210:370], rtol=0, atol=1e-9 * np.sqrt(2 * m))


def test_stumpy_finds_the_same_k_nearest_neighbours():
    stumpy = pytest.importorskip("stumpy")
    T = walk(3000, 7)
    out = stumpy.stump(T, M, k=4)
    mp = telvaro.matrix_profile(T, M, k=4)
    P, I = out[:, :4].astype(np.float64), out[:, 4:8].astype(np.int64)
    rho = lambda D: 1 - D**2 / (2 * M)  # noqa: E731
    assert np.abs(rho(P) - rho(mp.P)).max() <= STUMPY_RHO_TOL
    # Neighbours by a clear margin from the next rank are the same windows,
    # shifts of one match included (neither keeps the k apart).
    gaps = np.diff(rho(np.c_[mp.P, np.full(len(mp.P), np.inf)]), axis=1)
    clear = np.abs(gaps[:, :4]) > 100 * STUMPY_RHO_TOL
    clear[:, 1:] &= np.abs(gaps[:, :3]) > 100 * STUMPY_RHO_TOL
    np.testing.assert_array_equal(I[clear], mp.I[clear])
