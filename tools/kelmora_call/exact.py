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

from dataclasses import dataclass

import numpy as np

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
    shifts = (exponents + scale).clip(0).tolist()
    return [m << s if ok else None for m, s, ok in zip(ints.tolist(), shifts, finite.tolist())], scale


def window_sums(xs: np.ndarray, scaled: list, window: int):
    """Each row's exact sums (n, sum_x, sum_xx, Y, XY), or None where its window holds an inf or
    nan y. x as the road feeds it (road.py): the series' x, or 1, 2, ... n within a window."""
    if window == 0:
        n = sx = sxx = big_y = big_xy = 0
        for x, v in zip(xs.tolist(), scaled):
            if v is None:  # no exact line from here on
                yield from (None for _ in range(len(scaled) - n))
                return
            n += 1
            sx += x
            sxx += x * x
            big_y += v
            big_xy += x * v
            yield n, sx, sxx, big_y, big_xy
        return
    n = bad = big_y = big_xy = 0
    for i, v in enumerate(scaled):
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


def _rounded(xs, scaled: list, scale: int, window: int) -> np.ndarray:
    """The first pass: every row's exact slope, intercept and value at n, each rounded to a double
    (nan where there is no line). The same arithmetic as window_sums and _ratios, in one loop:
    this is where a million rows spend their time."""
    nan = (float("nan"),) * 3
    out = []
    add = out.append
    if window:
        for sums in window_sums(xs, scaled, window):
            r = _ratios(sums, scale)
            add(nan if r is None else tuple(a / b for a, b in r))
        return np.array(out)
    n = sx = sxx = big_y = big_xy = 0
    for x, v in zip(xs.tolist(), scaled):
        if v is None:
            break
        n += 1
        sx += x
        sxx += x * x
        big_y += v
        big_xy += x * v
        d = n * sxx - sx * sx
        if d <= 0:
            add(nan)
            continue
        p = n * big_xy - sx * big_y
        q = d << scale
        i = big_y * d - sx * p
        nq = n * q
        add((p / q, i / nq, (n * n * p + i) / nq))
    out += [nan] * (len(scaled) - len(out))
    return np.array(out)


def largest_difference(xs, ys, found: np.ndarray, window: int = 0) -> Worst | None:
    """found: the DLL's slope [, intercept, value at n] of every row, one column each. None when
    no row has an exact line."""
    xs = np.asarray(xs)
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
    wanted, last = set(candidates), candidates[-1]
    worst = None
    for k, sums in enumerate(window_sums(xs, scaled, window)):
        if k in wanted:
            for what, got, (a, b) in zip(QUANTITIES, found[k].tolist(), _ratios(sums, scale)):
                d = _difference(got, a, b)
                if worst is None or d > worst.difference:
                    worst = Worst(d, what, k + 1)
        if k == last:
            break
    return worst


def _difference(got: float, a: int, b: int) -> float:
    """|got - a/b| / |a/b| (or |got| where a is 0), correctly rounded; inf for inf or nan."""
    if got != got or got in (float("inf"), float("-inf")):
        return float("inf")
    gn, gd = got.as_integer_ratio()
    gap = abs(gn * b - a * gd)
    return gap / (gd * abs(a)) if a else gap / (gd * b)
