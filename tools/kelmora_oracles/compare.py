"""How a result is judged against an expected one: bit for bit, with the NaN rule of the table of
cases (an expected `nan` is any NaN) and of the reference model (a NaN handed back keeps its bits,
quieted)."""
from __future__ import annotations

import math
from dataclasses import dataclass

from kelmora_tables import ANY_NAN, AnyNan, bits

SIGN_BIT, QUIET_BIT = 1 << 63, 1 << 51


@dataclass(frozen=True)
class PassedNan:
    """An expected NaN handed back unchanged: these bits, quieted (a signalling NaN comes back
    with its quiet bit set and nothing else changed), and with `either_sign` (a negated gap_ch
    magnitude, whose NaN sign callers must not rely on) the sign bit is free."""
    bits: int
    either_sign: bool = False

    def allows(self, actual_bits: int) -> bool:
        allowed = {self.bits | QUIET_BIT}
        if self.either_sign:
            allowed |= {b ^ SIGN_BIT for b in allowed}
        return actual_bits in allowed

    def __repr__(self):
        return f"NaN {self.bits:016x} handed back{' (either sign)' if self.either_sign else ''}"


def same(expected, actual) -> bool:
    """Bit for bit, NaNs too: +0.0 is not -0.0; only ANY_NAN and PassedNan allow other bits."""
    if isinstance(expected, int) or isinstance(actual, int):
        return type(expected) is type(actual) and expected == actual
    if expected is ANY_NAN:
        return math.isnan(actual)
    if isinstance(expected, PassedNan):
        return math.isnan(actual) and expected.allows(bits(actual))
    return bits(expected) == bits(actual)


def show(v) -> str:
    if isinstance(v, (int, AnyNan, PassedNan)):
        return str(v)
    return f"{v!r} ({v.hex()}, bits {bits(v):016x})"
