"""kelmora.road over a dask DataFrame, one road per key, whatever the partitioning.

A key's rows may be spread over many partitions (a frame in date order), so a partition cannot
run its roads alone: a windowed road needs the key's last window - 1 rows before the partition,
and a cumulative road the sums of every row before it. road() reads the key column alone once
to learn which partitions hold which keys; each partition then takes what it needs, for each of
its keys, from the last earlier partition that holds that key. A windowed road's partitions all
run at once (what they take is a few rows per key, gathered in a cheap pass of its own); a
cumulative road's partition waits for those that hold its keys before it, so a frame
partitioned by key runs fully in parallel and one whose keys span every partition runs its
partitions in order.

Keys are matched by pandas' hashing of the key column's dtype, as kelmora.road groups them:
each partition maps its keys to their place in the index of every key, and what passes between
partitions is keyed by that place, never by the key objects, whose Python form depends on how
they are taken out (a datetime64 key is a Timestamp, a numpy datetime64 or an int).

    frame.map_partitions(lambda p: kelmora.road(p["close"], window=100, by=p["symbol"]))

is wrong unless every key lies in one partition: each partition starts every road afresh.
"""
from __future__ import annotations

import numpy as np

from . import _arrays, _road

__all__ = ["road"]


def road(frame, y, *, by, window=None, x=None):
    """road(frame, y, *, by, window=None, x=None) -> dask DataFrame

    kelmora.road(frame[y], x=frame[x], window=window, by=frame[by], frame=True) on a dask
    DataFrame, lazily: y, by and x name columns of frame. The result has the road's columns
    (kelmora.COLUMNS), frame's index and divisions, one partition for each of frame's; computed,
    it is bit for bit kelmora.road on the whole pandas frame, in its row order, for keys of any
    dtype kelmora.road takes. The key column alone is computed once when road() is called, to
    plan which partition waits for which.
    """
    import dask
    import dask.dataframe as dd
    import pandas

    if isinstance(frame, pandas.DataFrame):
        raise TypeError("frame: a pandas DataFrame, which needs no dask: kelmora.road(frame[y], by=frame[by], "
                        "frame=True) computes it; or dask.dataframe.from_pandas(frame, npartitions=...) first")
    if not isinstance(frame, dd.DataFrame):
        raise TypeError(f"frame: expected a dask DataFrame and the names of its columns, got "
                        f"{type(frame).__module__}.{type(frame).__name__}")
    for role, name in (("y", y), ("by", by), ("x", x)):
        if name is None and role != "x" or hasattr(name, "dtype") or hasattr(name, "__dask_graph__"):
            raise TypeError(f"{role}: expected the name of a column of frame, got a {type(name).__name__}")
        if name is not None and name not in frame.columns:
            raise KeyError(f"{role}: no column {name!r} in the frame (it has {list(frame.columns)})")
    if window is not None and x is not None:
        raise ValueError("x and window: a window takes its rows in at x = 1, 2, ... n; give one or the other")
    if window is not None and (isinstance(window, bool) or not isinstance(window, (int, np.integer)) or window < 1):
        raise ValueError(f"window: expected a whole number of at least 1 row, got {window!r}")
    window = int(window) if window is not None else None

    uniques = dask.compute(*[dask.delayed(_uniques)(p) for p in frame[by].to_delayed()])
    keys = uniques[0].append(list(uniques[1:])).unique() if len(uniques) > 1 else uniques[0]
    if keys.hasnans:
        raise ValueError("by: a row has no key (NaN or None): give every row a key")
    waits_for, last = [], {}
    for present in uniques:
        codes = keys.get_indexer(present).tolist()
        waits_for.append(sorted({last[c] for c in codes if c in last}))
        last.update(dict.fromkeys(codes, len(waits_for) - 1))

    keys = dask.delayed(keys, pure=True)
    columns = list(dict.fromkeys(c for c in (y, by, x) if c is not None))
    carries, results = [], []
    for i, part in enumerate(frame[columns].to_delayed()):
        before = [carries[j] for j in waits_for[i]]
        if window:
            carries.append(dask.delayed(_window_carry, pure=True)(part, y, by, window, keys, before))
            results.append(dask.delayed(_partition_road, pure=True)(part, y, by, x, window, keys, before))
        else:
            result = dask.delayed(_partition_road, nout=2, pure=True)(part, y, by, x, None, keys, before, True)
            results.append(result[0])
            carries.append(result[1])
    return dd.from_delayed(results, meta=_meta(frame), divisions=frame.divisions, verify_meta=False)


def _key_values(keys):
    """A key column as the values it holds: a categorical as its categories' dtype, since each
    partition's may have other categories, or other unused ones."""
    import pandas

    if isinstance(keys.dtype, pandas.CategoricalDtype):
        return keys.astype(keys.cat.categories.dtype)
    return keys


def _uniques(keys):
    """The distinct keys of one partition's key column, as a pandas Index of their dtype."""
    import pandas

    return pandas.Index(_key_values(keys).drop_duplicates())


def _codes(part, by, keys) -> np.ndarray:
    """Each row's key as its place in the index of every key (int64)."""
    return keys.get_indexer(_key_values(part[by])).astype(np.int64)


def _merged(carries) -> dict:
    """Each key's state after the last earlier partition that holds it: the carries come in
    partition order, so a later partition's state of a key replaces an earlier one's."""
    state = {}
    for c in carries:
        state.update(c)
    return state


def _last_rows(codes) -> dict:
    """{code: the position of its last row}, in order of first appearance."""
    reversed_first = np.unique(codes[::-1], return_index=True)
    last = {int(c): len(codes) - 1 - int(i) for c, i in zip(*reversed_first)}
    return {c: last[c] for c in dict.fromkeys(codes.tolist())}


def _window_carry(part, y, by, window, keys, before) -> dict:
    """{code: (its key's last window - 1 values of y up to this partition's end, its rows so far)}."""
    state = _merged(before)
    codes, ys = _codes(part, by, keys), _arrays.doubles("y", part[y])
    out = {}
    order = np.argsort(codes, kind="stable")  # each key's rows together, in their order
    for rows_of_key in np.split(order, np.flatnonzero(np.diff(codes[order])) + 1) if len(codes) else ():
        code = int(codes[rows_of_key[0]])
        tail, rows = state.get(code, (np.empty(0), 0))
        values = ys[rows_of_key]
        taken = np.concatenate([tail, values])
        out[code] = (taken[max(0, len(taken) - (window - 1)):], rows + len(values))
    return out


def _partition_road(part, y, by, x, window, keys, before, carries=False):
    """The road of one partition's rows, each key going on from where the partitions before left
    it: a window's rows taken in first, then dropped; a cumulative road's sums carried over."""
    state = _merged(before)
    codes, ys = _codes(part, by, keys), _arrays.doubles("y", part[y])
    xs = None if x is None else part[x]
    if window:
        context = [(c, state[c]) for c in dict.fromkeys(codes.tolist()) if c in state]
        lead_codes = np.repeat(np.array([c for c, _ in context], np.int64), [len(t) for _, (t, _) in context])
        lead_ys = np.concatenate([np.empty(0)] + [t for _, (t, _) in context])
        columns, sums = _road._road(np.concatenate([lead_ys, ys]), None, window,
                                    np.concatenate([lead_codes, codes]), 1, None)
        skip = len(lead_codes)
        columns, sums = {k: v[skip:] for k, v in columns.items()}, sums[:, skip:]
        if context:  # row and x count on from the rows before this partition
            shift = np.zeros(len(keys), np.int64)
            for c, (tail, rows) in context:
                shift[c] = rows - len(tail)
            extra = shift[codes]
            columns["row"] = columns["row"] + extra
            columns["x"] = (columns["x"] + extra).astype(np.int32)
        carry = None
    else:
        columns, sums = _road._road(ys, xs, None, codes, 1, None, carried=state)
        carry = {c: (columns["sum_y"][i], columns["sum_xy"][i], columns["sum_x"][i], columns["sum_xx"][i],
                     int(columns["row"][i])) for c, i in _last_rows(codes).items()}
    result = _road._frame(columns, part.index)
    return (result, carry) if carries else result


def _meta(frame):
    import pandas

    dtypes = {"row": np.int64, "x": np.int32}
    return pandas.DataFrame({k: np.empty(0, dtypes.get(k, np.float64)) for k in _road.COLUMNS},
                            index=frame._meta.index)
