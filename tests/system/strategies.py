"""Hypothesis strategies for arguments at the boundary: every double bit pattern, every int, and
values at and next to every boundary an export computes."""
import math

from hypothesis import strategies as st

from kelmora_oracles import reference
from kelmora_tables import INT_MAX, INT_MIN, from_bits

SPECIAL_DOUBLES = [0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, -2.2250738585072014e-308,
                   1.7976931348623157e308, -1.7976931348623157e308, math.inf, -math.inf, math.nan,
                   from_bits(0x7FF0000000000001),  # signalling NaN
                   from_bits(0xFFF8000000000000),  # negative quiet NaN
                   from_bits(0x7FFFFFFFFFFFFFFF), 1.0, -1.0, 0.5, 2.0**-1074 * 3]


def neighbours(x: float) -> list[float]:
    """x and the doubles just below and just above it."""
    return [math.nextafter(x, -math.inf), x, math.nextafter(x, math.inf)]


# The band thresholds of gap_ch, rsi_ch, regl_ch and regr_ch, and their neighbours.
THRESHOLDS = [v for t in reference.EDGES for v in neighbours(t)]  # the model's band edges
SPECIAL_INTS = [0, 1, -1, 2, 3, -3, INT_MIN, INT_MIN + 1, INT_MAX, INT_MAX - 1, 46340, 46341, -46341,
                65535, 65536, 65537]

doubles = st.one_of(
    st.sampled_from(SPECIAL_DOUBLES + THRESHOLDS),
    st.integers(0, 2**64 - 1).map(from_bits),  # any bit pattern: NaN payloads, subnormals, ...
    st.floats(allow_nan=True, allow_infinity=True),
    st.floats(-1e6, 1e6),
)
ints = st.one_of(st.sampled_from(SPECIAL_INTS), st.integers(INT_MIN, INT_MAX), st.integers(-100, 100))
# Exit tests mostly see sides 1 and -1.
sides = st.one_of(st.sampled_from([1, -1, 1, -1, 0]), ints)

# Where deciding on the bits and deciding in SSE part ways, or would in a hostile state: zeros of
# both signs (equal, though their bits differ), subnormals alone and next to each other (which
# denormals-are-zero would flush), the largest subnormal and smallest normal, signalling NaNs of
# both signs (which trap a compare with invalid-operation unmasked) and a negative quiet one, and
# negative numbers, whose bits as integers order backwards.
EDGES = [0.0, -0.0, 5e-324, -5e-324, 1e-323, -1e-323, 2.225073858507201e-308, 2.2250738585072014e-308,
         -2.2250738585072014e-308, from_bits(0x7FF0000000000001), from_bits(0xFFF4000000C0FFEE),
         from_bits(0xFFF8000000000000), 1.0, -1.0, -2.0, math.inf, -math.inf]
levels = st.one_of(st.sampled_from(THRESHOLDS), doubles)  # band classifiers and gap_ch
# The decimal fractions a host passes as bounds (0.059, 0.3), evenly over [0, 1]: hypothesis draws
# few bounds from (0.5, 1) otherwise, where 1.0 - bound is exact and value + bound is not.
fractions = st.sampled_from([k / 1000 for k in range(1001)])
mostly = st.sampled_from([True, True, True, False])


@st.composite
def exit_arguments(draw, export):
    """lead, value, bound, side with the value mostly at or next to the boundary the side tests:
    the computed 1.0 - bound for exrsi_ch's side 1, else the bound itself. Which of `a < b` and
    an equivalent-looking rewrite holds there is decided by rounding alone."""
    lead = draw(doubles)
    bound = draw(st.one_of(fractions, doubles, st.sampled_from(EDGES)))
    side = draw(st.sampled_from([1, -1]) if draw(mostly) else sides)
    boundary = 1.0 - bound if export.serves == "exrsi_ch" and side == 1 else bound
    value = draw(st.sampled_from(neighbours(boundary) + [-boundary]) if draw(mostly) else doubles)
    return lead, value, bound, side


def argument(type_: str, name: str):
    if type_ == "double":
        return levels if name == "level" else doubles
    return sides if name == "side" else ints


def arguments(export):
    if export.kind == "exit test":
        return exit_arguments(export)
    return st.tuples(*(argument(t, n) for t, n in export.args))


def edge_grid(export) -> list[tuple]:
    """Every combination of EDGES for the arguments an export decides on, the others typical: the
    exit tests' value and bound (sides 1 and -1), gap_ch's level and dir (with a signalling NaN, a
    subnormal and a plain number as the three magnitudes, in two orders), bb_ch's denom and slope
    (with a signalling NaN lead), and the zero test of y_ch's and x_ch's denom. Empty for the others."""
    signalling = from_bits(0x7FF4000000000001)
    if export.kind == "exit test":
        grid = [(0.0, value, bound, side) for value in EDGES for bound in EDGES for side in (1, -1)]
        if export.serves == "exrsi_ch":
            # Side 1 at the computed 1.0 - bound, for hosts' decimal bounds: next to it rounding
            # alone tells value < 1.0 - bound from value + bound < 1.0 (0.059, 0.7: just below;
            # 1.0 - 0.75 is exact, 0.3 rounds the same either way).
            grid += [(0.0, value, bound, 1) for bound in (0.059, 0.3, 0.7, 0.75) for value in neighbours(1.0 - bound)]
        return grid
    if export.serves == "gap_ch":
        levels = EDGES + THRESHOLDS
        return [(0.0, level, *mags, d) for mags in ((signalling, -5e-324, 3.0), (3.0, signalling, -5e-324))
                for level in levels for d in EDGES]
    if export.serves == "bb_ch":
        return [(signalling, 12.0, 28.0, 6.0, 14.0, 0.0, 3, denom, slope) for denom in EDGES for slope in EDGES]
    if export.serves == "y_ch":
        return [(lead, 12.0, 28.0, 6.0, 14.0, 0.0, 3, denom, 2.0) for lead in (signalling, 7.5) for denom in EDGES]
    if export.serves == "x_ch":
        return [(lead, 12.0, 28.0, 6.0, 14.0, 0.0, 3, denom, 2.0, 0.5) for lead in (signalling, 7.5) for denom in EDGES]
    return []
