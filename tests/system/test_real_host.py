"""What only a real Win32 process on the real CPU shows: the Windows loader and the x87 flags a call
leaves pending. (That an unguarded export traps for real, and that the case table catches it, is
shown by test_wrong_copies.py; that the host goes on after a trap, by test_real_host_checks.py.)

These run in the real host under Wine; where this machine cannot run 32-bit programs they are
skipped with the reason, and the run's header says so."""
import pefile
import pytest

from helpers import EDITIONS, WIN32, code_offset, exports_for_case
from kelmora_hosts import wine
import kelmora_tables as tables
from kelmora_oracles import compare

CASES = tables.read_cases()
X87_UNMASKED = 0x0440  # 24-bit precision, every x87 exception unmasked


def case_results(dll, library):
    """The value of every case of the table for this library, in the table's order."""
    calls = [(e.name, e.arg_types, c.args, e.result, {}) for c in CASES for e in exports_for_case(library, c)]
    return [r.value for r in dll.call_many(calls)]


def as_table_says(values, library):
    expected = [c.expected for c in CASES for _ in exports_for_case(library, c)]
    return all(compare.same(e, v) for e, v in zip(expected, values, strict=True))


def bits(values):
    return [tables.bits(float(v)) for v in values]


@pytest.fixture(params=list(EDITIONS.values()), ids=list(EDITIONS))
def edition(request):
    """(host process, the edition) for each edition, on its own real host."""
    return request.getfixturevalue(request.param.host_fixture), request.param


@pytest.mark.parametrize("library", tables.libraries())
def test_every_name_resolves_through_get_proc_address(edition, library):
    """GetProcAddress searches the name table by bisection: every name lands on its function."""
    host, ed = edition
    dll = wine.WineDll(ed.dll(library), host)
    for name, rva in dll.exports.items():
        assert dll.address_of(name) == dll.base + rva, name
    dll.free()


@pytest.mark.parametrize("library", tables.libraries())
def test_load_free_and_load_again(edition, library):
    """LoadLibrary runs DllMain for the attach and FreeLibrary for the detach; both succeed, and a
    second load gives the same results as the first, those of the table."""
    host, ed = edition
    first = wine.WineDll(ed.dll(library), host)
    before = case_results(first, library)
    first.free()
    again = wine.WineDll(ed.dll(library), host)
    assert bits(case_results(again, library)) == bits(before)
    assert as_table_says(before, library)
    again.free()


@pytest.mark.parametrize("library", tables.libraries())
def test_relocated_load(edition, library):
    """With the preferred range taken, the loader must apply the relocations; the table still holds."""
    _, ed = edition
    with wine.WineHost(ed) as host:
        dll = wine.WineDll(ed.dll(library), host, avoid_preferred_base=True)
        assert dll.base != dll.preferred_base
        assert as_table_says(case_results(dll, library), library)


@pytest.mark.parametrize("library", tables.libraries())
def test_only_the_result_load_touches_the_x87(real, library):
    """With every x87 exception unmasked, a call leaves no x87 exception flag raised: a subnormal
    result goes back by an 80-bit load, which raises no denormal-operand, and a signalling NaN is
    quieted before its load (which would raise invalid-operation and leave a pending trap)."""
    dll = real[library]
    faults = []
    for c in CASES:
        for e in exports_for_case(library, c):
            r = dll.call(e.name, e.arg_types, c.args, e.result, fpcw=X87_UNMASKED)
            if r.x87_status & 0x3F:
                faults.append(f"cases.tsv:{c.line} {e.name}: x87 status {r.x87_status:#06x}")
    assert not faults, "\n".join(faults)


def test_a_call_that_never_returns_ends_in_a_timeout(tmp_path, wine_host, monkeypatch):
    # wine_host: only where the real Win32 host runs; this test starts a host of its own
    """A callee caught in a loop (period_ch patched to jmp to itself) gets a timeout line from the
    host's watchdog, not a test run that waits for ever."""
    data = WIN32.dll("kelmora").read_bytes()
    e = tables.export_named("period_ch")
    at = code_offset(pefile.PE(data=data), "period_ch")
    looping = tmp_path / "kelmora.dll"
    looping.write_bytes(data[:at] + b"\xeb\xfe" + data[at + 2:])
    monkeypatch.setenv("KELMORA_CALL_LIMIT_MS", "300")
    dll = wine.WineDll(looping)
    try:
        with pytest.raises(wine.CallError, match="timeout 300 ms"):
            dll.call(e.name, e.arg_types, [0.0], e.result)
    finally:
        dll.close()
