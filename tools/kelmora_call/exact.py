"""How far the DLL's line is from the exact least-squares line of the same rows: the largest
relative difference over every row, found exactly, at a million rows in seconds.

Every finite y is an integer multiple of 2^-S for one S, so the sums of a row's window are
integers: Y = sum(y) * 2^S and XY = sum(x * y) * 2^S, with the plain integer sums of x and x * x.
They slide with the window (add the row that comes in, take off the one that leaves), and the
exact slope, intercept and value at n are ratios of integers:

    D = n * sum_xx - sum_x^2                      (a line exists where D != 0)
    slope     = P / Q,        P = n * XY - sum_x * Y,  Q = D * 2^S
    intercept = I / (n * Q),  I = Y * D - sum_x * P
    value     = (n^2 * P + I) / (n * Q)

A first pass rounds each exact value to a double (Python's int / int is correctly rounded) and
takes every row's difference in floating point, which is within a few units of 2^-53 (relative)
of the exact difference where the exact value is a normal double; only the rows within a safe
margin of the largest, and those whose exact value is subnormal or rounds to 0, are taken again
in integers alone. So the figure reported, and the row it is at, are exactly what a rational computation
over every row gives: the largest difference, correctly rounded, at the first row (and the first
of slope, intercept, value at n) that reaches it. A row whose window holds an inf or nan y has
no exact line.
"""
from __future__ import annotations

import gc
import os
from dataclasses import dataclass
from operator import lshift, mul

import numpy as np

from . import forked

QUANTITIES = ("slope", "intercept", "value at n")


@dataclass(frozen=True)
class Worst:
    difference: float  # relative (absolute where the exact value is 0), correctly rounded
    what: str  # one of QUANTITIES
    row: int  # counting from 1


def _scaled(ys: np.ndarray) -> tuple[list, int]:
    """Each y times 2^S as an integer (None for inf or nan), and S."""
    finite = np.isfinite(ys)
    mantissas, exponents = np.frexp(np.where(finite, ys, 0.0))  # y = m * 2^e, |m| < 1
    ints = (mantissas * 2.0**53).astype(np.int64)  # exact
    exponents = exponents.astype(np.int64) - 53
    used = finite & (ints != 0)
    scale = max(0, -int(exponents[used].min())) if used.any() else 0
    scaled = list(map(lshift, ints.tolist(), (exponents + scale).clip(0).tolist()))
    for k in np.nonzero(~finite)[0].tolist():
        scaled[k] = None
    return scaled, scale


def _state(xs: list, scaled: list, window: int, k: int):
    """Row k's exact sums (k from 0), taken straight from the rows: (n, sum_x, sum_xx, Y, XY), or
    None where its window holds an inf or nan y. x as the road feeds it (road.py): the series'
    x, or 1, 2, ... n within a window."""
    first = 0 if window == 0 else max(0, k + 1 - window)
    ys = scaled[first:k + 1]
    if any(v is None for v in ys):
        return None
    n = k + 1 - first
    if window:
        return n, n * (n + 1) // 2, n * (n + 1) * (2 * n + 1) // 6, sum(ys), sum(map(mul, range(1, n + 1), ys))
    x = xs[:k + 1]
    return n, sum(x), sum(map(mul, x, x)), sum(ys), sum(map(mul, x, ys))


def window_sums(xs: list, scaled: list, window: int, start: int = 0, stop: int | None = None):
    """Rows start to stop's exact sums, as _state gives them, made one from the last."""
    stop = len(scaled) if stop is None else stop
    if window == 0:
        state = _state(xs, scaled, 0, start - 1) if start else (0, 0, 0, 0, 0)
        if state is None:
            yield from (None for _ in range(stop - start))
            return
        n, sx, sxx, big_y, big_xy = state
        for k in range(start, stop):
            x, v = xs[k], scaled[k]
            if v is None:  # no exact line from here on
                yield from (None for _ in range(stop - k))
                return
            n += 1
            sx += x
            sxx += x * x
            big_y += v
            big_xy += x * v
            yield n, sx, sxx, big_y, big_xy
        return
    first = max(0, start - window)
    n = start - first
    bad = scaled[first:start].count(None)
    known = [0 if v is None else v for v in scaled[first:start]]
    big_y, big_xy = sum(known), sum(map(mul, range(1, n + 1), known))
    for i in range(start, stop):
        v = scaled[i]
        if n == window:  # the oldest leaves and the rest move down a place: x * y loses their sum
            old = scaled[i - window]
            big_xy -= big_y
            if old is None:
                bad -= 1
            else:
                big_y -= old
            n -= 1
        n += 1
        if v is None:
            bad += 1
        else:
            big_y += v
            big_xy += n * v
        yield None if bad else (n, n * (n + 1) // 2, n * (n + 1) * (2 * n + 1) // 6, big_y, big_xy)


def _ratios(sums, scale: int):
    """The exact slope, intercept and value at n as (numerator, denominator > 0), or None."""
    if sums is None:
        return None
    n, sx, sxx, big_y, big_xy = sums
    d = n * sxx - sx * sx
    if d <= 0:  # 0: no line; never negative for real sums
        return None
    p = n * big_xy - sx * big_y
    q = d << scale
    i = big_y * d - sx * p
    return (p, q), (i, n * q), (n * n * p + i, n * q)


SEGMENT = 65536  # the fewest rows a worker takes in the first pass
_shared: tuple | None = None  # (xs, scaled, scale, window) for the forked workers, which inherit it
_segment = SEGMENT


def _rounded_rows(start: int) -> np.ndarray:
    """The first pass over one segment: each row's exact slope, intercept and value at n, each
    rounded to a double (nan where there is no line)."""
    xs, scaled, scale, window = _shared
    gc.disable()  # a million tuples made and kept: the collector would only walk them, again and again
    nan = (float("nan"),) * 3
    out = []
    add = out.append
    for sums in window_sums(xs, scaled, window, start, min(start + _segment, len(scaled))):
        r = _ratios(sums, scale)
        add(nan if r is None else (r[0][0] / r[0][1], r[1][0] / r[1][1], r[2][0] / r[2][1]))
    return np.array(out).reshape(-1, 3)


def _rounded(xs: list, scaled: list, scale: int, window: int) -> np.ndarray:
    """The first pass over every row, in segments; forked workers take them where there are several."""
    global _shared, _segment
    workers = max(1, min(-(-len(scaled) // SEGMENT), 4, (os.cpu_count() or 1) // 2))
    _segment = max(SEGMENT, -(-len(scaled) // workers))  # one segment a worker: each starts its sums once
    starts = range(0, len(scaled), _segment)
    _shared = (xs, scaled, scale, window)
    try:
        if workers < 2 or not forked.available():
            try:
                return np.vstack([_rounded_rows(k) for k in starts])
            finally:
                gc.enable()
        with forked.pool(workers) as pool:
            return np.vstack(forked.waited(pool.map_async(_rounded_rows, starts)))
    finally:
        _shared = None


def largest_difference(xs, ys, found: np.ndarray, window: int = 0) -> Worst | None:
    """found: the DLL's slope [, intercept, value at n] of every row, one column each. None when
    no row has an exact line."""
    xs = np.asarray(xs).tolist()
    scaled, scale = _scaled(np.asarray(ys, dtype=np.float64))
    width = found.shape[1]
    approx = _rounded(xs, scaled, scale, window)[:, :width]
    has_line = ~np.isnan(approx[:, 0])
    if not has_line.any():
        return None
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        gap = np.abs(found - approx)
        rel = np.where(approx != 0, gap / np.abs(approx), gap)
        # The first pass is within a few units of 2^-53 of the exact difference, relative to the
        # exact value, where that value rounds to a normal double; below, its rounding is coarser
        # (and a tiny exact value that rounds to 0 is no 0), so those rows are always taken again.
        bound = 8 * 2.0**-53 * (1 + rel)
    rel[~np.isfinite(found) & has_line[:, None]] = np.inf
    bound[~np.isfinite(rel)] = 0.0
    coarse = has_line[:, None] & (np.abs(approx) < np.finfo(np.float64).tiny)
    rel[~has_line] = -1.0
    low = (rel - bound).max()  # the largest difference is at least this
    near = (rel + 2 * bound >= low * (1 - 2.0**-50)) | coarse  # and only these can reach it
    candidates = np.nonzero(near.any(axis=1) & has_line)[0].tolist()
    # Each candidate's sums straight from its rows; a long list of them, one walk over all rows.
    if len(candidates) <= 64:
        found_sums = ((k, _state(xs, scaled, window, k)) for k in candidates)
    else:
        wanted = set(candidates)
        found_sums = ((k, sums) for k, sums in enumerate(window_sums(xs, scaled, window)) if k in wanted)
    worst = None
    for k, sums in found_sums:
        for what, got, (a, b) in zip(QUANTITIES, found[k].tolist(), _ratios(sums, scale)):
            d = _difference(got, a, b)
            if worst is None or d > worst.difference:
                worst = Worst(d, what, k + 1)
    return worst


def _difference(got: float, a: int, b: int) -> float:
    """|got - a/b| / |a/b| (or |got| where a is 0), correctly rounded; inf for inf or nan."""
    if got != got or got in (float("inf"), float("-inf")):
        return float("inf")
    gn, gd = got.as_integer_ratio()
    gap = abs(gn * b - a * gd)
    return gap / (gd * abs(a)) if a else gap / (gd * b)
