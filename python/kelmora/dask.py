"""kelmora.road over a dask DataFrame, one road per key, whatever the partitioning.

A key's rows may be spread over many partitions (a frame in date order), so a partition cannot
run its roads alone: a windowed road needs the key's last window - 1 rows before the partition,
and a cumulative road the sums of every row before it. road() reads the key column once to learn
which partitions hold which keys; each partition then takes what it needs from the last earlier
partition that holds each of its keys. A windowed road's partitions all run at once (what they
take is a few rows per key, gathered in a cheap pass of its own); a cumulative road's partition
waits for those that hold its keys before it, so a frame partitioned by key runs fully in
parallel and one whose keys span every partition runs its partitions in order.

    frame.map_partitions(lambda p: kelmora.road(p["close"], window=100, by=p["symbol"]))

is wrong unless every key lies in one partition: each partition starts every road afresh.
"""
from __future__ import annotations

import numpy as np

from . import _road

__all__ = ["road"]


def road(frame, y, *, by, window=None, x=None):
    """road(frame, y, *, by, window=None, x=None) -> dask DataFrame

    kelmora.road(frame[y], x=frame[x], window=window, by=frame[by], frame=True) on a dask
    DataFrame, lazily: y, by and x name columns of frame. The result has the road's columns
    (kelmora.COLUMNS), frame's index and divisions, one partition for each of frame's; computed,
    it is bit for bit kelmora.road on the whole pandas frame, in its row order. The key column
    is computed once when road() is called, to plan which partition waits for which.
    """
    import dask
    import dask.dataframe as dd

    for role, name in (("y", y), ("by", by), ("x", x)):
        if name is not None and name not in frame.columns:
            raise KeyError(f"{role}: no column {name!r} in the frame (it has {list(frame.columns)})")
    if window is not None and x is not None:
        raise ValueError("x and window: a window takes its rows in at x = 1, 2, ... n; give one or the other")
    if window is not None and (isinstance(window, bool) or not isinstance(window, (int, np.integer)) or window < 1):
        raise ValueError(f"window: expected a whole number of at least 1 row, got {window!r}")
    window = int(window) if window is not None else None
    parts = frame.to_delayed()
    keys = dask.compute(*[dask.delayed(_keys)(p, by) for p in parts])
    waits_for, last = [], {}
    for i, present in enumerate(keys):
        waits_for.append(sorted({last[k] for k in present if k in last}))
        last.update(dict.fromkeys(present, i))

    road_of = dask.delayed(_partition_road, pure=True)
    carries, results = [], []
    for i, part in enumerate(parts):
        before = [carries[j] for j in waits_for[i]]
        if window:
            carries.append(dask.delayed(_window_carry, pure=True)(part, y, by, window, before))
            results.append(road_of(part, y, by, x, window, before))
        else:
            result = dask.delayed(_partition_road, nout=2, pure=True)(part, y, by, x, None, before, True)
            results.append(result[0])
            carries.append(result[1])
    return dd.from_delayed(results, meta=_meta(frame), divisions=frame.divisions, verify_meta=False)


def _keys(part, by) -> set:
    return set(part[by].unique().tolist())


def _merged(carries) -> dict:
    """Each key's state after the last earlier partition that holds it (carries in order)."""
    state = {}
    for c in carries:
        state.update(c)
    return state


def _window_carry(part, y, by, window, before) -> dict:
    """{key: (its last window - 1 values of y up to this partition's end, its rows so far)}."""
    state = _merged(before)
    out = {}
    for key, values in part.groupby(by, sort=False, observed=True)[y]:
        tail, rows = state.get(key, (np.empty(0), 0))
        ys = np.concatenate([tail, values.to_numpy(dtype=np.float64)])
        out[key] = (ys[max(0, len(ys) - (window - 1)):], rows + len(values))
    return out


def _partition_road(part, y, by, x, window, before, carries=False):
    """The road of one partition's rows, each key going on from where the partitions before left
    it: a window's rows taken in first, then dropped; a cumulative road's sums carried over."""
    import pandas

    state = _merged(before)
    ys, keys = part[y].to_numpy(), part[by].to_numpy()
    xs = None if x is None else part[x].to_numpy()
    if window:
        context = [(k, state[k]) for k in dict.fromkeys(keys.tolist()) if k in state]
        lead_keys = [k for k, (tail, _) in context for _ in range(len(tail))]
        lead_ys = [tail for _, (tail, _) in context]
        all_keys = np.concatenate([np.array(lead_keys, dtype=keys.dtype), keys]) if lead_keys else keys
        all_ys = np.concatenate([*lead_ys, ys.astype(np.float64)]) if lead_keys else ys
        columns, sums = _road._road(all_ys, None, window, all_keys, 1, None)
        skip = len(lead_keys)
        columns, sums = {k: v[skip:] for k, v in columns.items()}, sums[:, skip:]
        shift = {k: rows - len(tail) for k, (tail, rows) in context}
        if shift:
            extra = pandas.Series(keys).map(shift).fillna(0).to_numpy(np.int64)
            columns["row"] = columns["row"] + extra
            columns["x"] = (columns["x"] + extra).astype(np.int32)
        carry = None
    else:
        columns, sums = _road._road(ys, xs, None, keys, 1, None, carried=state)
        last = pandas.Series(np.arange(len(keys))).groupby(keys, sort=False).last()
        carry = {k: (columns["sum_y"][i], columns["sum_xy"][i], columns["sum_x"][i], columns["sum_xx"][i],
                     int(columns["row"][i])) for k, i in last.items()}
    result = _road._frame(columns, sums, part.index)
    return (result, carry) if carries else result


def _meta(frame):
    import pandas

    dtypes = {"row": np.int64, "x": np.int32}
    return pandas.DataFrame({k: np.empty(0, dtypes.get(k, np.float64)) for k in _road.COLUMNS},
                            index=frame._meta.index)
