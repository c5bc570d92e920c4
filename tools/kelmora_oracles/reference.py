"""An independent model of every export: each one's formula and rules written here on their own,
sharing no code with the core and reading nothing from the export table.

Python floats are binary64 with every operation rounded to nearest, so step-by-step
evaluation here is the arithmetic the DLLs promise. Python raises on division by zero
and on float overflow in some places, so those are done the IEEE way by hand.
Each model takes the export's arguments by name and returns its result.

NaNs follow the rule of the table of cases: a NaN made by arithmetic is any NaN (ANY_NAN), a
value handed back unchanged (lead for a zero denominator, a gap_ch magnitude) keeps its bits
(PassedNan, which allows what the 32-bit boundary does to a NaN on its way back).
"""
from __future__ import annotations

import math

from kelmora_tables import ANY_NAN, bits

from .compare import PassedNan


def ieee_div(a: float, b: float) -> float:
    if b != 0.0 or math.isnan(b):
        return a / b
    if a == 0.0 or math.isnan(a):
        return math.nan
    negative = (math.copysign(1.0, a) < 0) != (math.copysign(1.0, b) < 0)
    return -math.inf if negative else math.inf


def _zero(v: float) -> bool:
    return v == 0.0  # true for +0.0 and -0.0, false for NaN


def passed(v: float):
    """v handed back unchanged."""
    return PassedNan(bits(v)) if math.isnan(v) else v


def negated_magnitude(v: float):
    """-v; a NaN keeps its payload, and its sign is not part of the contract."""
    return PassedNan(bits(v), either_sign=True) if math.isnan(v) else -v


# The edges of the bands, written here, not read from the table: gap_ch's magnitude is mag_lo up to and including
# the lower edge, mag_hi above the upper one; a classifier is in band above its lower edge up to and
# including its upper one, and gives its in-band value there.
GAP_EDGES = (0.17, 0.26)
BANDS = {"rsi_ch": (0.17, 0.24, 1.0), "regl_ch": (0.15, 0.26, 0.035), "regr_ch": (0.15, 0.26, 0.0)}
OUT_OF_BAND = -1.0
EDGES = tuple(sorted({*GAP_EDGES, *(edge for lower, upper, _ in BANDS.values() for edge in (lower, upper))}))


def gap_ch(level, mag_hi, mag_mid, mag_lo, dir, **_):
    if level > GAP_EDGES[1]:
        mag = mag_hi
    elif level <= GAP_EDGES[0]:
        mag = mag_lo
    else:
        mag = mag_mid
    if dir > 0:
        return passed(mag)
    if dir < 0:
        return negated_magnitude(mag)
    return 0.0


def c_ch(sum_x, sum_xx, n, **_):
    return float(n) * sum_xx - sum_x * sum_x


def b_ch(lead, sum_y, sum_xy, sum_x, n, denom, **_):
    if _zero(denom):
        return passed(lead)
    return -ieee_div(float(n) * sum_xy - sum_y * sum_x, denom)


def bb_ch(lead, denom, slope, **_):
    return passed(lead) if _zero(denom) else -slope


def y_ch(lead, sum_y, sum_x, n, denom, slope, **_):
    return passed(lead) if _zero(denom) else ieee_div(sum_y - sum_x * slope, float(n))


def x_ch(lead, n, denom, slope, intercept, **_):
    return passed(lead) if _zero(denom) else float(n) * slope + intercept


def _band(level, lower, upper, in_band):
    return OUT_OF_BAND if level > upper or level <= lower else in_band


def _exit(side, one, minus_one):
    if side == 1:
        return int(one())
    if side == -1:
        return int(minus_one())
    return side


MODELS = {
    "period_ch": lambda **_: 100,
    "atrperiod_ch": lambda **_: 480,
    "ATRHI_ch": lambda **_: 0.004,
    "ATRMI_ch": lambda **_: 0.0,
    "gap_ch": gap_ch,
    "SUMy_ch": lambda sum_y, y, **_: sum_y + y,
    "SUMxy_ch": lambda sum_xy, y, x, **_: float(x) * y + sum_xy,
    "SUMx_ch": lambda sum_x, x, **_: float(x) + sum_x,
    # The exact square, one rounding, then the add: never the wrapped 32-bit product.
    "SUMxx_ch": lambda sum_xx, x, **_: float(x) * float(x) + sum_xx,
    "SUMyy_ch": lambda **_: 0.0,
    "c_ch": c_ch,
    "b_ch": b_ch,
    "ra_period_ch": lambda **_: 100,
    "regatr_period_ch": lambda **_: 480,
    "regpatr_period_ch": lambda **_: 0,
    **{name: (lambda band: lambda level, **_: _band(level, *band))(band) for name, band in BANDS.items()},
    "regp_ch": lambda **_: OUT_OF_BAND,
    "bb_ch": bb_ch,
    "y_ch": y_ch,
    "x_ch": x_ch,
    "exrsi_ch": lambda value, bound, side, **_: _exit(side, lambda: value < 1.0 - bound, lambda: value > bound),
    "exreg_ch": lambda value, bound, side, **_: _exit(side, lambda: value > bound, lambda: value < bound),
    "exregp_ch": lambda value, bound, side, **_: _exit(side, lambda: value < bound, lambda: value > bound),
}

# The names that stand for one function, written here, not read from the export table: a
# table (and a .def) that bound a name to the wrong function would agree with themselves.
ALIASES = {"ATRLO_ch": "ATRHI_ch", "rsiatr_period_ch": "regatr_period_ch", "tsatr_period_ch": "regpatr_period_ch",
           "tsl_ch": "regp_ch", "tsp_ch": "regp_ch", "exts_ch": "exregp_ch"}
MODELS.update({alias: MODELS[name] for alias, name in ALIASES.items()})

# The names each library exports, written here, not read from the export table.
NAMES = {
    "kelmora": ("period_ch", "atrperiod_ch", "ATRHI_ch", "ATRLO_ch", "ATRMI_ch", "gap_ch", "SUMy_ch", "SUMxy_ch",
                "SUMx_ch", "SUMxx_ch", "SUMyy_ch", "c_ch", "b_ch"),
    "kelmora_exit": ("ra_period_ch", "regatr_period_ch", "rsiatr_period_ch", "regpatr_period_ch", "tsatr_period_ch",
                     "rsi_ch", "regl_ch", "regr_ch", "regp_ch", "tsl_ch", "tsp_ch", "SUMy_ch", "SUMxy_ch", "SUMx_ch",
                     "SUMxx_ch", "SUMyy_ch", "c_ch", "b_ch", "bb_ch", "y_ch", "x_ch", "exrsi_ch", "exreg_ch",
                     "exregp_ch", "exts_ch"),
}


def same_function(name: str, other: str) -> bool:
    return MODELS[name] is MODELS[other]


def evaluate(export, values):
    """The model's result for one export (an Export of the table, by its name) and its arguments."""
    result = MODELS[export.name](**dict(zip(export.arg_names, values)))
    return ANY_NAN if isinstance(result, float) and math.isnan(result) else result
