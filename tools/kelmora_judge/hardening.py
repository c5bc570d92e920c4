"""What a DLL's PE says about each hardening rule, read from the file alone.

python3 tools/kelmora_judge/hardening.py DIST: a table of every rule's value for every PE in DIST's
release archives (the DLLs and kelmora-check.exe of each edition). The suite asserts the values
(test_hardening.py).
"""
from __future__ import annotations

import struct
import sys
import zipfile
from pathlib import Path

import pefile

sys.path[0] = str(Path(__file__).resolve().parents[1])  # tools/, as the package's own modules expect
import kelmora_editions as editions  # noqa: E402
import kelmora_tables as tables  # noqa: E402
from kelmora_hosts.abi import export_rvas  # noqa: E402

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


def guard_entries_outside_code(pe) -> list[int]:
    code = [(s.VirtualAddress, s.VirtualAddress + s.Misc_VirtualSize) for s in pe.sections
            if s.Characteristics & SCN["IMAGE_SCN_MEM_EXECUTE"]]
    return [rva for rva in guard_table(pe) if not any(lo <= rva < hi for lo, hi in code)]


def entry_guarded(pe) -> bool:
    """The entry point is in the guard's table (an image Windows starts through a checked call)."""
    return pe.OPTIONAL_HEADER.AddressOfEntryPoint in guard_table(pe)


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
    "unwind entries (.pdata)": unwind_entries,
    "GuardFlags: instrumented, table present": lambda pe: guard_flags(pe) & 0x500 == 0x500,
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


def archive_images(zip_path: Path) -> dict[str, bytes]:
    """Every PE image (.dll, .exe) in a release archive, by its name in it."""
    with zipfile.ZipFile(zip_path) as z:
        return {Path(n).name: z.read(n) for n in sorted(z.namelist()) if n.lower().endswith((".dll", ".exe"))}


def main(dist: str) -> None:
    pes = {f"{e.name}/{name}": pefile.PE(data=data) for e in editions.EDITIONS
           for zip_path in sorted(Path(dist).glob(f"kelmora-*-{e.name}.zip"))
           for name, data in archive_images(zip_path).items()}
    print("| rule | " + " | ".join(pes) + " |")
    print("|---" * (len(pes) + 1) + "|")
    for rule, read in RULES.items():
        print(f"| {rule} | " + " | ".join(str(_read(read, pe)) for pe in pes.values()) + " |")


def _read(read, pe):
    try:
        return read(pe)
    except AttributeError:  # a rule of DLLs only, on an image without exports
        return "n/a"


if __name__ == "__main__":
    main(*sys.argv[1:])
