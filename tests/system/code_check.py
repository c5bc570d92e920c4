"""What the machine code of an export must keep, path by path, under its edition's calling
convention: the MXCSR guard, the x87, the registers and the stack.

The checker follows one path (disasm.paths) from the entry to its ret. What it cannot follow it
reports as a fault instead of passing: a test of the caller's MXCSR in any form other than "load
the saved word, clear bits that are not control bits, compare with 0x1F80, branch on equal", and,
where the convention fixes the stack pointer, any change of it. Where it does not, pushes, pops
and adds or subtracts of a constant are followed, so that stack offsets stay those of the entry;
any other change of the stack pointer ends what the checker knows of the stack.
"""
import re
import struct
from dataclasses import dataclass
from collections.abc import Callable, Sequence

from capstone import CS_AC_WRITE
from capstone.x86 import X86_OP_IMM, X86_OP_MEM, X86_OP_REG

import kelmora_tables as tables
from kelmora_oracles import disasm


@dataclass(frozen=True)
class Convention:
    """How a caller and an export share the stack, the registers and the result."""
    name: str
    stack_pointer: str  # esp, rsp
    return_address: int  # its size: the first argument slot is this far above the stack pointer
    argument_bytes: Callable[[Sequence[str]], int]  # the block of slots the callee owns, by argument types
    pops_arguments: bool  # ret N removes the argument block (stdcall), or a plain ret
    x87_result: bool  # a double comes back in st(0): one load, as the last step before ret
    callee_saved: frozenset  # registers an export must not write at all
    fixed_stack: bool  # the stack pointer must not move (a frame needs unwind data the check cannot follow)
    stack_alignment: int  # what the caller guarantees for the argument block
    unwind_data: bool  # a function that moves the stack pointer needs unwind data


I686_STDCALL = Convention(
    "i686 stdcall", "esp", 4, lambda types: sum(tables.SIZES[t] for t in types), pops_arguments=True,
    x87_result=True, callee_saved=frozenset(), fixed_stack=False, stack_alignment=4, unwind_data=False)
# Callee-saved registers are pushed and popped there; the hosts check them, not this checker.

X64 = Convention(
    # Every argument has an 8-byte slot, the first four in the caller's 32-byte home area.
    "x64", "rsp", 8, lambda types: 8 * max(4, len(types)), pops_arguments=False, x87_result=False,
    callee_saved=frozenset({"rbx", "rbp", "rdi", "rsi", "r12", "r13", "r14", "r15",
                            *(f"xmm{k}" for k in range(6, 16))}),
    fixed_stack=True, stack_alignment=16, unwind_data=True)

CONTROL_BITS = 0xFFC0  # MXCSR without its six sticky exception flags
EXPONENT_BITS = 0x7FF00000  # of a double's high word: all zero for a zero or a subnormal
DEFAULT_MXCSR = 0x1F80
# The only x87 instructions allowed, where the convention returns a double in st(0).
X87_LOADS = {"fld", "fldz", "fld1"}
# What may come between the x87 load of the result and ret: the epilogue, which restores the
# registers the function saved and its stack pointer, and jumps there. None touches the x87, SSE
# or memory the caller sees.
EPILOGUE = re.compile(r"^(pop (e[a-z]{2})|add esp, (0x[0-9a-f]+|\d+)|jmp 0x[0-9a-f]+)$")
PACKED_MEMORY = re.compile(r"^(mov[au]p[sd]|movdq[au]|\w+p[sd]|p\w+)$")
# SSE instructions that round, compare, convert or can trap, and so depend on MXCSR.
MXCSR_DEPENDENT = re.compile(r"^((add|sub|mul|div|sqrt|min|max|round|rcp|rsqrt|hadd|hsub|addsub|dp|u?comi|cmp[a-z]*)"
                             r"[sp][sd]|cvt\w+)$")
# Instructions that read or write MXCSR itself.
MXCSR_ACCESS = ("stmxcsr", "ldmxcsr", "vstmxcsr", "vldmxcsr", "fxsave", "fxrstor", "xsave", "xrstor")

_LEGACY = {"al": "rax", "ah": "rax", "ax": "rax", "bl": "rbx", "bh": "rbx", "bx": "rbx", "cl": "rcx", "ch": "rcx",
           "cx": "rcx", "dl": "rdx", "dh": "rdx", "dx": "rdx", "sil": "rsi", "si": "rsi", "dil": "rdi", "di": "rdi",
           "bpl": "rbp", "bp": "rbp", "spl": "rsp", "sp": "rsp", "eflags": "flags", "rflags": "flags"}


def family(name: str) -> str:
    """The whole register a name is part of, by its 64-bit name: al, ax, eax -> rax; r9d -> r9;
    ymm3 -> xmm3; eflags, rflags -> flags."""
    if name.startswith(("xmm", "ymm", "zmm")):
        return "xmm" + name[3:]
    m = re.fullmatch(r"r(\d+)[bwd]?", name)
    if m:
        return f"r{m[1]}"
    if name in _LEGACY:
        return _LEGACY[name]
    return "r" + name[1:] if re.fullmatch(r"e[a-z]{2}", name) else name


def written_registers(insn) -> set[str]:
    return {family(insn.reg_name(r)) for r in insn.regs_access()[1]}


# Capstone 4 marks some stores as reads (movq, movups, fstp, stmxcsr): a memory operand in the first
# place counts as written unless the instruction only reads it.
READS_ITS_FIRST = ("cmp", "test", "bt", "push", "nop", "ldmxcsr", "fld", "fild", "fcom", "ficom", "fucom", "fxrstor",
                   "xrstor", "prefetch", "jmp", "call")


def writes_memory(insn, k: int, op) -> bool:
    """Whether the instruction writes its k-th operand, a memory operand."""
    if op.type != X86_OP_MEM:
        return False
    return bool(op.access & CS_AC_WRITE) or k == 0 and not insn.mnemonic.startswith(READS_ITS_FIRST)


def stack_offset(insn, op):
    """The offset from the stack pointer that a memory operand names, or None if it is not
    [stack pointer + constant]."""
    if op.type != X86_OP_MEM or op.mem.index != 0 or op.mem.base == 0:
        return None
    return op.mem.disp if family(insn.reg_name(op.mem.base)) == "rsp" else None


def stack_move(insn) -> int | None:
    """By how much the instruction moves the stack pointer, if it is a push or pop of a register
    or an immediate, or an add or sub of a constant to it; else None."""
    m, ops = insn.mnemonic, insn.operands
    if m in ("push", "pop") and len(ops) == 1 and ops[0].type in (X86_OP_REG, X86_OP_IMM):
        return (-1 if m == "push" else 1) * ops[0].size
    if (m in ("add", "sub") and len(ops) == 2 and ops[0].type == X86_OP_REG and ops[1].type == X86_OP_IMM
            and family(insn.reg_name(ops[0].reg)) == "rsp"):
        return ops[1].imm if m == "add" else -ops[1].imm
    return None


def hand_back_faults(insn, offset, owned: range, exponent_tested: set, first: bool) -> list[str]:
    """What is wrong with an x87 load of the result, for the boundary's hand-back: a 64-bit load
    from one of the export's own argument slots after a test of its exponent bits (a subnormal
    must not be loaded so), or an 80-bit load from its own slots; or, as the whole function, the
    load of a constant that an export hands back as it is."""
    where = f"{insn.address:#x} {insn.mnemonic} {insn.op_str}"
    size = next((op.size for op in insn.operands if op.type == X86_OP_MEM), 0)
    if offset is None or offset not in owned or offset + size > owned.stop:
        return [] if first else [f"x87 load of something other than its own argument slots, after other work: {where}"]
    if size == 8 and offset not in exponent_tested:
        return [f"64-bit x87 load of a result whose exponent bits the path has not tested: {where}"]
    return []


def is_epilogue(insn) -> bool:
    return EPILOGUE.match(f"{insn.mnemonic} {insn.op_str}".strip()) is not None


@dataclass
class Walk:
    """What following one path found."""
    faults: list[str]
    direct: bool  # it passed the guard's test and computes under the caller's MXCSR, loading none


def follow(pe, path, convention: Convention, arg_types: Sequence[str], result: str) -> Walk:
    """Follows one path of a function taking `arg_types` and returning `result`.

    MXCSR's control bits are "caller" (unknown), "tested" (equal to 0x1F80: the path has taken the
    branch that says so), "ours" (0x1F80 loaded) or "restored" (the caller's word loaded back).
    The test is: stmxcsr to a slot, that slot loaded into a 32-bit register, the register and-ed
    with masks that keep every control bit, compared with 0x1F80, and a je taken or a jne not
    taken on those flags. Anything that changes the register, the flags, the slot or the stack
    pointer in between loses what the test said.
    """
    owned = range(convention.return_address, convention.return_address + convention.argument_bytes(arg_types))
    popped = convention.argument_bytes(arg_types) if convention.pops_arguments else 0
    x87_allowed = convention.x87_result and result == "double"
    faults = []
    control = "caller"
    slot = None  # the stack offset (from the entry's stack pointer) where stmxcsr left the caller's word
    frame = True  # the stack pointer is known: `depth` bytes below where it was at the entry
    depth = 0
    word = {}  # register -> the mask applied to the caller's word it holds
    flags_equal = False  # ZF is set exactly when the caller's control bits are 0x1F80
    loads = 0
    exponent_tested = set()  # stack offsets of doubles whose high word the path has tested for 0x7FF00000
    for k, insn in enumerate(path):
        m, where = insn.mnemonic, f"{insn.address:#x} {insn.mnemonic} {insn.op_str}"
        if m.startswith("ret"):
            if int(insn.op_str or "0", 0) != popped:
                faults.append(f"removes {insn.op_str or 0} argument bytes, not {popped}: {where}")
            if frame and depth:
                faults.append(f"returns with the stack pointer {depth} bytes below the entry's: {where}")
            break
        ops = insn.operands
        written = written_registers(insn)
        reg = family(insn.reg_name(ops[0].reg)) if ops and ops[0].type == X86_OP_REG else None
        size_mask = (1 << 8 * ops[0].size) - 1 if ops else 0
        imm = ops[1].imm & size_mask if len(ops) == 2 and ops[1].type == X86_OP_IMM else None
        offset = next((stack_offset(insn, op) for op in ops if op.type == X86_OP_MEM), None) if frame else None
        offset = None if offset is None else offset - depth

        # What this instruction learns, from the state before it.
        learnt = None  # (register, mask)
        if m == "mov" and reg and ops[0].size == 4 and slot is not None and offset == slot:
            learnt = (reg, 0xFFFFFFFF)
        elif m == "and" and reg in word and imm is not None:
            learnt = (reg, word[reg] & (imm | ~size_mask) & 0xFFFFFFFF)
        compared = m == "cmp" and reg in word and imm == DEFAULT_MXCSR and word[reg] & CONTROL_BITS == CONTROL_BITS

        # What it destroys, and where it writes.
        for k_op, op in enumerate(ops):
            if writes_memory(insn, k_op, op):
                at = stack_offset(insn, op) if frame else None
                at = None if at is None else at - depth
                in_arguments = at is not None and at in owned and at + op.size <= owned.stop
                in_own_frame = at is not None and -depth <= at and at + op.size <= 0
                if frame and not (in_arguments or in_own_frame):
                    faults.append(f"writes memory outside its own argument slots: {where}")
                if m != "stmxcsr" and slot is not None and (at is None or at < slot + 4 and slot < at + op.size):
                    slot = None
                exponent_tested = {t for t in exponent_tested
                                   if at is not None and not (at < t + 8 and t < at + op.size)}
        if "rsp" in written:
            moved = stack_move(insn)
            if convention.fixed_stack:
                faults.append(f"cannot follow a change of {convention.stack_pointer}: {where}")
                frame, slot = False, None
            elif moved is None:
                frame, slot = False, None
            else:
                depth -= moved
        for r in sorted(written & convention.callee_saved):
            faults.append(f"writes callee-saved {r}: {where}")
        for r in written:
            word.pop(r, None)
        if "flags" in written:
            flags_equal = compared
        if learnt:
            word[learnt[0]] = learnt[1]

        if m == "stmxcsr":
            # The caller's word only while nothing of ours is loaded.
            slot = offset if control in ("caller", "tested") else None
        elif m == "ldmxcsr":
            loads += 1
            flags_equal = False
            const = disasm.absolute_address(insn)
            if const is not None:
                value = struct.unpack("<I", pe.get_data(const - pe.OPTIONAL_HEADER.ImageBase, 4))[0]
                if value != DEFAULT_MXCSR or slot is None:
                    faults.append(f"loads {value:#x} without saving the caller's MXCSR: {where}")
                control = "ours"
            elif slot is not None and offset == slot:
                control = "restored"
            else:
                faults.append(f"loads MXCSR from something other than the caller's saved word: {where}")
                control = "caller"
        elif m.startswith(("fxrstor", "xrstor")):
            faults.append(f"loads MXCSR from a save area: {where}")
            control = "caller"
        elif m in ("je", "jne") and flags_equal and k + 1 < len(path):
            target, fallthrough = ops[0].imm, insn.address + insn.size
            taken = path[k + 1].address == target
            if target != fallthrough and taken == (m == "je") and control in ("caller", "restored"):
                control = "tested"
        elif MXCSR_DEPENDENT.match(m) and control not in ("ours", "tested"):
            faults.append(f"outside the MXCSR guard: {where}")

        if m.startswith("f"):
            if not x87_allowed or m not in X87_LOADS:
                faults.append(f"x87 instruction other than the result load: {where}")
            elif not all(is_epilogue(i) for i in path[k + 1:-1]):
                faults.append(f"x87 load that is not the last step before the epilogue: {where}")
            else:
                faults += hand_back_faults(insn, offset, owned, exponent_tested, first=k == 0)
        if m == "test" and offset is not None and imm == EXPONENT_BITS and ops[0].size == 4:
            exponent_tested.add(offset - 4)
        if m.startswith("v") or "fma" in m:
            faults.append(f"AVX or FMA instruction: {where}")
        if (convention.stack_alignment < 16 and PACKED_MEMORY.match(m)
                and disasm.uses_memory_based_on(insn, {"esp", "ebp", "rsp", "rbp"})):
            faults.append(f"packed access to the stack, which is only {convention.stack_alignment}-byte aligned: "
                          f"{where}")
    if control == "ours":
        faults.append("returns with 0x1F80 still in MXCSR")
    return Walk(faults, direct=control == "tested" and loads == 0)


def mxcsr_uses(path) -> list[str]:
    """Every instruction of a path (capstone instructions) that depends on MXCSR or touches it."""
    return [f"{i.address:#x} {i.mnemonic} {i.op_str}" for i in path
            if MXCSR_DEPENDENT.match(i.mnemonic) or i.mnemonic.startswith(MXCSR_ACCESS)]


def unguarded_faults(paths_by_function) -> list[str]:
    """What an export that does not round (the table says rounds: no) holds of SSE arithmetic, SSE
    compares, conversions or MXCSR access, on any path: it decides on bits and needs no guard."""
    return [f"{e.name}: {use}" for e, paths in paths_by_function if not e.rounds
            for p in paths for use in mxcsr_uses(p)]


def unwind_faults(pe, name, paths) -> list[str]:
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


def library_faults(pe, convention: Convention, paths_by_function) -> list[str]:
    """Every rule above, over (export, paths) for each function of a library: each path keeps the
    guard and the convention, each export that rounds has a path that computes directly, and one
    that does not round holds nothing that depends on MXCSR."""
    faults = []
    for e, paths in paths_by_function:
        walks = [follow(pe, p, convention, e.arg_types, e.result) for p in paths]
        faults += [f"{e.name}: {f}" for w in walks for f in w.faults]
        if e.rounds and not any(w.direct for w in walks):
            faults.append(f"{e.name}: no path passes the guard's test and computes without ldmxcsr")
    return faults + unguarded_faults(paths_by_function)
