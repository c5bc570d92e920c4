"""The x64 edition, without running it: export and import tables, PE header, unwind data, and
the machine code of every path of every export (its import libraries: test_release.py).

The DLLs come from $KELMORA_DIST64 (default dist/win64). The emulator runs 32-bit images only,
so nothing here calls an x64 export; the code check below is static. What it cannot follow it
reports as a fault instead of passing: a call, an indirect jump, a loop (disasm.paths refuses
them), a change of RSP (the frame-relative checks assume none), and a test of the caller's MXCSR
in any form other than "load the saved word, optionally clear the six flag bits, compare with
0x1F80, branch on equal".
"""
import re
import struct

import pefile
import pytest
from capstone import CS_AC_WRITE
from capstone.x86 import X86_OP_IMM, X86_OP_MEM, X86_OP_REG

from helpers import (MXCSR_DEPENDENT, dll64_path, export_table_faults, paths_of_functions, require_built,
                     unguarded_faults)
from kelmora_judge import disasm, tables
from kelmora_call.cli import main
from kelmora_hosts.emulator import export_rvas

LIBS = tables.LIBRARIES
DEFAULT_MXCSR = 0x1F80
STATUS_FLAGS = 0x3F

# Callee-saved in the Microsoft x64 convention (RSP is checked on its own).
NONVOLATILE = {"rbx", "rbp", "rdi", "rsi", "r12", "r13", "r14", "r15"} | {f"xmm{k}" for k in range(6, 16)}
_GPR_FAMILIES = {n: f"r{n[1:]}" if n.startswith("e") else f"r{n}" for n in
                 ("eax", "ebx", "ecx", "edx", "esi", "edi", "ebp", "esp")}


def full_register(name: str) -> str:
    """The 64-bit (or XMM) register a register name is part of: eax -> rax, r9d -> r9, al -> rax."""
    if name.startswith(("xmm", "ymm", "zmm")):
        return "xmm" + name[3:]
    m = re.fullmatch(r"r(\d+)[bwd]?", name)
    if m:
        return f"r{m[1]}"
    legacy = {"al": "rax", "ah": "rax", "ax": "rax", "bl": "rbx", "bh": "rbx", "bx": "rbx", "cl": "rcx",
              "ch": "rcx", "cx": "rcx", "dl": "rdx", "dh": "rdx", "dx": "rdx", "sil": "rsi", "si": "rsi",
              "dil": "rdi", "di": "rdi", "bpl": "rbp", "bp": "rbp", "spl": "rsp", "sp": "rsp"}
    return legacy.get(name) or _GPR_FAMILIES.get(name) or name


def written_registers(insn) -> set[str]:
    return {full_register(insn.reg_name(r)) for r in insn.regs_access()[1]}


@pytest.fixture(scope="module")
def pes():
    require_built(dll64_path, "KELMORA_DIST64")
    return {lib: pefile.PE(str(dll64_path(lib))) for lib in LIBS}


# --- tables and header -------------------------------------------------------------------------

@pytest.mark.parametrize("library", LIBS)
def test_exports_exactly_the_table_names_undecorated_with_aliases_shared(pes, library):
    assert export_table_faults(export_rvas(pes[library]), library) == []


@pytest.mark.parametrize("library", LIBS)
def test_imports_nothing_at_all(pes, library):
    pe = pes[library]
    assert not getattr(pe, "DIRECTORY_ENTRY_IMPORT", []), "an import descriptor"
    for directory in ("IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT", "IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT",
                      "IMAGE_DIRECTORY_ENTRY_TLS"):
        d = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY[directory]]
        assert (d.VirtualAddress, d.Size) == (0, 0), directory


@pytest.mark.parametrize("library", LIBS)
def test_header_is_a_hardened_amd64_dll(pes, library):
    pe = pes[library]
    assert pe.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]
    assert pe.OPTIONAL_HEADER.Magic == pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS
    characteristics = pe.FILE_HEADER.Characteristics
    assert characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_DLL"]
    assert characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_LARGE_ADDRESS_AWARE"]
    assert not characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_RELOCS_STRIPPED"]
    flags = pe.OPTIONAL_HEADER.DllCharacteristics
    for flag in ("DYNAMIC_BASE", "HIGH_ENTROPY_VA", "NX_COMPAT"):
        assert flags & pefile.DLL_CHARACTERISTICS[f"IMAGE_DLLCHARACTERISTICS_{flag}"], flag
    write = pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_WRITE"]
    execute = pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_EXECUTE"]
    assert not [s.Name for s in pe.sections if s.Characteristics & write and s.Characteristics & execute]


@pytest.mark.parametrize("library", LIBS)
def test_relocations_are_present_and_point_at_addresses_in_the_image(pes, library):
    pe = pes[library]
    dir64 = pefile.RELOCATION_TYPE["IMAGE_REL_BASED_DIR64"]
    absolute = pefile.RELOCATION_TYPE["IMAGE_REL_BASED_ABSOLUTE"]
    entries = [e for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []) for e in block.entries]
    assert [e for e in entries if e.type == dir64], "dynamic base without a relocation"
    assert {e.type for e in entries} <= {dir64, absolute}, "a relocation other than a 64-bit address"
    base, size = pe.OPTIONAL_HEADER.ImageBase, pe.OPTIONAL_HEADER.SizeOfImage
    for e in entries:
        if e.type == dir64:
            target = struct.unpack("<Q", pe.get_data(e.rva, 8))[0]
            assert base <= target < base + size, f"fixup at {e.rva:#x} holds {target:#x}"


# --- unwind data -------------------------------------------------------------------------------

def unwind_faults(pe, name, paths):
    """A function that moves RSP needs a RUNTIME_FUNCTION covering all of it, with unwind codes."""
    insns = [i for p in paths for i in p]
    moves = [i for i in insns if "rsp" in written_registers(i) and not i.mnemonic.startswith("ret")]
    if not moves:
        return []
    base = pe.OPTIONAL_HEADER.ImageBase
    first, last = min(i.address for i in insns) - base, max(i.address + i.size for i in insns) - base
    entries = [e for e in getattr(pe, "DIRECTORY_ENTRY_EXCEPTION", [])
               if e.struct.BeginAddress <= first and last <= e.struct.EndAddress]
    where = f"{name}: moves RSP at {moves[0].address:#x} ({moves[0].mnemonic} {moves[0].op_str})"
    if not entries:
        return [f"{where} without unwind data covering it"]
    info = entries[0].unwindinfo
    if info is None or (info.CountOfCodes == 0 and info.FrameRegister == 0):
        return [f"{where}, but its unwind data records no stack operation"]
    return []


@pytest.mark.parametrize("library", LIBS)
def test_every_function_that_moves_rsp_has_unwind_data(pes, library):
    pe = pes[library]
    faults = [f for e, paths in paths_of_functions(pe, library) for f in unwind_faults(pe, e.name, paths)]
    faults += unwind_faults(pe, "DllMain", disasm.paths(pe, pe.OPTIONAL_HEADER.AddressOfEntryPoint))
    assert not faults, "\n".join(faults)
    entries = [(e.struct.BeginAddress, e.struct.EndAddress) for e in getattr(pe, "DIRECTORY_ENTRY_EXCEPTION", [])]
    assert entries == sorted(entries) and all(b < e for b, e in entries), "unsorted or empty unwind entries"
    assert all(e1 <= b2 for (_, e1), (b2, _) in zip(entries, entries[1:])), "overlapping unwind entries"


# --- machine code ------------------------------------------------------------------------------

def stack_slot(insn, op):
    """The offset from RSP that a memory operand names, or None if it is not [rsp + constant]."""
    if op.type != X86_OP_MEM or op.mem.index != 0 or insn.reg_name(op.mem.base) != "rsp":
        return None
    return op.mem.disp


def path_faults(pe, path, argument_slots):
    """What is wrong with one path of an export (see the module docstring for what it follows).

    MXCSR state: "caller" (unknown modes) -> "default" (the saved word tested equal to 0x1F80)
    or "ours" (0x1F80 loaded) -> "restored" (the saved word loaded back).
    """
    faults = []
    state, saved_slot = "caller", None
    tags = {}  # register -> "word" (the saved MXCSR) or "control" (it without the flag bits)
    flags_hold = None  # "control == 0x1F80" while the last flags came from that comparison
    # The callee owns the caller's 32-byte home area and its stack arguments.
    owned = range(8, 8 + 8 * max(4, argument_slots))
    for k, insn in enumerate(path):
        m, where = insn.mnemonic, f"{insn.address:#x} {insn.mnemonic} {insn.op_str}"
        written = written_registers(insn)
        untag = written  # registers whose tag this instruction ends
        if m.startswith("ret"):
            if insn.op_str:
                faults.append(f"ret removes argument bytes on x64: {where}")
            break
        if "rsp" in written:
            faults.append(f"cannot follow a change of RSP: {where}")
        for r in written & NONVOLATILE:
            faults.append(f"writes callee-saved {r}: {where}")
        for op in insn.operands:
            if op.type == X86_OP_MEM and (op.access & CS_AC_WRITE or m == "stmxcsr"):  # capstone: "read"
                slot = stack_slot(insn, op)
                if slot not in owned:
                    faults.append(f"writes memory outside its own argument slots: {where}")
                elif slot == saved_slot and m != "stmxcsr":
                    faults.append(f"overwrites the saved MXCSR: {where}")
        if m.startswith("f"):
            faults.append(f"x87 instruction: {where}")
        if m.startswith("v") or "fma" in m:
            faults.append(f"AVX or FMA instruction: {where}")

        new_flags = None
        if m == "stmxcsr":
            saved_slot = stack_slot(insn, insn.operands[0])
            if saved_slot is None:
                faults.append(f"saves MXCSR outside its argument slots: {where}")
        elif m == "ldmxcsr":
            const = disasm.absolute_address(insn)
            if const is not None:
                word = struct.unpack("<I", pe.get_data(const - pe.OPTIONAL_HEADER.ImageBase, 4))[0]
                if word != DEFAULT_MXCSR or saved_slot is None:
                    faults.append(f"loads {word:#x} without saving the caller's MXCSR: {where}")
                state = "ours"
            elif stack_slot(insn, insn.operands[0]) == saved_slot and saved_slot is not None:
                state = "restored"
            else:
                faults.append(f"loads MXCSR from where it saved none: {where}")
                state = "caller"
        elif m == "mov" and len(insn.operands) == 2 and insn.operands[0].type == X86_OP_REG:
            source = insn.operands[1]
            if saved_slot is not None and stack_slot(insn, source) == saved_slot and source.size == 4:
                tags[full_register(insn.reg_name(insn.operands[0].reg))] = "word"
                untag = set()
        elif m == "and" and insn.operands[1].type == X86_OP_IMM:
            r = full_register(insn.reg_name(insn.operands[0].reg)) if insn.operands[0].type == X86_OP_REG else None
            mask = insn.operands[1].imm & 0xFFFFFFFF
            if tags.get(r) == "word" and mask | STATUS_FLAGS == 0xFFFFFFFF:
                tags[r] = "control"
                untag = set()
        elif m == "cmp" and insn.operands[0].type == X86_OP_REG and insn.operands[1].type == X86_OP_IMM:
            r = full_register(insn.reg_name(insn.operands[0].reg))
            if tags.get(r) in ("word", "control") and insn.operands[1].imm == DEFAULT_MXCSR:
                new_flags = "control == 0x1F80"
        elif m in ("je", "jne") and flags_hold and k + 1 < len(path):
            target = insn.operands[0].imm
            fallthrough = insn.address + insn.size
            if target != fallthrough:
                taken = path[k + 1].address == target
                if taken == (m == "je"):
                    state = "default"
        if MXCSR_DEPENDENT.match(m) and state not in ("default", "ours"):
            faults.append(f"outside the MXCSR guard: {where}")
        for r in untag:
            tags.pop(r, None)
        if new_flags or "rflags" in written:
            flags_hold = new_flags
    if state == "ours":
        faults.append("returns with 0x1F80 still in MXCSR")
    return faults


@pytest.mark.parametrize("library", LIBS)
def test_every_path_keeps_the_floating_point_and_register_contract(pes, library):
    pe = pes[library]
    faults = [f"{e.name}: {f}" for e, paths in paths_of_functions(pe, library) for p in paths
              for f in path_faults(pe, p, len(e.args))]
    assert not faults, "\n".join(faults)


@pytest.mark.parametrize("library", LIBS)
def test_exports_that_do_not_round_hold_no_sse_arithmetic_and_leave_mxcsr_alone(pes, library):
    faults = unguarded_faults(paths_of_functions(pes[library], library))
    assert not faults, "\n".join(faults)


@pytest.mark.parametrize("library", LIBS)
def test_dllmain_returns_true_and_does_nothing_else(pes, library):
    pe = pes[library]
    for path in disasm.paths(pe, pe.OPTIONAL_HEADER.AddressOfEntryPoint):
        assert not path_faults(pe, path, 3)
        sets_eax = [i for i in path if "rax" in written_registers(i)]
        assert sets_eax and (sets_eax[-1].mnemonic, sets_eax[-1].op_str) == ("mov", "eax, 1"), path


class FakePe:
    """Just enough of a PE for disasm.paths and path_faults: code at 0x1000, 0x1F80 at 0x2000."""

    def __init__(self, code):
        self.code = code
        self.FILE_HEADER = type("H", (), {"Machine": pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]})
        self.OPTIONAL_HEADER = type("O", (), {"ImageBase": 0x1_4000_0000})

    def get_memory_mapped_image(self):
        return bytes(0x1000) + self.code + bytes(0x1000)

    def get_data(self, rva, n):
        return struct.pack("<I", DEFAULT_MXCSR) if rva == 0x3000 else bytes(n)


def faults_of(code):
    pe = FakePe(code)
    return [f for p in disasm.paths(pe, 0x1000) for f in path_faults(pe, p, 4)]


SAVE, LOAD_WORD = b"\x0f\xae\x5c\x24\x08", b"\x8b\x44\x24\x08"  # stmxcsr [rsp+8]; mov eax, [rsp+8]
CLEAR_FLAGS, COMPARE = b"\x83\xe0\xc0", b"\x3d\x80\x1f\x00\x00"  # and eax, -64; cmp eax, 0x1f80
ADDSD, RET, RESTORE = b"\xf2\x0f\x58\xc1", b"\xc3", b"\x0f\xae\x54\x24\x08"  # ldmxcsr [rsp+8]


def load_default(at):
    """ldmxcsr [rip + x] reading the 0x1F80 at 0x2000 past the image base + 0x1000, from `at`."""
    return b"\x0f\xae\x15" + struct.pack("<i", 0x3000 - (0x1000 + at + 7))


def guard(before=b"", test=CLEAR_FLAGS + COMPARE, fast=ADDSD, slow_load=True, slow=ADDSD, restore=RESTORE):
    head = SAVE + before + LOAD_WORD + test
    fast_path = fast + RET
    branch = b"\x75" + bytes([len(fast_path)])  # jne over the fast path
    at = len(head) + 2 + len(fast_path)
    return head + branch + fast_path + (load_default(at) if slow_load else b"") + slow + restore + RET


def test_path_check_accepts_the_fast_path_design_and_sees_what_breaks_it():
    assert faults_of(guard()) == []
    assert faults_of(guard(test=COMPARE)) == []  # the whole word compared: stricter, still sound
    assert faults_of(guard(before=ADDSD))  # arithmetic before the test
    assert faults_of(guard(slow_load=False))  # the other modes used as they are
    assert faults_of(guard(slow=b"", restore=RESTORE + ADDSD))  # arithmetic after the restore
    assert faults_of(guard(restore=b""))  # 0x1F80 left behind
    assert faults_of(guard(test=b"\x25\xc0\x7f\x00\x00" + COMPARE))  # and eax, 0x7fc0 drops FZ
    assert faults_of(guard(test=CLEAR_FLAGS + b"\x3d\x00\x1f\x00\x00"))  # compared with 0x1f00
    assert faults_of(b"\x48\x89\xc3" + RET)  # mov rbx, rax: a callee-saved register
    assert faults_of(b"\x48\x83\xec\x28\x48\x83\xc4\x28" + RET)  # sub/add rsp: a frame
    assert faults_of(b"\xd9\xe8" + RET)  # fld1
    assert faults_of(b"\xc2\x08\x00")  # ret 8
    assert faults_of(b"\x0f\xae\x5c\x24\x48" + RET)  # stmxcsr [rsp+0x48]: the caller's frame


def test_unwind_check_wants_unwind_data_for_a_frame():
    pe = FakePe(b"\x48\x83\xec\x28\x48\x83\xc4\x28" + RET)
    assert unwind_faults(pe, "f", disasm.paths(pe, 0x1000))
    frameless = FakePe(ADDSD + RET)
    assert unwind_faults(frameless, "f", disasm.paths(frameless, 0x1000)) == []


# --- the command line ------------------------------------------------------

def test_kelmora_call_runs_x64_on_the_real_host_and_the_emulator_says_why_not(pes, request, capsys):
    args = [str(dll64_path("kelmora")), "c_ch", "0", "12", "28", "6", "14", "0", "3"]
    assert main(["--host", "emulator", *args]) == 2
    out, err = capsys.readouterr()
    assert out == "" and "x64" in err and "32-bit" in err, err
    if "wine64" not in request.config.kelmora_hosts:
        pytest.skip(request.config.kelmora_skips.get("wine64", "wine64 not chosen (--host)"))
    assert main(args) == 0  # the host picked by the PE's machine field
    assert capsys.readouterr() == ("6\n", "")
