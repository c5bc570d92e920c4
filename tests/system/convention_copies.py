"""Copies of a built DLL whose one export breaks the calling convention and still returns the right
value: registers the caller keeps changed, the direction flag left set, or the wrong number of
argument bytes removed. A copy is made from the DLL of the built archive: the export's entry in
the export address table points at a few instructions written into the spare bytes at the end of
the code section, which end by jumping to the real export; or (for the bytes removed) the
export's own `ret` is given another count.

Each copy is one row of COPIES: the edition, the export, what is done before the real export
runs, and the words a report of it must hold (a fit's report of a floating-point control word
left changed names no row: the road finds it after a run of rows).
"""
from dataclasses import dataclass
from pathlib import Path

import pefile

import patch_sites as sites


@dataclass(frozen=True)
class Copy:
    id: str
    edition: str  # "win32" (run in the emulator) or "win64" (the real x64 host)
    library: str
    export: str
    before: bytes  # run on entry, before the jump to the real export; b"" for a ret patch
    reported: str  # what the message names
    pops: int | None = None  # the ret's new count (win32)
    fit_reported: str | None = None  # what a fit's message says, where not "row 1: " + reported


COPIES = [
    Copy("x64-y_ch-xmm6-xmm7", "win64", "kelmora_exit", "y_ch",
         bytes.fromhex("0f57f6 0f57ff"), "y_ch broke the calling convention: changed XMM6, XMM7"),  # xorps
    Copy("x64-x_ch-r12-rsi-rdi-r15", "win64", "kelmora_exit", "x_ch",
         bytes.fromhex("4d31e4 4831f6 4831ff 4d31ff"), "x_ch broke the calling convention: changed RDI, RSI, R12, R15"),
    # ucomisd xmm0, xmm0; jnp +3; xor rbx, rbx: only a NaN lead (the fit's every call) changes RBX.
    Copy("x64-b_ch-rbx-for-a-nan-lead", "win64", "kelmora_exit", "b_ch",
         bytes.fromhex("660f2ec0 7b03 4831db"), "b_ch broke the calling convention: changed RBX"),
    Copy("x64-c_ch-xmm15", "win64", "kelmora", "c_ch", bytes.fromhex("450f57ff"),
         "c_ch broke the calling convention: changed XMM15"),
    Copy("x64-SUMy_ch-rbp", "win64", "kelmora", "SUMy_ch", bytes.fromhex("4831ed"),
         "SUMy_ch broke the calling convention: changed RBP"),
    Copy("x64-SUMxx_ch-direction-flag", "win64", "kelmora", "SUMxx_ch", bytes.fromhex("fd"),
         "SUMxx_ch broke the calling convention: changed the direction flag"),
    Copy("win32-c_ch-ebx", "win32", "kelmora", "c_ch", bytes.fromhex("31db"),
         "c_ch broke the calling convention: changed EBX"),
    Copy("win32-x_ch-esi-edi", "win32", "kelmora_exit", "x_ch", bytes.fromhex("31f6 31ff"),
         "x_ch broke the calling convention: changed ESI, EDI"),
    Copy("win32-SUMxy_ch-ebp", "win32", "kelmora_exit", "SUMxy_ch", bytes.fromhex("31ed"),
         "SUMxy_ch broke the calling convention: changed EBP"),
    Copy("win32-SUMxx_ch-direction-flag", "win32", "kelmora", "SUMxx_ch", bytes.fromhex("fd"),
         "SUMxx_ch broke the calling convention: changed the direction flag"),
    Copy("win32-b_ch-edi", "win32", "kelmora", "b_ch", bytes.fromhex("31ff"),
         "b_ch broke the calling convention: changed EDI"),
    # Each register the x64 caller keeps changed alone (the rows above change some only together):
    # xor r64, r64 or xorps xmmN, xmmN.
    *(Copy(f"x64-x_ch-{register.lower()}", "win64", "kelmora_exit", "x_ch", bytes.fromhex(code),
           f"x_ch broke the calling convention: changed {register}")
      for register, code in {"RDI": "4831ff", "RSI": "4831f6", "R12": "4d31e4", "R13": "4d31ed", "R14": "4d31f6",
                             "R15": "4d31ff", "XMM6": "0f57f6", "XMM7": "0f57ff",
                             **{f"XMM{k}": "450f57" + modrm for k, modrm in
                                {8: "c0", 9: "c9", 10: "d2", 11: "db", 12: "e4", 13: "ed", 14: "f6"}.items()}}.items()),
    Copy("win32-c_ch-removes-0x30", "win32", "kelmora", "c_ch", b"",
         "c_ch broke the calling convention: removed 48 argument bytes, not 52", pops=0x30),
    # More than it was given: ESP comes back inside the caller's frame, which the report must not
    # write into.
    Copy("win32-c_ch-removes-0x38", "win32", "kelmora", "c_ch", b"",
         "c_ch broke the calling convention: removed 56 argument bytes, not 52", pops=0x38),
    # The caller's MXCSR made 0x7F80 (round toward zero) below the stack pointer, then loaded: the
    # export keeps and gives back what it found, so the caller gets the wrong word back.
    Copy("x64-c_ch-mxcsr", "win64", "kelmora", "c_ch", bytes.fromhex("c74424f8807f0000 0fae5424f8"),
         "c_ch broke the calling convention: left MXCSR 0x7f80, not 0x1f80",
         fit_reported="the road failed: the DLL left MXCSR changed"),
    Copy("win32-SUMy_ch-mxcsr", "win32", "kelmora", "SUMy_ch", bytes.fromhex("c74424fc807f0000 0fae5424fc"),
         "SUMy_ch broke the calling convention: left MXCSR 0x7f80, not 0x1f80",
         fit_reported="the road failed: the DLL left MXCSR changed"),
    # The x87 control word made 0x037F (64-bit precision) the same way: fldcw.
    Copy("win32-b_ch-x87-control", "win32", "kelmora", "b_ch", bytes.fromhex("66c74424fc7f03 d96c24fc"),
         "b_ch broke the calling convention: left the x87 control word 0x037f, not 0x027f",
         fit_reported="the road failed: the DLL left the x87 control word changed"),
]


def with_pops(data: bytes, name: str, pops: int) -> bytes:
    """Every `ret N` of export `name` made `ret pops`."""
    pe = pefile.PE(data=data)
    for ret in sites.find(pe, name, "ret", r"0x[0-9a-f]+"):
        data = sites.with_immediate(data, pe, ret, pops)
    return data


def make(copy: Copy, dll: Path, folder: Path) -> Path:
    """The copy of `dll` (the built DLL of copy.library), in `folder` under the DLL's own name."""
    data = dll.read_bytes()
    if copy.pops is not None:
        data = with_pops(data, copy.export, copy.pops)
    else:
        data = sites.wrapped_export(data, pefile.PE(data=data), copy.export, copy.before)
    assert data != dll.read_bytes()
    out = folder / dll.name
    out.write_bytes(data)
    return out
