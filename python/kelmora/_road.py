"""The road of the least-squares fit over whole series in one compiled loop: one series, each
column of a 2-D block, or each group of rows of a key column, on several threads."""
from __future__ import annotations

import os
import sys

import numpy as np

from . import _arrays, _kelmora
from ._columns import COLUMNS  # generated from the road's one table (kelmora_tables/road.py)

SUMS = COLUMNS[3:]  # the nine computed columns: the rows of one block, in this order


def road(y, x=None, window=None, *, by=None, threads=None, out=None, frame=False):
    """road(y, x=None, window=None, *, by=None, threads=None, out=None, frame=False)

    For each row of the series (x, y), the calls of the DLL road in their order, with lead =
    NaN: SUMy_ch, SUMxy_ch, SUMx_ch, SUMxx_ch, SUMyy_ch, then c_ch (the denominator), b_ch (the
    slope, sign reversed), bb_ch (the slope), y_ch (the intercept) and x_ch (the line at n). The
    result holds each column of that table, bit for bit what the DLL gives: row (1, 2, ...), x, y,
    sum_y, sum_xy, sum_x, sum_xx, c_ch, b_ch, bb_ch, y_ch, x_ch. A row without a line yet (zero
    denominator) has NaN in b_ch, bb_ch, y_ch and x_ch.

    y: a series of numbers, or a 2-D block (rows by columns) for one road per column, all with
    the same x. x: whole numbers within 32 bits, one per row (default 1, 2, ...).
    window=N starts the sums from zero at each row over its last N rows (every row so far before
    the N-th) and takes them in at x = 1, 2, ... n, n being the number of rows in the window, so
    that x_ch is the rolling line's value at that row (kelmora-call fit --window does the same);
    x cannot be given with a window. None keeps the sums from the first row.

    by: a key per row (numbers, strings, a pandas Series or Categorical) for one road per key,
    over that key's rows in their order, whether they are adjacent or interleaved with other
    keys' rows: each group's columns are bit for bit the road of its rows alone (row and the
    default x count 1, 2, ... within the group), put back in the input's row order. A missing
    key (NaN, None) is refused. threads: how many threads share the roads out (groups or
    columns; one series runs on one), default the CPUs this process may use. The GIL is
    released while they run, and Ctrl-C stops the call with KeyboardInterrupt.

    The nine computed columns are the rows of one float64 block of shape (9,) + y.shape, in the
    order above; out= takes such a C-contiguous array to fill instead, which must not overlap
    y or x. Every column that is not the caller's own comes from one allocation.
    The y column is the caller's own array, read-only, when y is a C-contiguous float64 array
    (a pandas float64 Series' values too): no copy is made, so a later change to y shows in it.
    Any other y is converted, and the column is that read-only copy. x, when given, likewise.

    y, x and by may be pandas columns of any numeric dtype, numpy's or pyarrow-backed or nullable,
    and polars Series; a missing value (NA, null, masked) is refused, since a road takes every
    row in turn. A pandas x or by whose index is not y's is taken in y's index order when it has
    the same labels (unique), and refused otherwise: pandas would align it with missing rows.

    A pandas Series or DataFrame y gives pandas results with its index (and columns): a dict of
    Series or DataFrames. frame=True gives one DataFrame of the columns (a 1-D y; pandas must be
    installed), on y's index when y has one; it shares the arrays above, so its y column is
    read-only: take frame.copy() to change it. A polars Series y gives polars Series, and
    frame=True a polars DataFrame, on the same arrays wherever polars takes them as they are.
    """
    index, labels = _pandas_axes(y)
    if index is not None:
        x, by = _aligned("x", x, index), _aligned("by", by, index)
    with _arrays.default_mxcsr():
        columns, sums = _road(y, x, window, by, threads, out)
    polars = _polars_of(y)
    if frame:
        if sums.ndim != 2:
            raise ValueError("frame=True: takes a 1-D y (a 2-D y gives a dict of 2-D columns)")
        if polars is not None:
            return polars.DataFrame([polars.Series(k, columns[k]) for k in COLUMNS])
        return _frame(columns, index)
    if polars is not None:
        return {k: polars.Series(k, v) for k, v in columns.items()}
    if index is None:
        return columns
    pandas = sys.modules["pandas"]
    if labels is None:
        return {k: pandas.Series(v, index=index, name=k, copy=False) for k, v in columns.items()}
    return {k: pandas.Series(v, index=index, name=k, copy=False) if v.ndim == 1 else
            pandas.DataFrame(v, index=index, columns=labels, copy=False) for k, v in columns.items()}


def _road(y, x, window, by, threads, out, carried=None):
    """road() up to its result's type; carried (kelmora.dask's): {key: (sum_y, sum_xy, sum_x,
    sum_xx, rows)} for keys whose cumulative road goes on from rows seen earlier."""
    y = _arrays.doubles("y", y)
    if y.ndim not in (1, 2):
        raise ValueError(f"y: expected a series or a 2-D block of series, got {y.ndim} dimensions")
    rows = len(y)
    if rows > _arrays.INT_MAX:
        raise ValueError("y: more rows than an int count holds")
    given_x = x is not None
    if given_x:
        x = _arrays.ints("x", x)
        if x.shape != (rows,):
            raise ValueError(f"x and y differ in length: x has shape {x.shape}, y {rows} rows")
    if window is not None and (isinstance(window, bool) or not isinstance(window, (int, np.integer))):
        raise TypeError(f"window: expected a whole number of rows, got {window!r}")
    if window is not None and window < 1:
        raise ValueError(f"window: expected at least 1 row, got {window}")
    if window is not None and given_x:
        raise ValueError("x and window: a window takes its rows in at x = 1, 2, ... n; give one or the other")
    codes, keys = (None, ()) if by is None else _groups(by, y)
    start, before = _carried(keys, carried) if carried else (None, None)
    threads = _threads(threads)
    y = np.ascontiguousarray(y)
    x = np.ascontiguousarray(x) if given_x else None
    sums, row, default_x = _block(y.shape, out, given_x, [a for a in (y, x) if a is not None])
    _kelmora.road(y, x, int(window or 0), codes, len(keys), sums, row, default_x, threads, start, before)
    columns = {"row": row, "x": _read_only(x) if given_x else default_x, "y": _read_only(y),
               **dict(zip(SUMS, sums))}
    return columns, sums


def _block(shape, out, given_x, inputs):
    """The nine computed columns as one (9,) + shape block (out, when given), and the row and
    default x columns; whatever is allocated here is one allocation."""
    rows = shape[0]
    sums_bytes = 0 if out is not None else len(SUMS) * 8 * int(np.prod(shape))
    raw = np.empty(sums_bytes + 8 * rows + (0 if given_x else 4 * rows), np.uint8)
    row = raw[sums_bytes:sums_bytes + 8 * rows].view(np.int64)
    default_x = None if given_x else raw[sums_bytes + 8 * rows:].view(np.int32)
    if out is None:
        return raw[:sums_bytes].view(np.float64).reshape((len(SUMS),) + shape), row, default_x
    want = (len(SUMS),) + shape
    if not isinstance(out, np.ndarray) or out.dtype != np.float64 or out.shape != want:
        got = f"{out.dtype} {out.shape}" if isinstance(out, np.ndarray) else type(out).__name__
        raise TypeError(f"out: expected a float64 array of shape {want}, got {got}")
    if not out.flags.c_contiguous or not out.flags.writeable:
        raise ValueError("out: expected a C-contiguous, writeable array")
    if any(np.may_share_memory(out, a) for a in inputs):
        raise ValueError("out: overlaps y or x, which the road still reads")
    return out, row, default_x


def _read_only(a: np.ndarray) -> np.ndarray:
    view = a.view()
    view.flags.writeable = False
    return view


def _threads(threads) -> int:
    if threads is None:
        return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)) or threads < 1:
        raise ValueError(f"threads: expected a whole number of at least 1, got {threads!r}")
    return int(threads)


def _groups(by, y):
    """Each row's group as an int64 code 0, 1, ..., and each group's key."""
    if y.ndim != 1:
        raise ValueError("by: takes a 1-D y (a 2-D y already runs one road per column)")
    polars = _polars_of(by)
    if polars is not None:
        by = by.to_numpy()  # strings and categoricals as objects, dates as datetime64
    if np.ndim(by) != 1 or len(by) != len(y):
        raise ValueError(f"by: expected one key for each of the {len(y)} rows of y, got shape {np.shape(by)}")
    pandas = _pandas()
    if pandas is not None and not hasattr(by, "dtype"):
        by = pandas.Series(by, copy=False)  # a list: pandas infers the keys' dtype, as for a column
    if pandas is None:
        try:
            keys, codes = np.unique(np.asarray(by), return_inverse=True)
        except TypeError as e:
            raise TypeError(f"by: keys that cannot be compared with each other ({e})") from None
        missing = np.flatnonzero(keys != keys)  # NaN keys sort last
        codes = np.where(np.isin(codes, missing), -1, codes)
    elif isinstance(getattr(by, "dtype", None), pandas.CategoricalDtype):
        categorical = pandas.Categorical(by)
        codes, keys = categorical.codes, categorical.categories
    else:
        codes, keys = pandas.factorize(by)
    codes = np.ascontiguousarray(codes, dtype=np.int64)
    missing = np.flatnonzero(codes < 0)
    if len(missing):
        raise ValueError(f"by: row {missing[0] + 1} has no key (NaN or None): give every row a key")
    return codes, keys


def _carried(keys, carried):
    start, before = np.zeros((len(keys), 4)), np.zeros(len(keys), np.int64)
    for g, key in enumerate(keys):
        if key in carried:
            *start[g], before[g] = carried[key]
    return start, before


def _pandas():
    try:
        import pandas
    except ImportError:
        return None
    return pandas


def _polars_of(value):
    """The polars module when value is a polars Series, else None."""
    polars = sys.modules.get("polars")
    return polars if polars is not None and isinstance(value, polars.Series) else None


def _shown(index) -> str:
    head = ", ".join(repr(v) for v in index[:3].tolist())
    return f"{type(index).__name__} of {len(index)} ({head}{', ...' if len(index) > 3 else ''})"


def _aligned(name, value, index):
    """A pandas x or by in the order of y's index; refused when pandas would align it with
    missing rows or repeated labels."""
    pandas = sys.modules["pandas"]
    if not isinstance(value, pandas.Series) or value.index.equals(index):
        return value
    if index.is_unique and value.index.is_unique and len(index) == len(value.index):
        positions = value.index.get_indexer(index)
        if (positions >= 0).all():
            return value.iloc[positions]
    raise ValueError(f"{name}: its index is not y's, and has other labels: pandas would align the two with "
                     f"missing rows. {name}'s index: {_shown(value.index)}; y's: {_shown(index)}. Give "
                     f"{name}.to_numpy() to take it by position")


def _pandas_axes(y):
    """y's index, and its columns for a DataFrame; (None, None) for anything but pandas."""
    pandas = sys.modules.get("pandas")
    if pandas is None:
        return None, None
    if isinstance(y, pandas.Series):
        return y.index, None
    if isinstance(y, pandas.DataFrame):
        return y.index, y.columns
    return None, None


def _frame(columns, index):
    """A DataFrame over the columns as they are: nothing is copied. A dict with copy=False is
    the public constructor that keeps each array (pandas 1.5 consolidates columns of one dtype
    otherwise; pandas 3 copies a dict by default)."""
    try:
        import pandas
    except ImportError:
        raise ImportError("road(frame=True) needs pandas, which is not installed") from None
    index = pandas.RangeIndex(len(columns["row"])) if index is None else index
    return pandas.DataFrame({k: columns[k] for k in COLUMNS}, index=index, copy=False)
