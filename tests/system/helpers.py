"""What the DLL tests share: the editions and where their built DLLs are, the export rows a test
runs over, and the floating-point states a host may leave."""
import dataclasses
import functools
import re
from dataclasses import dataclass
from pathlib import Path

import pefile
import pytest

import kelmora_editions
import kelmora_tables as tables
from kelmora_tables import states
from kelmora_tables.states import DAZ, ROUND_UP, X87_RESERVED, mxcsr_kept  # noqa: F401 (for the tests)
from kelmora_editions import ROOT
from kelmora_oracles import compare, disasm, reference
from kelmora_hosts.emulator import CallError, export_rvas
from code_check import I686_STDCALL, X64, Convention

@dataclass(frozen=True)
class Edition(kelmora_editions.Edition):
    """One edition of the release (kelmora_editions: its name, machine, folder and real host) and
    what the tests build for it and hold its PE header and machine code to."""
    triple: str  # mingw-w64's target
    msvc_target: str  # clang's target for MSVC-style objects
    convention: Convention  # how its exports are called
    magic: int  # the optional header's: PE32 or PE32+
    relocation: str  # pefile's name of its one kind of base relocation
    hardening: tuple[str, ...]  # pefile's names of the header flags it must have

    @property
    def host_fixture(self) -> str:
        """The session fixture of its real host process (conftest.py)."""
        return f"{self.host}_host"

    @property
    def compiler(self) -> str:
        return f"{self.triple}-gcc"


_BOTH = ("IMAGE_FILE_DLL", "IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE", "IMAGE_DLLCHARACTERISTICS_NX_COMPAT")
_TEST = {
    "win32": ("i686-w64-mingw32", "i686-pc-windows-msvc", I686_STDCALL, pefile.OPTIONAL_HEADER_MAGIC_PE,
              "IMAGE_REL_BASED_HIGHLOW", (*_BOTH, "IMAGE_DLLCHARACTERISTICS_NO_SEH")),
    "win64": ("x86_64-w64-mingw32", "x86_64-pc-windows-msvc", X64, pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS,
              "IMAGE_REL_BASED_DIR64", (*_BOTH, "IMAGE_FILE_LARGE_ADDRESS_AWARE",
                                        "IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA")),
}
EDITIONS = {e.name: Edition(*dataclasses.astuple(e), *_TEST[e.name]) for e in kelmora_editions.EDITIONS}
WIN32, WIN64 = EDITIONS["win32"], EDITIONS["win64"]
DIST = WIN32.dist  # the published files, beside the win32 ones
VERSION = re.search(r"project\(kelmora VERSION (\d+\.\d+\.\d+)", (ROOT / "CMakeLists.txt").read_text())[1]


def other_edition(edition: Edition) -> Edition:
    """The edition that is not this one."""
    return next(e for e in EDITIONS.values() if e != edition)


def require_built(path, variable: str):
    """Fails the test, saying what to do, unless both DLLs are at `path(library)`."""
    missing = [str(path(lib)) for lib in tables.libraries() if not path(lib).exists()]
    if missing:
        pytest.fail(f"not built: {', '.join(missing)}; run scripts/build or set {variable}")


@functools.cache
def _parsed(path: Path) -> pefile.PE:
    return pefile.PE(str(path))


def skip_unless_chosen(config, host: str):
    """Skips the test unless this host was chosen (--host) and runs here; the skip says why."""
    if host not in config.kelmora_hosts:
        title = {e.host: e.host_title for e in EDITIONS.values()}.get(host, host)
        pytest.skip(config.kelmora_skips.get(host, f"{title} not chosen (--host)"))


def pe_of(edition: Edition, library: str) -> pefile.PE:
    """The edition's DLL, parsed once per process; fails the test, saying what to do, unless built."""
    require_built(edition.dll, edition.variable)
    return _parsed(edition.dll(library))


def editions_and_libraries(editions=None):
    """(edition, library) for each library of each edition, as parameters."""
    return [pytest.param(e, lib, id=f"{e.name}:{lib}") for e in (editions or EDITIONS.values())
            for lib in tables.libraries()]


def exports_for_case(library: str, case: tables.Case) -> list[tables.Export]:
    """The exports of a library that a case holds for: every name that the reference model says is
    the case's function (never the table's say: a name bound to the wrong function must fail)."""
    return [e for e in tables.exports_of(library).values() if reference.same_function(e.name, case.name)]


def cases_by_export(library: str) -> list[tuple[tables.Export, list[tables.Case]]]:
    """(export, its cases) for every export of the library, every name of a function included."""
    out = {}
    for c in tables.read_cases():
        for e in exports_for_case(library, c):
            out.setdefault(e.name, (e, []))[1].append(c)
    return list(out.values())


def case_calls() -> list[tuple[tables.Case, tables.Export]]:
    """Every case of core/cases.tsv, through every name of each library that it holds for."""
    return [(case, e) for case in tables.read_cases() for lib in tables.libraries()
            for e in exports_for_case(lib, case)]


def all_exports():
    """Every (library, export) row of the table, as pytest parameters with readable ids."""
    return [pytest.param(e, id=f"{e.library}:{e.name}") for e in tables.read_exports()]


def functions_of(library: str) -> list[tables.Export]:
    """One export per function of the library: an alias group shares one function."""
    first = {}
    for e in tables.exports_of(library).values():
        first.setdefault(e.serves, e)
    return list(first.values())


def paths_of_functions(pe, library: str):
    """(export, every path through its machine code) for each function of the library."""
    rvas = export_rvas(pe)
    return [(e, disasm.paths(pe, rvas[e.name])) for e in functions_of(library)]


def functions():
    """One export per function of each library, as parameters."""
    return [pytest.param(e, id=f"{e.library}:{e.serves}") for lib in tables.libraries() for e in functions_of(lib)]


# Floating-point states a host may leave behind when it calls (kelmora_tables.states): the short
# list, as (MXCSR, x87 control word).
DEFAULT_STATE = (states.DEFAULT_MXCSR, states.DEFAULT_FPCW)
STATES = [(s.mxcsr, s.fpcw) for s in states.SHORT]


def caller_state_kept(mxcsr: int, fpcw: int, result) -> bool:
    """The caller gets its floating-point control back: the x87 control word exactly, and MXCSR
    as mxcsr_kept says."""
    if (result.fpcw | X87_RESERVED) != (fpcw | X87_RESERVED):
        return False
    return mxcsr_kept(mxcsr, result.mxcsr)


def call_faults(dll, export, values, expected, misalignments=(0,)) -> list[str]:
    """What goes wrong when the export is called with these values in every state of STATES, at
    each stack offset given: a failed call, another result, another byte count, or the caller's
    floating-point control or registers not given back. All in one batch where the host allows."""
    where = [(mxcsr, fpcw, offset) for mxcsr, fpcw in STATES for offset in misalignments]
    calls = [(export.name, export.arg_types, values, export.result, {"mxcsr": m, "fpcw": f, "misalign": k})
             for m, f, k in where]
    faults = []
    for (mxcsr, fpcw, offset), r in zip(where, dll.call_many(calls)):
        at = f"{export.name} under MXCSR {mxcsr:#x}, x87 {fpcw:#x}" + (f", stack offset {offset}" if offset else "")
        if isinstance(r, CallError):
            faults.append(f"{at}: {r}")
        elif not compare.same(expected, r.value) or r.popped != (export.bytes if dll.stdcall else 0):
            faults.append(f"{at}: expected {compare.show(expected)}, got {compare.show(r.value)}, "
                          f"{r.popped} bytes removed")
        else:
            if not caller_state_kept(mxcsr, fpcw, r):
                faults.append(f"{at}: left MXCSR {r.mxcsr:#x}, x87 {r.fpcw:#x}")
            if not r.preserved:
                faults.append(f"{at}: changed a callee-saved register or the direction flag")
    return faults


def code_offset(pe, name: str) -> int:
    """The file offset of an export's code."""
    return pe.get_offset_from_rva(export_rvas(pe)[name])


def export_table_faults(rvas: dict[str, int], library: str) -> list[str]:
    """What is wrong with a DLL's exports ({name: rva}) against the table: a missing or extra
    name, an alias group split over several functions, or two groups sharing one."""
    expected = set(tables.exports_of(library))
    faults = [f"missing {n}" for n in sorted(expected - set(rvas))] + [f"extra {n}" for n in sorted(set(rvas) - expected)]
    groups: dict[str, set[int]] = {}
    for e in tables.exports_of(library).values():
        if e.name in rvas:
            groups.setdefault(e.serves, set()).add(rvas[e.name])
    faults += [f"{serves} is served by {len(a)} functions" for serves, a in groups.items() if len(a) != 1]
    if len(set(rvas.values())) != len(groups):
        faults.append("two alias groups share one function")
    return faults
