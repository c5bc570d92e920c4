"""Where to patch a shipped DLL to make a wrong copy of it: instructions found by export and by what
they are, on the paths disasm.paths follows, never by byte patterns (which stop matching, or match
elsewhere, when the code layout shifts). A site that is not there raises SiteNotFound, naming the
export and what was looked for."""
import re
import struct

from kelmora_hosts.emulator import export_rvas
from kelmora_oracles import disasm

PADDING = {0x90, 0xCC}  # nop, int3: what the linker puts between functions


class SiteNotFound(LookupError):
    pass


def instructions(pe, name: str) -> list:
    """Every instruction on the paths of export `name`, once each, in address order."""
    rvas = export_rvas(pe)
    if name not in rvas:
        raise SiteNotFound(f"no export {name}")
    seen = {}
    for path in disasm.paths(pe, rvas[name]):
        for insn in path:
            seen.setdefault(insn.address, insn)
    return [seen[a] for a in sorted(seen)]


def _matches(insn, mnemonic: str, operands: str | None) -> bool:
    return insn.mnemonic == mnemonic and (operands is None or re.fullmatch(operands, insn.op_str) is not None)


def _describe(steps) -> str:
    return "; ".join(f"{m} {o}" if o is not None else m for m, o in steps)


def find(pe, name: str, mnemonic: str, operands: str | None = None) -> list:
    """Each instruction of export `name` with this mnemonic whose operands (capstone's text) match
    the regular expression `operands` (any, if None)."""
    return [run[0] for run in runs(pe, name, (mnemonic, operands))]


def runs(pe, name: str, *steps) -> list[list]:
    """Each run of instructions of export `name`, one after the other in memory, that matches the
    steps, each (mnemonic, operands regex or None)."""
    insns = instructions(pe, name)
    by_address = {i.address: i for i in insns}
    found = []
    for first in insns:
        run, insn = [], first
        for mnemonic, operands in steps:
            if insn is None or not _matches(insn, mnemonic, operands):
                break
            run.append(insn)
            insn = by_address.get(insn.address + insn.size)
        else:
            found.append(run)
    if not found:
        raise SiteNotFound(f"{name}: no '{_describe(steps)}' on any of its paths")
    return found


def one(found: list, name: str, what: str):
    if len(found) != 1:
        raise SiteNotFound(f"{name}: {len(found)} places for '{what}', not one")
    return found[0]


def file_offset(pe, insn) -> int:
    return pe.get_offset_from_rva(insn.address - pe.OPTIONAL_HEADER.ImageBase)


def replace(data: bytes, pe, name: str, run, new: bytes) -> bytes:
    """The instructions of `run` (one or several in a row) replaced by `new`, which may be longer
    only by padding bytes that follow them."""
    run = run if isinstance(run, list) else [run]
    at, size = file_offset(pe, run[0]), sum(i.size for i in run)
    spare = data[at + size:at + len(new)]
    if len(new) < size or any(b not in PADDING for b in spare):
        raise SiteNotFound(f"{name}: no room for {len(new)} bytes at {run[0].address:#x} "
                           f"({size} of instructions, then {spare.hex()})")
    return data[:at] + new + data[at + len(new):]


def with_field(data: bytes, pe, insn, offset: int, size: int, value: int) -> bytes:
    at = file_offset(pe, insn) + offset
    return data[:at] + (value & ((1 << 8 * size) - 1)).to_bytes(size, "little") + data[at + size:]


def with_immediate(data: bytes, pe, insn, value: int) -> bytes:
    """The instruction with its immediate operand made `value`, in as many bytes as it had."""
    return with_field(data, pe, insn, insn.imm_offset, insn.imm_size, value)


def with_displacement(data: bytes, pe, insn, value: int) -> bytes:
    """The instruction with the displacement of its memory operand made `value`."""
    return with_field(data, pe, insn, insn.disp_offset, insn.disp_size, value)


def without_mxcsr_load(data: bytes, name: str) -> bytes:
    """A copy of a DLL whose export `name` computes under the caller's MXCSR: its load of 0x1F80
    (ldmxcsr [abs32] or [rip + rel32], 0f ae 15) becomes a nop with the same operand (0f 1f 05), so
    the relocation of an absolute operand still lands on an address, not on code."""
    import pefile

    pe = pefile.PE(data=data)
    loads = [i for i in find(pe, name, "ldmxcsr") if disasm.absolute_address(i) is not None]
    load = one(loads, name, "ldmxcsr of a constant")
    if load.bytes[:3] != b"\x0f\xae\x15":
        raise SiteNotFound(f"{name}: the ldmxcsr of a constant is encoded {load.bytes.hex()}")
    return replace(data, pe, name, load, b"\x0f\x1f\x05" + bytes(load.bytes[3:]))


# x64 encodings the wrappers below are made of. gs:[0x28] is the thread's ArbitraryUserPointer,
# a slot of its own block that nothing else here uses: a wrapper keeps its caller's return
# address there while it calls the real export, so that the stack arguments stay where they are.
X64_POP_RETURN = bytes.fromhex("658f042528000000")  # pop qword ptr gs:[0x28]
X64_PUSH_RETURN = bytes.fromhex("65ff342528000000")  # push qword ptr gs:[0x28]


def spare_code(pe, size: int):
    """An executable section with `size` spare file bytes past its contents: (section, its RVA there)."""
    import pefile

    execute = pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_EXECUTE"]
    for s in pe.sections:
        used = (s.Misc_VirtualSize + 15) & ~15
        if s.Characteristics & execute and s.SizeOfRawData - used >= size:
            return s, s.VirtualAddress + used
    raise SiteNotFound(f"no code section with {size} spare bytes")


def wrapped_export(data: bytes, pe, name: str, before: bytes, after: bytes | None = None) -> bytes:
    """A copy whose export `name` runs new code put in spare bytes of the code section: `before`,
    then a jump to the real export; or, with `after`, `before`, a call of the real export (x64
    only), `after` and a return. Only the export's address-table entry changes: every other name
    keeps the real function."""
    d = pe.DIRECTORY_ENTRY_EXPORT.struct
    symbol = next((s for s in pe.DIRECTORY_ENTRY_EXPORT.symbols if s.name == name.encode()), None)
    if symbol is None:
        raise SiteNotFound(f"no export {name}")
    size = len(before) + 5 + (len(after) + len(X64_POP_RETURN) + len(X64_PUSH_RETURN) + 1 if after is not None else 0)
    section, rva = spare_code(pe, size)

    def rel32(at_end: int) -> bytes:
        return struct.pack("<i", symbol.address - at_end)

    code = bytearray(before)
    if after is None:
        code += b"\xe9" + rel32(rva + len(code) + 5)
    else:
        code += X64_POP_RETURN
        code += b"\xe8" + rel32(rva + len(code) + 5)
        code += after + X64_PUSH_RETURN + b"\xc3"
    out = bytearray(data)
    at = section.PointerToRawData + (rva - section.VirtualAddress)
    out[at:at + len(code)] = code
    header = section.get_file_offset()
    out[header + 8:header + 12] = struct.pack("<I", rva + len(code) - section.VirtualAddress)
    slot = pe.get_offset_from_rva(d.AddressOfFunctions + 4 * (symbol.ordinal - d.Base))
    out[slot:slot + 4] = struct.pack("<I", rva)
    return bytes(out)


def with_entry_point(data: bytes, pe, code: bytes) -> bytes:
    """A copy whose entry point (DllMain) is `code`, in spare bytes of the code section."""
    section, rva = spare_code(pe, len(code))
    out = bytearray(data)
    at = section.PointerToRawData + (rva - section.VirtualAddress)
    out[at:at + len(code)] = code
    header = section.get_file_offset()
    out[header + 8:header + 12] = struct.pack("<I", rva + len(code) - section.VirtualAddress)
    entry = pe.OPTIONAL_HEADER.get_file_offset() + 16
    out[entry:entry + 4] = struct.pack("<I", rva)
    return bytes(out)
