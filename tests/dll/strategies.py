"""Hypothesis strategies for arguments at the boundary: every double bit pattern, every int."""
import math

from hypothesis import strategies as st

from kelmora_host.tables import INT_MAX, INT_MIN, from_bits

SPECIAL_DOUBLES = [0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, -2.2250738585072014e-308,
                   1.7976931348623157e308, -1.7976931348623157e308, math.inf, -math.inf, math.nan,
                   from_bits(0x7FF0000000000001),  # signalling NaN
                   from_bits(0xFFF8000000000000),  # negative quiet NaN
                   from_bits(0x7FFFFFFFFFFFFFFF), 1.0, -1.0, 0.5, 2.0**-1074 * 3]
# The band thresholds, and the doubles on either side of each.
THRESHOLDS = [t2 for t in (0.15, 0.17, 0.24, 0.26, 0.7)
              for t2 in (math.nextafter(t, -math.inf), t, math.nextafter(t, math.inf))]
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


def argument(type_: str, name: str):
    if type_ == "double":
        return doubles
    return sides if name == "side" else ints


def arguments(export):
    return st.tuples(*(argument(t, n) for t, n in export.args))
