"""The machine code of every export of both editions, path by path, without running it: the MXCSR
guard, the x87, the registers and the stack, under the edition's calling convention (code_check.py),
and the checker itself on small hand-encoded functions (code_fixtures.py)."""
import pytest

from code_check import follow, unguarded_faults, unwind_faults, written_registers
from code_fixtures import FIXTURES, RVA, FakePe
from helpers import EDITIONS, editions_and_libraries, paths_of_functions, pe_of
from kelmora_oracles import disasm

DLLMAIN = ("int", "int", "int")  # module, reason, reserved: an int's slot each, returning BOOL


def functions(edition, library):
    """The PE, and (export, list of paths) for each function of the library."""
    pe = pe_of(edition, library)
    return pe, paths_of_functions(pe, library)


def walk(edition, pe, path, export):
    return follow(pe, path, edition.convention, export.arg_types, export.result)


@pytest.mark.parametrize("edition,library", editions_and_libraries())
def test_every_path_keeps_the_guard_and_the_calling_convention(edition, library):
    pe, funcs = functions(edition, library)
    faults = [f"{e.name}: {f}" for e, paths in funcs for p in paths for f in walk(edition, pe, p, e).faults]
    assert not faults, "\n".join(faults)


@pytest.mark.parametrize("edition,library", editions_and_libraries())
def test_every_export_that_rounds_has_a_path_that_computes_directly(edition, library):
    """The guard exists to cost nothing where the caller left the default modes: some path passes
    its test and computes with no ldmxcsr. A guard whose mask drops a control bit, or whose compare
    can never hold, still gives the right results, slowly."""
    pe, funcs = functions(edition, library)
    slow = [e.name for e, paths in funcs if e.rounds and not any(walk(edition, pe, p, e).direct for p in paths)]
    assert not slow, f"no path passes the guard's test and computes without ldmxcsr: {', '.join(slow)}"


@pytest.mark.parametrize("edition,library", editions_and_libraries())
def test_exports_that_do_not_round_hold_no_sse_arithmetic_and_leave_mxcsr_alone(edition, library):
    _, funcs = functions(edition, library)
    faults = unguarded_faults(funcs)
    assert not faults, "\n".join(faults)


@pytest.mark.parametrize("edition,library", editions_and_libraries())
def test_dllmain_returns_true_and_does_nothing_else(edition, library):
    pe = pe_of(edition, library)
    for path in disasm.paths(pe, pe.OPTIONAL_HEADER.AddressOfEntryPoint):
        assert follow(pe, path, edition.convention, DLLMAIN, "int").faults == []
        sets_eax = [i for i in path if "rax" in written_registers(i)]
        assert sets_eax and (sets_eax[-1].mnemonic, sets_eax[-1].op_str) == ("mov", "eax, 1"), path


@pytest.mark.parametrize("edition,library",
                         editions_and_libraries([e for e in EDITIONS.values() if e.convention.unwind_data]))
def test_every_function_that_moves_the_stack_pointer_has_unwind_data(edition, library):
    pe = pe_of(edition, library)
    faults = [f for e, paths in paths_of_functions(pe, library) for f in unwind_faults(pe, e.name, paths)]
    faults += unwind_faults(pe, "DllMain", disasm.paths(pe, pe.OPTIONAL_HEADER.AddressOfEntryPoint))
    assert not faults, "\n".join(faults)
    entries = [(e.struct.BeginAddress, e.struct.EndAddress) for e in getattr(pe, "DIRECTORY_ENTRY_EXCEPTION", [])]
    assert entries == sorted(entries) and all(b < e for b, e in entries), "unsorted or empty unwind entries"
    assert all(e1 <= b2 for (_, e1), (b2, _) in zip(entries, entries[1:])), "overlapping unwind entries"


def fixture_params():
    return [pytest.param(edition, enc, code, fault, direct, id=f"{edition.name}:{what}")
            for edition in EDITIONS.values() for what, code, fault, direct in FIXTURES[edition.name][1]
            for enc in [FIXTURES[edition.name][0]]]


@pytest.mark.parametrize("edition,enc,code,fault,direct", fixture_params())
def test_the_checker_on_small_functions(edition, enc, code, fault, direct):
    pe = FakePe(edition.machine, enc, code)
    walks = [follow(pe, p, edition.convention, ["double"], "double") for p in disasm.paths(pe, RVA)]
    found = [f for w in walks for f in w.faults]
    if fault is None:
        assert found == []
    else:
        assert any(fault in f for f in found), found
    assert any(w.direct for w in walks) == direct


def test_unwind_check_wants_unwind_data_for_a_frame():
    amd64 = EDITIONS["win64"]
    pe = FakePe(amd64.machine, FIXTURES["win64"][0], b"\x48\x83\xec\x28\x48\x83\xc4\x28\xc3")
    assert unwind_faults(pe, "f", disasm.paths(pe, RVA))
    frameless = FakePe(amd64.machine, FIXTURES["win64"][0], b"\xf2\x0f\x58\xc1\xc3")
    assert unwind_faults(frameless, "f", disasm.paths(frameless, RVA)) == []
