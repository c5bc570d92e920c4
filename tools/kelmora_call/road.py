"""The road of the fit: which exports `fit` calls for each row of a series, in which order, with
which arguments. This is its one definition; the hosts run it as written here
(tools/kelmora_hosts/native/road_core.c, in the real host's process and, built into a DLL of its own, in the
emulator), and `per_call` below makes the same calls one at a time.

For row i (1, 2, ...) of a series of (x, y):

- cumulative (window 0): the sums go on from row i - 1's (all 0.0 before row 1), n = i;
- window N: the sums start again from 0.0 and take in the last N rows, oldest first (before row
  N, rows 1 to i: what there is so far), with x = 1, 2, ... n in that order, where n is the
  number of rows taken in. The series' own x plays no part, so x_ch, the line's value at x = n,
  is the line's value at row i, as a chart's rolling fit shows it.

Taking in a row (y, x) is five calls with the same old sums, whose results are then the new sums
(sum_y, sum_xy, sum_x, sum_xx, sum_yy):
    SUMy_ch, SUMxy_ch, SUMx_ch, SUMxx_ch, SUMyy_ch (lead, sum_y, sum_xy, sum_x, sum_xx, sum_yy, y, x)
and then, with the new sums S:
    denom     = c_ch(lead, S, n)
    reversed  = b_ch(lead, S, n, denom)
    slope     = bb_ch(lead, S, n, denom, reversed)        kelmora_exit only, as are the next two
    intercept = y_ch(lead, S, n, denom, slope)
    value     = x_ch(lead, S, n, denom, slope, intercept)
`lead` is NaN (0x7ff8000000000000) on every call, and the calls run under MXCSR 0x1F80 and x87
control word 0x027F, as Windows starts a thread (the hosts set them before the first call and
check that the DLL left them so). A row's results are the five sums, denom, reversed [, slope,
intercept, value]: COLUMNS, from kelmora_tables.road's table, every Python implementation's
source of its columns and their order.
"""
from __future__ import annotations

import math

import numpy as np

from kelmora_hosts.abi import CallError
from kelmora_tables.road import COEFFICIENT_NAMES, COLUMNS, LINE_NAMES, ROAD, SUM_NAMES, TABLE  # noqa: F401

LEAD = math.nan


def names(has_line: bool) -> tuple[str, ...]:
    """The exports of the road, in its order."""
    return SUM_NAMES + COEFFICIENT_NAMES + (LINE_NAMES if has_line else ())


def calls_a_row(has_line: bool, window: int) -> int:
    return 5 * (window or 1) + len(names(has_line)) - 5


def window_of(i: int, window: int) -> tuple[int, int]:
    """Row i's window (i counts from 1): its first row and its n."""
    if window == 0:
        return 1, i
    n = min(i, window)
    return i - n + 1, n


def per_call(dll, exports, xs, ys, window: int = 0, has_line: bool = True) -> np.ndarray:
    """The road, one host call at a time: the plainest statement of it, which the hosts' own loop
    over the series (`run`) is proved against."""
    def call(name, *values):
        e = exports[name]
        return dll.call(name, e.arg_types, list(values), e.result).value

    def take_in(sums, y, x):
        return [call(name, LEAD, *sums, y, x) for name in SUM_NAMES]

    out = np.empty((len(xs), len(names(has_line))))
    sums = [0.0] * 5
    for i in range(1, len(xs) + 1):
        first, n = window_of(i, window)
        if window:
            sums = [0.0] * 5
            for j in range(n):
                sums = take_in(sums, float(ys[first - 1 + j]), j + 1)
        else:
            sums = take_in(sums, float(ys[i - 1]), int(xs[i - 1]))
        denom = call("c_ch", LEAD, *sums, n)
        reversed_slope = call("b_ch", LEAD, *sums, n, denom)
        row = [*sums, denom, reversed_slope]
        if has_line:
            slope = call("bb_ch", LEAD, *sums, n, denom, reversed_slope)
            intercept = call("y_ch", LEAD, *sums, n, denom, slope)
            row += [slope, intercept, call("x_ch", LEAD, *sums, n, denom, slope, intercept)]
        out[i - 1] = row
    return out


def run(dll, xs, ys, window: int = 0, has_line: bool = True, progress=None) -> np.ndarray:
    """The road in the host that holds `dll` (an EmulatedRoad, or a WineDll on the real host):
    the array of every row's results, COLUMNS wide (7 without the line). `progress(rows)` is told
    of each batch done."""
    width = len(names(has_line))
    out = np.empty((len(xs), width))
    xs = np.asarray(xs, dtype=np.int32)
    ys = np.asarray(ys, dtype=np.float64)
    done = 0
    for chunk in dll.road(names(has_line), window, xs, ys, calls=len(xs) * calls_a_row(has_line, window)):
        rows = np.frombuffer(chunk, dtype="<f8").reshape(-1, width)
        out[done:done + len(rows)] = rows
        done += len(rows)
        if progress:
            progress(len(rows))
    if done != len(xs):
        raise CallError(f"the host gave {done} rows of {len(xs)}")
    return out

