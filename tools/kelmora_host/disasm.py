"""The machine code of each export, followed from its entry along every branch to each ret."""
from __future__ import annotations

from capstone import CS_ARCH_X86, CS_MODE_32, CS_OP_IMM, Cs
from capstone.x86 import X86_OP_MEM

_cs = Cs(CS_ARCH_X86, CS_MODE_32)
_cs.detail = True


def paths(pe, rva: int, limit: int = 64):
    """Every path through the code at `rva`, each a list of capstone instructions ending in ret.

    The exports are short and loop-free, so the paths are few; a loop is refused.
    """
    base = pe.OPTIONAL_HEADER.ImageBase
    return paths_in(pe.get_memory_mapped_image(), base, base + rva, limit)


def paths_in(image: bytes, base: int, entry: int, limit: int = 64):
    """paths() for code in `image`, which is mapped at `base`, entered at address `entry`."""
    out = []

    def walk(address, prefix):
        if len(out) > limit:
            raise ValueError("too many paths")
        path = list(prefix)
        while True:
            if any(p.address == address for p in path):
                raise ValueError(f"loop at {address:#x}")
            off = address - base
            insn = next(_cs.disasm(image[off:off + 16], address, 1))
            path.append(insn)
            m = insn.mnemonic
            if m.startswith("ret"):
                out.append(path)
                return
            if m.startswith("j"):
                op = insn.operands[0]
                if op.type != CS_OP_IMM:
                    raise ValueError(f"indirect jump at {insn.address:#x}")
                if m == "jmp":
                    address = op.imm
                    continue
                walk(op.imm, path)
            elif m == "call":
                raise ValueError(f"call at {insn.address:#x}")
            address = insn.address + insn.size

    walk(entry, [])
    return out


def uses_memory_based_on(insn, registers) -> bool:
    return any(op.type == X86_OP_MEM and insn.reg_name(op.mem.base) in registers for op in insn.operands)


def absolute_address(insn):
    """The address a memory operand names without a base register, or None."""
    for op in insn.operands:
        if op.type == X86_OP_MEM and op.mem.base == 0 and op.mem.index == 0:
            return op.mem.disp & 0xFFFFFFFF
    return None


def memory_operand(insn):
    """The memory operand as (base, index, scale, displacement), or None."""
    for op in insn.operands:
        if op.type == X86_OP_MEM:
            m = op.mem
            return insn.reg_name(m.base), insn.reg_name(m.index), m.scale, m.disp
    return None
