"""The machine code of each export, followed from its entry along every branch to each ret."""
from __future__ import annotations

import re

import pefile

from capstone import CS_ARCH_X86, CS_MODE_32, CS_MODE_64, CS_OP_IMM, Cs
from capstone.x86 import X86_OP_MEM, X86_REG_RIP

_MODES = {pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"]: CS_MODE_32,
          pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]: CS_MODE_64}
_disassemblers = {}


def disassembler(pe) -> Cs:
    """Capstone for the PE's machine (i386 or AMD64), with operand details."""
    return _disassembler_for(_MODES[pe.FILE_HEADER.Machine])


def _disassembler_for(mode) -> Cs:
    if mode not in _disassemblers:
        _disassemblers[mode] = Cs(CS_ARCH_X86, mode)
        _disassemblers[mode].detail = True
    return _disassemblers[mode]


def paths(pe, rva: int, limit: int = 256):
    """Every path through the code at `rva`, each a list of capstone instructions ending in ret.

    The exports are short and loop-free, so the paths are few; a loop is refused.
    """
    base = pe.OPTIONAL_HEADER.ImageBase
    return paths_in(pe.get_memory_mapped_image(), base, base + rva, limit, disassembler(pe))


def paths_in(image: bytes, base: int, entry: int, limit: int = 256, cs: Cs | None = None):
    """paths() for code in `image`, which is mapped at `base`, entered at address `entry`
    (32-bit code unless another disassembler is given)."""
    cs = cs or _disassembler_for(CS_MODE_32)
    out = []

    def walk(address, prefix):
        if len(out) > limit:
            raise ValueError("too many paths")
        path = list(prefix)
        while True:
            if any(p.address == address for p in path):
                raise ValueError(f"loop at {address:#x}")
            off = address - base
            insn = next(cs.disasm(image[off:off + 16], address, 1))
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
    """The address a memory operand names without a base register or relative to RIP, or None."""
    for op in insn.operands:
        if op.type == X86_OP_MEM and op.mem.base == 0 and op.mem.index == 0:
            return op.mem.disp & 0xFFFFFFFF
        if op.type == X86_OP_MEM and op.mem.base == X86_REG_RIP and op.mem.index == 0:
            return insn.address + insn.size + op.mem.disp
    return None



def memory_operand(insn):
    """The memory operand as (base, index, scale, displacement), or None."""
    for op in insn.operands:
        if op.type == X86_OP_MEM:
            m = op.mem
            return insn.reg_name(m.base), insn.reg_name(m.index), m.scale, m.disp
    return None


def reached(pe, entries) -> set[int]:
    """The RVAs of every byte of code reached from the given RVAs, following each jump, branch and
    call; an indirect jump or call is refused, as none of this code may have one."""
    base = pe.OPTIONAL_HEADER.ImageBase
    image = pe.get_memory_mapped_image()
    cs = disassembler(pe)
    seen: set[int] = set()
    todo = list(entries)
    while todo:
        rva = todo.pop()
        while rva not in seen:
            insn = next(cs.disasm(image[rva:rva + 16], base + rva, 1), None)
            if insn is None:
                raise ValueError(f"no instruction at {rva:#x}")
            seen.update(range(rva, rva + insn.size))
            m = insn.mnemonic
            if m.startswith("j") or m == "call":
                op = insn.operands[0]
                if op.type != CS_OP_IMM:
                    raise ValueError(f"indirect {m} at {rva:#x}")
                target = op.imm - base
                if m == "jmp":
                    rva = target
                    continue
                todo.append(target)
            if m.startswith("ret") or m in ("int3", "ud2", "hlt"):
                break
            rva += insn.size
    return seen


def unreached_code(pe, entries) -> list[tuple[int, int]]:
    """(RVA, size) of every run of bytes in an executable section that nothing in `entries` reaches,
    alignment padding aside: int3 filler, or no-operations up to a 16-byte boundary or the code's end."""
    reach = reached(pe, entries)
    cs = disassembler(pe)
    runs = []
    for s in pe.sections:
        if not s.Characteristics & SCN_EXECUTE:
            continue
        start, end = s.VirtualAddress, s.VirtualAddress + s.Misc_VirtualSize
        data = pe.get_data(start, s.Misc_VirtualSize)
        rva = start
        while rva < end:
            if rva in reach:
                rva += 1
                continue
            gap_end = rva
            while gap_end < end and gap_end not in reach:
                gap_end += 1
            gap = data[rva - start:gap_end - start]
            if not _is_padding(cs, gap, rva, gap_end == end):
                runs.append((rva, gap_end - rva))
            rva = gap_end
    return runs


SCN_EXECUTE = pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_EXECUTE"]
# The fillers the assembler and the linker put between functions: no-operations of any length
# (gas' 32-bit ones are `lea reg, [reg + 0]` and `xchg ax, ax`) and int3.
_FILLER = re.compile(r"nop\b.*|int3|xchg ax, ax|lea (e?[a-z]{2}), \[\1( \+ eiz(\*1)?)?( \+ 0)?\]")


def _is_padding(cs, gap: bytes, rva: int, at_end: bool) -> bool:
    """Alignment filler: fewer than 16 bytes up to a 4-byte boundary (or the code's end), all filler."""
    if not at_end and ((rva + len(gap)) % 4 or len(gap) >= 16):
        return False
    decoded = list(cs.disasm(gap, rva))
    return (sum(i.size for i in decoded) == len(gap)
            and all(_FILLER.fullmatch(f"{i.mnemonic} {i.op_str}".strip()) for i in decoded))
