"""telvaro.multi_profile against a brute-force multi-dimensional profile
built from reference.py's distances, and its analyses against their
definitions."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import reference as ref
import telvaro
from conftest import CTRL_C_SECONDS, interrupted_snippet

# The reported means are of distances recomputed from the values (each good
# to a few ulps of the windows' spread, against the reference's long-double
# ones): far below the 1e-9 allowed here.
TOL = 1e-9


def walks(d, n, seed):
    return np.cumsum(np.random.default_rng(seed).standard_normal((d, n)), axis=1)


def brute(T, m, include=(), discords=False, normalize=True):
    """P and I by the definition: per pair the channels' distances, the
    included first in their order, the rest sorted (largest first for
    discords), the mean of the first k minimized over the partners (the
    first of equal minima)."""
    d = len(T)
    D = np.stack([ref.distances(row, m, normalize) for row in T])  # d x l x l
    include = list(include)
    rest = np.sort(D[[c for c in range(d) if c not in include]], axis=0)
    if discords:
        rest = rest[::-1]
    ordered = np.concatenate([D[include], rest])
    means = np.cumsum(ordered, axis=0) / np.arange(1, d + 1)[:, None, None]
    with np.errstate(invalid="ignore"):
        P = means.min(axis=2)
    I = np.where(np.isfinite(P), means.argmin(axis=2), -1)
    return P, I, means


def check_against_brute(mp, T, m, **options):
    P, I, means = brute(T, m, **options)
    assert mp.P.shape == mp.I.shape == P.shape
    assert np.array_equal(np.isinf(mp.P), np.isinf(P))
    assert np.array_equal(mp.I < 0, np.isinf(P))
    fin = np.isfinite(P)
    assert np.abs(mp.P[fin] - P[fin]).max(initial=0) < TOL
    # The reported neighbour is at the reported mean (ties may pick either).
    k, i = np.nonzero(fin)
    assert np.abs(means[k, i, mp.I[fin]] - mp.P[fin]).max(initial=0) < TOL


def with_nan_and_flat(T):
    T = T.copy()
    T[1, 40:45] = np.nan
    T[2, 100:140] = 3.0  # constant windows: invalid when z-normalized
    return T


@pytest.mark.parametrize("d", [1, 2, 3, 4, 5])
def test_profile_of_d_channels_matches_brute_force(d):
    T = walks(d, 260, d)
    check_against_brute(telvaro.multi_profile(T, 16), T, 16)


@pytest.mark.parametrize("include, discords, normalize, invalid", [
    ((2,), False, True, False),
    ((3, 0), False, True, False),
    ((), True, True, False),
    ((1, 2), True, True, False),
    ((), False, False, False),
    ((1,), True, False, False),
    ((), False, True, True),
    ((1,), False, True, True),   # an included channel with invalid windows
    ((), True, True, True),
    ((), False, False, True),
], ids=["include", "include two", "discords", "include+discords", "raw", "raw include discords",
        "nan+flat", "nan+flat include", "nan+flat discords", "raw nan+flat"])
def test_options_and_invalid_windows_match_brute_force(include, discords, normalize, invalid):
    T = walks(4, 240, 7)
    if invalid:
        T = with_nan_and_flat(T)
    mp = telvaro.multi_profile(T, 12, include=include, discords=discords, normalize=normalize)
    check_against_brute(mp, T, 12, include=include, discords=discords, normalize=normalize)


def test_nearly_constant_stretch_far_from_zero_is_measured_directly():
    # Windows of the stretch have a level 2^21 times beyond their spread:
    # the recurrence cannot resolve them, so they are measured directly.
    T = walks(3, 300, 9)
    T[1, 60:120] = 1e7 + 1e-3 * np.random.default_rng(10).standard_normal(60)
    check_against_brute(telvaro.multi_profile(T, 16), T, 16)


# Raw channels of very different sizes: the kernels' rounding in the
# channel of ordinary values (about 1e-17 of its squared norms, 1e-9 in
# distance) is as large as the tiny channel's true distances, so the few
# candidates kept per window can leave out an exact repeat. Known and
# documented (README, Accuracy); strict, so that the fix has to remove the
# mark.
@pytest.mark.xfail(strict=True, reason="raw channels of very different sizes can hide "
                   "an exact repeat in the larger one")
def test_raw_exact_repeat_beside_a_tiny_channel_is_at_zero():
    rng = np.random.default_rng(0)
    A = rng.standard_normal(60)
    A[40:44] = A[10:14]
    T = np.stack([A, 1e-9 * rng.standard_normal(60)])
    mp = telvaro.multi_profile(T, 4, normalize=False)
    assert mp.P[0, 10] == mp.P[0, 40] == 0.0


@pytest.mark.parametrize("normalize", [True, False])
def test_one_channel_equals_matrix_profile(normalize):
    T = walks(1, 3000, 11)[0]
    T[2000:2050] = T[500:550]  # a bitwise copy: distance exactly 0
    T[2500:2550] = T[500:550] + 1.0
    mp = telvaro.multi_profile(T[None], 25, normalize=normalize)
    one = telvaro.matrix_profile(T, 25, normalize=normalize)
    assert np.array_equal(mp.P[0], one.P) and np.array_equal(mp.I[0], one.I)


def test_same_bits_on_any_thread_count():
    # Several tiles and an accuracy split (a spike) in one channel.
    T = walks(3, 2500, 12)
    T[0, 1200] = 1e6
    runs = [telvaro.multi_profile(T, 8, threads=t) for t in (1, 2, 3)]
    for mp in runs[1:]:
        assert np.array_equal(mp.P, runs[0].P) and np.array_equal(mp.I, runs[0].I)


DIGEST_SCRIPT = """
    import hashlib, numpy as np, telvaro
    T = np.cumsum(np.random.default_rng(5).standard_normal((5, 3000)), axis=1)
    T[1, 500] = 1e5
    T[2, 100:120] = np.nan
    T[3, 2000:2100] = 7.0
    digest = hashlib.sha256()
    for options in ({}, {"include": [3]}, {"discords": True}, {"normalize": False},
                    {"include": [0, 4], "discords": True, "normalize": False}):
        mp = telvaro.multi_profile(T, 16, **options)
        digest.update(mp.P.tobytes())
        digest.update(mp.I.tobytes())
    print(digest.hexdigest())
"""


def test_results_do_not_depend_on_the_thread_count_or_the_kernel_version():
    runs = [{"OMP_NUM_THREADS": threads} for threads in ("1", "3")]
    runs += [{"OMP_NUM_THREADS": "2", "TELVARO_ISA": isa} for isa in telvaro.info().available]
    digests = set()
    for settings in runs:
        result = subprocess.run([sys.executable, "-c", textwrap.dedent(DIGEST_SCRIPT)],
                                env={**os.environ, **settings}, capture_output=True, text=True,
                                timeout=300)
        assert result.returncode == 0, result.stderr
        digests.add(result.stdout)
    assert len(digests) == 1


def test_several_tiles_match_brute_force():
    T = walks(3, 900, 13)
    T[2, 300] = 50.0  # a spike: the recurrence restarts after it
    check_against_brute(telvaro.multi_profile(T, 8), T, 8)


def test_time_budget_gives_upper_bounds_with_their_indices():
    T = walks(4, 2 ** 15, 14)
    mp = telvaro.multi_profile(T, 32, max_seconds=0.05, seed=1)
    assert not mp.complete and 0 < mp.fraction < 1
    k, i = np.nonzero(np.isfinite(mp.P))
    assert len(i) > 0
    for kk, ii in zip(k[::997], i[::997]):
        assert np.isclose(mp.P[kk, ii], np.sort(mp.channel_distances(ii, mp.I[kk, ii]))[:kk + 1]
                          .mean(), rtol=0, atol=TOL)


def test_progress_counts_rise_to_the_number_of_pairs():
    calls = []
    T = walks(2, 3000, 15)
    telvaro.multi_profile(T, 10, progress=lambda done, total: calls.append((done, total)))
    far = 3000 - 10 + 1 - ref.exclusion_zone(10) - 1
    assert calls and calls[-1] == (far * (far + 1) // 2, far * (far + 1) // 2)


def test_ctrl_c_stops_a_long_join_quickly():
    code = """
        import sys, numpy as np, telvaro
        T = np.cumsum(np.random.default_rng(0).standard_normal((4, 2 ** 18)), axis=1)
        print("joining", flush=True)
        try:
            telvaro.multi_profile(T, 100, progress=False)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
            sys.exit(3)
        print("finished")
    """
    started, rest, code, elapsed = interrupted_snippet(code)
    assert started == "joining\n" and rest == "interrupted\n" and code == 3
    assert elapsed < CTRL_C_SECONDS  # as for matrix_profile


def test_dataframe_channels_keep_their_names():
    pd = pytest.importorskip("pandas")
    T = walks(3, 200, 16)
    frame = pd.DataFrame(T.T, columns=["speed", "temp", "load"],
                         index=pd.date_range("2024-01-01", periods=200, freq="min"))
    mp = telvaro.multi_profile(frame, 10, include=["load"])
    assert mp.channels == ("speed", "temp", "load") and mp.include == (2,)
    assert np.array_equal(mp.P, telvaro.multi_profile(T, 10, include=[2]).P)
    out = mp.to_frame()
    assert list(out.columns) == ["P_1", "P_2", "P_3", "I_1", "I_2", "I_3"]
    assert out.index[0] == frame.index[0] and len(out) == 191


@pytest.mark.parametrize("include, error", [
    ([3], ValueError), (["nope"], ValueError), ([1.5], TypeError), ([True], TypeError),
])
def test_bad_include_is_refused(include, error):
    with pytest.raises(error):
        telvaro.multi_profile(walks(3, 100, 17), 10, include=include)


def test_repeated_include_warns_and_counts_once():
    T = walks(3, 120, 18)
    with pytest.warns(UserWarning, match="twice"):
        mp = telvaro.multi_profile(T, 10, include=[1, 1])
    assert mp.include == (1,)


@pytest.mark.parametrize("m", [0, 101])
def test_window_out_of_range_is_refused(m):
    with pytest.raises(ValueError):
        telvaro.multi_profile(walks(2, 100, 19), m)


# --- analyses -----------------------------------------------------------------------


def planted(seed=20):
    """Five channels; one shape planted at 100 and 700 in channels 1 and 3."""
    T = walks(5, 1000, seed)
    shape = np.sin(np.linspace(0, 6 * np.pi, 50)) * 5
    for c in (1, 3):
        T[c, 100:150] = shape + np.random.default_rng(c).normal(0, 0.05, 50)
        T[c, 700:750] = shape + np.random.default_rng(c + 9).normal(0, 0.05, 50)
    return T


def test_subspace_orders_channels_by_distance_with_included_first():
    T = walks(4, 300, 21)
    mp = telvaro.multi_profile(T, 20, include=[2])
    D = np.array([ref.pair_distances(row, 20, [30], [150])[0] for row in T])
    assert np.allclose(mp.channel_distances(30, 150), D, rtol=0, atol=TOL)
    rest = [c for c in np.argsort(D, kind="stable") if c != 2]
    assert list(mp.subspace(30, 150, 4)) == [2] + rest
    assert list(mp.subspace(30, 150, 2)) == [2, rest[0]]
    k, i = 2, 77  # the profile's mean is that of its subspace's channels
    S = mp.subspace(i, mp.I[k, i], k + 1)
    assert np.isclose(mp.channel_distances(i, mp.I[k, i])[S].mean(), mp.P[k, i])


def test_mdl_follows_its_definition_and_finds_the_planted_dimensionality():
    T, m = planted(), 50
    mp = telvaro.multi_profile(T, m)
    found = mp.mdl()
    assert found.best == 2
    assert {int(found.indices[1]), int(found.neighbors[1])} == {100, 700}
    assert set(found.subspaces[1]) == {1, 3}
    # bits by the definition, for every dimensionality
    from statistics import NormalDist

    bins = [NormalDist().inv_cdf(q / 256) for q in range(1, 256)]

    def discretized(i):
        W = T[:, i:i + m]
        Z = (W - W.mean(axis=1, keepdims=True)) / W.std(axis=1, keepdims=True)
        return np.digitize(Z, bins, right=True)

    for k in range(5):
        i = int(np.argmin(mp.P[k]))
        a, b = discretized(i), discretized(int(mp.I[k, i]))
        S = np.argsort(np.linalg.norm(a - b, axis=1), kind="stable")[:k + 1]
        assert list(found.subspaces[k]) == list(S)
        n_val = len(np.unique(a[S] - b[S]))
        bits = 8 * (2 * 5 * m - (k + 1) * m) + (k + 1) * m * np.log2(n_val) + n_val * 8
        assert found.bits[k] == pytest.approx(bits, rel=1e-12)


def test_motifs_and_discords_name_their_channels():
    T = planted()
    T[0, 400:450] += np.linspace(0, 40, 50)  # an excursion in channel 0
    mp = telvaro.multi_profile(T, 50)
    top = mp.motifs(2)[0]
    assert {top.index, top.neighbor} == {100, 700} and top.dims == 2
    assert set(top.channels) == {"1", "3"}
    assert top.distance == mp.P[1, top.index]
    worst = mp.discords(1, dims=1)[0]
    assert worst.dims == 1 and worst.distance == np.max(mp.P[0][np.isfinite(mp.P[0])])
    assert len(mp.motifs(0)) == 0


def test_plot_draws_every_channel(tmp_path):
    pytest.importorskip("matplotlib")
    mp = telvaro.multi_profile(planted(), 50)
    fig = mp.plot(tmp_path / "multi.png", k=2)
    assert (tmp_path / "multi.png").stat().st_size > 0
    assert len(fig.axes) == 6  # five channels and the profile


# --- STUMPY ---------------------------------------------------------------------------


@pytest.mark.parametrize("include, discords", [(None, False), ([2], False), (None, True),
                                               ([0, 3], True)])
def test_agrees_with_stumpy_mstump(include, discords):
    stumpy = pytest.importorskip("stumpy")
    T = walks(4, 400, 22)
    T[1, 50:53] = np.nan  # NaN: +inf in that channel in both
    P, I = stumpy.mstump(T, 20, include=include, discords=discords)
    mp = telvaro.multi_profile(T, 20, include=include, discords=discords)
    # STUMPY's distances come from its own sliding dot products: 1e-6
    # covers their rounding.
    assert np.allclose(mp.P, P, rtol=0, atol=1e-6)
    agree = (mp.I == I).mean()
    assert agree > 0.99  # the rest: partners within rounding of each other


def test_mdl_agrees_with_stumpy():
    stumpy = pytest.importorskip("stumpy")
    T = planted()
    mp = telvaro.multi_profile(T, 50)
    found = mp.mdl()
    bits, S = stumpy.mdl(T, 50, found.indices, found.neighbors)
    assert np.allclose(found.bits, bits, rtol=1e-12)
    assert all(list(a) == list(b) for a, b in zip(found.subspaces, S))


# --- command line -----------------------------------------------------------------------


def test_command_reads_the_named_columns_and_writes_the_profile(tmp_path, capsys):
    from telvaro._cli import main

    T = planted()
    path = tmp_path / "sensors.csv"
    header = "a,b,c,d,e"
    np.savetxt(path, T.T, delimiter=",", header=header, comments="")
    out = tmp_path / "multi.npz"
    assert main(["multi", str(path), "--columns", "b,d,a", "-m", "50", "-o", str(out),
                 "-q", "-k", "1"]) == 0
    printed = capsys.readouterr().out
    assert "3 channels (b, d, a)" in printed and "windows 100 and 700" in printed
    saved = np.load(out)
    want = telvaro.multi_profile(T[[1, 3, 0]], 50)
    assert np.array_equal(saved["P"], want.P) and np.array_equal(saved["I"], want.I)
    text = tmp_path / "multi.csv"
    assert main(["multi", str(path), "-m", "50", "-o", str(text), "-q", "-k", "0",
                 "--include", "e", "--discords"]) == 0
    lines = text.read_text().splitlines()
    assert lines[0] == "window,P_1,P_2,P_3,P_4,P_5,I_1,I_2,I_3,I_4,I_5" and len(lines) == 952
    want = telvaro.multi_profile(T, 50, include=[4], discords=True)
    assert [float(x) for x in lines[1].split(",")[1:6]] == list(want.P[:, 0])


@pytest.mark.parametrize("args, message", [
    (["--columns", "a,zz"], "no column 'zz'"),
    (["--include", "zz"], "--include zz"),
    (["-m", "5000"], "window size"),
])
def test_command_refuses_bad_arguments_before_computing(tmp_path, capsys, args, message):
    from telvaro._cli import main

    path = tmp_path / "sensors.csv"
    np.savetxt(path, walks(2, 300, 30).T, delimiter=",", header="a,b", comments="")
    assert main(["multi", str(path), "-m", "20", *args]) == 1
    assert message in capsys.readouterr().err
