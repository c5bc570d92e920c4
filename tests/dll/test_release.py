"""What a user gets: the header, the import libraries, the version resources, the archive."""
import re
import shutil
import subprocess
import zipfile

import pefile
import pytest

from helpers import DIST, ROOT, dll_path
from kelmora_host import tables

HEADER = ROOT / "include" / "kelmora.h"
VERSION = re.search(r"project\(kelmora VERSION (\d+\.\d+\.\d+)", (ROOT / "CMakeLists.txt").read_text())[1]
DECLARATION = re.compile(r"^KELMORA_API (int|double) KELMORA_CALL (\w+)\((.*)\);$", re.M)
needs_compiler = pytest.mark.skipif(shutil.which("i686-w64-mingw32-gcc") is None, reason="needs the cross compiler")


def test_header_declares_every_export_as_the_table_gives_it():
    declared = {name: (result, args) for result, name, args in DECLARATION.findall(HEADER.read_text())}
    expected = {e.name: (e.result, e.signature()) for e in tables.read_exports()}
    assert declared == expected


@needs_compiler
@pytest.mark.parametrize("compiler,suffix", [("i686-w64-mingw32-gcc", "c"), ("i686-w64-mingw32-g++", "cpp")])
def test_header_and_import_libraries_link_a_caller(tmp_path, compiler, suffix):
    """A program calling every export links, and imports each name undecorated from its DLL."""
    calls = []
    for e in tables.read_exports():
        zeros = ", ".join("0" for _ in e.args)
        calls.append(f"  sink += (double){e.name}({zeros});")
    source = tmp_path / f"caller.{suffix}"
    source.write_text('#include "kelmora.h"\nint main(void) {\n  double sink = 0;\n'
                      + "\n".join(dict.fromkeys(calls)) + "\n  return sink > 0;\n}\n")
    exe = tmp_path / "caller.exe"
    subprocess.run([compiler, "-Wall", "-Werror", f"-I{ROOT / 'include'}", str(source), "-o", str(exe),
                    f"-L{DIST}", "-lkelmora_exit", "-lkelmora"], check=True)
    pe = pefile.PE(str(exe))
    imported = {i.dll.decode().lower(): {f.name.decode() for f in i.imports}
                for i in pe.DIRECTORY_ENTRY_IMPORT if i.dll.decode().lower().startswith("kelmora")}
    exit_names = set(tables.exports_of("kelmora_exit"))
    assert imported["kelmora_exit.dll"] == exit_names
    assert imported["kelmora.dll"] == set(tables.exports_of("kelmora")) - exit_names


@pytest.mark.parametrize("library,description", [("kelmora", "kelmora indicator library"),
                                                 ("kelmora_exit", "kelmora exit library")])
def test_version_resource(library, description):
    pe = pefile.PE(str(dll_path(library)))
    strings = {k.decode(): v.decode() for info in pe.FileInfo[0] if info.Key == b"StringFileInfo"
               for table in info.StringTable for k, v in table.entries.items()}
    assert strings["FileVersion"] == strings["ProductVersion"] == VERSION
    assert strings["ProductName"] == "kelmora"
    assert strings["FileDescription"] == description
    assert strings["OriginalFilename"] == f"{library}.dll"
    fixed = pe.VS_FIXEDFILEINFO[0]
    major, minor, patch = map(int, VERSION.split("."))
    assert (fixed.FileVersionMS, fixed.FileVersionLS) == (major << 16 | minor, patch << 16)


def test_release_archive_holds_the_shipped_files():
    name = f"kelmora-{VERSION}-win32"
    with zipfile.ZipFile(DIST / f"{name}.zip") as z:
        files = {n.removeprefix(f"{name}/"): z.read(n) for n in z.namelist() if not n.endswith("/")}
    assert set(files) == {"kelmora.dll", "kelmora_exit.dll", "libkelmora.dll.a", "libkelmora_exit.dll.a",
                          "kelmora.h", "kelmora.def", "kelmora_exit.def", "README.md"}
    for lib in tables.LIBRARIES:
        assert files[f"{lib}.dll"] == dll_path(lib).read_bytes()
    assert files["kelmora.h"] == (ROOT / "include" / "kelmora.h").read_bytes()
    assert files["README.md"] == (ROOT / "README.md").read_bytes()
