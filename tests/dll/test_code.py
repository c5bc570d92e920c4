"""The machine code of every export, path by path: the MXCSR guard, the x87, the stack."""
import re
import struct

import pefile
import pytest
from capstone import CS_AC_WRITE
from capstone.x86 import X86_OP_IMM, X86_OP_MEM, X86_OP_REG

from helpers import MXCSR_DEPENDENT, dll_path, paths_of_functions, unguarded_faults
from kelmora_judge import disasm, tables

# The only x87 instructions allowed: loading the result for the caller.
X87_LOADS = {"fld", "fldz", "fld1"}
PACKED_MEMORY = re.compile(r"^(mov[au]p[sd]|movdq[au]|\w+p[sd]|p\w+)$")


def functions(library):
    """The PE, and (export, list of paths) for each function of the library."""
    pe = pefile.PE(str(dll_path(library)))
    return pe, paths_of_functions(pe, library)


CONTROL_BITS = 0xFFC0  # MXCSR without its six sticky exception flags
DEFAULT_MXCSR = 0x1F80


def _full_register(name):
    """eax for al, ah, ax and eax; likewise for the other general registers."""
    if name in ("al", "ah", "ax"):
        return "eax"
    for r in ("b", "c", "d"):
        if name in (f"{r}l", f"{r}h", f"{r}x"):
            return f"e{r}x"
    return {"si": "esi", "di": "edi", "bp": "ebp", "sp": "esp"}.get(name, name)


def guard_faults(pe, path):
    """What is wrong with one path: a guarded instruction outside the guard, a stray x87 op, ...

    MXCSR's control bits count as 0x1F80 after a load of that constant, or once the path has
    taken the branch that says so: stmxcsr to a slot, that slot loaded into a register, the
    register and-ed with a mask that keeps every control bit, compared with 0x1F80, and a je
    taken or a jne not taken on those flags. Anything that changes the register, the flags, the
    slot or the stack pointer in between loses what the test said.
    """
    faults = []
    control = "caller"  # -> "tested" (equal to 0x1F80), "ours" (0x1F80 loaded), "restored"
    slot = None  # where stmxcsr left the caller's word
    word = {}  # register -> the mask applied to the caller's word it holds
    flags_equal = False  # ZF is set exactly when the caller's control bits are 0x1F80
    for k, insn in enumerate(path):
        m, where = insn.mnemonic, f"{insn.address:#x} {insn.mnemonic} {insn.op_str}"
        memory = disasm.memory_operand(insn)
        written = {_full_register(insn.reg_name(r)) for r in insn.regs_access()[1]}
        ops = insn.operands
        reg = insn.reg_name(ops[0].reg) if ops and ops[0].type == X86_OP_REG else None
        imm = ops[1].imm & 0xFFFFFFFF if len(ops) == 2 and ops[1].type == X86_OP_IMM else None

        # What this instruction learns, from the state before it.
        learnt = None  # (register, mask)
        if m == "mov" and slot is not None and memory == slot and reg and reg.startswith("e"):
            learnt = (reg, 0xFFFFFFFF)
        elif m == "and" and reg in word and imm is not None:
            learnt = (reg, word[reg] & imm)
        compared = (m == "cmp" and reg in word and imm == DEFAULT_MXCSR
                    and word[reg] & CONTROL_BITS == CONTROL_BITS)

        # What it destroys.
        if "esp" in written and not m.startswith("ret"):
            slot = None
        if m != "stmxcsr" and memory == slot and any(op.type == X86_OP_MEM and op.access & CS_AC_WRITE
                                                     for op in ops):
            slot = None
        for r in written:
            word.pop(r, None)
        if "eflags" in written:
            flags_equal = compared
        if learnt:
            word[learnt[0]] = learnt[1]

        if m == "stmxcsr":
            # The caller's word only while nothing of ours is loaded.
            slot = memory if control in ("caller", "tested") else None
        elif m == "ldmxcsr":
            const = disasm.absolute_address(insn)
            flags_equal = False
            if const is not None:
                value = struct.unpack("<I", pe.get_data(const - pe.OPTIONAL_HEADER.ImageBase, 4))[0]
                if value != DEFAULT_MXCSR or slot is None:
                    faults.append(f"loads {value:#x} without saving the caller's MXCSR: {where}")
                control = "ours"
            else:
                if slot is None or memory != slot:
                    faults.append(f"loads MXCSR from something other than the caller's saved word: {where}")
                control = "restored"
        elif m.startswith(("fxrstor", "xrstor")):
            faults.append(f"loads MXCSR from a save area: {where}")
            control = "restored"
        elif m in ("je", "jne") and flags_equal and k + 1 < len(path):
            target, fallthrough = ops[0].imm, insn.address + insn.size
            taken = path[k + 1].address == target
            if target != fallthrough and taken == (m == "je") and control in ("caller", "restored"):
                control = "tested"
        elif MXCSR_DEPENDENT.match(m) and control not in ("ours", "tested"):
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
    if control == "ours":
        faults.append("returns with 0x1F80 still in MXCSR")
    return faults


@pytest.mark.parametrize("library", tables.LIBRARIES)
def test_every_path_keeps_the_floating_point_contract(library):
    pe, funcs = functions(library)
    faults = [f"{e.name}: {f}" for e, paths in funcs for p in paths for f in guard_faults(pe, p)]
    assert not faults, "\n".join(faults)


@pytest.mark.parametrize("library", tables.LIBRARIES)
def test_exports_that_do_not_round_hold_no_sse_arithmetic_and_leave_mxcsr_alone(library):
    _, funcs = functions(library)
    faults = unguarded_faults(funcs)
    assert not faults, "\n".join(faults)


@pytest.mark.parametrize("library", tables.LIBRARIES)
def test_every_path_returns_with_its_byte_count(library):
    _, funcs = functions(library)
    for e, paths in funcs:
        for p in paths:
            ret = p[-1]
            assert ret.mnemonic == "ret" and int(ret.op_str or "0", 0) == e.bytes, (e.name, ret.op_str)


# The checker itself, on small functions put together from hand-encoded instructions: the guard
# as the exports have it, and that guard with one thing wrong.
SAVE, READ, MASK = b"\x0f\xae\x5c\x24\x04", b"\x8b\x44\x24\x04", b"\x83\xe0\xc0"  # [esp+4], eax, -64
COMPARE, JNE, JE = b"\x3d\x80\x1f\x00\x00", b"\x75", b"\x74"
LOAD, RESTORE = b"\x0f\xae\x15\x00\x20\x00\x10", b"\x0f\xae\x54\x24\x04"  # 0x1F80 at 0x10002000
ADDSD, FADD, RET = b"\xf2\x0f\x58\xc1", b"\xd8\xc1", b"\xc2\x08\x00"


def guard(read=READ, mask=MASK, before_compare=b"", compare=COMPARE, before_branch=b"", branch=JNE,
          fast=ADDSD, slow=LOAD + ADDSD + RESTORE):
    """stmxcsr; the test; the fast path; the slow path, each ending in ret."""
    fast, slow = fast + RET, slow + RET
    return (SAVE + read + mask + before_compare + compare + before_branch + branch + bytes([len(fast)])
            + fast + slow)


FIXTURES = [
    # (what, code, a piece of the fault it must give; None for none)
    ("the guard", guard(), None),
    ("addsd on the fast path before the test", guard(before_compare=ADDSD), "outside the MXCSR guard"),
    ("addsd after the restore", guard(slow=LOAD + ADDSD + RESTORE + ADDSD), "outside the MXCSR guard"),
    ("addsd before the load", guard(slow=ADDSD + LOAD + RESTORE), "outside the MXCSR guard"),
    ("no restore", guard(slow=LOAD + ADDSD), "still in MXCSR"),
    ("fast path on the unequal branch", guard(branch=JE), "outside the MXCSR guard"),
    ("mask that drops DAZ", guard(mask=b"\x83\xe0\x80"), "outside the MXCSR guard"),
    ("compare with another word", guard(compare=b"\x3d\x00\x1f\x00\x00"), "outside the MXCSR guard"),
    ("flags overwritten before the branch", guard(before_branch=b"\x85\xc0"), "outside the MXCSR guard"),
    ("register overwritten before the compare", guard(before_compare=b"\x31\xc0"), "outside the MXCSR guard"),
    ("test of a slot stmxcsr did not write", guard(read=b"\x8b\x44\x24\x08"), "outside the MXCSR guard"),
    ("0x1F80 written over the saved word", guard(read=b"\xc7\x44\x24\x04\x80\x1f\x00\x00" + READ),
     "outside the MXCSR guard"),
    ("restore of another slot", guard(slow=LOAD + ADDSD + b"\x0f\xae\x54\x24\x08"), "caller's saved word"),
    ("x87 arithmetic", guard(fast=ADDSD + FADD), "x87 instruction"),
]


@pytest.mark.parametrize("code,fault", [f[1:] for f in FIXTURES], ids=[f[0] for f in FIXTURES])
def test_guard_check_on_small_functions(code, fault):
    class FakePe:
        class OPTIONAL_HEADER:
            ImageBase = 0x10000000

        def get_data(self, rva, n):
            assert rva == 0x2000
            return struct.pack("<I", 0x1F80)

    base = 0x10001000
    found = [f for p in disasm.paths_in(code, base, base) for f in guard_faults(FakePe(), p)]
    if fault is None:
        assert found == []
    else:
        assert any(fault in f for f in found), found
