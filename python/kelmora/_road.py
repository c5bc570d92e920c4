"""The road of the least-squares fit over a whole series, in one compiled loop."""
from __future__ import annotations

import numpy as np

from . import _arrays, _kelmora
from ._columns import COLUMNS  # generated from the road's one table (kelmora_tables/road.py)


def road(y, x=None, window=None, *, frame=False):
    """road(y, x=None, window=None, *, frame=False) -> dict of arrays, or a pandas DataFrame

    For each row of the series (x, y), the calls of the DLL road in their order, with lead =
    NaN: SUMy_ch, SUMxy_ch, SUMx_ch, SUMxx_ch, SUMyy_ch, then c_ch (the denominator), b_ch (the
    slope, sign reversed), bb_ch (the slope), y_ch (the intercept) and x_ch (the line at n). The
    result holds each column of that table, bit for bit what the DLL gives: row (1, 2, ...), x, y,
    sum_y, sum_xy, sum_x, sum_xx, c_ch, b_ch, bb_ch, y_ch, x_ch. A row without a line yet (zero
    denominator) has NaN in b_ch, bb_ch, y_ch and x_ch.

    y: a 1-D series of numbers; x: whole numbers within 32 bits, as many (default 1, 2, ...).
    window=N starts the sums from zero at each row over its last N rows (every row so far before
    the N-th) and takes them in at x = 1, 2, ... n, n being the number of rows in the window, so
    that x_ch is the rolling line's value at that row (kelmora-call fit --window does the same);
    x cannot be given with a window. None keeps the sums from the first row.
    frame=True gives a pandas DataFrame (pandas must be installed).
    """
    with _arrays.default_mxcsr():
        columns = _road(y, x, window)
    if not frame:
        return columns
    try:
        import pandas
    except ImportError:
        raise ImportError("road(frame=True) needs pandas, which is not installed") from None
    return pandas.DataFrame(columns)


def _road(y, x, window):
    y = _arrays.doubles("y", y)
    if y.ndim != 1:
        raise ValueError(f"y: expected a 1-D series, got {y.ndim} dimensions")
    if len(y) > _arrays.INT_MAX:
        raise ValueError("y: more rows than an int count holds")
    given_x = x is not None
    if x is None:
        x = np.arange(1, len(y) + 1, dtype=np.int32)
    else:
        x = _arrays.ints("x", x)
        if x.shape != y.shape:
            raise ValueError(f"x and y differ in length: {x.shape} and {y.shape}")
    if window is not None and (isinstance(window, bool) or not isinstance(window, (int, np.integer))):
        raise TypeError(f"window: expected a whole number of rows, got {window!r}")
    if window is not None and window < 1:
        raise ValueError(f"window: expected at least 1 row, got {window}")
    if window is not None and given_x:
        raise ValueError("x and window: a window takes its rows in at x = 1, 2, ... n; give one or the other")
    y, x = np.ascontiguousarray(y), np.ascontiguousarray(x)
    out = _kelmora.road(y, x, int(window or 0))
    columns = {"row": np.arange(1, len(y) + 1, dtype=np.int64), "x": x, "y": y, **out}
    return {k: columns[k] for k in COLUMNS}
