"""The substitute host itself: where it loads, and what it refuses."""
import shutil
import subprocess

import pytest

from helpers import dll_path
from kelmora_host.loader import Dll, LoadError


def test_loads_away_from_the_preferred_base(emulated):
    for dll in emulated.values():
        assert dll.base != dll.preferred_base


def test_refuses_what_is_not_a_dll(tmp_path):
    text = tmp_path / "notes.dll"
    text.write_text("not a PE file")
    with pytest.raises(LoadError, match="not a PE"):
        Dll(text)
    with pytest.raises(LoadError):
        Dll(tmp_path / "missing.dll")


@pytest.mark.skipif(shutil.which("i686-w64-mingw32-gcc") is None, reason="needs the cross compiler")
def test_refuses_an_import_other_than_kernel32(tmp_path):
    source = tmp_path / "beep.c"
    source.write_text("#include <windows.h>\n__declspec(dllexport) int beep(void) { return MessageBeep(0); }\n")
    out = tmp_path / "beep.dll"
    subprocess.run(["i686-w64-mingw32-gcc", "-shared", "-o", str(out), str(source), "-luser32"], check=True)
    with pytest.raises(LoadError, match="USER32"):
        Dll(out)


def test_loads_both_built_dlls_again(emulated):
    for lib in emulated:
        assert Dll(dll_path(lib)).exports == emulated[lib].exports
