"""Every function of both DLLs against the independent model, on every host, in the default
floating-point state and in every hostile state a host may leave: the same bits, and the caller's
control state back. Arguments are drawn once per example and called under all states together."""
import random

import pytest
from hypothesis import given
from hypothesis import strategies as st

import strategies
from helpers import DAZ, DEFAULT_STATE, HOSTILE, ROUND_UP, caller_state_kept, exports_for_case, functions
import kelmora_tables as tables
from kelmora_judge import compare, reference
from kelmora_hosts.emulator import CallError

STATES = [DEFAULT_STATE, *HOSTILE.values()]


@pytest.mark.parametrize("caller,after,kept", [
    (0x1F80, 0x1F80, True), (0x1F80, 0x1FA0, True),  # the export's own inexact flag added
    (0x1F80 | 0x3F, 0x1F80 | 0x3F, True), (0x1F80 | 0x3F, 0x1F80 | 0x1F, False),  # a caller's flag lost
    (0x1F80, 0x1F80 | DAZ, False), (0x1F80, 0x1F80 & ~0x1000, False),  # control bits changed
    (ROUND_UP, ROUND_UP | 0x20, False),  # slow path: the caller's word exactly
    (ROUND_UP | 0x21, ROUND_UP | 0x21, True), (ROUND_UP | 0x21, ROUND_UP, False),
])
def test_the_rule_for_what_comes_back(caller, after, kept):
    class Result:
        mxcsr, fpcw = after, 0x027F
    assert caller_state_kept(caller, 0x027F, Result) == kept


def call_everywhere(dll, export, values):
    """Results of one argument list under every state, in one batch where the host allows."""
    calls = [(export.name, export.arg_types, values, export.result, {"mxcsr": m, "fpcw": f}) for m, f in STATES]
    return dll.call_many(calls)


def state_faults(dll, export, values, expected) -> list[str]:
    """What goes wrong when the export is called with these values under each state: a failed
    call, another result, another byte count, or the caller's state or registers not given back."""
    faults = []
    for (mxcsr, fpcw), r in zip(STATES, call_everywhere(dll, export, values)):
        if isinstance(r, CallError):
            faults.append(f"MXCSR {mxcsr:#x}, x87 {fpcw:#x}: {r}")
        elif not compare.same(expected, r.value) or r.popped != (export.bytes if dll.stdcall else 0):
            faults.append(f"MXCSR {mxcsr:#x}, x87 {fpcw:#x}: expected {compare.show(expected)}, "
                          f"got {compare.show(r.value)}, {r.popped} bytes removed")
        elif not caller_state_kept(mxcsr, fpcw, r) or not r.preserved:
            faults.append(f"MXCSR {mxcsr:#x}, x87 {fpcw:#x}: left MXCSR {r.mxcsr:#x}, x87 {r.fpcw:#x}, "
                          f"callee-saved registers {'kept' if r.preserved else 'changed'}")
    return faults


def check(dll, export, values):
    faults = state_faults(dll, export, values, reference.evaluate(export, values))
    assert not faults, f"{export.name}{tuple(values)}:\n" + "\n".join(faults)


@pytest.mark.parametrize("export", [p for p in functions() if p.values[0].reads_arguments])
@given(data=st.data())
def test_matches_the_model_in_every_state(dlls, export, data):
    check(dlls[export.library], export, data.draw(strategies.arguments(export), label="arguments"))


@pytest.mark.parametrize("export", [p for p in functions() if strategies.edge_grid(p.values[0])])
def test_decisions_at_the_edges_in_every_state(dlls, export):
    """Every combination of the values where a decision on bits and one in SSE part ways (zeros of
    both signs, subnormals under denormals-are-zero, signalling NaNs with invalid-operation
    unmasked, negative numbers), under every state, against the model."""
    dll = dlls[export.library]
    faults = [f"{export.name}{values}: {f}" for values in strategies.edge_grid(export)
              for f in state_faults(dll, export, list(values), reference.evaluate(export, values))]
    assert not faults, f"{len(faults)} faults, the first:\n" + "\n".join(faults[:20])


@pytest.mark.parametrize("export", [p for p in functions() if not p.values[0].reads_arguments])
def test_constants_whatever_the_arguments(dlls, export):
    """A constant export ignores its arguments: every special value, then seeded bit patterns."""
    rng = random.Random(export.name)
    specials = strategies.SPECIAL_DOUBLES
    patterns = [tables.from_bits(rng.getrandbits(64)) for _ in range(64)]
    for value in specials + patterns:
        check(dlls[export.library], export, [value if t == "double" else 0 for t in export.arg_types])


@pytest.mark.parametrize("library", tables.libraries())
def test_table_cases_in_every_state(dlls, library):
    """The case table under every state: the expected bits, whatever the caller left."""
    dll = dlls[library]
    faults = []
    for c in tables.read_cases():
        for e in exports_for_case(library, c):
            faults += [f"cases.tsv:{c.line} {e.name} under {f}" for f in state_faults(dll, e, c.args, c.expected)]
    assert not faults, "\n".join(faults)
