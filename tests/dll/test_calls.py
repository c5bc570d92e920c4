"""Calling the real DLLs: byte counts, DllMain, the table of cases in every floating-point state,
statelessness."""
import random

import pytest

from helpers import WIN32, all_exports, call_faults, exports_for_case
import kelmora_tables as tables
from kelmora_hosts.emulator import DLL_REASONS, Dll

CASES = tables.read_cases()
EXPORTS = tables.read_exports()


def zeros(export):
    return [0 if t == "int" else 0.0 for t in export.arg_types]


def call(dll, export, values, **state):
    return dll.call(export.name, export.arg_types, values, export.result, **state)


@pytest.mark.parametrize("export", all_exports())
def test_removes_exactly_its_argument_bytes(dlls, export):
    dll = dlls[export.library]
    for misalign in dll.misalignments:
        result = call(dll, export, zeros(export), misalign=misalign)
        assert result.popped == (export.bytes if dll.stdcall else 0), f"stack offset {misalign}"


@pytest.mark.parametrize("library", tables.libraries())
@pytest.mark.parametrize("reason", DLL_REASONS)
def test_dll_main_succeeds_for_every_reason(dlls, library, reason):
    result = dlls[library].dll_main(reason)
    assert (result.value, result.popped) == (1, 12 if dlls[library].stdcall else 0)


def case_params():
    """Each case, on every library that carries the export and under every name serving it."""
    out = []
    for c in CASES:
        for lib in tables.libraries():
            for e in exports_for_case(lib, c):
                out.append(pytest.param(e, c, id=f"{lib}:{e.name}:line{c.line}"))
    return out


@pytest.mark.parametrize("export,case", case_params())
def test_table_case_bit_for_bit(dlls, export, case):
    """The case under the name, in the default floating-point state and in every hostile one, at
    each stack offset the host calls with: the expected bits, its argument bytes removed, and the
    caller's registers and floating-point control given back."""
    dll = dlls[export.library]
    faults = call_faults(dll, export, case.args, case.expected, dll.misalignments)
    assert not faults, f"cases.tsv:{case.line} {export.name}{tuple(case.args)} ({case.origin}):\n" + "\n".join(faults)


def test_every_export_has_a_case():
    covered = {e.name for lib in tables.libraries() for c in CASES for e in exports_for_case(lib, c)}
    assert covered == {e.name for e in EXPORTS}


def run_all_cases(dll, library, order):
    results = {}
    for k in order:
        c = CASES[k]
        for e in exports_for_case(library, c):
            results[(k, e.name)] = tables.bits(float(call(dll, e, c.args).value))
    return results


@pytest.mark.parametrize("library", tables.libraries())
def test_stateless_in_any_order_and_after_a_fresh_load(emulated, library):
    dll = emulated[library]
    dll.dll_main("process_attach")
    forward = run_all_cases(dll, library, range(len(CASES)))
    shuffled = list(range(len(CASES)))
    random.Random(7).shuffle(shuffled)
    assert run_all_cases(dll, library, shuffled) == forward
    assert run_all_cases(dll, library, reversed(range(len(CASES)))) == forward
    dll.dll_main("thread_attach")
    dll.dll_main("thread_detach")
    dll.dll_main("process_detach")
    fresh = Dll(WIN32.dll(library), base=0x5550_0000)
    assert run_all_cases(fresh, library, shuffled) == forward
    for d in (dll, fresh):
        assert d.image_writes == [], "a write into the DLL image"
        assert d.interrupts == [] and d.system_calls == 0
