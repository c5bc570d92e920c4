"""The real hosts themselves: what they report when a callee breaks the convention, that they
go on serving after traps, and their line protocol. The callees are small hand-written DLLs,
assembled here for each edition; each export breaks one rule, or (`keeps`) none."""
import shutil
import subprocess
from pathlib import Path

import pytest

import numpy as np

from helpers import EDITIONS, WIN64
from kelmora_call import road
from kelmora_hosts import emulator_road, wine
import kelmora_tables as tables
from kelmora_hosts.emulator import CallError, LoadError

# Every export takes no argument and returns an int. A value is what the host must report:
# "changed" (a callee-saved register or the direction flag), a CallError's text, or a trap's code.
X64 = {
    "keeps": ("xor eax, eax", None),
    **{f"upper_{r}": (f"mov {d}, {d}", "changed") for r, d in
       (("rbx", "ebx"), ("rbp", "ebp"), ("rdi", "edi"), ("rsi", "esi"),
        *((f"r{k}", f"r{k}d") for k in range(12, 16)))},
    # In place or from a neighbour: seeds that repeat a pattern would hide both.
    **{f"shuffles_xmm{k}": (f"pshufd xmm{k}, xmm{k}, 0xb1", "changed") for k in range(6, 16)},
    **{f"xmm{k}_from_xmm{k + 1}": (f"movdqa xmm{k}, xmm{k + 1}", "changed") for k in range(6, 15)},
    "sets_df": ("std", "changed"),
    "writes_past_its_block": ("mov dword ptr [rsp + 40], 0", "above its argument block"),  # 32-byte home area
    "leaves_x87": ("fldz", "leaves 1 values on the x87 stack"),
    # These break no check: see test_an_x64_argument_is_in_its_register_only.
    "int_from_its_home_slot": ("mov eax, [rsp + 8]", None),
    "double_from_rcx": ("movq xmm0, rcx", None),
    "int_from_xmm1": ("movd eax, xmm1", None),
}
I686 = {
    "keeps": ("xor eax, eax", None),
    **{f"changes_{r}": (f"mov {r}, 1", "changed") for r in ("ebx", "esi", "edi", "ebp")},
    "sets_df": ("std", "changed"),
    "writes_past_its_block": ("mov dword ptr [esp + 4], 0", "above its argument block"),
    "leaves_x87": ("fldz", "an int result leaves 1 values on the x87 stack"),
}
# Each traps where the host sets every exception unmasked (MXCSR 0, x87 control word 0x40).
TRAPS = {
    "sse_inexact": ("mov eax, 1\ncvtsi2sd xmm0, eax\nmov eax, 3\ncvtsi2sd xmm1, eax\ndivsd xmm0, xmm1", 0xC000008F),
    "x87_invalid": ("fldz\nfldz\nfdivp st(1), st\nfld1", 0xC0000090),  # 0/0, raised at the next fld
    "access_violation": ("mov dword ptr [16], 0", 0xC0000005),
    "integer_divide": ("xor ecx, ecx\nxor edx, edx\ndiv ecx", 0xC0000094),
}
SSE_TRAP_CODES = (0xC000008F, 0xC00002B5)  # inexact in an x64 process, "multiple traps" in a 32-bit one
RULES = {"i686": I686, "x86_64": X64}  # by the edition's architecture


def build(tmp_path, edition):
    """The DLL of every export above, for one edition."""
    compiler, rules = edition.compiler, RULES[edition.arch]
    if shutil.which(compiler) is None:
        pytest.skip(f"needs {compiler}")
    win32 = edition.convention.pops_arguments  # stdcall: decorated names, and DllMain removes its 12 bytes
    symbol = (lambda name, n: f"_{name}@{n}") if win32 else (lambda name, n: name)
    bodies = {name: body for name, (body, _) in {**rules, **TRAPS}.items()}
    lines = [".intel_syntax noprefix", ".text", f".globl {symbol('DllMain', 12)}",
             f"{symbol('DllMain', 12)}:", "mov eax, 1", "ret 12" if win32 else "ret"]
    for name, body in bodies.items():
        lines += [f".globl {symbol(name, 0)}", f"{symbol(name, 0)}:", *body.split("\n"), "ret"]
    source, definitions, out = (tmp_path / f"{edition.name}{suffix}" for suffix in (".S", ".def", ".dll"))
    source.write_text("\n".join(lines) + "\n")
    definitions.write_text("EXPORTS\n" + "".join(f"{name} = {name}@0\n" if win32 else f"{name}\n"
                                                 for name in bodies))
    subprocess.run([compiler, "-shared", "-nostdlib", f"-Wl,-e,{symbol('DllMain', 12)}", "-o", str(out),
                    str(source), str(definitions)], check=True)
    return out


@pytest.fixture(params=list(EDITIONS.values()), ids=list(EDITIONS))
def misbehaving(request, tmp_path):
    """(edition, the host, the hand-written DLL loaded in it)."""
    host = request.getfixturevalue(request.param.host_fixture)
    dll = wine.WineDll(build(tmp_path, request.param), host)
    yield request.param, host, dll
    dll.free()


def outcome(dll, name, **state):
    """"kept", "changed", a CallError's text, or a trap's code."""
    try:
        r = dll.call_raw(dll.address_of(name), b"", "int", **state)
    except wine.Trap as e:
        return e.code
    except CallError as e:
        return str(e)
    return "kept" if r.preserved else "changed"


def test_the_host_reports_each_break_of_the_convention(misbehaving):
    edition, _, dll = misbehaving
    wrong = []
    for name, (_, expected) in RULES[edition.arch].items():
        got = outcome(dll, name)
        if got != (expected or "kept") and not (isinstance(got, str) and expected and expected in got):
            wrong.append(f"{name}: expected {expected or 'kept'}, got {got}")
    assert not wrong, "\n".join(wrong)


def test_an_x64_argument_is_in_its_register_only(wine64_host, tmp_path):
    """A real caller puts each of the first four arguments in one register, by its type, and leaves
    the home area unwritten: an export that looks for an argument anywhere else must not find it."""
    dll = wine.WineDll(build(tmp_path, EDITIONS["win64"]), wine64_host)
    found = {name: dll.call(name, types, values, result).value == expected for name, types, values, result, expected in (
        ("int_from_its_home_slot", ["int"], [5], "int", 5),
        ("double_from_rcx", ["double"], [2.5], "double", 2.5),
        ("int_from_xmm1", ["double", "int"], [0.0, 7], "int", 7))}
    assert not any(found.values()), found
    dll.free()


def test_the_host_goes_on_after_traps(misbehaving):
    """Every kind of trap, three rounds in a row, each followed by a clean call; then the shipped
    DLL is still exact and hands the caller's state back, in the default and hostile states."""
    edition, host, dll = misbehaving
    for _ in range(3):
        for name, (_, code) in TRAPS.items():
            got = outcome(dll, name, mxcsr=0, fpcw=0x0040)
            assert got in (SSE_TRAP_CODES if code == 0xC000008F else (code,)), f"{name}: {got}"
            assert outcome(dll, "keeps") == "kept"
    shipped = wine.WineDll(edition.dll("kelmora"), host)
    e = tables.export_named("SUMy_ch")
    args = [0.0, 0.1, 0.0, 0.0, 0.0, 0.0, 0.2, 0]
    for mxcsr, fpcw in ((0x1F80, 0x027F), (0x0000, 0x0040), (0xC040, 0x047F)):
        r = shipped.call(e.name, e.arg_types, args, e.result, mxcsr=mxcsr, fpcw=fpcw)
        assert (r.value, r.preserved, r.mxcsr & ~0x3F, r.fpcw | 0x40) == (0.1 + 0.2, True, mxcsr & ~0x3F, fpcw | 0x40)
    shipped.free()


def test_a_call_that_never_returns_stops_the_host_instead_of_hanging(tmp_path, monkeypatch, request):
    request.getfixturevalue("wine64_host")  # skips where the x64 host cannot run
    source, out = tmp_path / "spin.S", tmp_path / "spin.dll"
    source.write_text(".intel_syntax noprefix\n.text\n.globl DllMain, spin\nDllMain:\nmov eax, 1\nret\nspin:\njmp spin\n")
    (tmp_path / "spin.def").write_text("EXPORTS\nspin\n")
    subprocess.run(["x86_64-w64-mingw32-gcc", "-shared", "-nostdlib", "-Wl,-e,DllMain", "-o", str(out), str(source),
                    str(tmp_path / "spin.def")], check=True)
    # A host that takes a second to start, as Wine may on a busy machine, and a reply timeout far
    # shorter than that: the start has an allowance of its own, so only the call runs into it.
    command = wine._command
    monkeypatch.setattr(wine, "_command", lambda arch: ["sh", "-c", 'sleep 1; exec "$0" "$@"', *command(arch)])
    monkeypatch.setattr(wine, "REPLY_TIMEOUT", 0.1)
    with wine.WineHost(WIN64) as host:
        dll = wine.WineDll(out, host)
        with pytest.raises(CallError, match="never returns"):
            dll.call_raw(dll.address_of("spin"), b"", "int")


def test_one_reply_per_request_and_paths_as_they_are(tmp_path, wine64_host):
    """An overlong line gets one reply, not one per piece, and an argument block longer than any
    export's (96 bytes) an error, not a call; a path keeps its spaces and non-ASCII."""
    assert wine64_host.requests(["call 0 1f80 27f 0 " + "00" * 40000, "call 0 1f80 27f 0 " + "00" * 97, "ping"]) == \
        ["err request longer than 65534 bytes", "err bad call request", "pong x86_64"]
    folder = tmp_path / "two  spaces and ü"
    folder.mkdir()
    shutil.copy(WIN64.dll("kelmora"), folder / "kelmora.dll")
    wine64_host.free(wine64_host.load(folder / "kelmora.dll"))


@pytest.mark.parametrize("edition", list(EDITIONS.values()), ids=list(EDITIONS))
def test_a_host_that_does_not_answer_fails_the_run_instead_of_skipping_it(tmp_path, monkeypatch, request, edition):
    """Where Wine runs programs of this kind, a broken host program is not taken for a machine
    that cannot run them (which would skip its tests and pass)."""
    request.getfixturevalue(edition.host_fixture)  # skips where this kind of program cannot run
    source, exe = tmp_path / "crash.c", tmp_path / "crash.exe"
    source.write_text("int main(void) { volatile int *p = 0; *p = 1; return 0; }\n")
    subprocess.run([edition.compiler, "-o", str(exe), str(source)], check=True)
    monkeypatch.setenv(f"KELMORA_REALHOST_{edition.arch.upper()}", str(exe))
    assert wine.unavailable(edition) is None
    with pytest.raises(LoadError, match="did not start"):
        wine.WineHost(edition)


# The road's exports, each returning 0.0 after doing one thing to MXCSR, and what the road must
# say of a DLL made of them. The road starts every chunk with every sticky flag raised.
ROAD_MXCSR = {
    "keeps": ("", None),
    # Control bits as they were, a flag cleared: the fault of a guard that loads the default and
    # never gives the caller's word back.
    "clears_inexact": ("stmxcsr [SP + TEMP]\nand dword ptr [SP + TEMP], 0xffffffdf\nldmxcsr [SP + TEMP]",
                       "the DLL left MXCSR changed"),
    "rounds_down": ("stmxcsr [SP + TEMP]\nor dword ptr [SP + TEMP], 0x2000\nldmxcsr [SP + TEMP]",
                    "the DLL left MXCSR changed"),
}


def road_dll(tmp_path, edition, body: str) -> Path:
    """A DLL of the road's ten exports, each `body` and then 0.0 returned as the edition returns a
    double, with its argument bytes removed on win32."""
    names = road.names(True)
    win32 = edition.convention.pops_arguments
    sp, temp = ("esp", 4) if win32 else ("rsp", 8)  # win32: lead's slot, its own; x64: its home slot
    code = body.replace("SP", sp).replace("TEMP", str(temp))
    lines = [".intel_syntax noprefix", ".text"]
    entry = "_DllMain@12" if win32 else "DllMain"
    lines += [f".globl {entry}", f"{entry}:", "mov eax, 1", "ret 12" if win32 else "ret"]
    for name in names:
        e = tables.export_named(name)
        symbol = f"_{name}@{e.bytes}" if win32 else name
        ret = ["fldz", f"ret {e.bytes}"] if win32 else ["xorps xmm0, xmm0", "ret"]
        lines += [f".globl {symbol}", f"{symbol}:", *code.split("\n"), *ret]
    folder = tmp_path / edition.name
    folder.mkdir()
    source, definitions, out = folder / "road.S", folder / "road.def", folder / "kelmora_exit.dll"
    source.write_text("\n".join(line for line in lines if line) + "\n")
    definitions.write_text("EXPORTS\n" + "".join(f"{n} = {n}@{tables.export_named(n).bytes}\n" if win32 else f"{n}\n"
                                                  for n in names))
    subprocess.run([edition.compiler, "-shared", "-nostdlib", f"-Wl,-e,{entry}", "-o", str(out), str(source),
                    str(definitions)], check=True)
    return out


@pytest.mark.parametrize("edition", list(EDITIONS.values()), ids=list(EDITIONS))
@pytest.mark.parametrize("how", ROAD_MXCSR)
def test_the_hosts_road_reports_a_dll_that_changes_mxcsr(tmp_path, request, edition, how):
    """The road the hosts run by themselves (tools/kelmora_hosts/native/road_core.c: the real x64 host's, and
    the emulator's for win32) holds the whole MXCSR word: a cleared sticky flag is a fault of its
    own, as a changed control bit is."""
    body, expected = ROAD_MXCSR[how]
    dll = road_dll(tmp_path, edition, body)
    if edition.name == "win64":
        host = request.getfixturevalue(edition.host_fixture)
        on_host = wine.WineDll(dll, host)
    else:
        if emulator_road.missing():
            pytest.fail(emulator_road.missing())
        on_host = emulator_road.EmulatedRoad(dll)
    xs, ys = np.arange(1, 4, dtype=np.int32), np.array([1.0, 2.0, 4.0])
    try:
        if expected is None:
            assert not road.run(on_host, xs, ys).any()
        else:
            with pytest.raises(CallError, match=expected):
                road.run(on_host, xs, ys)
    finally:
        on_host.close() if edition.name == "win32" else on_host.free()
