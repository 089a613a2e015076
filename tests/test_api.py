"""The telvaro package: conversions, messages, first-use initialization,
distance profiles, motifs and discords against brute force, and plots."""

import re
import warnings

import numpy as np
import pytest

import reference as ref
import telvaro
from telvaro import Discord, Motif

WALK = np.cumsum(np.random.default_rng(0).standard_normal(200))


# --- conversions and messages ----------------------------------------------


@pytest.mark.parametrize("convert", [list, tuple, lambda a: a.astype(np.float32),
                                     lambda a: (a * 100).astype(np.int64), lambda a: a[::-2]])
def test_sequences_are_converted(convert):
    given = convert(WALK)
    want = telvaro.selfjoin(np.array(given, dtype=np.float64), 10)
    np.testing.assert_array_equal(telvaro.selfjoin(given, 10), want)
    mean, std = telvaro.compute_mean_std(given, 10)
    assert mean.shape == std.shape == want.shape


def test_pandas_series_and_frame_are_converted():
    pd = pytest.importorskip("pandas")
    series = pd.Series(WALK, index=np.arange(len(WALK)) * 10)
    np.testing.assert_array_equal(telvaro.selfjoin(series, 10), telvaro.selfjoin(WALK, 10))
    frame = pd.DataFrame([WALK, WALK[::-1]])
    np.testing.assert_array_equal(telvaro.selfjoin_batch(frame, 10),
                                  telvaro.selfjoin_batch(frame.to_numpy(), 10))
    # Nullable columns: a missing value is NaN, as in a float column.
    with_gap = WALK.copy()
    with_gap[50] = np.nan
    nullable = pd.Series(WALK, dtype="Float64")
    nullable[50] = pd.NA
    np.testing.assert_array_equal(telvaro.selfjoin(nullable, 10), telvaro.selfjoin(with_gap, 10))
    with pytest.raises(TypeError, match="^T must hold numbers"):
        telvaro.selfjoin(pd.Series(["a", "b", "c"]), 2)


def test_a_column_is_one_series_and_a_frame_of_several_is_refused():
    pd = pytest.importorskip("pandas")
    want = telvaro.matrix_profile(WALK, 10)
    for column in (WALK[:, None], pd.DataFrame({"load": WALK})):
        got = telvaro.matrix_profile(column, 10)
        np.testing.assert_array_equal(got.P, want.P)
        np.testing.assert_array_equal(got.I, want.I)
        np.testing.assert_array_equal(telvaro.selfjoin(column, 10), want.P)
    # A batch of one-value series stays a batch where the caller says so.
    np.testing.assert_array_equal(telvaro.selfjoin_batch(WALK[:4, None], 1, False),
                                  np.full((4, 1), np.inf))
    with pytest.raises(ValueError, match=r"^T is a DataFrame of 2 columns: pass the column to "
                                         r"analyse \(T\['name'\]\), or T.to_numpy\(\).T"):
        telvaro.matrix_profile(pd.DataFrame({"a": WALK, "b": WALK}), 10)
    with pytest.raises(ValueError, match=r"m = 10 must satisfy 1 <= m <= the length of each row "
                                         r"of T \(a 2-D T holds one series per row; T.T reads"):
        telvaro.matrix_profile(WALK.reshape(-1, 4), 10)


@pytest.mark.parametrize("T, m, normalize, why", [
    (np.full(30, 2.0), 5, True, "every window of T is constant or holds NaN or ±inf"),
    (np.tile([1.0, 2.0, np.nan, 3.0], 8), 5, False, "every window of T holds NaN or ±inf"),
    (WALK[:7], 5, True, "no two valid windows lie more than the exclusion zone (2) apart"),
])
def test_a_profile_of_inf_alone_says_why(T, m, normalize, why):
    with pytest.warns(UserWarning, match=re.escape(why) + ".*: every distance is \\+inf$"):
        mp = telvaro.matrix_profile(T, m, normalize=normalize)
    assert np.isinf(mp.P).all()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        telvaro.matrix_profile(WALK, 5)


@pytest.mark.parametrize("call", [
    lambda m, normalize: telvaro.selfjoin(WALK, m, normalize),
    lambda m, normalize: telvaro.abjoin(WALK, WALK[::-1], m, normalize),
    lambda m, normalize: telvaro.selfjoin_batch(WALK.reshape(4, 50), m, normalize),
    lambda m, normalize: telvaro.distance_profile(WALK, 7, m, normalize),
])
def test_windows_too_short_to_z_normalize_are_warned_about(call):
    with pytest.warns(UserWarning, match=r"^window size m = 1 in the z-normalized mode: a single "
                                         r"value has no z-normalized shape"):
        assert np.all(np.isinf(call(1, True)))
    with pytest.warns(UserWarning, match=r"^window size m = 2 in the z-normalized mode: .* 0, "
                                         r"2·√2 or \+inf; use m >= 3 or normalize=False$"):
        call(2, True)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        call(3, True)
        call(1, False)


@pytest.mark.parametrize("call, error, message", [
    (lambda: telvaro.selfjoin(WALK, 201), ValueError,
     r"^window size m = 201 must satisfy 1 <= m <= len\(T\) = 200$"),
    (lambda: telvaro.selfjoin(WALK, 0), ValueError, r"1 <= m <= len\(T\) = 200"),
    (lambda: telvaro.selfjoin(WALK, -3), ValueError, r"m = -3 must satisfy"),
    (lambda: telvaro.selfjoin(WALK, 5.0), TypeError, r"^window size m must be an integer, not float$"),
    (lambda: telvaro.selfjoin(WALK, True), TypeError, r"integer, not bool"),
    (lambda: telvaro.selfjoin(WALK.reshape(20, 10), 3), ValueError,
     r"^T must be one-dimensional \(one time series\); got an array of shape \(20, 10\)$"),
    (lambda: telvaro.selfjoin([], 1), ValueError, r"len\(T\) = 0"),
    (lambda: telvaro.selfjoin(["a", "b"], 1), TypeError,
     r"^T must be an array of real numbers; it holds strings$"),
    (lambda: telvaro.selfjoin(["1.5", "2"], 1), TypeError, r"it holds strings$"),
    (lambda: telvaro.selfjoin("123", 1), TypeError, r"^T must be an array of numbers, not str$"),
    (lambda: telvaro.selfjoin(None, 1), TypeError, r"^T must be an array of numbers, not NoneType$"),
    (lambda: telvaro.selfjoin(WALK + 1j, 5), TypeError, r"it holds complex numbers$"),
    (lambda: telvaro.selfjoin(WALK.astype(object), 5), TypeError, r"it holds Python objects$"),
    (lambda: telvaro.selfjoin([1.0, None, 3.0], 1), TypeError,
     r"it holds Python objects \(NaN, not None, marks a missing value\)$"),
    (lambda: telvaro.selfjoin([{}, {}], 1), TypeError, r"it holds Python objects$"),
    (lambda: telvaro.selfjoin([[1.0], [2.0, 3.0]], 1), TypeError, r"^T must be an array of numbers \("),
    (lambda: telvaro.selfjoin(np.arange(5).astype("datetime64[s]"), 2), TypeError,
     r"it holds dates and times$"),
    (lambda: telvaro.abjoin(WALK, WALK.astype(np.complex64), 5), TypeError,
     r"^T2 must be an array of real numbers; it holds complex numbers$"),
    (lambda: telvaro.selfjoin(WALK, 5, normalize=1), TypeError, r"normalize must be True or False"),
    (lambda: telvaro.selfjoin_batch(WALK, 5), ValueError, r"^T must be two-dimensional"),
    (lambda: telvaro.selfjoin_batch(np.zeros((3, 4)), 5), ValueError,
     r"1 <= m <= the length of each row of T \(a 2-D T holds one series per row; T.T reads its "
     r"columns as series\) = 4"),
    (lambda: telvaro.abjoin(WALK, WALK[:50], 51), ValueError,
     r"^window size m = 51 must satisfy 1 <= m <= min\(len\(T1\), len\(T2\)\) = 50$"),
    (lambda: telvaro.abjoin(WALK, [[1.0, 2.0]], 1), ValueError, r"^T2 must be one-dimensional"),
    (lambda: telvaro.sliding_dot_product(WALK[:3], WALK), ValueError,
     r"^the query Q must hold 1 to len\(T\) = 3 values; it holds 200$"),
    (lambda: telvaro.motifs(WALK, 10, -1), ValueError, r"k must be at least 0"),
    (lambda: telvaro.discords(WALK, 10, profile=np.zeros(5)), ValueError,
     r"^profile must hold 191 values \(one per window\); got shape \(5,\)$"),
    (lambda: telvaro.distance_profile(WALK, 191, 10), ValueError,
     r"0 <= index <= len\(T\) - m = 190"),
])
def test_mistakes_are_explained(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_accepted_scalars():
    P = telvaro.selfjoin(WALK, np.int32(10), normalize=np.bool_(False))
    np.testing.assert_array_equal(P, telvaro.selfjoin(WALK, 10, False))


def test_backend_starts_on_first_use_and_after_a_finalize(run_python):
    # The building blocks run on _telvaro, whose backend the package starts.
    result = run_python("""
        import threading, numpy as np, _telvaro, telvaro
        T = np.arange(50.0) ** 1.5
        # Many threads starting the backend at once must not collide.
        errors = []
        def work():
            try:
                telvaro.compute_mean_std(T, 5)
            except Exception as e:
                errors.append(e)
        threads = [threading.Thread(target=work) for _ in range(8)]
        [t.start() for t in threads]; [t.join() for t in threads]
        print(errors, _telvaro.get_device_count())
        _telvaro.finalize()
        print(telvaro.sliding_dot_product(T, T[:5]).shape == (46,))
        _telvaro.finalize()
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["[] 1", "True"]


# --- distance profiles, motifs and discords against brute force -------------


def brute_motifs(D, m, k):
    P = D.min(axis=1)
    available = np.isfinite(P)
    found = []
    while len(found) < k and available.any():
        i = int(np.argmin(np.where(available, P, np.inf)))
        j = int(np.argmin(D[i]))
        if available[j]:
            found.append((i, j))
            available[max(0, j - m + 1):j + m] = False
        available[max(0, i - m + 1):i + m] = False
    return found


def brute_discords(D, m, k):
    P = D.min(axis=1)
    available = np.isfinite(P)
    found = []
    while len(found) < k and available.any():
        i = int(np.argmax(np.where(available, P, -np.inf)))
        found.append(i)
        available[max(0, i - m + 1):i + m] = False
    return found


def series(kind, offset=0.0, n=240, seed=3):
    rng = np.random.default_rng(seed)
    T = np.cumsum(rng.standard_normal(n)) + offset
    pattern = np.sin(np.linspace(0, 4 * np.pi, 12))
    if kind == "planted":
        for start in (30, 110, 190):
            T[start:start + 12] = pattern * 5 + offset + rng.standard_normal() * 0.01
    elif kind == "gaps":
        T[50] = np.nan
        T[140:170] = offset + 2.0       # constant stretch
        T[-3] = np.inf
    return T


@pytest.mark.parametrize("normalize", [True, False])
@pytest.mark.parametrize("kind, offset", [("walk", 0.0), ("planted", 0.0), ("gaps", 0.0),
                                          ("walk", 1e6), ("gaps", 1e6)])
def test_distance_profile_motifs_discords_match_brute_force(kind, offset, normalize):
    m = 12
    T = series(kind, offset)
    D = ref.distance_matrix(T, m, normalize)
    # Squared-distance tolerance as in the join tests: rounding of the
    # dot-product formula is a few ulps of the cancelling terms (2m, or the
    # windows' sums of squares relative to the query's mean).
    for index in (0, 45, 100, 155, len(D) - 1):
        got, want = telvaro.distance_profile(T, index, m, normalize), D[index]
        np.testing.assert_array_equal(np.isinf(got), np.isinf(want))
        fin = np.isfinite(want)
        assert np.all(np.abs(got[fin] ** 2 - want[fin] ** 2) <= 1e-8 * (2.0 * m if normalize else
                                                                         np.maximum(want[fin] ** 2, 1.0)))
    P = telvaro.matrix_profile(T, m, normalize=normalize).P
    got_motifs = telvaro.motifs(T, m, 4, normalize=normalize)
    want_motifs = brute_motifs(D, m, 4)
    assert len(got_motifs) == len(want_motifs)
    # Where windows are equally near in exact arithmetic (the planted copies,
    # the constant stretch in the raw mode), rounding decides between them,
    # differently here and in the reference: such picks must be within the
    # reference's own rounding (1e-7 for these 12-value windows) of its choice.
    Pb = D.min(axis=1)
    for mo, (i, j) in zip(got_motifs, want_motifs):
        assert mo.index == i or abs(Pb[mo.index] - Pb[i]) <= 1e-7
        assert mo.neighbor == j or abs(D[mo.index, mo.neighbor] - D[i, j]) <= 1e-7
    assert [mo.distance for mo in got_motifs] == [P[mo.index] for mo in got_motifs]
    assert all(np.isfinite(mo.distance) for mo in got_motifs)
    got_discords = telvaro.discords(T, m, 4, normalize=normalize)
    assert [d.index for d in got_discords] == brute_discords(D, m, 4)
    assert all(np.isfinite(d.distance) and d.distance == P[d.index] for d in got_discords)
    # A discord's neighbour is a nearest one, from the join's indices or,
    # given distances alone, from its distance profile (rounding as above).
    for profile in (None, P):
        for d in telvaro.discords(T, m, 4, normalize=normalize, profile=profile):
            assert abs(D[d.index, d.neighbor] - Pb[d.index]) <= 1e-7


def test_planted_pattern_is_the_top_motif():
    T = series("planted")
    top = telvaro.motifs(T, 12, 1)[0]
    assert {top.index, top.neighbor} <= {30, 110, 190} and top.distance < 0.1
    # The third occurrence is the same motif, not a new one.
    assert all(mo.index not in (30, 110, 190) for mo in telvaro.motifs(T, 12, 5)[1:])


def test_windows_without_partner_are_never_reported():
    flat = np.full(50, 3.0)
    assert telvaro.motifs(flat, 5) == [] and telvaro.discords(flat, 5) == []
    # In the raw mode constant windows are ordinary: identical, distance 0.
    assert [mo.distance for mo in telvaro.motifs(flat, 5, 1, normalize=False)] == [0.0]
    # The two valid windows (0 and 1) are inside each other's exclusion zone.
    T = np.array([1.0, 2.0, 4.0, 3.0, 5.0, np.nan, 2.0])
    for normalize in (True, False):
        assert telvaro.motifs(T, 4, normalize=normalize) == []
        assert telvaro.discords(T, 4, normalize=normalize) == []
    # Asked for more than there are: fewer come back, none overlapping.
    found = telvaro.discords(WALK, 50, 10)
    starts = sorted(d.index for d in found)
    assert 0 < len(found) < 10 and all(b - a >= 50 for a, b in zip(starts, starts[1:]))
    assert telvaro.motifs(WALK, 10, 0) == []


def test_records_are_plain_values():
    mo, d = telvaro.motifs(WALK, 10, 1)[0], telvaro.discords(WALK, 10, 1)[0]
    assert isinstance(mo, Motif) and isinstance(d, Discord)
    assert type(mo.index) is int and type(mo.neighbor) is int and type(mo.distance) is float
    assert Motif(mo.index, mo.neighbor, mo.distance) == mo
    assert Discord(d.index, d.distance, d.neighbor) == d and type(d.neighbor) is int
    # Without a time axis there are no times.
    assert mo.time is mo.neighbor_time is d.time is d.neighbor_time is None


# --- time stamps ------------------------------------------------------------------


def time_axes():
    """(how the stamps are given, the series or call arguments, the stamps
    expected per value) for each source of a time axis."""
    pd = pytest.importorskip("pandas")
    hours = pd.date_range("2024-03-01", periods=len(WALK), freq="h")
    months = pd.period_range("2001-01", periods=len(WALK), freq="M")
    seconds = np.arange(len(WALK)) * 0.5 + 100.0
    return {
        "DatetimeIndex": (pd.Series(WALK, index=hours), {}, hours.to_numpy()),
        "PeriodIndex": (pd.Series(WALK, index=months), {}, months.to_timestamp().to_numpy()),
        "time= datetime64": (WALK, {"time": hours.to_numpy()}, hours.to_numpy()),
        "time= numbers": (WALK, {"time": seconds}, seconds),
        "time= periods": (WALK, {"time": months}, months.to_timestamp().to_numpy()),
    }


@pytest.mark.parametrize("source", ["DatetimeIndex", "PeriodIndex", "time= datetime64",
                                    "time= numbers", "time= periods"])
def test_motifs_and_discords_carry_their_times(source):
    T, kwargs, stamps = time_axes()[source]
    mp = telvaro.matrix_profile(T, 10, **kwargs)
    np.testing.assert_array_equal(mp.time, stamps)
    # From the profile, or given to the functions themselves: the same records.
    for motifs, discords in ((mp.motifs(3), mp.discords(3)),
                             (telvaro.motifs(T, 10, 3, **kwargs), telvaro.discords(T, 10, 3, **kwargs))):
        assert [(mo.index, mo.neighbor) for mo in motifs] == [
            (mo.index, mo.neighbor) for mo in telvaro.motifs(WALK, 10, 3)]
        for mo in motifs:
            assert (mo.time, mo.neighbor_time) == (stamps[mo.index], stamps[mo.neighbor])
        assert len(discords) == 3
        for d in discords:
            assert d.neighbor == mp.I[d.index]
            assert (d.time, d.neighbor_time) == (stamps[d.index], stamps[d.neighbor])


def test_an_ab_join_takes_the_neighbours_times_from_the_other_series():
    pd = pytest.importorskip("pandas")
    A, B = WALK, WALK[::-1] + 1.0
    days_a = pd.date_range("2024-01-01", periods=len(A), freq="D")
    days_b = pd.date_range("2030-01-01", periods=len(B), freq="D")
    for mp in (telvaro.matrix_profile(pd.Series(A, index=days_a), 10, pd.Series(B, index=days_b)),
               telvaro.matrix_profile(A, 10, B, time=days_a, other_time=days_b.to_numpy())):
        found = mp.motifs(2) + mp.discords(2)
        assert len(found) == 4
        for record in found:
            assert record.time == days_a[record.index]
            assert record.neighbor_time == days_b[record.neighbor]
        assert mp.discords(1)[0].neighbor == mp.I[mp.discords(1)[0].index]


@pytest.mark.parametrize("call, message", [
    (lambda: telvaro.matrix_profile(WALK, 10, time=np.arange(5)),
     r"^time must hold 200 stamps \(one per value\); got shape \(5,\)$"),
    (lambda: telvaro.matrix_profile(WALK, 10, WALK, other_time=np.arange(3)),
     r"^time must hold 200 stamps"),
    (lambda: telvaro.matrix_profile(WALK, 10, other_time=np.arange(200)),
     r"^other_time= belongs to an AB-join; pass other too$"),
    (lambda: telvaro.matrix_profile(WALK.reshape(4, 50), 10, time=np.arange(50)),
     r"^time= belongs to one series; this T holds a series per row$"),
    (lambda: telvaro.motifs(WALK, 10, time=np.arange(199)), r"^time must hold 200 stamps"),
])
def test_time_stamps_that_do_not_fit_are_refused(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_best_matches_find_a_pattern_in_the_other_series():
    rng = np.random.default_rng(8)
    pattern = np.sin(np.linspace(0, 4 * np.pi, 20))
    A, B = rng.standard_normal(300), rng.standard_normal(200)
    A[70:90], B[150:170] = pattern, pattern * 3 + 7
    top = telvaro.best_matches(A, B, 20, 2)
    assert (top[0].index, top[0].neighbor) == (70, 150) and top[0].distance < 1e-5
    assert abs(top[1].index - 70) >= 20


# --- plots -----------------------------------------------------------------------


def test_plot_has_series_over_profile(tmp_path):
    pytest.importorskip("matplotlib")
    T = series("planted")
    P = telvaro.selfjoin(T, 12)
    path = tmp_path / "p.png"
    fig = telvaro.plot_profile(T, P, 12, telvaro.motifs(T, 12, 2), telvaro.discords(T, 12, 1),
                               path=path)
    top, bottom = fig.axes
    assert top.get_shared_x_axes().joined(top, bottom)
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_plot_without_matplotlib_says_how_to_get_it(run_python):
    result = run_python("""
        import sys
        sys.modules["matplotlib"] = None
        import numpy as np, telvaro
        try:
            telvaro.plot_profile(np.zeros(5), np.zeros(3), 3)
        except ImportError as e:
            print(e)
    """)
    assert result.stdout == "plotting needs matplotlib: pip install telvaro[plot]\n"


def test_plot_tags_every_mark_and_keeps_the_legend_off_the_data():
    pytest.importorskip("matplotlib")
    T = series("planted")
    P = telvaro.selfjoin(T, 12)
    fig = telvaro.plot_profile(T, P, 12, telvaro.motifs(T, 12, 2), telvaro.discords(T, 12, 3))
    fig.draw_without_rendering()
    top, bottom = fig.axes
    legend = top.get_legend().get_window_extent()
    assert not any(legend.overlaps(ax.get_window_extent()) for ax in fig.axes)
    tags = ["D1", "D2", "D3", "M1", "M1", "M2", "M2"]
    assert sorted(t.get_text() for t in top.texts) == tags
    assert sorted(t.get_text() for t in bottom.texts) == tags
    discord_colors = {t.get_text(): t.get_color() for t in top.texts if t.get_text()[0] == "D"}
    assert len(set(discord_colors.values())) == 3


def test_plot_puts_time_stamps_on_the_x_axis():
    pytest.importorskip("matplotlib")
    pd = pytest.importorskip("pandas")
    T = series("planted")
    P = telvaro.selfjoin(T, 12)
    motif = telvaro.motifs(T, 12, 1)[0]
    times = pd.date_range("2024-03-01", periods=len(T), freq="h")
    for fig in (telvaro.plot_profile(pd.Series(T, index=times), P, 12, [motif]),
                telvaro.plot_profile(T, P, 12, [motif], time=times.to_numpy())):
        top, bottom = fig.axes
        np.testing.assert_array_equal(bottom.lines[0].get_xdata(), times[:len(P)].to_numpy())
        # The highlighted motif window starts at its time stamp.
        assert top.lines[1].get_xdata()[0] == times[motif.index]
        assert bottom.get_xlabel() == "time (window start)"
    with pytest.raises(ValueError, match=r"^time must hold 240 stamps"):
        telvaro.plot_profile(T, P, 12, time=times[:10])


@pytest.mark.parametrize("source", ["DatetimeIndex", "PeriodIndex", "time= numbers"])
def test_profile_plot_uses_the_series_time_axis(source):
    pytest.importorskip("matplotlib")
    T, kwargs, stamps = time_axes()[source]
    mp = telvaro.matrix_profile(T, 10, **kwargs)
    top, bottom = mp.plot().axes
    np.testing.assert_array_equal(bottom.lines[0].get_xdata(), stamps[:len(mp.P)])
    assert bottom.get_xlabel() == "time (window start)"


def tag_boxes(ax):
    return [t.get_window_extent() for t in ax.texts]


def test_plot_tags_neither_collide_nor_leave_the_axes():
    pytest.importorskip("matplotlib")
    # On 2000 values a 12-value window is a few pixels wide: tags of
    # adjacent windows (M1 next to M1, M2 next to D3) would print over each
    # other, and a tag of the last window would run past the right edge.
    T = np.cumsum(np.random.default_rng(5).standard_normal(2000))
    P = telvaro.selfjoin(T, 12)
    last = len(P) - 1
    motifs = [Motif(100, 112, 0.5), Motif(60, 72, 0.6)]
    discords = [Discord(124, 3.0), Discord(last, 2.9), Discord(84, 2.95)]
    fig = telvaro.plot_profile(T, P, 12, motifs, discords)
    fig.draw_without_rendering()
    top, bottom = fig.axes
    for ax in (top, bottom):
        boxes = tag_boxes(ax)
        assert len(boxes) == 7
        assert not any(a.overlaps(b) for k, a in enumerate(boxes) for b in boxes[k + 1:])
        frame = ax.get_window_extent()
        assert all(frame.x0 <= box.x0 and box.x1 <= frame.x1 for box in boxes)
    # Above the series, under its title; inside the profile's axes.
    title = top.title.get_window_extent()
    assert all(top.get_window_extent().y1 <= box.y0 and box.y1 < title.y0
               for box in tag_boxes(top))
    frame = bottom.get_window_extent()
    assert all(frame.y0 <= box.y0 and box.y1 <= frame.y1 for box in tag_boxes(bottom))


def test_ab_join_plot_says_so_and_shows_the_second_series():
    pytest.importorskip("matplotlib")
    pd = pytest.importorskip("pandas")
    A, B = series("planted"), series("walk", n=150, seed=4)
    B[40:52] = A[110:122] * 2 + 3                      # a match to mark in both
    days = pd.date_range("2030-01-01", periods=len(B), freq="D")
    mp = telvaro.matrix_profile(A, 12, pd.Series(B, index=days))
    fig = mp.plot()
    top, bottom, second = fig.axes
    assert top.get_title().startswith("AB-join: windows of series A (240 values) against "
                                      "series B (150 values)")
    assert second.get_title().startswith("series B (150 values)")
    np.testing.assert_array_equal(second.lines[0].get_ydata(), B)
    np.testing.assert_array_equal(second.lines[0].get_xdata(), days.to_numpy())
    best = mp.motifs(3)
    assert best[0].neighbor == 40
    # Each match is tagged in both series, the profile only along A.
    assert sorted(t.get_text() for t in second.texts) == ["M1", "M2", "M3"]
    assert sorted(t.get_text() for t in top.texts) == ["D1", "D2", "D3", "M1", "M2", "M3"]
    assert bottom.get_ylabel() == "distance to nearest window of B"
    fig.draw_without_rendering()
    boxes = tag_boxes(second)
    assert not any(a.overlaps(b) for k, a in enumerate(boxes) for b in boxes[k + 1:])
