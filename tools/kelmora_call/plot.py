"""fit --plot: the series, the last row's fitted line, and the line's value at n (x_ch) row by row,
drawn with matplotlib's Agg renderer into an SVG or a PNG.

The SVG is reproducible: a fixed salt for its element ids and no date. In it, the artists are
groups with ids a reader can find: "series" (one marker per row), "line" and "x_ch" (one marker
per row that has a line).
"""
from __future__ import annotations

import importlib
import math
from pathlib import Path

from .fit import LINE_NAMES, Fit
from .values import UsageError

SUFFIXES = (".svg", ".png")


def check_target(path: str, exports) -> Path:
    """The file to draw into, refused before any host starts when it cannot be drawn."""
    p = Path(path)
    if p.suffix.lower() not in SUFFIXES:
        raise UsageError(f"--plot draws an .svg or a .png, not {p.name!r}")
    if not p.parent.is_dir():
        raise UsageError(f"--plot {path}: no folder {p.parent}")
    missing = [n for n in LINE_NAMES if n not in exports]
    if missing:
        raise UsageError(f"--plot draws the line from {', '.join(LINE_NAMES)}, and this DLL has no "
                         f"{', '.join(missing)} (kelmora_exit.dll has them)")
    return p


def missing_matplotlib() -> str | None:
    """Why --plot cannot draw here, or None."""
    try:
        importlib.import_module("matplotlib")
    except ImportError:
        return "--plot needs matplotlib (Debian's python3-matplotlib)"
    return None


def draw(fit: Fit, path: Path):
    import matplotlib
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    with matplotlib.rc_context({"svg.hashsalt": "kelmora", "font.size": 9}):
        fig = Figure(figsize=(8, 4.5), dpi=120, layout="constrained")
        FigureCanvasAgg(fig)
        ax = fig.add_subplot()
        xs = [r.x for r in fit.rows]
        ax.plot(xs, [r.y for r in fit.rows], "o", color="tab:blue", markersize=5, zorder=3, gid="series",
                label="series (x, y)")
        at_n = [(n, r.line[2]) for n, r in enumerate(fit.rows, 1) if math.isfinite(r.line[2])]
        if at_n:
            ns, values = zip(*at_n)
            ax.plot(ns, values, "s-", color="tab:orange", markersize=4, linewidth=1, zorder=2, gid="x_ch",
                    label="x_ch: row n's line at x = n, as the fit grows")
        slope, intercept, _ = fit.rows[-1].line
        if math.isfinite(slope) and math.isfinite(intercept):
            ends = (min(xs + [n for n, _ in at_n]), max(xs + [n for n, _ in at_n]))
            ax.plot(ends, [intercept + slope * e for e in ends], "-", color="tab:green", linewidth=1.5,
                    zorder=1, gid="line", label=f"row {len(fit.rows)}'s line, y_ch + bb_ch·x: y = {intercept:.6g} "
                                                f"{'-' if slope < 0 else '+'} {abs(slope):.6g}·x")
        ax.set_xlabel("x")
        ax.set_ylabel("y")
        ax.set_title(f"{fit.series} through {fit.dll}: the least-squares line, row by row")
        ax.grid(True, linewidth=0.5, alpha=0.5)
        ax.legend(loc="best")
        metadata = {"Date": None} if path.suffix.lower() == ".svg" else {"Software": None}
        try:
            fig.savefig(path, metadata=metadata)
        except OSError as e:
            raise UsageError(f"--plot {path}: {e.strerror or e}") from None
