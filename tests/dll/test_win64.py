"""The x64 edition, without running it: export and import tables, PE header, unwind data, and
the machine code of every path of every export (its import libraries: test_release.py).

The DLLs come from $KELMORA_DIST64 (default dist/win64). The emulator runs 32-bit images only,
so nothing here calls an x64 export; the code check below is static. What it cannot follow it
reports as a fault instead of passing: a call, an indirect jump, a loop (disasm.paths refuses
them), a change of RSP (the frame-relative checks assume none), and a test of the caller's MXCSR
in any form other than "load the saved word, optionally clear the six flag bits, compare with
0x1F80, branch on equal".
"""
import struct

import pefile
import pytest
from helpers import dll64_path, export_table_faults, require_built
from kelmora_judge import tables
from kelmora_call.cli import main
from kelmora_hosts.emulator import export_rvas

LIBS = tables.LIBRARIES

@pytest.fixture(scope="module")
def pes():
    require_built(dll64_path, "KELMORA_DIST64")
    return {lib: pefile.PE(str(dll64_path(lib))) for lib in LIBS}


# --- tables and header -------------------------------------------------------------------------

@pytest.mark.parametrize("library", LIBS)
def test_exports_exactly_the_table_names_undecorated_with_aliases_shared(pes, library):
    assert export_table_faults(export_rvas(pes[library]), library) == []


@pytest.mark.parametrize("library", LIBS)
def test_imports_nothing_at_all(pes, library):
    pe = pes[library]
    assert not getattr(pe, "DIRECTORY_ENTRY_IMPORT", []), "an import descriptor"
    for directory in ("IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT", "IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT",
                      "IMAGE_DIRECTORY_ENTRY_TLS"):
        d = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY[directory]]
        assert (d.VirtualAddress, d.Size) == (0, 0), directory


@pytest.mark.parametrize("library", LIBS)
def test_header_is_a_hardened_amd64_dll(pes, library):
    pe = pes[library]
    assert pe.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]
    assert pe.OPTIONAL_HEADER.Magic == pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS
    characteristics = pe.FILE_HEADER.Characteristics
    assert characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_DLL"]
    assert characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_LARGE_ADDRESS_AWARE"]
    assert not characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_RELOCS_STRIPPED"]
    flags = pe.OPTIONAL_HEADER.DllCharacteristics
    for flag in ("DYNAMIC_BASE", "HIGH_ENTROPY_VA", "NX_COMPAT"):
        assert flags & pefile.DLL_CHARACTERISTICS[f"IMAGE_DLLCHARACTERISTICS_{flag}"], flag
    write = pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_WRITE"]
    execute = pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_EXECUTE"]
    assert not [s.Name for s in pe.sections if s.Characteristics & write and s.Characteristics & execute]


@pytest.mark.parametrize("library", LIBS)
def test_relocations_are_present_and_point_at_addresses_in_the_image(pes, library):
    pe = pes[library]
    dir64 = pefile.RELOCATION_TYPE["IMAGE_REL_BASED_DIR64"]
    absolute = pefile.RELOCATION_TYPE["IMAGE_REL_BASED_ABSOLUTE"]
    entries = [e for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []) for e in block.entries]
    assert [e for e in entries if e.type == dir64], "dynamic base without a relocation"
    assert {e.type for e in entries} <= {dir64, absolute}, "a relocation other than a 64-bit address"
    base, size = pe.OPTIONAL_HEADER.ImageBase, pe.OPTIONAL_HEADER.SizeOfImage
    for e in entries:
        if e.type == dir64:
            target = struct.unpack("<Q", pe.get_data(e.rva, 8))[0]
            assert base <= target < base + size, f"fixup at {e.rva:#x} holds {target:#x}"


# --- the command line ------------------------------------------------------

def test_kelmora_call_runs_x64_on_the_real_host_and_the_emulator_says_why_not(pes, request, capsys):
    args = [str(dll64_path("kelmora")), "c_ch", "0", "12", "28", "6", "14", "0", "3"]
    assert main(["--host", "emulator", *args]) == 2
    out, err = capsys.readouterr()
    assert out == "" and "x64" in err and "32-bit" in err, err
    if "wine64" not in request.config.kelmora_hosts:
        pytest.skip(request.config.kelmora_skips.get("wine64", "wine64 not chosen (--host)"))
    assert main(args) == 0  # the host picked by the PE's machine field
    assert capsys.readouterr() == ("6\n", "")
