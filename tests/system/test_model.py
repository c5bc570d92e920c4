"""Every function of both DLLs against the independent model, on every host, in the default
floating-point state and in every hostile state a host may leave: the same bits, and the caller's
control state back. Arguments are drawn once per example and called under all states together."""
import random
import subprocess

import pytest
from hypothesis import given
from hypothesis import strategies as st

import strategies
from helpers import DAZ, ROUND_UP, call_faults, caller_state_kept, functions
import kelmora_tables as tables
from kelmora_tables import states
from kelmora_oracles import reference


@pytest.mark.parametrize("caller,after,kept", [
    (0x1F80, 0x1F80, True), (0x1F80, 0x1FA0, True),  # the export's own inexact flag added
    (0x1F80 | 0x3F, 0x1F80 | 0x3F, True), (0x1F80 | 0x3F, 0x1F80 | 0x1F, False),  # a caller's flag lost
    (0x1F80, 0x1F80 | DAZ, False), (0x1F80, 0x1F80 & ~0x1000, False),  # control bits changed
    (ROUND_UP, ROUND_UP | 0x20, False),  # slow path: the caller's word exactly
    (ROUND_UP | 0x21, ROUND_UP | 0x21, True), (ROUND_UP | 0x21, ROUND_UP, False),
])
def test_the_rule_for_what_comes_back(caller, after, kept, c_rule):
    """The rule as the tests apply it, and as the self-check and the benchmark compile it."""
    class Result:
        mxcsr, fpcw = after, 0x027F
    assert caller_state_kept(caller, 0x027F, Result) == kept
    assert c_rule(caller, after) == kept, "KC_MXCSR_KEPT"


@pytest.mark.parametrize("x87", [False, True], ids=["x64", "win32"])
def test_the_states_vary_every_control_bit(x87):
    """The one table of states (which the self-check, the benchmark and these tests run) holds, for
    each edition, a state for each way a caller's MXCSR can differ from Windows' own: each rounding
    mode, FTZ, DAZ, each exception unmasked on its own, every flag raised. Bits written out here,
    from the processor's manual, not taken from the table."""
    words = {s.mxcsr for s in states.for_x87(x87)}
    assert 0x1F80 in words
    assert {0x3F80, 0x5F80, 0x7F80, 0x9F80, 0x1FC0, 0x1FBF} <= words
    assert {0x1F80 & ~bit for bit in (0x80, 0x100, 0x200, 0x400, 0x800, 0x1000)} <= words
    if x87:  # each x87 precision and rounding control, every x87 exception unmasked
        assert {0x027F, 0x007F, 0x037F, 0x067F, 0x0A7F, 0x0E7F, 0x0240} <= {s.fpcw for s in states.for_x87(x87)}


@pytest.fixture(scope="module")
def c_rule(tmp_path_factory):
    """KC_MXCSR_KEPT from the generated include, compiled with the host's gcc: (caller, after) -> kept."""
    folder = tmp_path_factory.mktemp("rule")
    (folder / "states.inc").write_text(states.c_include())
    (folder / "rule.c").write_text(
        '#include <stdio.h>\n#define KC_STATE(name, mxcsr, fpcw)\n#define KC_X87_STATE(name, mxcsr, fpcw)\n'
        '#include "states.inc"\nint main(void) {\n  unsigned caller, after;\n'
        '  while (scanf("%x %x", &caller, &after) == 2) printf("%d\\n", KC_MXCSR_KEPT(caller, after));\n'
        '  return 0;\n}\n')
    subprocess.run(["gcc", "-Wall", "-Wextra", "-Werror", "-o", str(folder / "rule"), str(folder / "rule.c")], check=True)
    return lambda caller, after: subprocess.run([str(folder / "rule")], input=f"{caller:x} {after:x}\n", text=True,
                                                capture_output=True, check=True).stdout == "1\n"


def check(dll, export, values):
    faults = call_faults(dll, export, values, reference.evaluate(export, values))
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
    faults = [f"{values}: {f}" for values in strategies.edge_grid(export)
              for f in call_faults(dll, export, list(values), reference.evaluate(export, values))]
    assert not faults, f"{len(faults)} faults, the first:\n" + "\n".join(faults[:20])


@pytest.mark.parametrize("export", [p for p in functions() if not p.values[0].reads_arguments])
def test_constants_whatever_the_arguments(dlls, export):
    """A constant export ignores its arguments: every special value, then seeded bit patterns."""
    rng = random.Random(export.name)
    specials = strategies.SPECIAL_DOUBLES
    patterns = [tables.from_bits(rng.getrandbits(64)) for _ in range(64)]
    for value in specials + patterns:
        check(dlls[export.library], export, [value if t == "double" else 0 for t in export.arg_types])

