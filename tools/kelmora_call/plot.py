"""fit --plot: the series, the line's value at n (x_ch) row by row, and the last row's fitted
line, drawn with matplotlib's Agg renderer into an SVG or a PNG.

Up to MARKERS rows, every point is a marker. A longer series is drawn as lines, thinned per pixel
column: of the points that fall into one column only the lowest and the highest are kept, in
their order, so the drawing looks the same and the SVG stays small at a million rows.

Cumulative, x_ch is drawn at x = n, as the DLL computes it (the line of rows 1 to n at n). With a
window it is the rolling line's value at each row, drawn over the series at the row's x, as a
chart shows such an indicator; the last row's line spans the last window.

The SVG is reproducible: a fixed salt for its element ids and no date. In it, the artists are
groups with ids a reader can find: "series", "line" and "x_ch".
"""
from __future__ import annotations

import importlib
import math
from pathlib import Path

import numpy as np

from .output import Target
from .road import LINE_NAMES
from .values import UsageError

SUFFIXES = (".svg", ".png")
MARKERS = 300  # rows drawn as markers; beyond, lines
COLUMNS = 1000  # pixel columns of the thinning: a little more than the axes' width at 120 dpi


def check_target(path: str, exports, inputs: list[str]) -> Target:
    """The file to draw into, refused before any host starts when it cannot be drawn."""
    p = Path(path)
    if p.suffix.lower() not in SUFFIXES:
        raise UsageError(f"--plot draws an .svg or a .png, not {p.name!r}")
    missing = [n for n in LINE_NAMES if n not in exports]
    if missing:
        raise UsageError(f"--plot draws the line from {', '.join(LINE_NAMES)}, and this DLL has no "
                         f"{', '.join(missing)} (kelmora_exit.dll has them)")
    return Target("--plot", path, inputs)


def missing_matplotlib() -> str | None:
    """Why --plot cannot draw here, or None."""
    try:
        importlib.import_module("matplotlib")
    except ImportError:
        return "--plot needs matplotlib (Debian's python3-matplotlib)"
    return None


def thin(xs: np.ndarray, ys: np.ndarray, columns: int = COLUMNS) -> tuple[np.ndarray, np.ndarray]:
    """The points to draw: the finite ones, and of those that share a pixel column the lowest and
    the highest alone, in the series' order. Column k of `columns` equal ones across the range of
    x holds low + k * w <= x < low + (k + 1) * w, w = (high - low) / columns (the last one holds
    high too)."""
    keep = np.isfinite(ys)
    xs, ys = xs[keep], ys[keep]
    if len(xs) <= 2 * columns:
        return xs, ys
    low, high = float(xs.min()), float(xs.max())
    column = np.minimum(((xs - low) / ((high - low) or 1) * columns).astype(np.int64), columns - 1)
    order = np.lexsort((ys, column))  # by column, then by y
    by_column = column[order]
    starts = np.flatnonzero(np.r_[True, by_column[1:] != by_column[:-1]])
    ends = np.r_[starts[1:], len(order)] - 1
    kept = np.unique(np.r_[order[starts], order[ends]])  # the lowest and highest, in series order
    return xs[kept], ys[kept]


def draw(fit, target: Target):  # fit: a fit.Fit (fit.py draws through this module)
    import matplotlib
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    rows = len(fit.ys)
    markers = rows <= MARKERS
    xs = fit.xs.astype(np.float64)
    value = fit.column("x_ch")
    at = xs if fit.window else np.arange(1, rows + 1, dtype=np.float64)
    with matplotlib.rc_context({"svg.hashsalt": "kelmora", "font.size": 9}):
        fig = Figure(figsize=(8, 4.5), dpi=120, layout="constrained")
        FigureCanvasAgg(fig)
        ax = fig.add_subplot()
        style = dict(marker="o", linestyle="none", markersize=5) if markers else dict(linewidth=0.8)
        ax.plot(*thin(xs, fit.ys), color="tab:blue", zorder=3 if markers else 1, gid="series",
                label="series (x, y)", **style)
        shown_x, shown_value = thin(at, value)
        if len(shown_x):
            style = dict(marker="s", markersize=4, linewidth=1) if markers else dict(linewidth=1)
            label = (f"x_ch: the line of the last {fit.window} rows at each row" if fit.window
                     else "x_ch: row n's line at x = n, as the fit grows")
            ax.plot(shown_x, shown_value, color="tab:orange", zorder=2, gid="x_ch", label=label, **style)
        slope, intercept = fit.column("bb_ch")[-1], fit.column("y_ch")[-1]
        if math.isfinite(slope) and math.isfinite(intercept):
            if fit.window:  # x = 1, 2, ... n over the last window's rows
                n = min(rows, fit.window)
                ends = (xs[rows - n], xs[-1])
                positions = (1, n)
            else:
                drawn = np.r_[xs, shown_x]
                ends = positions = (float(drawn.min()), float(drawn.max()))
            over = f" over its window (x = 1 to {positions[1]} there)" if fit.window else ""
            ax.plot(ends, [intercept + slope * p for p in positions], "-", color="tab:green", linewidth=1.5,
                    zorder=4 if not markers else 1, gid="line",
                    label=f"row {rows}'s line{over}, y_ch + bb_ch·x: y = {intercept:.6g} "
                          f"{'-' if slope < 0 else '+'} {abs(slope):.6g}·x")
        ax.set_xlabel("x")
        ax.set_ylabel("y")
        title = f"{fit.series} through {fit.dll}: the least-squares line, row by row"
        if fit.window:
            title = f"{fit.series} through {fit.dll}: the least-squares line of the last {fit.window} rows"
        ax.set_title(title)
        ax.grid(True, linewidth=0.5, alpha=0.5)
        ax.legend(loc="best")
        kind = Path(target.shown).suffix.lower()[1:]
        metadata = {"Date": None} if kind == "svg" else {"Software": None}
        try:
            fig.savefig(target.file, format=kind, metadata=metadata)
        except OSError as e:
            raise target.fail(e) from None
        target.commit()
