"""The suite proves itself: each deliberately wrong copy of a DLL makes it fail, in the right test."""
import os
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import pefile
import pytest

from helpers import ROOT, dll_path
from kelmora_host import tables


def export_code_offset(pe, name):
    rva = next(s.address for s in pe.DIRECTORY_ENTRY_EXPORT.symbols if s.name.decode() == name)
    return pe.get_offset_from_rva(rva)


def change_constant(data, pe):
    """ATRHI_ch hands back 0.0041 instead of 0.004."""
    old, new = struct.pack("<d", 0.004), struct.pack("<d", 0.0041)
    assert data.count(old) == 1
    return data.replace(old, new)


def wrong_byte_count(data, pe):
    """SUMy_ch removes 56 argument bytes instead of 60 (ret 0x38 for ret 0x3c)."""
    start = export_code_offset(pe, "SUMy_ch")
    at = data.index(b"\xc2\x3c\x00", start)
    return data[:at] + b"\xc2\x38\x00" + data[at + 3:]


def missing_name(data, pe):
    """tsp_ch is exported as tsq_ch."""
    assert data.count(b"tsp_ch\x00") == 1
    return data.replace(b"tsp_ch\x00", b"tsq_ch\x00")



def unguarded(data, pe):
    """SUMy_ch computes under the caller's MXCSR: the jne to its slow path becomes nops."""
    start = export_code_offset(pe, "SUMy_ch")
    at = data.index(b"\x3d\x80\x1f\x00\x00\x75", start) + 5  # cmp eax, 0x1F80; jne
    assert at - start < 32
    return data[:at] + b"\x90\x90" + data[at + 2:]


def unrestored(data, pe):
    """SUMy_ch's slow path leaves 0x1F80 in MXCSR: its restoring ldmxcsr becomes nops."""
    start = export_code_offset(pe, "SUMy_ch")
    at = data.index(b"\x0f\xae\x54\x24", start)  # ldmxcsr [esp + disp8]
    assert at - start < 96
    return data[:at] + b"\x90" * 5 + data[at + 5:]


WRONG = [
    # (library, how, the test file whose failure must show it)
    ("kelmora", change_constant, "test_calls.py"),
    ("kelmora", wrong_byte_count, "test_calls.py"),
    ("kelmora_exit", missing_name, "test_pe.py"),
    ("kelmora_exit", unguarded, "test_code.py"),
    ("kelmora_exit", unguarded, "test_fpu_state.py"),
    ("kelmora", unrestored, "test_code.py"),
    ("kelmora", unrestored, "test_fpu_state.py"),
]


@pytest.mark.parametrize("library,how,caught_by", WRONG, ids=[f"{w[1].__name__}-{w[2]}" for w in WRONG])
def test_suite_fails_on_a_wrong_copy(tmp_path, library, how, caught_by):
    for lib in tables.LIBRARIES:
        shutil.copy(dll_path(lib), tmp_path / f"{lib}.dll")
    data = (tmp_path / f"{library}.dll").read_bytes()
    wrong = how(data, pefile.PE(data=data))
    assert wrong != data
    (tmp_path / f"{library}.dll").write_bytes(wrong)
    env = dict(os.environ, KELMORA_DIST=str(tmp_path), KELMORA_EXAMPLES="30")
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider", str(Path(__file__).parent / caught_by)],
        cwd=ROOT, env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 1, run.stdout[-2000:] + run.stderr[-2000:]
    assert f"FAILED tests/dll/{caught_by}" in run.stdout, run.stdout[-2000:]
