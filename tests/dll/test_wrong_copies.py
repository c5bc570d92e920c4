"""The suite proves itself: each deliberately wrong copy of a DLL makes the test named beside it fail.

Each copy is the shipped DLL with a few bytes patched; its docstring says what it breaks and so
what the named test proves. The named test is run alone, so it is that test that must catch it.
"""
import os
import re
import shutil
import struct
import subprocess
import sys
from collections.abc import Callable
from dataclasses import dataclass

import pefile
import pytest

from helpers import DIST64, ROOT, code_offset, dll_path, without_mxcsr_load
from kelmora_judge import tables
from kelmora_hosts.emulator import export_rvas

# Where each host's wrong copy goes, relative to the folder the failing run reads.
EDITION_FOLDER = {"emulator": ".", "wine": ".", "wine64": "win64"}


def patch(data, pe, name, old: str, new: str, within=64):
    """`old` (hex; ?? for any byte) replaced by `new` once, in the first `within` bytes of an
    export's code."""
    old_hex, new_b = old.replace(" ", ""), bytes.fromhex(new.replace(" ", ""))
    pattern = re.compile(b"".join(b"." if old_hex[k:k + 2] == "??" else re.escape(bytes.fromhex(old_hex[k:k + 2]))
                                  for k in range(0, len(old_hex), 2)), re.S)
    assert len(old_hex) // 2 == len(new_b)
    start = code_offset(pe, name)
    found = pattern.search(data, start, start + within)
    assert found, f"{old} not in {name}"
    return data[:found.start()] + new_b + data[found.end():]


def change_constant(data, pe):
    """ATRHI_ch hands back 0.0041 instead of 0.004."""
    old, new = struct.pack("<d", 0.004), struct.pack("<d", 0.0041)
    assert data.count(old) == 1
    return data.replace(old, new)


def wrong_byte_count(data, pe):
    """SUMy_ch removes 56 argument bytes instead of 60 (ret 0x38 for ret 0x3c)."""
    return patch(data, pe, "SUMy_ch", "c23c00", "c23800")


def missing_name(data, pe):
    """tsp_ch is exported as tsq_ch."""
    assert data.count(b"tsp_ch\x00") == 1
    return data.replace(b"tsp_ch\x00", b"tsq_ch\x00")


def unguarded(data, pe):
    """SUMy_ch computes under the caller's MXCSR: its load of 0x1F80 becomes a nop. The emulator
    sees only wrong roundings; a real host dies on the first inexact add with every exception
    unmasked."""
    return without_mxcsr_load(data, "SUMy_ch")


def x87_left_dirty(data, pe):
    """regpatr_period_ch returns its 0 but leaves a value on the x87 stack: xor eax,eax; fldz; ret 8.
    A host whose x87 stack fills up this way gets NaN from every later load."""
    return patch(data, pe, "regpatr_period_ch", "31c0 c20800 90 90", "31c0 d9ee c20800")


def writes_past_its_arguments(data, pe):
    """SUMy_ch keeps the caller's MXCSR 4 bytes past its 60-byte argument block, in the caller's
    frame, instead of in its own unused sum_yy slot ([esp+0x40] for [esp+0x2c]: the stmxcsr, the
    load of the saved word and the restoring ldmxcsr)."""
    data = patch(data, pe, "SUMy_ch", "0fae5c242c", "0fae5c2440")  # stmxcsr
    data = patch(data, pe, "SUMy_ch", "8b44242c", "8b442440")  # mov eax, the saved word
    return patch(data, pe, "SUMy_ch", "0fae54242c", "0fae542440", within=96)  # the restore


def clobbers_ebx(data, pe):
    """period_ch returns 100 by way of EBX, which the caller expects kept: mov ebx,100; mov eax,ebx."""
    return patch(data, pe, "period_ch", "b864000000 c20800 90 90", "bb64000000 89d8 c20800")


def unrestored(data, pe):
    """SUMy_ch's slow path leaves 0x1F80 in MXCSR: its restoring ldmxcsr [esp+disp8] becomes nops."""
    start = code_offset(pe, "SUMy_ch")
    at = data.index(b"\x0f\xae\x54\x24", start)
    assert at - start < 96
    return data[:at] + b"\x90" * 5 + data[at + 5:]


def lead_through_a_float(data, pe):
    """y_ch hands lead back through a float (cvtsd2ss, cvtss2sd) instead of multiplying it by 1.0:
    7.5 and the other table leads survive, but a NaN lead loses the low bits of its payload."""
    return patch(data, pe, "y_ch", "f20f1005 ???????? f20f59442404",  # movsd xmm0,[1.0]; mulsd xmm0,[lead]
                 "f20f5a442404 f30f5ac0 90909090")  # cvtsd2ss xmm0,[lead]; cvtss2sd xmm0,xmm0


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
    README says the DLLs import nothing. Written into the .idata section's spare file bytes."""
    imports = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]]
    rva = imports.VirtualAddress
    idata = next(s for s in pe.sections if s.VirtualAddress == rva)
    assert idata.SizeOfRawData >= 0x40
    descriptor = struct.pack("<5I", rva + 0x28, 0, 0, rva + 0x30, rva + 0x2C)  # names, -, -, DLL name, thunks
    table = descriptor + bytes(20) + bytes(8) + b"KERNEL32.dll\x00"
    out = bytearray(data)
    at = idata.PointerToRawData
    out[at:at + len(table)] = table
    out[imports.get_file_offset() + 4:imports.get_file_offset() + 8] = struct.pack("<I", 0x28)  # Size
    out[idata.get_file_offset() + 8:idata.get_file_offset() + 12] = struct.pack("<I", 0x40)  # VirtualSize
    return bytes(out)


def square_in_32_bits(data, pe):
    """SUMxx_ch squares x in 32 bits, wrapping for |x| > 46340 (mov eax,[esp+0x3c]; imul eax,eax;
    cvtsi2sd xmm0,eax): the fault the exact double square mended."""
    return patch(data, pe, "SUMxx_ch", "660fefc0 f20f2a44243c f20f59c0",  # pxor; cvtsi2sd xmm0,[x]; mulsd
                 "8b44243c 0fafc0 f20f2ac0 909090")


def sum_test_for_exrsi(data, pe):
    """exrsi_ch's side 1 tests value + bound < 1.0 instead of value < 1.0 - bound (addsd xmm1,xmm0,
    value += bound, for subsd xmm2,xmm0, 1.0 - bound): the same for real numbers, not where rounding
    decides. The model comparison finds it only by drawing values next to the computed boundary."""
    return patch(data, pe, "exrsi_ch", "f20f5cd0 660f2fd1", "f20f58c8 660f2fd1", within=96)


def replace_function(data, pe, name, code: bytes):
    """The code of an export replaced from its start, which must leave every other function whole."""
    rvas = export_rvas(pe)
    start = rvas[name]
    assert all(not start < rva < start + len(code) for rva in rvas.values()), f"{name} is too short"
    at = code_offset(pe, name)
    return data[:at] + code + data[at + len(code):]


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


@dataclass(frozen=True)
class Wrong:
    library: str
    how: Callable[[bytes, pefile.PE], bytes]  # the shipped bytes -> the wrong copy
    caught_by: str  # file::test function, under tests/dll
    host: str = "emulator"  # the --host of the run that must fail
    shows: str = ""  # what its failure must say, where the kind of failure matters


WRONG = [
    Wrong("kelmora", change_constant, "test_calls.py::test_table_case_bit_for_bit"),
    Wrong("kelmora", wrong_byte_count, "test_calls.py::test_removes_exactly_its_argument_bytes"),
    Wrong("kelmora_exit", missing_name, "test_pe.py::test_exports_exactly_the_listed_names_undecorated"),
    Wrong("kelmora_exit", unguarded, "test_code.py::test_every_path_keeps_the_guard_and_the_calling_convention"),
    Wrong("kelmora_exit", unguarded, "test_model.py::test_table_cases_in_every_state"),
    Wrong("kelmora_exit", unguarded, "test_model.py::test_table_cases_in_every_state", "wine", "exception c00002b5"),
    Wrong("kelmora_exit", unguarded, "test_model.py::test_table_cases_in_every_state", "wine64", "exception c0000"),
    Wrong("kelmora", unrestored, "test_code.py::test_every_path_keeps_the_guard_and_the_calling_convention"),
    Wrong("kelmora", unrestored, "test_model.py::test_table_cases_in_every_state"),
    Wrong("kelmora_exit", x87_left_dirty, "test_calls.py::test_table_case_bit_for_bit"),
    Wrong("kelmora", writes_past_its_arguments, "test_calls.py::test_table_case_bit_for_bit"),
    Wrong("kelmora", clobbers_ebx, "test_calls.py::test_table_case_bit_for_bit"),
    Wrong("kelmora_exit", lead_through_a_float, "test_calls.py::test_table_case_bit_for_bit"),
    Wrong("kelmora_exit", unsorted_names, "test_pe.py::test_export_names_are_sorted"),
    Wrong("kelmora", imports_kernel32, "test_pe.py::test_imports_nothing"),
    Wrong("kelmora", square_in_32_bits, "test_calls.py::test_table_case_bit_for_bit"),
    Wrong("kelmora_exit", sum_test_for_exrsi, "test_model.py::test_matches_the_model_in_every_state"),
    Wrong("kelmora_exit", sse_compare_in_exreg,
          "test_code.py::test_exports_that_do_not_round_hold_no_sse_arithmetic_and_leave_mxcsr_alone"),
    Wrong("kelmora_exit", sse_compare_in_exreg, "test_model.py::test_decisions_at_the_edges_in_every_state"),
    Wrong("kelmora_exit", sse_compare_in_exreg,
          "test_code.py::test_exports_that_do_not_round_hold_no_sse_arithmetic_and_leave_mxcsr_alone", "wine64"),
    Wrong("kelmora_exit", sse_compare_in_exreg, "test_model.py::test_decisions_at_the_edges_in_every_state", "wine64",
          "exception c0000"),
]


@pytest.mark.parametrize("wrong", WRONG, ids=[f"{w.how.__name__}-{w.caught_by.split('::')[1]}-{w.host}" for w in WRONG])
def test_suite_fails_on_a_wrong_copy(tmp_path, wrong, request):
    if wrong.host != "emulator" and wrong.host not in request.config.kelmora_hosts:
        pytest.skip(request.config.kelmora_skips.get(wrong.host, f"{wrong.host} not chosen (--host)"))
    shutil.copytree(DIST64, tmp_path / "win64", ignore=shutil.ignore_patterns("*.zip"))
    for lib in tables.LIBRARIES:
        shutil.copy(dll_path(lib), tmp_path / f"{lib}.dll")
    target = tmp_path / EDITION_FOLDER[wrong.host] / f"{wrong.library}.dll"
    data = target.read_bytes()
    patched = wrong.how(data, pefile.PE(data=data))
    assert patched != data
    target.write_bytes(patched)
    env = dict(os.environ, KELMORA_DIST=str(tmp_path), KELMORA_DIST64=str(tmp_path / "win64"),
               KELMORA_EXAMPLES="30")
    node = f"tests/dll/{wrong.caught_by}"
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider",
                          "--host", wrong.host, node], cwd=ROOT, env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 1, run.stdout[-2000:] + run.stderr[-2000:]
    assert f"FAILED {node}[" in run.stdout or f"FAILED {node} " in run.stdout, run.stdout[-2000:]
    assert wrong.shows in run.stdout, run.stdout[-2000:]
