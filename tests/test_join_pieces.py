"""The engine's join in pieces (telvaro._engine: prepare, join_tiles,
run_tiles, JoinRecords): any grouping and order of the tiles gives
ProfileJob's bytes, and inputs that would make the engine read or write out
of bounds are refused."""

import numpy as np
import pytest

from telvaro import _engine

M = 20  # tiles of 1,024 windows


def walk(n, seed):
    T = np.cumsum(np.random.default_rng(seed).standard_normal(n))
    T[n // 4] = np.inf
    T[n // 2:n // 2 + 2 * M] = -3.0
    return T


def window_slice(prepared, first, stop, m=M):
    part = {"first": first, "arithmetic": prepared["arithmetic"],
            "X": prepared["X"][first:stop + m - 1], "scale": prepared["scale"][first:stop]}
    for key in ("mu", "df", "dg", "norm2"):
        part[key] = None if prepared[key] is None else prepared[key][first:stop]
    return part


@pytest.mark.parametrize("normalize", [True, False])
@pytest.mark.parametrize("self_join, with_index", [(True, True), (True, False), (False, True)])
def test_tiles_in_any_grouping_and_order_give_the_job_bytes(self_join, with_index, normalize):
    T = walk(5_000, 0)
    other = None if self_join else walk(3_500, 1)
    if self_join:
        job = _engine.ProfileJob.self_join(T, M, normalize, with_index)
        rows = cols = _engine.prepare_self_join(T, M, normalize)
    else:
        job = _engine.ProfileJob.ab_join(T, other, M, normalize, with_index)
        rows, cols = _engine.prepare_ab_join(T, other, M, normalize)
    job.run()
    expected = job.result()
    l_rows, l_cols = len(rows["scale"]), len(cols["scale"])
    tiles = _engine.join_tiles(M, self_join, l_rows, l_cols)
    assert tiles[:, 4].sum() == job.pairs_total

    rng = np.random.default_rng(2)
    records = _engine.JoinRecords(l_cols, M, normalize, self_join, with_index)
    for group in np.array_split(rng.permutation(len(tiles)), 4):
        block = tiles[group]
        # Slices just wide enough for the group's tiles.
        r0, r1 = block[:, 0].min(), block[:, 1].max()
        c0, c1 = block[:, 2].min(), block[:, 3].max()
        part = _engine.run_tiles(block[:, :4].copy(), window_slice(rows, r0, r1),
                                 window_slice(cols, c0, c1), M, normalize, self_join,
                                 with_index, 2)
        records.merge(part)
    got = records.finish(T, other)
    for name, value in expected.items():
        assert (got[name] is None) == (value is None), name
        if value is not None:
            assert got[name].tobytes() == value.tobytes(), name


def test_saved_records_restore_into_a_new_join():
    T = walk(3_000, 3)
    prepared = _engine.prepare_self_join(T, M, True)
    l = len(prepared["scale"])
    tiles = _engine.join_tiles(M, True, l, l)
    first = _engine.JoinRecords(l, M, True, True, True)
    first.merge(_engine.run_tiles(tiles[:2, :4].copy(), window_slice(prepared, 0, l),
                                  window_slice(prepared, 0, l), M, True, True, True))
    second = _engine.JoinRecords(l, M, True, True, True)
    second.restore(first.snapshot())
    second.merge(_engine.run_tiles(tiles[2:, :4].copy(), window_slice(prepared, 0, l),
                                   window_slice(prepared, 0, l), M, True, True, True))
    job = _engine.ProfileJob.self_join(T, M, True, True)
    job.run()
    assert second.finish(T)["P"].tobytes() == job.result()["P"].tobytes()
    with pytest.raises(RuntimeError, match="already finished"):
        second.merge({})
    with pytest.raises(ValueError, match="score_a holds 5 entries"):
        _engine.JoinRecords(l, M, True, True, True).restore(
            {"score_a": np.zeros(5), "index_a": np.zeros(5, np.int64),
             "score_b": np.zeros(5), "index_b": np.zeros(5, np.int64)})


def test_out_of_bounds_inputs_are_refused():
    T = walk(3_000, 4)
    prepared = _engine.prepare_self_join(T, M, True)
    l = len(prepared["scale"])
    rows = window_slice(prepared, 1_000, 2_000)
    tile = np.array([[1_000, 2_000, 1_500, 2_001]], dtype=np.int64)
    with pytest.raises(ValueError, match="lies outside the slices"):
        _engine.run_tiles(tile, rows, rows, M, True, True, True)
    with pytest.raises(ValueError, match="lies outside the slices"):
        _engine.run_tiles(np.array([[-5, 10, 0, 10]], dtype=np.int64),
                          window_slice(prepared, 0, 100), window_slice(prepared, 0, 100),
                          M, True, True, True)
    short = dict(rows, X=rows["X"][:-1])
    with pytest.raises(ValueError, match="X must hold the 1019 values"):
        _engine.run_tiles(tile[:, :4] - [0, 0, 0, 1], short, short, M, True, True, True)
    without_terms = dict(rows, dg=None)
    with pytest.raises(ValueError, match="row slice has no dg"):
        _engine.run_tiles(tile[:, :4] - [0, 0, 0, 1], without_terms, without_terms, M, True,
                          True, True)
    records = _engine.JoinRecords(l, M, True, True, True)
    beyond = {"row_first": 0, "row_score": np.zeros(1), "row_index": np.zeros(1, np.int64),
              "col_first": l, "col_score": np.zeros(1), "col_index": np.zeros(1, np.int64)}
    with pytest.raises(ValueError, match="do not fit"):
        records.merge(beyond)


@pytest.mark.parametrize("self_join", [True, False])
def test_blocks_of_the_grid_hold_its_tiles_once_and_their_pairs(self_join):
    l_rows, l_cols = (7_000, 7_000) if self_join else (5_000, 7_000)
    everything = _engine.join_tiles(M, self_join, l_rows, l_cols)
    side = 2 * _engine.join_tile_side(M)
    parts = []
    for r0 in range(0, l_rows, side):
        for c0 in range(0, l_cols, side):
            part = _engine.join_tiles(M, self_join, l_rows, l_cols, r0, r0 + side, c0, c0 + side)
            area = (r0, min(r0 + side, l_rows), c0, min(c0 + side, l_cols))
            assert part[:, 4].sum() == _engine.join_pairs(M, self_join, *area)
            parts.append(part)
    assert sorted(map(tuple, np.concatenate(parts))) == sorted(map(tuple, everything))
    assert everything[:, 4].sum() == _engine.join_pairs(M, self_join, 0, l_rows, 0, l_cols)
