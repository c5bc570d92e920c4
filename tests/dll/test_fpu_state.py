"""Results do not depend on the floating-point state the host leaves, and the host gets it back.

What comes back in MXCSR: the caller's control bits, always. When they are the default ones
the export computes without touching MXCSR, so the caller's sticky flags stay and the export's
own may be added (the emulator never raises any); otherwise the caller's word comes back exactly.
"""
import pytest
from hypothesis import given
from hypothesis import strategies as st

import strategies
from helpers import all_exports, exports_for_case
from kelmora_host import reference, tables

ROUND_UP, ROUND_DOWN, TOWARD_ZERO = 0x4000, 0x2000, 0x6000
FTZ, DAZ = 0x8000, 0x0040
UNMASKED = 0x0000  # exception mask bits 7-12 all clear
STICKY_FLAGS = 0x3F
HOSTILE = {
    # (MXCSR, x87 control word) a host may leave behind
    "round-up, DAZ, FTZ, unmasked / x87 24-bit, round-down": (ROUND_UP | DAZ | FTZ | UNMASKED, 0x0400 | 0x3F),
    "round-down, unmasked / x87 24-bit, unmasked": (ROUND_DOWN, 0x0400),
    "toward-zero, DAZ / x87 64-bit, round-up": (TOWARD_ZERO | DAZ | 0x1F80, 0x0B7F),
    "flags already raised / Pascal-style x87": (0x1F80 | 0x3F, 0x1332),
    "DAZ alone, next to the flags": (0x1F80 | DAZ, 0x027F),
}
CASES = tables.read_cases()


def mxcsr_comes_back(caller, after):
    if caller & ~STICKY_FLAGS != 0x1F80:
        return after == caller
    return after & ~STICKY_FLAGS == caller & ~STICKY_FLAGS and after & caller == caller


@pytest.mark.parametrize("caller,after,kept", [
    (0x1F80, 0x1F80, True), (0x1F80, 0x1FA0, True),  # the export's own inexact flag added
    (0x1F80 | 0x3F, 0x1F80 | 0x3F, True), (0x1F80 | 0x3F, 0x1F80 | 0x1F, False),  # a caller's flag lost
    (0x1F80, 0x1F80 | DAZ, False), (0x1F80, 0x1F80 & ~0x1000, False),  # control bits changed
    (ROUND_UP, ROUND_UP | 0x20, False),  # slow path: the caller's word exactly
    (ROUND_UP | 0x21, ROUND_UP | 0x21, True), (ROUND_UP | 0x21, ROUND_UP, False),
])
def test_the_rule_for_what_comes_back(caller, after, kept):
    assert mxcsr_comes_back(caller, after) == kept


@pytest.mark.parametrize("state", HOSTILE, ids=list(HOSTILE))
@pytest.mark.parametrize("library", tables.LIBRARIES)
def test_table_cases_under_a_hostile_state(dlls, library, state):
    mxcsr, fpcw = HOSTILE[state]
    dll = dlls[library]
    failures = []
    for c in CASES:
        for e in exports_for_case(library, c):
            r = dll.call(e.name, e.arg_types, c.args, e.result, mxcsr=mxcsr, fpcw=fpcw)
            if not tables.same(c.expected, r.value) or not mxcsr_comes_back(mxcsr, r.mxcsr) or r.fpcw != fpcw:
                failures.append(f"cases.tsv:{c.line} {e.name}: {tables.show(r.value)}, "
                                f"MXCSR {r.mxcsr:#x}, x87 {r.fpcw:#x}")
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("export", all_exports())
@given(data=st.data(), state=st.sampled_from(sorted(HOSTILE.values())))
def test_matches_the_model_under_a_hostile_state(dlls, export, data, state):
    # A few fixed states: unicorn translates code afresh for every new MXCSR or x87 control word.
    mxcsr, fpcw = state
    values = data.draw(strategies.arguments(export), label="arguments")
    r = dlls[export.library].call(export.name, export.arg_types, values, export.result, mxcsr=mxcsr, fpcw=fpcw)
    expected = reference.evaluate(export, values)
    assert tables.same(expected, r.value), f"expected {tables.show(expected)}, got {tables.show(r.value)}"
    assert mxcsr_comes_back(mxcsr, r.mxcsr) and r.fpcw == fpcw, (hex(r.mxcsr), hex(r.fpcw))
