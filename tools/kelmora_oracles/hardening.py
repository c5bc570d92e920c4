"""What a DLL's PE, or a native library's ELF, says about each hardening rule, read from the file alone.

python3 -m kelmora_oracles.hardening DIST: a table of every rule's value for every PE in DIST's
release archives (the DLLs and kelmora-check.exe of each edition), and one for the two libraries
in DIST/native. The suite asserts the values (test_hardening.py, test_native.py).
"""
from __future__ import annotations

import re
import struct
import subprocess
import sys
import zipfile
from pathlib import Path

import pefile

import kelmora_editions as editions
import kelmora_tables as tables
from kelmora_hosts.abi import export_rvas
from kelmora_oracles import disasm

SCN = pefile.SECTION_CHARACTERISTICS
DLL = pefile.DLL_CHARACTERISTICS
DEBUG_TYPE_EX_DLLCHARACTERISTICS = 20  # its data: the extended DLL characteristics
EX_CET_COMPAT = 0x01
GUARD_CF_FUNCTION_TABLE_SIZE_SHIFT = 28  # GuardFlags' top nibble: bytes of metadata per entry


def flag(name):
    return lambda pe: bool(pe.OPTIONAL_HEADER.DllCharacteristics & DLL[f"IMAGE_DLLCHARACTERISTICS_{name}"])


def sections_with(*names):
    mask = 0
    for n in names:
        mask |= SCN[f"IMAGE_SCN_MEM_{n}"]
    return lambda pe: [s.Name.rstrip(b"\0").decode() for s in pe.sections if s.Characteristics & mask == mask]


def cet_compat(pe) -> bool:
    for entry in getattr(pe, "DIRECTORY_ENTRY_DEBUG", []):
        d = entry.struct
        if d.Type == DEBUG_TYPE_EX_DLLCHARACTERISTICS and d.SizeOfData >= 4:
            return bool(struct.unpack("<I", pe.get_data(d.AddressOfRawData, 4))[0] & EX_CET_COMPAT)
    return False


def guard_table(pe) -> list[int]:
    """The RVAs of the control-flow guard's function table (empty without a load configuration)."""
    config = getattr(pe, "DIRECTORY_ENTRY_LOAD_CONFIG", None)
    if config is None or not getattr(config.struct, "GuardCFFunctionTable", 0):
        return []
    c = config.struct
    stride = 4 + (c.GuardFlags >> GUARD_CF_FUNCTION_TABLE_SIZE_SHIFT)
    start = c.GuardCFFunctionTable - pe.OPTIONAL_HEADER.ImageBase
    data = pe.get_data(start, stride * c.GuardCFFunctionCount)
    return [struct.unpack_from("<I", data, k * stride)[0] for k in range(c.GuardCFFunctionCount)]


def unguarded_exports(pe) -> list[str]:
    table = set(guard_table(pe))
    return sorted(name for name, rva in export_rvas(pe).items() if rva not in table)


def guard_flags(pe) -> int:
    config = getattr(pe, "DIRECTORY_ENTRY_LOAD_CONFIG", None)
    return getattr(config.struct, "GuardFlags", 0) if config else 0


# The load configuration's guard flags and what each says the image holds.
GUARD_CF_INSTRUMENTED = 0x100
GUARD_CF_FUNCTION_TABLE_PRESENT = 0x400
GUARD_CF_LONGJUMP_TABLE_PRESENT = 0x10000
GUARD_EH_CONTINUATION_TABLE_PRESENT = 0x400000


def implied_guard_flags(pe) -> int:
    """The guard flags that the image's own contents call for, and no other: instrumented if the
    header says GUARD_CF, a table flag for each table the load configuration holds and counts
    entries in (a field past the configuration's Size is not held). Nothing here checks writes,
    suppresses exports or protects imports, and the function table's entries carry no metadata."""
    config = getattr(pe, "DIRECTORY_ENTRY_LOAD_CONFIG", None)
    if config is None:
        return 0
    c = config.struct
    flags = GUARD_CF_INSTRUMENTED if flag("GUARD_CF")(pe) else 0
    for table, count, bit in (("GuardCFFunctionTable", "GuardCFFunctionCount", GUARD_CF_FUNCTION_TABLE_PRESENT),
                              ("GuardLongJumpTargetTable", "GuardLongJumpTargetCount", GUARD_CF_LONGJUMP_TABLE_PRESENT),
                              ("GuardEHContinuationTable", "GuardEHContinuationCount",
                               GUARD_EH_CONTINUATION_TABLE_PRESENT)):
        if getattr(c, table, 0) and getattr(c, count, 0):
            flags |= bit
    return flags


def unreached_code_bytes(pe) -> int:
    """Bytes of code that nothing reaches from an export, the entry point or the guard's table."""
    entries = {*export_rvas(pe).values(), pe.OPTIONAL_HEADER.AddressOfEntryPoint, *guard_table(pe)}
    return sum(size for _, size in disasm.unreached_code(pe, entries))


def export_slots(pe) -> str:
    """The export directory as base, address slots, names and empty slots (RVA 0)."""
    d = pe.DIRECTORY_ENTRY_EXPORT.struct
    slots = struct.unpack(f"<{d.NumberOfFunctions}I", pe.get_data(d.AddressOfFunctions, 4 * d.NumberOfFunctions))
    return f"base {d.Base}, {d.NumberOfFunctions} slots, {d.NumberOfNames} names, {slots.count(0)} empty"


def guard_entries_outside_code(pe) -> list[int]:
    code = [(s.VirtualAddress, s.VirtualAddress + s.Misc_VirtualSize) for s in pe.sections
            if s.Characteristics & SCN["IMAGE_SCN_MEM_EXECUTE"]]
    return [rva for rva in guard_table(pe) if not any(lo <= rva < hi for lo, hi in code)]


def entry_guarded(pe) -> bool:
    """The entry point is in the guard's table (an image Windows starts through a checked call)."""
    return pe.OPTIONAL_HEADER.AddressOfEntryPoint in guard_table(pe)


def code_addresses_unguarded(pe) -> list[str]:
    """The code addresses the image holds as absolute pointers (its base relocations' targets in an
    executable section) that the guard's table does not list: a callback that Windows would refuse
    to call through a checked call on a system that enforces the guard."""
    code = [(s.VirtualAddress, s.VirtualAddress + s.Misc_VirtualSize) for s in pe.sections
            if s.Characteristics & pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_EXECUTE"]]
    listed, base, out = set(guard_table(pe)), pe.OPTIONAL_HEADER.ImageBase, set()
    for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []):
        for entry in block.entries:
            if entry.type == pefile.RELOCATION_TYPE["IMAGE_REL_BASED_HIGHLOW"]:
                target = pe.get_dword_at_rva(entry.rva) - base
            elif entry.type == pefile.RELOCATION_TYPE["IMAGE_REL_BASED_DIR64"]:
                target = pe.get_qword_at_rva(entry.rva) - base
            else:
                continue
            if any(lo <= target < hi for lo, hi in code) and target not in listed:
                out.add(target)
    return [hex(t) for t in sorted(out)]


def frames_without_unwind_data(pe) -> list[str]:
    """x64: the functions (the entry point, the guard table's and every direct call's target) that
    save a register or move RSP before their first branch, yet lie in no RUNTIME_FUNCTION: Windows
    could not unwind through them, for an exception or a debugger."""
    if pe.FILE_HEADER.Machine != pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]:
        return "n/a"  # win32 unwinds by frames and handler chains, not by tables
    cs, image, base = disasm.disassembler(pe), pe.get_memory_mapped_image(), pe.OPTIONAL_HEADER.ImageBase
    code = [s for s in pe.sections if s.Characteristics & pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_EXECUTE"]]
    starts = {pe.OPTIONAL_HEADER.AddressOfEntryPoint, *guard_table(pe)}
    for s in code:
        for insn in cs.disasm(image[s.VirtualAddress:s.VirtualAddress + s.Misc_VirtualSize], base + s.VirtualAddress):
            if insn.mnemonic == "call" and insn.operands and insn.operands[0].type == disasm.CS_OP_IMM:
                starts.add(insn.operands[0].imm - base)
    unwound = [(e.struct.BeginAddress, e.struct.EndAddress) for e in getattr(pe, "DIRECTORY_ENTRY_EXCEPTION", [])]
    out = []
    for start in sorted(a for a in starts if not any(b <= a < e for b, e in unwound)):
        for insn in cs.disasm(image[start:start + 64], base + start):
            if insn.mnemonic.startswith(("j", "ret", "call")):
                break
            if insn.mnemonic == "push" or (insn.mnemonic in ("sub", "and", "mov", "lea") and
                                           insn.op_str.startswith("rsp,")):
                out.append(f"{start:#x}: {insn.mnemonic} {insn.op_str}")
                break
    return out


def unwind_entries(pe) -> int:
    return len(getattr(pe, "DIRECTORY_ENTRY_EXCEPTION", []))


def checksum_valid(pe) -> bool:
    return pe.OPTIONAL_HEADER.CheckSum != 0 and pe.OPTIONAL_HEADER.CheckSum == pe.generate_checksum()


def timestamps(pe) -> list[int]:
    """Every time stamp the image carries: the file header's and its directories'."""
    stamps = [pe.FILE_HEADER.TimeDateStamp]
    if hasattr(pe, "DIRECTORY_ENTRY_EXPORT"):
        stamps.append(pe.DIRECTORY_ENTRY_EXPORT.struct.TimeDateStamp)
    if hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        stamps.append(pe.DIRECTORY_ENTRY_RESOURCE.struct.TimeDateStamp)
    stamps += [e.struct.TimeDateStamp for e in getattr(pe, "DIRECTORY_ENTRY_DEBUG", [])]
    return sorted(set(stamps))


# rule -> what the PE says. Names as Windows' binary analysers report them.
RULES = {
    "GUARD_CF": flag("GUARD_CF"),
    "guard table: exports not listed": unguarded_exports,
    "guard table: entries outside code": guard_entries_outside_code,
    "guard table: entries": lambda pe: len(guard_table(pe)),
    "guard table: entry point listed": entry_guarded,
    "guard table: code addresses held but not listed": code_addresses_unguarded,
    "unwind entries (.pdata)": unwind_entries,
    "frames without unwind data": frames_without_unwind_data,
    "GuardFlags: instrumented, table present": lambda pe: guard_flags(pe) & 0x500 == 0x500,
    "GuardFlags": lambda pe: hex(guard_flags(pe)),
    "GuardFlags: exactly what the image holds": lambda pe: guard_flags(pe) == implied_guard_flags(pe),
    "code nothing reaches (bytes)": unreached_code_bytes,
    "export table": export_slots,
    "CETCOMPAT": cet_compat,
    "writable sections": sections_with("WRITE"),
    "writable+executable sections": sections_with("WRITE", "EXECUTE"),
    "shared sections": sections_with("SHARED"),
    "DYNAMIC_BASE": flag("DYNAMIC_BASE"),
    "NX_COMPAT": flag("NX_COMPAT"),
    "NO_SEH": flag("NO_SEH"),
    "HIGH_ENTROPY_VA": flag("HIGH_ENTROPY_VA"),
    "checksum valid": checksum_valid,
    "time stamps": timestamps,
    "sections": lambda pe: [s.Name.rstrip(b"\0").decode() for s in pe.sections],
}


def readelf(path, *options) -> str:
    return subprocess.run(["readelf", "-W", *options, str(path)], capture_output=True, text=True, check=True).stdout


def elf_writable_outside_relro(path) -> list[str]:
    """The allocated, writable sections that lie outside the GNU_RELRO segment: data that stays
    writable for the life of the process."""
    relro = [(int(m[1], 16), int(m[1], 16) + int(m[2], 16)) for m in
             re.finditer(r"^\s*GNU_RELRO\s+\S+\s+(\S+)\s+\S+\s+\S+\s+(\S+)", readelf(path, "-l"), re.M)]
    out = []
    for m in re.finditer(r"^\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+\S+\s+(\S*W\S*)\s",
                         readelf(path, "-S"), re.M):
        name, start, size, flags = m[1], int(m[2], 16), int(m[3], 16), m[4]
        if "A" in flags and not any(lo <= start and start + size <= hi for lo, hi in relro):
            out.append(name)
    return out


def elf_x86_features(path) -> list[str]:
    """The x86 features the GNU property note says every object was built for (IBT, SHSTK)."""
    m = re.search(r"x86 feature: (.*)", readelf(path, "-n"))
    return sorted(f.strip() for f in m[1].split(",")) if m else []


def elf_segment_flags(path, kind: str) -> str:
    m = re.search(rf"^\s*{kind}\s+(?:\S+\s+){{5}}([RWE ]+?)\s+0x", readelf(path, "-l"), re.M)
    return m[1].replace(" ", "") if m else ""


def elf_dynamic(path) -> str:
    return readelf(path, "-d")


# rule -> what a native library's ELF says.
ELF_RULES = {
    "writable sections outside RELRO": elf_writable_outside_relro,
    "IBT": lambda p: "IBT" in elf_x86_features(p),
    "SHSTK": lambda p: "SHSTK" in elf_x86_features(p),
    "BIND_NOW": lambda p: bool(re.search(r"\(FLAGS\)\s+BIND_NOW|\(FLAGS_1\)\s+Flags:.*\bNOW\b", elf_dynamic(p))),
    "stack": lambda p: elf_segment_flags(p, "GNU_STACK"),
    "writable+executable segments": lambda p: [line.split()[0] for line in readelf(p, "-l").splitlines()
                                               if re.search(r"\sRWE\s", line)],
    "TEXTREL": lambda p: "TEXTREL" in elf_dynamic(p),
    "NEEDED": lambda p: re.findall(r"\(NEEDED\).*\[(.*)\]", elf_dynamic(p)),
}


def table(columns: dict, rules: dict) -> None:
    print("| rule | " + " | ".join(columns) + " |")
    print("|---" * (len(columns) + 1) + "|")
    for rule, read in rules.items():
        print(f"| {rule} | " + " | ".join(str(read(c)) for c in columns.values()) + " |")


def archive_images(zip_path: Path) -> dict[str, bytes]:
    """Every PE image (.dll, .exe) in a release archive, by its name in it."""
    with zipfile.ZipFile(zip_path) as z:
        return {Path(n).name: z.read(n) for n in sorted(z.namelist()) if n.lower().endswith((".dll", ".exe"))}


def main(dist: str) -> None:
    pes = {f"{e.name}/{name}": pefile.PE(data=data) for e in editions.EDITIONS
           for zip_path in sorted(Path(dist).glob(f"kelmora-*-{e.name}.zip"))
           for name, data in archive_images(zip_path).items()}
    table(pes, {rule: (lambda pe, read=read: _read(read, pe)) for rule, read in RULES.items()})
    print()
    table({f"native/lib{lib}.so": Path(dist, "native", f"lib{lib}.so") for lib in tables.libraries()}, ELF_RULES)


def _read(read, pe):
    try:
        return read(pe)
    except AttributeError:  # a rule of DLLs only, on an image without exports
        return "n/a"


if __name__ == "__main__":
    main(*sys.argv[1:])
