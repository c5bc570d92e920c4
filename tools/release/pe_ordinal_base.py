"""pe_ordinal_base.py IMAGE: starts the export address table at ordinal 1, in place.

lld-link 14 writes an ordinal base of 0 and leaves slot 0 empty (RVA 0), so the table lists one
function that is not there. Moving the table's start one slot on and lowering each name's index
by one gives base 1 with every name keeping its ordinal. An image whose base is not 0 is left as
it is; one whose slot 0 names a function is refused.
"""
import struct
import sys
from pathlib import Path

PE32_PLUS = 0x20B


def file_offset(data: bytes, rva: int) -> int:
    """Where the byte at `rva` lies in the file (a section's raw data)."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    table = pe + 24 + optional_size
    for k in range(sections):
        size, address, raw_size, raw = struct.unpack_from("<4I", data, table + 40 * k + 8)
        if address <= rva < address + min(size, raw_size):
            return raw + rva - address
    raise ValueError(f"RVA {rva:#x} lies in no section's raw data")


def rebase_exports(data: bytes) -> bytes:
    """The image with its export table starting at ordinal 1."""
    out = bytearray(data)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    directories = optional + (112 if struct.unpack_from("<H", data, optional)[0] == PE32_PLUS else 96)
    export_rva, export_size = struct.unpack_from("<2I", data, directories)
    if not export_size:
        return bytes(out)
    d = file_offset(data, export_rva)
    base, functions, names, functions_rva, _, ordinals_rva = struct.unpack_from("<6I", data, d + 16)
    if base != 0 or functions == 0:
        return bytes(out)
    if struct.unpack_from("<I", data, file_offset(data, functions_rva))[0] != 0:
        raise ValueError("ordinal 0 names a function: the table cannot start at 1")
    struct.pack_into("<3I", out, d + 16, 1, functions - 1, names)
    struct.pack_into("<I", out, d + 28, functions_rva + 4)
    o = file_offset(data, ordinals_rva)
    indices = struct.unpack_from(f"<{names}H", data, o)
    if 0 in indices:
        raise ValueError("a name is bound to ordinal 0")
    struct.pack_into(f"<{names}H", out, o, *(k - 1 for k in indices))
    return bytes(out)


def main(path: str) -> None:
    image = Path(path)
    try:
        data = rebase_exports(image.read_bytes())
    except (OSError, ValueError, struct.error) as e:
        sys.exit(f"pe_ordinal_base.py: {path}: {e}")
    temporary = image.with_name(image.name + ".tmp")
    temporary.write_bytes(data)
    temporary.replace(image)


if __name__ == "__main__":
    main(*sys.argv[1:])
