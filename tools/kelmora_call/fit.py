"""fit: the road of the least-squares fit (road.py) through a DLL for every row of a series, its
largest difference from the exact fit (exact.py), and what is shown of it: the table on the
terminal, or every row in a CSV file.

`lead` is NaN, so a row without a line yet (zero denominator) shows nan.
"""
from __future__ import annotations

import re
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from . import exact, road
from .road import COLUMNS, LINE_NAMES
from .series import Series
from .values import UsageError

# The table's and the CSV's columns: the row, x, y, then the road's results but sum_yy (always 0).
HEADER = ("row", "x", "y", *COLUMNS[:4], *COLUMNS[5:])
CSV_ROWS = 65536  # rows formatted at a time: the memory of a million rows' text stays small
TRAILING_ZERO = re.compile(r"\.0(?=[,\n])")


def missing_exports(exports) -> list[str]:
    """The exports a fit needs that the DLL lacks."""
    return [n for n in road.names(False) if n not in exports]


def has_line(exports) -> bool:
    return all(n in exports for n in LINE_NAMES)


@dataclass(frozen=True)
class Fit:
    dll: str  # the DLL's file name
    series: str  # the series' file name
    xs: np.ndarray  # the series' x (int32) and y (float64)
    ys: np.ndarray
    values: np.ndarray  # each row's results from the DLL: road.COLUMNS (7 without bb_ch, y_ch, x_ch)
    window: int  # 0: cumulative
    worst: exact.Worst | None  # None: not checked, or no row with an exact line
    checked: bool

    @property
    def has_line(self) -> bool:
        return self.values.shape[1] == len(COLUMNS)

    def column(self, name: str) -> np.ndarray:
        return self.values[:, COLUMNS.index(name)]


def run_fit(dll, series: Series, *, dll_name: str, series_name: str, window: int = 0, line: bool = True,
            check: bool = True, progress=None) -> Fit:
    """The road in the DLL's host, every row, and (check) its largest difference from the exact fit."""
    values = road.run(dll, series.xs, series.ys, window, line, progress)
    worst = None
    if check:
        found = values[:, COLUMNS.index("bb_ch"):] if line else -values[:, COLUMNS.index("b_ch"), None]
        worst = exact.largest_difference(series.xs, series.ys, found, window)
    return Fit(dll_name, series_name, series.xs, series.ys, values, window, worst, check)


def notes(fit: Fit) -> list[str]:
    """What is said under the table (and all that is printed with --csv)."""
    out = []
    bad = np.nonzero(~np.isfinite(fit.ys))[0]
    first_not_finite = int(bad[0]) + 1 if len(bad) else None
    if fit.worst:
        w = fit.worst
        out.append(f"largest relative difference from the exact least-squares fit: {w.difference:.3g} "
                   f"({w.what}, row {w.row})")
    elif not fit.checked:
        out.append("not compared with the exact least-squares fit (--no-check)")
    elif not first_not_finite:
        out.append("no row has a line yet (every denominator is zero)")
    if first_not_finite and fit.checked:
        if fit.window:
            out.append(f"a window that holds a y of inf or nan (from row {first_not_finite} on) has no exact "
                       "fit to compare with")
        else:
            out.append(f"from row {first_not_finite} on, y is inf or nan: no exact fit to compare with")
    return out


def _doubles(values: np.ndarray, as_hex: bool, prefix: str = "0x") -> list[str]:
    """Each double as the shortest decimal that reads back as it (6.0 as 6), or its bits."""
    if as_hex:
        return [f"{prefix}{b:016x}" for b in values.view(np.uint64).tolist()]
    return [t[:-2] if t.endswith(".0") else t for t in map(repr, values.tolist())]


def _double_columns(fit: Fit, first: int, last: int) -> list[np.ndarray]:
    keep = [k for k in range(fit.values.shape[1]) if COLUMNS[k] != "sum_yy"]
    return [fit.ys[first:last], *(fit.values[first:last, k] for k in keep)]


def header(fit: Fit) -> tuple[str, ...]:
    return HEADER if fit.has_line else HEADER[:-len(LINE_NAMES)]


def format_fit(fit: Fit, as_hex: bool = False) -> str:
    """The table, one line per row, and the notes; as_hex shows each double's bits."""
    rows = len(fit.ys)
    columns = [[str(i) for i in range(1, rows + 1)], list(map(str, fit.xs.tolist()))]
    columns += [_doubles(c, as_hex) for c in _double_columns(fit, 0, rows)]
    names = header(fit)
    widths = [max(len(name), max(map(len, c))) for name, c in zip(names, columns)]
    lines = ["  ".join(name.rjust(w) for name, w in zip(names, widths))]
    lines += ["  ".join(cell.rjust(w) for cell, w in zip(cells, widths)) for cells in zip(*columns)]
    return "\n".join(lines) + "\n\n" + "\n".join(notes(fit))


def write_csv(fit: Fit, path: Path, as_hex: bool = False):
    """Every row, with the table's header: decimals that read back as the same doubles, or (as_hex)
    the 16 hex digits of each double's bits. x is the series' x."""
    rows = len(fit.ys)
    try:
        with open(path, "w", newline="") as f:
            f.write(",".join(header(fit)) + "\n")
            for first in range(0, rows, CSV_ROWS):
                last = min(first + CSV_ROWS, rows)
                columns = [map(str, range(first + 1, last + 1)), map(str, fit.xs[first:last].tolist())]
                if as_hex:
                    columns += [_doubles(c, True, "") for c in _double_columns(fit, first, last)]
                else:
                    columns += [map(repr, c.tolist()) for c in _double_columns(fit, first, last)]
                text = "\n".join(map(",".join, zip(*columns))) + "\n"
                f.write(text if as_hex else TRAILING_ZERO.sub("", text))
    except OSError as e:
        raise UsageError(f"--csv {path}: {e.strerror or e}") from None


def check_csv_target(path: str) -> Path:
    p = Path(path)
    if not p.parent.is_dir():
        raise UsageError(f"--csv {path}: no folder {p.parent}")
    if p.is_dir():
        raise UsageError(f"--csv {path}: a folder, not a file")
    return p

