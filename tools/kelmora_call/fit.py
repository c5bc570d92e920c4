"""fit: the road of the least-squares fit (road.py) through a DLL for every row of a series, its
largest difference from the exact fit (exact.py), and what is shown of it: the table on the
terminal, or every row in a CSV file.

`lead` is NaN, so a row without a line yet (zero denominator) shows nan.
"""
from __future__ import annotations

import gc
import os
import sys
import threading
from dataclasses import dataclass, replace
from pathlib import Path

import numpy as np

from . import exact, forked, road
from .output import Target
from .road import COLUMNS, LINE_NAMES, ROAD, TABLE
from .series import Series

HEADER = TABLE  # the table's and the CSV's columns
CSV_ROWS = 65536  # rows formatted at a time: the memory of a million rows' text stays small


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
            progress=None) -> Fit:
    """The road in the DLL's host, every row; not yet checked (see check)."""
    values = road.run(dll, series.xs, series.ys, window, line, progress)
    return Fit(dll_name, series_name, series.xs, series.ys, values, window, None, False)


def check(fit: Fit) -> Fit:
    """The fit with its largest difference from the exact least-squares fit."""
    found = fit.values[:, COLUMNS.index("bb_ch"):] if fit.has_line else -fit.values[:, COLUMNS.index("b_ch"), None]
    return replace(fit, worst=exact.largest_difference(fit.xs, fit.ys, found, fit.window), checked=True)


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
    keep = [k for k in range(fit.values.shape[1]) if ROAD[k].shown]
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


def _csv_rows(fit: Fit, first: int, last: int, as_hex: bool) -> str:
    columns = [map(str, range(first + 1, last + 1)), map(str, fit.xs[first:last].tolist())]
    if as_hex:
        columns += [_doubles(c, True, "") for c in _double_columns(fit, first, last)]
    else:
        columns += [map(repr, c.tolist()) for c in _double_columns(fit, first, last)]
    text = "\n".join(map(",".join, zip(*columns))) + "\n"
    if not as_hex:  # 6.0 as 6, as in the table: ".0" is only ever a whole fraction
        text = text.replace(".0,", ",").replace(".0\n", "\n")
    return text


def csv_chunks(rows: int) -> list[tuple[int, int]]:
    """The rows formatted at a time, [first, last) each: CSV_ROWS each, the last what is left."""
    return [(first, min(first + CSV_ROWS, rows)) for first in range(0, rows, CSV_ROWS)]


_shared: tuple | None = None  # (fit, as_hex) for the forked workers, which inherit it


def _csv_chunk(bounds: tuple[int, int]) -> bytes:
    fit, as_hex = _shared
    gc.disable()  # a worker of its own: nothing it makes needs collecting before it ends
    return _csv_rows(fit, *bounds, as_hex).encode()


def write_csv(fit: Fit, target: Target, as_hex: bool = False):
    """Every row, with the table's header: decimals that read back as the same doubles, or (as_hex)
    the 16 hex digits of each double's bits. x is the series' x. A long series is formatted in
    chunks by forked worker processes, written in order. The target takes it whole or not at all
    (Target.commit); an OSError comes back as an OutputError."""
    global _shared
    chunks = csv_chunks(len(fit.ys))
    workers = min(len(chunks), 4, max(1, (os.cpu_count() or 1) // 2))
    target.write((",".join(header(fit)) + "\n").encode())
    if workers < 2 or not forked.available():
        for first, last in chunks:
            target.write(_csv_rows(fit, first, last, as_hex).encode())
    else:
        _shared = (fit, as_hex)
        try:
            with forked.pool(workers) as pool:
                for text in pool.imap(_csv_chunk, chunks):
                    target.write(text)
        finally:
            _shared = None
    target.commit()


def start_csv(fit: Fit, target: Target, as_hex: bool = False):
    """write_csv in a thread, so that the exact check runs meanwhile; join() the thread it returns,
    then raise its `error` if it has one. Whatever stops it is kept there, never printed."""
    def run():
        try:
            write_csv(fit, target, as_hex)
        except BaseException as e:  # noqa: B036 (given to the main thread, which reports it)
            thread.error = e

    thread = threading.Thread(target=run, daemon=True)
    thread.error = None
    thread.start()
    return thread


def progress_bar(request):
    """A bar on standard error, for a fit of more than a million calls, when it is a terminal."""
    calls = len(request.series.ys) * road.calls_a_row(request.line, request.window)
    if calls < 1_000_000 or not sys.stderr.isatty():
        return None
    from tqdm import tqdm

    return tqdm(total=len(request.series.ys), unit=" rows", file=sys.stderr, leave=False)


def run_and_show(request, dll) -> str:
    """The fit of a checked request (cli.Request) through the DLL: run, check, plotted and written
    as it asks; what goes to standard output."""
    from . import plot

    bar = progress_bar(request)
    try:
        fit = run_fit(dll, request.series, dll_name=request.image.path.name,
                      series_name=Path(request.series_path).name, window=request.window,
                      line=request.line, progress=bar.update if bar else None)
    finally:
        if bar:
            bar.close()
    writing = start_csv(fit, request.csv, request.as_hex) if request.csv else None
    if request.check:
        fit = check(fit)
    if request.plot:
        plot.draw(fit, request.plot)
    if writing:
        while writing.is_alive():  # in steps, as forked.waited waits: a signal is taken between them
            writing.join(0.25)
        if writing.error:
            raise writing.error
        return "\n".join(notes(fit))
    return format_fit(fit, request.as_hex)
