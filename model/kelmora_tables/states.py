"""The floating-point states a caller may leave when it calls an export, listed once, and the one
rule for what the caller must get back. The self-check (selfcheck/run.c), the benchmark's check
(tools/kelmora_bench/native/bench.c) and the tests all take theirs from here.

A state is MXCSR and the x87 control word. On x64 the x87 word plays no part in a call, so there
a state that differs from an earlier one only in that word is left out (`for_x87`).

    python3 -m kelmora_codegen fp-states OUT

writes OUT, the C include of the table: per state `KC_STATE(name, mxcsr, fpcw)`, or
`KC_X87_STATE(...)` for one that matters only where the x87 does (win32); and the rule as
`KC_MXCSR_KEPT(caller, after)`. The including file defines the two state macros first.
"""
from __future__ import annotations

from dataclasses import dataclass

ROUND_DOWN, ROUND_UP, TOWARD_ZERO = 0x2000, 0x4000, 0x6000
FTZ, DAZ, MASKS, FLAGS = 0x8000, 0x0040, 0x1F80, 0x003F  # FLAGS: the six sticky exception flags
DEFAULT_MXCSR, DEFAULT_FPCW = 0x1F80, 0x027F  # as Windows starts a thread
X87_RESERVED = 0x0040  # bit 6 of the x87 control word reads as 1 on real CPUs
MASK_BITS = {"invalid-operation": 0x0080, "denormal-operand": 0x0100, "zero-divide": 0x0200,
             "overflow": 0x0400, "underflow": 0x0800, "precision": 0x1000}


@dataclass(frozen=True)
class State:
    name: str
    mxcsr: int
    fpcw: int
    short: bool = False  # in SHORT, the states the tests run every call under


def _s(name, mxcsr, fpcw=DEFAULT_FPCW, short=False):
    return State(name, mxcsr, fpcw, short)


STATES = (
    _s("as Windows starts a thread", DEFAULT_MXCSR, short=True),
    # One thing changed at a time, so that a failure names what the export could not stand.
    _s("rounding down", MASKS | ROUND_DOWN),
    # Nothing but the rounding mode differs: a guard that tests the masks and not the rounding
    # bits takes its fast path here and rounds up.
    _s("rounding up", MASKS | ROUND_UP, short=True),
    _s("rounding toward zero", MASKS | TOWARD_ZERO),
    _s("flush to zero (FTZ)", MASKS | FTZ, short=True),
    _s("denormals are zero (DAZ), the control bit next to the flags", MASKS | DAZ, short=True),
    _s("every SSE exception unmasked", 0),
    *(_s(f"only the {name} exception unmasked", MASKS & ~bit) for name, bit in MASK_BITS.items()),
    _s("SSE exception flags already raised", MASKS | FLAGS),
    _s("x87 24-bit precision", DEFAULT_MXCSR, 0x007F),
    _s("x87 64-bit precision", DEFAULT_MXCSR, 0x037F),
    _s("x87 rounding down", DEFAULT_MXCSR, 0x067F),
    _s("x87 rounding up", DEFAULT_MXCSR, 0x0A7F),
    _s("x87 rounding toward zero", DEFAULT_MXCSR, 0x0E7F),
    _s("every x87 exception unmasked, denormal-operand included", DEFAULT_MXCSR, 0x0240),
    # Several things at once: few states that between them vary nearly every control bit.
    _s("every SSE exception unmasked, their flags already raised", FLAGS),
    _s("every SSE exception unmasked, FTZ and DAZ", FTZ | DAZ),
    _s("every SSE exception unmasked, rounding toward zero", TOWARD_ZERO),
    _s("every SSE exception unmasked, rounding toward zero, DAZ", TOWARD_ZERO | DAZ),
    _s("SSE unmasked, rounding up, FTZ and DAZ at once", ROUND_UP | FTZ | DAZ),
    _s("everything at once: SSE and x87 unmasked, x87 24-bit rounding up", ROUND_UP | FTZ | DAZ, 0x0840),
    _s("every SSE exception unmasked, FTZ, DAZ, round-up / x87 24-bit, round-down", ROUND_UP | FTZ | DAZ,
       0x047F, short=True),
    _s("every SSE exception unmasked, round-down / x87 24-bit, every exception unmasked", ROUND_DOWN, 0x0440,
       short=True),
    _s("toward-zero, DAZ / x87 64-bit, round-up", TOWARD_ZERO | DAZ | MASKS, 0x0B7F, short=True),
    _s("flags already raised / x87 as Pascal hosts set it", MASKS | FLAGS, 0x1372, short=True),
    # What the start-up code of a program built for fast math (gcc's -ffast-math, -Ofast) sets for
    # the whole process: FTZ and DAZ with every exception masked; and the same once its own
    # arithmetic has raised flags that it never clears.
    _s("as a fast-math program sets it: FTZ and DAZ, exceptions masked", MASKS | FTZ | DAZ, short=True),
    _s("a fast-math program after its own arithmetic: FTZ and DAZ, flags raised", MASKS | FTZ | DAZ | FLAGS),
)
SHORT = tuple(s for s in STATES if s.short)


def for_x87(x87: bool, states=STATES) -> tuple[State, ...]:
    """The states that make a difference to code that does (win32) or does not (x64) use the x87:
    without it, each MXCSR once."""
    if x87:
        return states
    seen, out = set(), []
    for s in states:
        if s.mxcsr not in seen:
            seen.add(s.mxcsr)
            out.append(s)
    return tuple(out)


def mxcsr_kept(caller: int, after: int) -> bool:
    """The caller's MXCSR comes back: its control bits exactly; its sticky flags as the caller had
    them, plus (only where the caller's control bits were the default ones and the export computed
    directly) the export's own flags."""
    if after & ~FLAGS != caller & ~FLAGS:
        return False
    if caller & ~FLAGS == DEFAULT_MXCSR:
        return after & caller == caller
    return after == caller


# mxcsr_kept in C, for the self-check and the benchmark.
C_MXCSR_KEPT = ("#define KC_MXCSR_KEPT(caller, after) \\\n"
                f"  (((after) & ~{FLAGS:#x}u) == ((caller) & ~{FLAGS:#x}u) && \\\n"
                f"   (((caller) & ~{FLAGS:#x}u) == {DEFAULT_MXCSR:#x}u ? ((after) & (caller)) == (caller) "
                ": (after) == (caller)))")


def c_include() -> str:
    x64 = set(for_x87(False))
    lines = ["/* Generated by python3 -m kelmora_codegen fp-states: do not edit. The floating-point states a",
             "   caller may leave: KC_STATE where it matters on every edition, KC_X87_STATE only where the",
             "   x87 takes part in a call (win32). */"]
    for s in STATES:
        macro = "KC_STATE" if s in x64 else "KC_X87_STATE"
        lines.append(f'{macro}("{s.name}", {s.mxcsr:#06x}, {s.fpcw:#06x})')
    return "\n".join([*lines, "", C_MXCSR_KEPT, ""])

