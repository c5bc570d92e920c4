"""The machine code of every export, path by path: the MXCSR guard, the x87, the stack."""
import re
import struct

import pefile
import pytest

from helpers import dll_path
from kelmora_host import disasm, tables

# SSE instructions that round, raise a flag or can trap, and so depend on MXCSR.
GUARDED = re.compile(r"^((add|sub|mul|div|sqrt|min|max|u?comi|cmp[a-z]*)[sp][sd]|cvt\w+)$")
# The only x87 instructions allowed: loading the result for the caller.
X87_LOADS = {"fld", "fldz", "fld1"}
PACKED_MEMORY = re.compile(r"^(mov[au]p[sd]|movdq[au]|\w+p[sd]|p\w+)$")


def functions(library):
    """(export, list of paths) for each function of the library, once per alias group."""
    pe = pefile.PE(str(dll_path(library)))
    rvas = {s.name.decode(): s.address for s in pe.DIRECTORY_ENTRY_EXPORT.symbols}
    seen = {}
    for e in tables.exports_of(library).values():
        seen.setdefault(e.serves, e)
    return pe, [(e, disasm.paths(pe, rvas[e.name])) for e in seen.values()]


def guard_faults(pe, path):
    """What is wrong with one path: a guarded instruction outside the guard, a stray x87 op, ..."""
    faults = []
    state = "caller"  # -> "ours" after loading 0x1F80, -> "restored" after loading the saved word
    saved = False
    for k, insn in enumerate(path):
        m, where = insn.mnemonic, f"{insn.address:#x} {insn.mnemonic} {insn.op_str}"
        if m == "stmxcsr":
            saved = True
        elif m == "ldmxcsr":
            const = disasm.absolute_address(insn)
            if const is None:
                state = "restored"
            else:
                rva = const - pe.OPTIONAL_HEADER.ImageBase
                word = struct.unpack("<I", pe.get_data(rva, 4))[0]
                if word != 0x1F80 or not saved:
                    faults.append(f"loads {word:#x} without saving the caller's MXCSR: {where}")
                state = "ours"
        elif GUARDED.match(m) and state != "ours":
            faults.append(f"outside the MXCSR guard: {where}")
        if m.startswith("f"):
            if m not in X87_LOADS:
                faults.append(f"x87 instruction other than the result load: {where}")
            elif [p.mnemonic for p in path[k + 1:]] != ["ret"]:
                faults.append(f"x87 load that is not the last step before ret: {where}")
        if m.startswith("v") or "fma" in m:
            faults.append(f"AVX or FMA instruction: {where}")
        if PACKED_MEMORY.match(m) and disasm.uses_memory_based_on(insn, {"esp", "ebp"}):
            faults.append(f"packed access to the stack, which is only 4-byte aligned: {where}")
    if state == "ours":
        faults.append("returns with 0x1F80 still in MXCSR")
    return faults


@pytest.mark.parametrize("library", tables.LIBRARIES)
def test_every_path_keeps_the_floating_point_contract(library):
    pe, funcs = functions(library)
    faults = [f"{e.name}: {f}" for e, paths in funcs for p in paths for f in guard_faults(pe, p)]
    assert not faults, "\n".join(faults)


@pytest.mark.parametrize("library", tables.LIBRARIES)
def test_every_path_returns_with_its_byte_count(library):
    _, funcs = functions(library)
    for e, paths in funcs:
        for p in paths:
            ret = p[-1]
            assert ret.mnemonic == "ret" and int(ret.op_str or "0", 0) == e.bytes, (e.name, ret.op_str)


def test_guard_check_sees_arithmetic_outside_the_guard():
    """The checker itself: an addsd after the restore, an fadd and a missing restore are faults."""
    from capstone import CS_ARCH_X86, CS_MODE_32, Cs

    cs = Cs(CS_ARCH_X86, CS_MODE_32)
    cs.detail = True

    class FakePe:
        class OPTIONAL_HEADER:
            ImageBase = 0x10000000

        def get_data(self, rva, n):
            return struct.pack("<I", 0x1F80)

    def faults(code):
        return guard_faults(FakePe(), list(cs.disasm(code, 0x10001000)))

    save, load, restore = b"\x0f\xae\x5c\x24\x04", b"\x0f\xae\x15\x00\x20\x00\x10", b"\x0f\xae\x54\x24\x04"
    addsd, fadd, ret = b"\xf2\x0f\x58\xc1", b"\xd8\xc1", b"\xc2\x08\x00"
    assert faults(save + load + addsd + restore + ret) == []
    assert faults(save + load + restore + addsd + ret)
    assert faults(save + load + addsd + ret)
    assert faults(save + load + addsd + restore + fadd + ret)
