"""What a host sees before it calls anything, in both editions: export and import tables, the PE
header and the base relocations."""
import importlib.util
import re
import struct

import pefile
import pytest

from helpers import ROOT, editions_and_libraries, export_table_faults, pe_of
import kelmora_tables as tables
from kelmora_hosts.emulator import export_rvas

POINTER = {"IMAGE_REL_BASED_HIGHLOW": "<I", "IMAGE_REL_BASED_DIR64": "<Q"}  # what a fixup holds


def directory(pe, name):
    return pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY[f"IMAGE_DIRECTORY_ENTRY_{name}"]]


@pytest.mark.parametrize("edition,library", editions_and_libraries())
def test_exports_exactly_the_listed_names_undecorated_one_function_per_alias_group(edition, library):
    names = export_rvas(pe_of(edition, library))
    assert export_table_faults(names, library) == []
    decorated = [n for n in names if not re.fullmatch(r"[A-Za-z][A-Za-z_]*_ch", n)]
    assert not decorated


@pytest.mark.parametrize("edition,library", editions_and_libraries())
def test_export_directory_lists_exactly_the_names_from_ordinal_1(edition, library):
    """One address slot per name, ordinals 1..N, no empty slot (RVA 0) a caller could ask for."""
    pe = pe_of(edition, library)
    d = pe.DIRECTORY_ENTRY_EXPORT.struct
    count = len(tables.exports_of(library))
    assert (d.Base, d.NumberOfFunctions, d.NumberOfNames) == (1, count, count)
    slots = struct.unpack(f"<{count}I", pe.get_data(d.AddressOfFunctions, 4 * count))
    assert 0 not in slots, "an empty slot"
    indices = struct.unpack(f"<{count}H", pe.get_data(d.AddressOfNameOrdinals, 2 * count))
    assert sorted(indices) == list(range(count)), "a name without a slot of its own, or a slot without a name"


def _release_tool(name):
    spec = importlib.util.spec_from_file_location(name, ROOT / "tools" / "release" / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# image bytes, the checksum field's offset -> the checksum, worked by hand: the 16-bit
# little-endian words with the field as zero (an odd length padded with a zero byte), each sum's
# carry folded back in as it happens, plus the length in bytes.
CHECKSUMS = [
    # ffff + ffff = 1fffe -> fffe + 1 = ffff; + 0001 = 10000 -> 0001; + 10 bytes = 0xb. A carry
    # folded once at the end instead gives 0x1000a.
    (bytes.fromhex("ffffffff0100") + bytes(4), 6, 0xB),
    # The field's own bytes count as zero: 0001 + 6 bytes.
    (bytes.fromhex("123456780100"), 0, 0x7),
    # An odd length: 0201 + 0003 (padded) = 0204, + 7 bytes.
    (bytes(4) + bytes.fromhex("010203"), 0, 0x20B),
]


@pytest.mark.parametrize("data,field,expected", CHECKSUMS, ids=[d.hex() for d, _, _ in CHECKSUMS])
def test_pe_checksum_folds_the_carry_per_word(data, field, expected):
    assert _release_tool("pe_checksum").checksum(data, field) == expected


@pytest.mark.parametrize("edition,library", editions_and_libraries())
def test_export_names_are_sorted(edition, library):
    """GetProcAddress finds a name by binary search: the name table must ascend byte by byte."""
    pe = pe_of(edition, library)
    d = pe.DIRECTORY_ENTRY_EXPORT.struct
    rvas = struct.unpack(f"<{d.NumberOfNames}I", pe.get_data(d.AddressOfNames, 4 * d.NumberOfNames))
    names = [pe.get_string_at_rva(rva) for rva in rvas]
    assert names == sorted(set(names)), [n.decode() for n in names]


@pytest.mark.parametrize("edition,library", editions_and_libraries())
def test_imports_nothing(edition, library):
    """No import descriptor at all, not even for KERNEL32: the table, if any, is its terminator."""
    pe = pe_of(edition, library)
    assert not getattr(pe, "DIRECTORY_ENTRY_IMPORT", []), "an import descriptor"
    imports = directory(pe, "IMPORT")
    if imports.Size:
        assert pe.get_data(imports.VirtualAddress, 20) == bytes(20), "an import descriptor"
    for other in ("IAT", "DELAY_IMPORT", "BOUND_IMPORT"):
        entry = directory(pe, other)
        assert (entry.VirtualAddress, entry.Size) == (0, 0), other


@pytest.mark.parametrize("edition,library", editions_and_libraries())
def test_header_is_a_hardened_dll_of_its_machine(edition, library):
    pe = pe_of(edition, library)
    assert pe.FILE_HEADER.Machine == edition.machine
    assert pe.OPTIONAL_HEADER.Magic == edition.magic
    for flag in edition.hardening:
        if flag.startswith("IMAGE_FILE_"):
            assert pe.FILE_HEADER.Characteristics & pefile.IMAGE_CHARACTERISTICS[flag], flag
        else:
            assert pe.OPTIONAL_HEADER.DllCharacteristics & pefile.DLL_CHARACTERISTICS[flag], flag
    assert not pe.FILE_HEADER.Characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_RELOCS_STRIPPED"]
    write = pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_WRITE"]
    execute = pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_EXECUTE"]
    assert not [s.Name for s in pe.sections if s.Characteristics & write and s.Characteristics & execute]
    tls = directory(pe, "TLS")
    assert tls.VirtualAddress == 0 and tls.Size == 0, "a TLS directory (and so possibly callbacks)"


@pytest.mark.parametrize("edition,library", editions_and_libraries())
def test_relocations_are_present_and_point_at_addresses_in_the_image(edition, library):
    pe = pe_of(edition, library)
    kind = pefile.RELOCATION_TYPE[edition.relocation]
    absolute = pefile.RELOCATION_TYPE["IMAGE_REL_BASED_ABSOLUTE"]  # padding to a block's end
    entries = [e for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []) for e in block.entries]
    assert [e for e in entries if e.type == kind], "dynamic base without a relocation"
    assert {e.type for e in entries} <= {kind, absolute}, f"a relocation other than {edition.relocation}"
    base, size, fmt = pe.OPTIONAL_HEADER.ImageBase, pe.OPTIONAL_HEADER.SizeOfImage, POINTER[edition.relocation]
    for e in entries:
        if e.type == kind:
            target = struct.unpack(fmt, pe.get_data(e.rva, struct.calcsize(fmt)))[0]
            assert base <= target < base + size, f"fixup at {e.rva:#x} holds {target:#x}"


def export_image(functions: list[int], name_ordinals: list[int], base: int = 0, raw: int = 0x200,
                 virtual: int = 0x200) -> bytes:
    """A small hand-made PE32 image: one section at RVA 0x1000 (file offset 0x200) of `raw` bytes
    in the file and `virtual` in memory, holding an export directory at 0x1000 with its address
    table at 0x1040, name table at 0x1080 and name-ordinal table at 0x10C0."""
    pe, optional_size = 0x40, 96 + 16 * 8
    data = bytearray(0x200 + raw)
    data[0:2], data[0x3C:0x40] = b"MZ", struct.pack("<I", pe)
    data[pe:pe + 4] = b"PE\0\0"
    struct.pack_into("<HH12xHH", data, pe + 4, 0x14C, 1, optional_size, 0x2102)
    struct.pack_into("<H", data, pe + 24, 0x10B)
    struct.pack_into("<II", data, pe + 24 + 96, 0x1000, 0x100)  # the export directory
    struct.pack_into("<8sIIII", data, pe + 24 + optional_size, b".edata", virtual, 0x1000, raw, 0x200)
    struct.pack_into("<6I", data, 0x200 + 16, base, len(functions), len(name_ordinals), 0x1040, 0x1080, 0x10C0)
    struct.pack_into(f"<{len(functions)}I", data, 0x240, *functions)
    struct.pack_into(f"<{len(name_ordinals)}H", data, 0x2C0, *name_ordinals)
    return bytes(data)


def test_ordinal_base_moves_the_table_one_slot_on_and_each_name_keeps_its_function():
    """Base 0 with slot 0 empty becomes base 1: the address table starts one slot (4 bytes) later,
    one function fewer, and each name's index is one lower, so it still names the same RVA."""
    tool = _release_tool("pe_ordinal_base")
    image = export_image([0, 0x1111, 0x2222, 0x3333], [3, 1])
    out = tool.rebase_exports(image)
    assert struct.unpack_from("<6I", out, 0x200 + 16) == (1, 3, 2, 0x1044, 0x1080, 0x10C0)
    assert struct.unpack_from("<2H", out, 0x2C0) == (2, 0)
    assert out[:0x210] == image[:0x210] and out[0x240:0x2C0] == image[0x240:0x2C0]
    assert tool.rebase_exports(out) == out  # base 1: left as it is


@pytest.mark.parametrize("functions,name_ordinals,message", [
    ([0x1000, 0x1111], [1], "ordinal 0 names a function"),
    ([0, 0x1111], [1, 0], "a name is bound to ordinal 0"),
], ids=["slot-0-a-function", "a-name-on-slot-0"])
def test_ordinal_base_refuses_a_table_it_would_make_wrong(functions, name_ordinals, message, tmp_path):
    """A table whose slot 0 is in use cannot start at 1 without losing it: refused, and the file
    left as it was."""
    path = tmp_path / "image.dll"
    path.write_bytes(export_image(functions, name_ordinals))
    with pytest.raises(SystemExit) as stopped:
        _release_tool("pe_ordinal_base").main(str(path))
    assert message in str(stopped.value)
    assert path.read_bytes() == export_image(functions, name_ordinals)


@pytest.mark.parametrize("raw,virtual,rva", [(0x200, 0x400, 0x1200), (0x200, 0x100, 0x1100)],
                         ids=["past-the-raw-data", "past-the-virtual-size"])
def test_ordinal_base_reads_only_what_a_section_maps_from_the_file(raw, virtual, rva):
    """An RVA lies in the file only below both of its section's sizes: beyond the raw data it is
    zeros in memory, beyond the virtual size it is not mapped at all."""
    tool = _release_tool("pe_ordinal_base")
    image = export_image([0, 0x1111], [1], raw=raw, virtual=virtual)
    assert tool.file_offset(image, rva - 1) == 0x200 + rva - 1 - 0x1000
    with pytest.raises(ValueError, match="lies in no section's raw data"):
        tool.file_offset(image, rva)
