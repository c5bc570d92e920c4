"""The least-squares road through a DLL, row by row, beside an exact fit in rational arithmetic.

For each row the running sums are advanced with SUMy_ch, SUMxy_ch, SUMx_ch, SUMxx_ch and
SUMyy_ch, then c_ch gives the denominator and b_ch the reversed slope; kelmora_exit also gives
the slope (bb_ch), the intercept (y_ch) and the line's value at n (x_ch). `lead` is NaN, so a
row without a line yet (zero denominator) shows nan.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from fractions import Fraction
from pathlib import Path

from kelmora_hosts.abi import LoadedDll

from .values import UsageError, format_result, parse_double, parse_int

SUM_NAMES = ("SUMy_ch", "SUMxy_ch", "SUMx_ch", "SUMxx_ch", "SUMyy_ch")


def read_series(path: str) -> list[tuple[int, float]]:
    """Rows of (x, y), or of y alone with x = 1, 2, ...; blank and '#' lines are skipped, and so is
    a first line of words (a header such as "x,y"); a first line of numbers ("nan") is a row."""
    p = Path(path)
    if not p.is_file():
        raise UsageError(f"{path}: no such file")
    rows, width = [], None
    for line_no, line in enumerate(p.read_text().splitlines(), 1):
        fields = [f.strip() for f in line.split(",")]
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        header = width is None and not any(c.isdigit() for c in line)
        if len(fields) not in (1, 2) or (width is not None and len(fields) != width):
            if header:
                continue
            raise UsageError(f"{path}:{line_no}: expected {width or '1 or 2'} comma-separated fields")
        try:
            x = parse_int(fields[0]) if len(fields) == 2 else len(rows) + 1
            y = parse_double(fields[-1])
        except UsageError as e:
            if header:
                continue
            raise UsageError(f"{path}:{line_no}: {e}") from None
        width = len(fields)
        rows.append((x, y))
    if not rows:
        raise UsageError(f"{path}: no rows")
    if len(rows) > 2**31 - 1:
        raise UsageError(f"{path}: too many rows for an int count")
    return rows


class ExactFit:
    """The least-squares line of the rows seen so far, in rational arithmetic, one row at a time."""

    def __init__(self):
        self.n, self.sx, self.sxx, self.sy, self.sxy = 0, Fraction(0), Fraction(0), Fraction(0), Fraction(0)
        self.finite = True  # a y of inf or nan leaves no exact line

    def add(self, x: int, y: float):
        if not math.isfinite(y):
            self.finite = False
            return
        fy = Fraction(y)
        self.n += 1
        self.sx += x
        self.sxx += x * x
        self.sy += fy
        self.sxy += fy * x

    def line(self):
        """Slope, intercept and value at n, or None while the denominator is zero."""
        n = self.n
        denom = n * self.sxx - self.sx * self.sx
        if denom == 0 or not self.finite:
            return None
        slope = (n * self.sxy - self.sx * self.sy) / denom
        intercept = (self.sy - self.sx * slope) / n
        return slope, intercept, n * slope + intercept


def difference(value: float, exact: Fraction) -> float:
    """Relative difference from the exact value (absolute where the exact value is 0)."""
    if math.isnan(value) or math.isinf(value):
        return math.inf
    d = abs(Fraction(value) - exact)
    return float(d / abs(exact)) if exact else float(d)


LINE_NAMES = ("bb_ch", "y_ch", "x_ch")


@dataclass(frozen=True)
class Row:
    """What the DLL gave for one row of the series."""
    x: int
    y: float
    sums: tuple[float, ...]  # sum_y, sum_xy, sum_x, sum_xx, sum_yy after this row
    denom: float  # c_ch
    reversed_slope: float  # b_ch
    line: tuple[float, float, float] | None  # bb_ch, y_ch, x_ch (the slope, intercept, line at n)


@dataclass(frozen=True)
class Fit:
    dll: str  # the DLL's file name
    series: str  # the series' file name
    rows: list[Row]
    worst: tuple[float, str, int] | None  # (relative difference, of what, at which row)


def missing_exports(exports) -> list[str]:
    """The exports a fit needs that the DLL lacks."""
    return [n for n in SUM_NAMES + ("c_ch", "b_ch") if n not in exports]


def run_fit(dll: LoadedDll, exports, rows: list[tuple[int, float]], series: str = "") -> Fit:
    """The road through the DLL for each row, and its largest difference from the exact fit."""
    has_line = all(n in exports for n in LINE_NAMES)

    def call(name, *values):
        e = exports[name]
        return dll.call(name, e.arg_types, list(values), e.result).value

    lead = math.nan
    sums = [0.0] * 5
    out, worst = [], None
    exact_fit = ExactFit()
    for i, (x, y) in enumerate(rows, 1):
        sums = [call(name, lead, *sums, y, x) for name in SUM_NAMES]
        denom = call("c_ch", lead, *sums, i)
        reversed_slope = call("b_ch", lead, *sums, i, denom)
        line = None
        found = {"slope": -reversed_slope}
        if has_line:
            slope = call("bb_ch", lead, *sums, i, denom, reversed_slope)
            intercept = call("y_ch", lead, *sums, i, denom, slope)
            line = (slope, intercept, call("x_ch", lead, *sums, i, denom, slope, intercept))
            found = dict(zip(("slope", "intercept", "value at n"), line))
        out.append(Row(x, y, tuple(sums), denom, reversed_slope, line))
        exact_fit.add(x, y)
        exact = exact_fit.line()
        if exact is not None:
            for (what, got), want in zip(found.items(), exact):
                d = difference(got, want)
                if worst is None or d > worst[0]:
                    worst = (d, what, i)
    return Fit(Path(dll.path).name, Path(series).name, out, worst)


def format_fit(fit: Fit, as_hex: bool = False) -> str:
    """The table, one line per row, and the largest difference; as_hex shows each double's bits."""
    header = ["row", "x", "y", "sum_y", "sum_xy", "sum_x", "sum_xx", "c_ch", "b_ch"]
    if fit.rows[0].line is not None:
        header += list(LINE_NAMES)
    table = [header]
    for i, r in enumerate(fit.rows, 1):
        doubles = [r.y, *r.sums[:4], r.denom, r.reversed_slope, *(r.line or ())]
        table.append([str(i), str(r.x), *(format_result(v, as_hex) for v in doubles)])
    widths = [max(len(r[k]) for r in table) for k in range(len(header))]
    out = ["  ".join(cell.rjust(w) for cell, w in zip(r, widths)) for r in table]
    first_not_finite = next((i for i, r in enumerate(fit.rows, 1) if not math.isfinite(r.y)), None)
    notes = []
    if fit.worst:
        d, what, row = fit.worst
        notes.append(f"largest relative difference from the exact least-squares fit: {d:.3g} ({what}, row {row})")
    elif not first_not_finite:
        notes.append("no row has a line yet (every denominator is zero)")
    if first_not_finite:
        notes.append(f"from row {first_not_finite} on, y is inf or nan: no exact fit to compare with")
    out.append("\n" + "\n".join(notes))
    return "\n".join(out)
