"""The substitute host itself: where it loads, what it refuses, what it checks on every call, and
where the emulator under it falls short of a real CPU. Code fixtures are hand-assembled bytes."""
import shutil
import struct
import subprocess

import pefile
import pytest

from kelmora_hosts.emulator import DEFAULT_MXCSR, CallError, Code, Dll, LoadError


def test_applies_every_relocation_at_its_own_base(emulated):
    """Each relocated dword in the emulator's memory is the file's dword moved by the same delta."""
    for dll in emulated.values():
        pe = pefile.PE(str(dll.path))  # as the file holds it: the loader relocated its own copy
        delta = dll.base - pe.OPTIONAL_HEADER.ImageBase
        assert delta != 0, "loaded at the preferred base: relocations go untested"
        sites = [e.rva for block in pe.DIRECTORY_ENTRY_BASERELOC for e in block.entries if e.type == 3]
        assert sites, "no HIGHLOW relocations"
        for rva in sites:
            in_file = struct.unpack("<I", pe.get_data(rva, 4))[0]
            in_memory = struct.unpack("<I", dll.uc.mem_read(dll.base + rva, 4))[0]
            assert in_memory == (in_file + delta) & 0xFFFFFFFF, f"relocation at {rva:#x}"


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


def run(code_hex: str, result: str, block: bytes = bytes(8), **state):
    code = Code(bytes.fromhex(code_hex.replace(" ", "")))
    return code.call_raw(code.base, block, result, **state)


# Each fixture is called with an 8-byte argument block and returns with `ret 8`. What the host
# must say: the error it raises, "kept" (the convention is kept) or "clobbered" (a callee-saved
# register or the direction flag comes back changed).
@pytest.mark.parametrize("code,result,verdict", [
    pytest.param("31c0 d9ee c20800", "int", "an int result leaves 1 values on the x87 stack", id="int-leaves-x87"),
    pytest.param("d9ee d9ee c20800", "double", "a double result leaves 2 values", id="double-leaves-two"),
    pytest.param("31c0 c20800", "double", "a double result leaves 0 values", id="double-leaves-none"),
    pytest.param("8944240c 31c0 c20800", "int", "outside its argument block", id="past-the-block"),  # [esp+12]
    pytest.param("890424 31c0 c20800", "int", "outside its argument block", id="return-address"),  # [esp]
    pytest.param("89442403 31c0 c20800", "int", "outside its argument block", id="straddles-the-return-address"),
    pytest.param("31c0 c20800", "int", "kept", id="int"),  # xor eax,eax
    pytest.param("d9ee c20800", "double", "kept", id="double"),  # fldz
    pytest.param("89442404 89442408 31c0 c20800", "int", "kept", id="own-block"),  # [esp+4], [esp+8]
    pytest.param("50 50 58 58 31c0 c20800", "int", "kept", id="own-frame"),  # push, push, pop, pop
    pytest.param("53 bb01000000 5b 31c0 c20800", "int", "kept", id="ebx-saved-and-restored"),
    pytest.param("fd fc 31c0 c20800", "int", "kept", id="df-set-and-cleared"),  # std; cld
    pytest.param("bb01000000 31c0 c20800", "int", "clobbered", id="ebx"),  # mov ebx,1
    pytest.param("be01000000 31c0 c20800", "int", "clobbered", id="esi"),
    pytest.param("bf01000000 31c0 c20800", "int", "clobbered", id="edi"),
    pytest.param("bd01000000 31c0 c20800", "int", "clobbered", id="ebp"),
    pytest.param("fd 31c0 c20800", "int", "clobbered", id="direction-flag"),  # std
])
def test_the_host_holds_a_call_to_the_convention(code, result, verdict):
    if verdict not in ("kept", "clobbered"):
        with pytest.raises(CallError, match=verdict):
            run(code, result)
        return
    r = run(code, result)
    assert (r.popped, r.preserved, r.x87_depth) == (8, verdict == "kept", result == "double")


# The emulator's limits. unicorn 2.0.1 honours the MXCSR rounding mode and DAZ, but it ignores
# flush-to-zero and never raises or even flags an SSE exception. So in this host the FTZ and
# unmasked parts of the hostile floating-point states cannot fail, whatever the DLLs do; the real
# Win32 host under Wine proves them. These tests pin the limits down: if one fails, unicorn has
# changed, and the hostile states prove more here than docs/developer.md says.

# movsd xmm0,[esp+4]; OP xmm0,[esp+12]; movsd [esp+4],xmm0; mov eax,[esp+8]; ret 16:
# the high dword of `a OP b`, as an int.
MULTIPLY = "f20f10442404 f20f5944240c f20f11442404 8b442408 c21000"
DIVIDE = "f20f10442404 f20f5e44240c f20f11442404 8b442408 c21000"
FTZ, DAZ, ZERO_DIVIDE_FLAG, UNMASKED = 0x8000, 0x0040, 0x0004, 0x0000


def high_dword(code, a, b, mxcsr):
    return run(code, "int", struct.pack("<dd", a, b), mxcsr=mxcsr)


def test_emulator_honours_daz_but_ignores_ftz():
    # DAZ: the subnormal input 2^-1023 is read as 0, so the fixture does see MXCSR.
    assert high_dword(MULTIPLY, 2.0**-1023, 2.0, DEFAULT_MXCSR).value == 0x0010_0000  # 2^-1022
    assert high_dword(MULTIPLY, 2.0**-1023, 2.0, DEFAULT_MXCSR | DAZ).value == 0
    # FTZ: a real CPU flushes the subnormal product 2^-1023 to +0; unicorn keeps it.
    assert high_dword(MULTIPLY, 2.0**-1022, 0.5, DEFAULT_MXCSR | FTZ).value == 0x0008_0000


def test_emulator_never_raises_or_flags_an_sse_exception():
    # A real CPU sets the zero-divide flag here, and with every exception unmasked it traps.
    masked = high_dword(DIVIDE, 1.0, 0.0, DEFAULT_MXCSR)
    assert (masked.value, masked.mxcsr & ZERO_DIVIDE_FLAG) == (0x7FF0_0000, 0)
    unmasked = high_dword(DIVIDE, 1.0, 0.0, UNMASKED)
    assert (unmasked.value, unmasked.mxcsr) == (0x7FF0_0000, UNMASKED)
