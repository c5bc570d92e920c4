"""What a host sees before it calls anything: export and import tables, and the PE header."""
import re
import struct

import pefile
import pytest

from helpers import dll_path, export_table_faults
from kelmora_judge import tables
from kelmora_hosts.emulator import export_rvas

LIBS = tables.LIBRARIES


def pe_of(library):
    return pefile.PE(str(dll_path(library)))


@pytest.mark.parametrize("library", LIBS)
def test_exports_exactly_the_listed_names_undecorated(library):
    names = export_rvas(pe_of(library))
    assert [f for f in export_table_faults(names, library) if f.startswith(("missing", "extra"))] == []
    decorated = [n for n in names if not re.fullmatch(r"[A-Za-z][A-Za-z_]*_ch", n)]
    assert not decorated


@pytest.mark.parametrize("library", LIBS)
def test_each_alias_group_is_one_function(library):
    assert export_table_faults(export_rvas(pe_of(library)), library) == []


@pytest.mark.parametrize("library", LIBS)
def test_export_names_are_sorted(library):
    """GetProcAddress finds a name by binary search: the name table must ascend byte by byte."""
    pe = pe_of(library)
    d = pe.DIRECTORY_ENTRY_EXPORT.struct
    rvas = struct.unpack(f"<{d.NumberOfNames}I", pe.get_data(d.AddressOfNames, 4 * d.NumberOfNames))
    names = [pe.get_string_at_rva(rva) for rva in rvas]
    assert names == sorted(set(names)), [n.decode() for n in names]


@pytest.mark.parametrize("library", LIBS)
def test_imports_nothing(library):
    """No import descriptor at all, not even for KERNEL32: the table, if any, is its terminator."""
    pe = pe_of(library)
    imports = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]]
    if imports.Size:
        assert pe.get_data(imports.VirtualAddress, 20) == bytes(20), "an import descriptor"
    for other in ("IAT", "DELAY_IMPORT", "BOUND_IMPORT"):
        entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY[f"IMAGE_DIRECTORY_ENTRY_{other}"]]
        assert (entry.VirtualAddress, entry.Size) == (0, 0), other


@pytest.mark.parametrize("library", LIBS)
def test_header_is_a_hardened_i386_dll(library):
    pe = pe_of(library)
    assert pe.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"]
    assert pe.FILE_HEADER.Characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_DLL"]
    flags = pe.OPTIONAL_HEADER.DllCharacteristics
    for flag in ("DYNAMIC_BASE", "NX_COMPAT", "NO_SEH"):
        assert flags & pefile.DLL_CHARACTERISTICS[f"IMAGE_DLLCHARACTERISTICS_{flag}"], flag
    relocations = getattr(pe, "DIRECTORY_ENTRY_BASERELOC", [])
    assert sum(len(block.entries) for block in relocations) > 0, "dynamic base without relocations"
    write = pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_WRITE"]
    execute = pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_EXECUTE"]
    assert not [s.Name for s in pe.sections if s.Characteristics & write and s.Characteristics & execute]
    tls = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_TLS"]]
    assert tls.VirtualAddress == 0 and tls.Size == 0, "a TLS directory (and so possibly callbacks)"


def test_table_byte_counts_add_up_and_shared_exports_agree():
    by_name = {}
    for e in tables.read_exports():
        assert e.bytes == sum(tables.SIZES[t] for t in e.arg_types), e.name
        assert e.args[0] == ("double", "lead"), e.name
        other = by_name.setdefault(e.name, e)
        assert (other.args, other.bytes, other.result, other.serves) == (e.args, e.bytes, e.result, e.serves)
    assert [len(tables.exports_of(lib)) for lib in LIBS] == [13, 25]
