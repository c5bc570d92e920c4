"""The columns of the fit's road, listed once (the road itself: kelmora_call/road.py): each one's
name, the export that computes it, its kind, and whether the fit shows it. The hosts are handed
the exports in this order; the fit's table and CSV, and the Python package's road, show TABLE.

    python3 -m kelmora_codegen road-columns OUT   writes OUT, the Python package's list of them
"""
from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class Column:
    name: str  # in the road's array, the fit's table and CSV, and the Python package's road
    export: str  # the export whose result it is
    kind: str  # "sum" (taken in per row), "coefficient", or "line" (kelmora_exit only)
    shown: bool = True  # in the fit's table and CSV and the package's road


# A row's results, in order: the columns of the array the road gives.
ROAD = (
    Column("sum_y", "SUMy_ch", "sum"),
    Column("sum_xy", "SUMxy_ch", "sum"),
    Column("sum_x", "SUMx_ch", "sum"),
    Column("sum_xx", "SUMxx_ch", "sum"),
    Column("sum_yy", "SUMyy_ch", "sum", shown=False),  # always 0
    Column("c_ch", "c_ch", "coefficient"),  # the denominator
    Column("b_ch", "b_ch", "coefficient"),  # the slope, sign reversed
    Column("bb_ch", "bb_ch", "line"),  # the slope
    Column("y_ch", "y_ch", "line"),  # the intercept
    Column("x_ch", "x_ch", "line"),  # the line's value at x = n
)
SUM_NAMES, COEFFICIENT_NAMES, LINE_NAMES = (tuple(c.export for c in ROAD if c.kind == k)
                                            for k in ("sum", "coefficient", "line"))
COLUMNS = tuple(c.name for c in ROAD)
# The fit's table and CSV, and the package's road: the row, x, y, then the shown columns.
TABLE = ("row", "x", "y", *(c.name for c in ROAD if c.shown))


def package_columns() -> str:
    return (f'"""The road\'s columns, written by python3 -m kelmora_codegen road-columns from its table: do not edit."""\n'
            f"COLUMNS = {TABLE!r}\n")

