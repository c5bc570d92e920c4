"""The suite proves itself: each deliberately wrong copy of a DLL makes the test named beside it fail.

Each copy is the shipped DLL with a few bytes patched; its docstring says what it breaks and so
what the named test proves. Each copy is made once and gets one nested run of the suite
(nested_run.py) of every test named beside it, on every host they name; each test's own cases must
fail, so it is that test that must catch it.
"""
import json
import os
import shutil
import struct
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import pefile
import pytest

import nested_run as nested
import patch_sites as sites
from helpers import ROOT, WIN32, WIN64, code_offset, skip_unless_chosen
import kelmora_tables as tables
from kelmora_hosts.emulator import export_rvas

# Where each host's wrong copy goes, relative to the folder the failing run reads.
EDITION_FOLDER = {"emulator": ".", "wine": ".", "wine64": "win64"}


def breaks(export: str):
    """Names the export a wrong copy changes: its nested run takes that export's cases first, so
    that a test that stops at its first failure gets there without running the others."""
    def named(how):
        how.breaks = export
        return how
    return named


@breaks("ATRHI_ch")
def change_constant(data, pe):
    """ATRHI_ch hands back 0.0041 instead of 0.004."""
    old, new = struct.pack("<d", 0.004), struct.pack("<d", 0.0041)
    if data.count(old) != 1:
        raise sites.SiteNotFound(f"ATRHI_ch: the double 0.004 is in the file {data.count(old)} times, not once")
    return data.replace(old, new)


@breaks("SUMy_ch")
def wrong_byte_count(data, pe):
    """SUMy_ch removes 56 argument bytes instead of 60 (ret 0x38 for ret 0x3c), on every path."""
    for ret in sites.find(pe, "SUMy_ch", "ret", "0x3c"):
        data = sites.with_immediate(data, pe, ret, 0x38)
    return data


def missing_name(data, pe):
    """tsp_ch is exported as tsq_ch."""
    count = data.count(b"tsp_ch\x00")
    if count != 1:
        raise sites.SiteNotFound(f"tsp_ch: its name is in the file {count} times, not once")
    return data.replace(b"tsp_ch\x00", b"tsq_ch\x00")


@breaks("SUMy_ch")
def unguarded(data, pe):
    """SUMy_ch computes under the caller's MXCSR: its load of 0x1F80 becomes a nop. The emulator
    sees only wrong roundings; a real host dies on the first inexact add with every exception
    unmasked."""
    return sites.without_mxcsr_load(data, "SUMy_ch")


@breaks("regpatr_period_ch")
def x87_left_dirty(data, pe):
    """regpatr_period_ch returns its 0 but leaves a value on the x87 stack: xor eax,eax; fldz; ret 8.
    A host whose x87 stack fills up this way gets NaN from every later load."""
    ret = sites.one(sites.find(pe, "regpatr_period_ch", "ret", "8"), "regpatr_period_ch", "ret 8")
    return sites.replace(data, pe, "regpatr_period_ch", ret, b"\xd9\xee" + ret.bytes)


@breaks("SUMy_ch")
def writes_past_its_arguments(data, pe):
    """SUMy_ch keeps the caller's MXCSR 4 bytes past its 60-byte argument block, in the caller's
    frame, instead of in its own unused sum_yy slot ([esp+0x40] for [esp+0x2c]: the stmxcsr, the
    load of the saved word and the restoring ldmxcsr)."""
    slot = r"dword ptr \[esp \+ 0x2c\]"
    for mnemonic, operands in (("stmxcsr", slot), ("mov", r"e[a-z]x, " + slot), ("ldmxcsr", slot)):
        for insn in sites.find(pe, "SUMy_ch", mnemonic, operands):
            data = sites.with_displacement(data, pe, insn, 0x40)
    return data


@breaks("period_ch")
def clobbers_ebx(data, pe):
    """period_ch returns 100 by way of EBX, which the caller expects kept: mov ebx,100; mov eax,ebx."""
    run = sites.one(sites.runs(pe, "period_ch", ("mov", "eax, 0x64"), ("ret", "8")), "period_ch", "mov eax, 100; ret 8")
    return sites.replace(data, pe, "period_ch", run, bytes.fromhex("bb64000000 89d8 c20800"))


@breaks("SUMy_ch")
def unrestored(data, pe):
    """SUMy_ch's slow path leaves 0x1F80 in MXCSR: its restoring ldmxcsr [esp+disp8] becomes nops."""
    for restore in sites.find(pe, "SUMy_ch", "ldmxcsr", r"dword ptr \[esp \+ 0x[0-9a-f]+\]"):
        data = sites.replace(data, pe, "SUMy_ch", restore, b"\x90" * restore.size)
    return data


@breaks("y_ch")
def lead_through_a_float(data, pe):
    """y_ch hands lead back through a float (cvtsd2ss, cvtss2sd) instead of multiplying it by 1.0:
    7.5 and the other table leads survive, but a NaN lead loses the low bits of its payload."""
    for run in sites.runs(pe, "y_ch", ("movsd", r"xmm0, qword ptr \[0x[0-9a-f]+\]"),  # 1.0
                          ("mulsd", r"xmm0, qword ptr \[esp \+ 4\]")):  # lead
        new = bytes.fromhex("f20f5a442404 f30f5ac0")  # cvtsd2ss xmm0,[lead]; cvtss2sd xmm0,xmm0
        data = sites.replace(data, pe, "y_ch", run, new + b"\x90" * (sum(i.size for i in run) - len(new)))
    return data


def unsorted_names(data, pe):
    """The first two names of the export name table swap places, each keeping its ordinal: every
    name still finds its function by a linear search, but not by GetProcAddress's binary search."""
    d = pe.DIRECTORY_ENTRY_EXPORT.struct
    names, ordinals = pe.get_offset_from_rva(d.AddressOfNames), pe.get_offset_from_rva(d.AddressOfNameOrdinals)
    out = bytearray(data)
    out[names:names + 8] = data[names + 4:names + 8] + data[names:names + 4]
    out[ordinals:ordinals + 4] = data[ordinals + 2:ordinals + 4] + data[ordinals:ordinals + 2]
    return bytes(out)


def imports_kernel32(data, pe):
    """An import descriptor for KERNEL32 that imports no function: harmless to a loader, but the
    README says the DLLs import nothing. Written into the spare file bytes after a data section's
    contents, which the section then takes in."""
    imports = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]]
    execute = pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_EXECUTE"]
    used = lambda s: (s.Misc_VirtualSize + 7) & ~7  # noqa: E731
    section = next(s for s in pe.sections if not s.Characteristics & execute and s.SizeOfRawData - used(s) >= 0x48)
    rva = section.VirtualAddress + used(section)
    # names, -, -, DLL name, thunks; a null descriptor; null name and thunk lists; the DLL name
    table = struct.pack("<5I", rva + 0x28, 0, 0, rva + 0x38, rva + 0x30) + bytes(20) + bytes(16) + b"KERNEL32.dll\0"
    out = bytearray(data)
    at = section.PointerToRawData + used(section)
    out[at:at + len(table)] = table
    out[imports.get_file_offset():imports.get_file_offset() + 8] = struct.pack("<II", rva, 0x28)
    out[section.get_file_offset() + 8:section.get_file_offset() + 12] = struct.pack("<I", used(section) + 0x48)
    return bytes(out)


@breaks("SUMxx_ch")
def square_in_32_bits(data, pe):
    """SUMxx_ch squares x in 32 bits, wrapping for |x| > 46340 (mov eax,[esp+0x3c]; imul eax,eax;
    cvtsi2sd xmm0,eax): the fault the exact double square mended."""
    for run in sites.runs(pe, "SUMxx_ch", ("pxor", "xmm0, xmm0"), ("cvtsi2sd", r"xmm0, dword ptr \[esp \+ 0x3c\]"),
                          ("mulsd", "xmm0, xmm0")):
        data = sites.replace(data, pe, "SUMxx_ch", run, bytes.fromhex("8b44243c 0fafc0 f20f2ac0 909090"))
    return data


@breaks("exrsi_ch")
def sum_test_for_exrsi(data, pe):
    """exrsi_ch's side 1 tests value + bound < 1.0 instead of value < 1.0 - bound (addsd xmm1,xmm0,
    value += bound, for subsd xmm2,xmm0, 1.0 - bound): the same for real numbers, not where rounding
    decides. The edge grid holds values next to the computed boundary for decimal bounds."""
    for subsd, _ in sites.runs(pe, "exrsi_ch", ("subsd", "xmm2, xmm0"), ("comisd", "xmm2, xmm1")):
        data = sites.replace(data, pe, "exrsi_ch", subsd, bytes.fromhex("f20f58c8"))
    return data


@breaks("SUMy_ch")
def compare_never_holds(data, pe):
    """SUMy_ch's guard compares the caller's control bits with 0x1F81, which the and that cleared the
    six low bits never leaves: every call takes the slow path, with the right results, slowly."""
    compare = sites.one(sites.find(pe, "SUMy_ch", "cmp", r"e[a-z]x, 0x1f80"), "SUMy_ch", "cmp with 0x1f80")
    return sites.with_immediate(data, pe, compare, 0x1F81)


@breaks("SUMy_ch")
def fast_branch_removed(data, pe):
    """SUMy_ch's guard goes to the slow path whatever its test says (its jne made a jmp), as a compiler
    leaves it once it proves the compare can never hold: every path left is sound, none is direct."""
    _, jne = sites.one(sites.runs(pe, "SUMy_ch", ("cmp", r"e[a-z]x, 0x1f80"), ("jne", None)), "SUMy_ch",
                       "cmp with 0x1f80; jne")
    if jne.bytes[0] != 0x75:
        raise sites.SiteNotFound(f"SUMy_ch: the jne after the compare is encoded {jne.bytes.hex()}, not as rel8")
    return sites.replace(data, pe, "SUMy_ch", jne, b"\xeb" + bytes(jne.bytes[1:]))


@breaks("SUMy_ch")
def rounding_bits_ignored(data, pe):
    """SUMy_ch's fast-path test clears the rounding bits (13-14) along with the flags: and ax, 0x9fc0;
    cmp ax, 0x1f80 for and eax, -64; cmp eax, 0x1f80. A caller that asks for round-up and masks every
    exception (MXCSR 0x5F80) gets the direct path, and a sum rounded up."""
    run = sites.one(sites.runs(pe, "SUMy_ch", ("and", "eax, 0xffffffc0"), ("cmp", "eax, 0x1f80")), "SUMy_ch",
                    "and eax, -64; cmp eax, 0x1f80")
    return sites.replace(data, pe, "SUMy_ch", run, bytes.fromhex("6625c09f 663d801f"))


@breaks("tsl_ch")
def tsl_served_by_regl(data, pe):
    """tsl_ch's export address is regl_ch's function: 0.035 where tsl_ch gives -1 for a level in the
    band. The export table and the .def still say tsl_ch serves regp_ch."""
    symbols = {s.name.decode(): s for s in pe.DIRECTORY_ENTRY_EXPORT.symbols if s.name}
    for name in ("tsl_ch", "regl_ch"):
        if name not in symbols:
            raise sites.SiteNotFound(f"no export {name}")
    d = pe.DIRECTORY_ENTRY_EXPORT.struct
    at = pe.get_offset_from_rva(d.AddressOfFunctions + 4 * (symbols["tsl_ch"].ordinal - d.Base))
    if struct.unpack_from("<I", data, at)[0] != symbols["tsl_ch"].address:
        raise sites.SiteNotFound(f"tsl_ch: its export address is not at file offset {at:#x}")
    return data[:at] + struct.pack("<I", symbols["regl_ch"].address) + data[at + 4:]


@breaks("SUMyy_ch")
def x87_left_dirty_by_a_sum(data, pe):
    """SUMyy_ch returns its 0.0 and leaves a second one on the x87 stack: fldz; fldz; ret 60. Every
    row of a fit's road calls it, so the road's own check must see it."""
    return replace_function(data, pe, "SUMyy_ch", bytes.fromhex("d9ee d9ee c23c00"))


def make_wrong(how, target: Path, shown) -> None:
    """The DLL at target made into the wrong copy `how`; the test fails where there is nothing to patch."""
    data = target.read_bytes()
    try:
        patched = how(data, pefile.PE(data=data))
    except sites.SiteNotFound as e:
        pytest.fail(f"{how.__name__}: no place to patch in {shown}: {e}")
    assert patched != data
    target.write_bytes(patched)


def replace_function(data, pe, name, code: bytes):
    """The code of an export replaced from its start, which must leave every other function whole."""
    rvas = export_rvas(pe)
    start = rvas[name]
    assert all(not start < rva < start + len(code) for rva in rvas.values()), f"{name} is too short"
    at = code_offset(pe, name)
    return data[:at] + code + data[at + len(code):]


@breaks("exreg_ch")
def sse_compare_in_exreg(data, pe):
    """exreg_ch compares in SSE, the plain way, instead of on the bits: ucomisd, seta. That gives the
    right answer in the default state, but under denormals-are-zero a subnormal value equals a zero
    bound, and a signalling NaN traps with invalid-operation unmasked; the export has no guard."""
    if pe.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]:
        code = ("31c0 4183f901 7508 660f2eca 0f97c0 c3"  # xor eax,eax; side 1: ucomisd value,bound; seta
                " 4183f9ff 7508 660f2ed1 0f97c0 c3"  # side -1: ucomisd bound,value; seta
                " 4489c8 c3")  # any other side: mov eax,r9d
    else:
        code = ("8b4c241c 31c0 f20f1044240c f20f104c2414"  # ecx = side; xmm0 = value; xmm1 = bound
                " 83f901 750a 660f2ec1 0f97c0 c21c00"  # side 1: ucomisd value,bound; seta
                " 83f9ff 750a 660f2ec8 0f97c0 c21c00"  # side -1: ucomisd bound,value; seta
                " 89c8 c21c00")  # any other side
    return replace_function(data, pe, "exreg_ch", bytes.fromhex(code.replace(" ", "")))


# Every register the callee must keep, changed in one export, with the instructions that change
# it (before the real export runs) and what the check must name. x64: RBX, RBP, RDI, RSI, R12-R15,
# XMM6-XMM15 and RSP; win32: EBX, ESI, EDI, EBP (ESP is the argument bytes removed).
# Only for a NaN lead, the next two bytes run: tested on the bits, so that no MXCSR flag changes.
# x64: movq rax, xmm0; btr rax, 63; mov r11, 0x7ff0000000000000; cmp rax, r11; jbe over them.
NAN_LEAD_X64 = "66480f7ec0 480fbaf03f 49bb000000000000f07f 4c39d8 7602"
# win32, lead at [esp + 4]: mov eax, [esp + 8]; and eax, 0x7fffffff; cmp eax, 0x7ff00000; ja to
# them; jb over them; cmp dword [esp + 4], 0; je over them.
NAN_LEAD_WIN32 = "8b442408 25ffffff7f 3d0000f07f 7709 7209 837c240400 7402"
XMM_HIGH = {8: "c0", 9: "c9", 10: "d2", 11: "db", 12: "e4", 13: "ed", 14: "f6", 15: "ff"}  # xorps xmmN, xmmN
REGISTERS = {
    "win64": [
        ("kelmora_exit", "y_ch", "0f57f6 0f57ff", None, ["XMM6", "XMM7"]),  # xorps xmm6, xmm6; xorps xmm7, xmm7
        ("kelmora_exit", "x_ch", "4531e4 31f6 31ff 4531ff", None, ["R12", "RSI", "RDI", "R15"]),
        ("kelmora_exit", "b_ch", NAN_LEAD_X64 + "31db", None, ["RBX"]),  # xor ebx, ebx for a NaN lead only
        ("kelmora", "c_ch", "31ed", None, ["RBP"]),
        ("kelmora", "SUMy_ch", "4531ed", None, ["R13"]),
        ("kelmora", "SUMx_ch", "4531f6", None, ["R14"]),
        *(("kelmora_exit", "bb_ch", "450f57" + code, None, [f"XMM{k}"]) for k, code in XMM_HIGH.items()),
        ("kelmora", "gap_ch", "", "50", ["RSP"]),  # push rax after the real export: returns 8 bytes low
    ],
    "win32": [
        ("kelmora_exit", "b_ch", NAN_LEAD_WIN32 + "31db", None, ["EBX"]),
        ("kelmora", "c_ch", "31f6", None, ["ESI"]),
        ("kelmora", "SUMy_ch", "31ff", None, ["EDI"]),
        ("kelmora_exit", "y_ch", "31ed", None, ["EBP"]),
    ],
}




def changes_kept_registers(data, pe):
    """win32: each export of REGISTERS["win32"] in this DLL changes the register of its row, before
    the real export runs (EBX only for a NaN lead): the table the x64 check is held to, here where
    the emulator runs it."""
    library = pe.DIRECTORY_ENTRY_EXPORT.name.decode().removesuffix(".dll")
    for lib, name, before, after, _ in REGISTERS["win32"]:
        if lib == library:
            data = sites.wrapped_export(data, pefile.PE(data=data), name, bytes.fromhex(before))
    return data


@dataclass(frozen=True)
class Wrong:
    library: str
    how: Callable[[bytes, pefile.PE], bytes]  # the shipped bytes -> the wrong copy
    caught_by: str  # file::test function, under tests/system
    host: str = "emulator"  # the host it must fail on
    shows: str = ""  # what its failure must say, where the kind of failure matters
    # A part of the test's id: the cases that have it are all run, not only up to the first
    # failure, where what the failure must say shows only in some of them.
    within: str = ""

    @property
    def first(self) -> str:
        """What the ids of the cases of the export it breaks hold ("kelmora:SUMy_ch"), or ""."""
        export = getattr(self.how, "breaks", None)
        return f"{self.library}:{export}" if export else ""


CODE = "test_code.py::test_every_path_keeps_the_guard_and_the_calling_convention"
DIRECT = "test_code.py::test_every_export_that_rounds_has_a_path_that_computes_directly"
UNGUARDED = "test_code.py::test_exports_that_do_not_round_hold_no_sse_arithmetic_and_leave_mxcsr_alone"
# Every case of the table, in every floating-point state, at every stack offset.
CASES = "test_calls.py::test_table_case_bit_for_bit"
EDGES = "test_model.py::test_decisions_at_the_edges_in_every_state"
WRONG = [
    Wrong("kelmora", change_constant, CASES, shows="ATRHI_ch"),
    Wrong("kelmora", wrong_byte_count, "test_calls.py::test_removes_exactly_its_argument_bytes", shows="SUMy_ch"),
    Wrong("kelmora_exit", missing_name, "test_pe.py::test_exports_exactly_the_listed_names_undecorated_one_function_per_alias_group",
          shows="missing tsp_ch"),
    Wrong("kelmora_exit", unguarded, CODE, shows="SUMy_ch: outside the MXCSR guard"),
    Wrong("kelmora_exit", unguarded, CASES, shows="SUMy_ch under MXCSR"),
    # The real trap, in the cases whose add is inexact (an exact one only rounds the sign of a zero).
    Wrong("kelmora_exit", unguarded, CASES, "wine", "exception c00002b5", within="SUMy_ch"),
    Wrong("kelmora_exit", unguarded, CASES, "wine64", "exception c0000", within="SUMy_ch"),
    Wrong("kelmora", unrestored, CODE, shows="SUMy_ch: returns with 0x1F80 still in MXCSR"),
    Wrong("kelmora", unrestored, CASES, shows="SUMy_ch under MXCSR"),
    Wrong("kelmora_exit", x87_left_dirty, CASES, shows="leaves 1 values on the x87 stack"),
    Wrong("kelmora", writes_past_its_arguments, CASES, shows="outside its argument block"),
    Wrong("kelmora", clobbers_ebx, CASES, shows="period_ch under MXCSR 0x1f80, x87 0x27f: changed a callee-saved register"),
    *(Wrong(lib, changes_kept_registers, CASES, shows=f"{name} under MXCSR 0x1f80, x87 0x27f: changed a callee-saved "
            "register", within=name) for lib, name, _, _, _ in REGISTERS["win32"]),
    Wrong("kelmora_exit", lead_through_a_float, CASES, shows="y_ch"),
    Wrong("kelmora_exit", unsorted_names, "test_pe.py::test_export_names_are_sorted", shows="SUMxx_ch"),
    Wrong("kelmora", imports_kernel32, "test_pe.py::test_imports_nothing", shows="an import descriptor"),
    Wrong("kelmora", square_in_32_bits, CASES, shows="SUMxx_ch"),
    Wrong("kelmora_exit", sum_test_for_exrsi, EDGES, shows="exrsi_ch"),
    Wrong("kelmora_exit", sse_compare_in_exreg, UNGUARDED, shows="exreg_ch: "),
    Wrong("kelmora_exit", sse_compare_in_exreg, EDGES, shows="exreg_ch"),
    Wrong("kelmora_exit", sse_compare_in_exreg, UNGUARDED, "wine64", "exreg_ch: "),
    Wrong("kelmora_exit", sse_compare_in_exreg, EDGES, "wine64", "exception c0000"),
    # Right results, slowly: only the machine code shows that no path computes directly.
    Wrong("kelmora", compare_never_holds, DIRECT, shows="computes without ldmxcsr: SUMy_ch"),
    Wrong("kelmora", compare_never_holds, DIRECT, "wine64", "computes without ldmxcsr: SUMy_ch"),
    Wrong("kelmora", fast_branch_removed, DIRECT, shows="computes without ldmxcsr: SUMy_ch"),
    Wrong("kelmora", rounding_bits_ignored, CASES, shows="SUMy_ch under MXCSR 0x5f80"),
    Wrong("kelmora", rounding_bits_ignored, CASES, "wine64", "SUMy_ch under MXCSR 0x5f80"),
    Wrong("kelmora_exit", tsl_served_by_regl, CASES, shows="tsl_ch"),
    Wrong("kelmora_exit", tsl_served_by_regl, CASES, "wine64", "tsl_ch"),
    # The fit's road, run by the hosts themselves, and its exact check.
    Wrong("kelmora_exit", x87_left_dirty_by_a_sum, "test_fit.py::test_the_hosts_road_is_the_per_call_road",
          shows="the DLL left values on the x87 stack"),
    Wrong("kelmora_exit", square_in_32_bits, "test_fit.py::test_the_exact_fit_holds_beyond_the_32_bit_square",
          shows="largest relative difference"),
]


@dataclass(frozen=True)
class NestedReport:
    """What one nested run on a wrong copy did: how many cases of each planned test ran, and
    every failure with the planned tests it is a case of."""
    tests: list[Wrong]
    ran: list[int]
    failures: list[dict]
    output: str

    def failures_of(self, wrong: Wrong) -> list[str]:
        k = self.tests.index(wrong)
        return [f["text"] for f in self.failures if k in f["tests"]]


def nested_run(how, hosts: list[str], folder) -> NestedReport:
    """One run of the suite on the copy that `how` makes, of every test that must catch it, on
    every host of those here: each edition's DLL is patched where a test of it must fail."""
    tests = [w for w in WRONG if w.how is how and w.host in hosts]
    shutil.copytree(WIN64.dist, folder / "win64", ignore=shutil.ignore_patterns("*.zip"))
    for lib in tables.libraries():
        shutil.copy(WIN32.dll(lib), folder / f"{lib}.dll")
    for target in sorted({folder / EDITION_FOLDER[w.host] / f"{w.library}.dll" for w in tests}):
        make_wrong(how, target, target.relative_to(folder))
    plan, report = folder / "plan.json", folder / "report.json"
    plan.write_text(json.dumps({"report": str(report), "tests": [
        {"test": w.caught_by, "host": w.host, "within": w.within, "first": w.first} for w in tests]}))
    env = dict(os.environ, KELMORA_DIST=str(folder), KELMORA_DIST64=str(folder / "win64"),
               KELMORA_EXAMPLES="30", **{nested.PLAN: str(plan)})
    nodes = list(dict.fromkeys(f"tests/system/{w.caught_by}" for w in tests))
    code, printed = nested.run_pytest(["-q", "-p", "no:cacheprovider", f"--basetemp={folder / 'tmp'}",
                                       "--host", ",".join(sorted({w.host for w in tests})), *nodes],
                                      env, ROOT, timeout=600)
    output = printed[-5000:]
    assert code == 1 and report.exists(), output
    result = json.loads(report.read_text())
    return NestedReport(tests, result["ran"], result["failures"], output)


@pytest.fixture(scope="session")
def nested_runs(request, tmp_path_factory):
    """The nested run of each wrong copy, made once: all the tests of one copy are in one xdist
    group, so that they share it."""
    done = {}

    def of(how) -> NestedReport:
        if how not in done:
            hosts = [h for h in ("emulator", "wine", "wine64") if h == "emulator" or h in request.config.kelmora_hosts]
            done[how] = nested_run(how, hosts, tmp_path_factory.mktemp(how.__name__))
        return done[how]
    return of


# The copies' nested runs are shared out over this many xdist groups, each run by one worker, one
# copy after another: each nested run is forked from its worker's one fork server, which costs
# seconds of CPU to start, and a few groups still finish well within the run.
GROUPS = 2
COPIES = list(dict.fromkeys(w.how for w in WRONG))


def group_of(wrong: Wrong) -> str:
    return f"wrong-copies-{COPIES.index(wrong.how) % GROUPS}"


def wrong_id(w: Wrong) -> str:
    return f"{w.how.__name__}-{w.caught_by.split('::')[1]}-{w.host}" + (f"-{w.within}" if w.within else "")


@pytest.mark.parametrize("wrong", [pytest.param(w, marks=pytest.mark.xdist_group(group_of(w)), id=wrong_id(w))
                                   for w in WRONG])
def test_suite_fails_on_a_wrong_copy(wrong, request, nested_runs):
    if wrong.host != "emulator":
        skip_unless_chosen(request.config, wrong.host)
    run = nested_runs(wrong.how)
    failures = run.failures_of(wrong)
    where = f"{wrong.caught_by} on {wrong.host}"
    assert run.ran[run.tests.index(wrong)], f"no case of {where} ran:\n{run.output}"
    assert failures, f"{where} did not fail:\n{run.output}"
    assert any(wrong.shows in text for text in failures), f"{where} failed without {wrong.shows!r}:\n" + failures[0][-2000:]
