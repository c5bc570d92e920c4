"""The oracles and the release's tools on small inputs made here, whose every answer is known by
construction: each hardening rule, the listing's paths and its comparison, the checksum's writer
and the ordinal base's mender on PE images written byte by byte (pe_bytes.py); the archive and
the wheel writers on a few small files. The shipped files are held to the rules elsewhere
(test_hardening.py, test_pe.py, test_release.py, test_reproducible.py); these show that each rule
and tool does what it claims to."""
import base64
import dataclasses
import hashlib
import importlib.util
import struct
import subprocess
import zipfile

import pefile
import pytest

from helpers import ROOT
from kelmora_oracles import hardening, listing
from pe_bytes import (CODE, DIR64, DYNAMIC_BASE, EXECUTE, GUARD_CF, HIGH_ENTROPY_VA, HIGHLOW, INITIALIZED,
                      NO_SEH, NX_COMPAT, READ, SHARED, WRITE, X64, X86, Image)
import kelmora_editions as editions
import kelmora_tables as tables

RET, PUSH_POP_RBX = bytes.fromhex("c3"), bytes.fromhex("535bc3")  # push rbx (ebx); pop; ret
SUB_RSP = bytes.fromhex("4883ec28" "4883c428" "c3")  # sub rsp, 0x28; add rsp, 0x28; ret
XOR_RET = bytes.fromhex("31c0c3")  # xor eax, eax; ret


def sound(machine: int) -> Image:
    """A DLL every rule passes: its export `one` at 0x1000, its entry point at 0x1010, a callback at
    0x1020 that it holds the address of (a relocated pointer) and that pushes a register (x64: with
    its unwind entry). All three are in the guard's table."""
    return Image(
        machine=machine, code={0x1000: XOR_RET, 0x1010: bytes.fromhex("b801000000c3"), 0x1020: PUSH_POP_RBX},
        entry=0x1010, export_slots=[0x1000], export_names={"one": 0}, guard=[0x1000, 0x1010, 0x1020],
        guard_flags=0x500, pointers=[0x1020], unwound=[(0x1020, 0x1023)] if machine == X64 else [],
        dll_characteristics=DYNAMIC_BASE | NX_COMPAT | GUARD_CF | (HIGH_ENTROPY_VA if machine == X64 else NO_SEH),
        cet=machine == X64)


def changed(machine: int, code: dict | None = None, **fields) -> Image:
    image = sound(machine)
    return dataclasses.replace(image, code={**image.code, **(code or {})}, **fields)


SOUND = {  # rule -> its value on sound(X86), sound(X64)
    "GUARD_CF": (True, True),
    "guard table: exports not listed": ([], []),
    "guard table: entries outside code": ([], []),
    "guard table: entries": (3, 3),
    "guard table: entry point listed": (True, True),
    "guard table: code addresses held but not listed": ([], []),
    "unwind entries (.pdata)": (0, 1),
    "frames without unwind data": ("n/a", []),
    "GuardFlags: instrumented, table present": (True, True),
    "GuardFlags": ("0x500", "0x500"),
    "GuardFlags: exactly what the image holds": (True, True),
    "code nothing reaches (bytes)": (0, 0),
    "export table": ("base 1, 1 slots, 1 names, 0 empty",) * 2,
    "CETCOMPAT": (False, True),
    "writable sections": ([], []),
    "writable+executable sections": ([], []),
    "shared sections": ([], []),
    "DYNAMIC_BASE": (True, True),
    "NX_COMPAT": (True, True),
    "NO_SEH": (True, False),
    "HIGH_ENTROPY_VA": (False, True),
    "checksum valid": (False, False),  # lld-link's zero: pe_checksum.py writes it (test below)
    "time stamps": ([0], [0]),
    "sections": ([".text", ".rdata", ".reloc"], [".text", ".rdata", ".pdata", ".reloc"]),
}


def test_every_rule_has_its_value_on_a_sound_image():
    assert set(SOUND) == set(hardening.RULES), "a rule without its known value here"
    for k, machine in enumerate((X86, X64)):
        pe = pefile.PE(data=sound(machine).build())
        got = {rule: read(pe) for rule, read in hardening.RULES.items()}
        assert got == {rule: values[k] for rule, values in SOUND.items()}, hex(machine)


BOTH = (X86, X64)
# (what is made wrong, machines, the image, the rule, what it must say), each worked by hand.
FAULTS = [
    # The guard's table against the code addresses the image holds: a pointer is a HIGHLOW fixup on
    # win32 and a DIR64 one on x64, and either kind must be read.
    ("a held code address not listed", BOTH, lambda m: changed(m, {0x1030: RET}, pointers=[0x1020, 0x1030]),
     "guard table: code addresses held but not listed", ["0x1030"]),
    ("a held data address, not code", BOTH, lambda m: changed(m, pointers=[0x1020, 0x2000]),
     "guard table: code addresses held but not listed", []),
    ("the export not listed", BOTH, lambda m: changed(m, guard=[0x1010, 0x1020]),
     "guard table: exports not listed", ["one"]),
    ("an entry in .rdata", BOTH, lambda m: changed(m, guard=[0x1000, 0x1010, 0x1020, 0x2000]),
     "guard table: entries outside code", [0x2000]),
    ("the entry point not listed", BOTH, lambda m: changed(m, guard=[0x1000, 0x1020]),
     "guard table: entry point listed", False),
    # One byte of metadata after each entry (GuardFlags' top nibble): the entry point is the
    # second entry, five bytes on, not four.
    ("entries with metadata", BOTH, lambda m: changed(m, guard_metadata=1),
     "guard table: entry point listed", True),
    ("entries with metadata", BOTH, lambda m: changed(m, guard_metadata=1),
     "GuardFlags", "0x10000500"),
    ("no load configuration", BOTH, lambda m: changed(m, guard=None),
     "guard table: entries", 0),
    ("no load configuration", BOTH, lambda m: changed(m, guard=None),
     "guard table: exports not listed", ["one"]),
    ("a long-jump table claimed", BOTH, lambda m: changed(m, guard_flags=0x10500),
     "GuardFlags: exactly what the image holds", False),
    ("the function table not claimed", BOTH, lambda m: changed(m, guard_flags=0x100),
     "GuardFlags: exactly what the image holds", False),
    ("the function table not claimed", BOTH, lambda m: changed(m, guard_flags=0x100),
     "GuardFlags: instrumented, table present", False),
    ("a table without GUARD_CF in the header", BOTH,
     lambda m: changed(m, dll_characteristics=sound(m).dll_characteristics & ~GUARD_CF),
     "GuardFlags: exactly what the image holds", False),
    ("an empty table", BOTH, lambda m: changed(m, guard=[], guard_flags=0x100),
     "GuardFlags: exactly what the image holds", True),
    # x64 unwinding: a frame that saves a register or moves RSP needs its .pdata entry.
    ("a push without unwind data", (X64,), lambda m: changed(m, unwound=[]),
     "frames without unwind data", ["0x1020: push rbx"]),
    ("sub rsp without unwind data", (X64,), lambda m: changed(m, {0x1020: SUB_RSP}, unwound=[]),
     "frames without unwind data", ["0x1020: sub rsp, 0x28"]),
    ("and rsp without unwind data", (X64,), lambda m: changed(m, {0x1020: bytes.fromhex("4883e4f0c3")}, unwound=[]),
     "frames without unwind data", ["0x1020: and rsp, 0xfffffffffffffff0"]),
    ("a leaf needs none", (X64,), lambda m: changed(m, {0x1020: XOR_RET}, unwound=[]),
     "frames without unwind data", []),
    # The entry point calls 0x1040 (e8 rel32), which no table lists: a call's target is a frame.
    ("a called function without unwind data", (X64,),
     lambda m: changed(m, {0x1010: bytes.fromhex("e82b000000c3"), 0x1040: PUSH_POP_RBX}),
     "frames without unwind data", ["0x1040: push rbx"]),
    ("a called function with unwind data", (X64,),
     lambda m: changed(m, {0x1010: bytes.fromhex("e82b000000c3"), 0x1040: PUSH_POP_RBX},
                       unwound=[(0x1020, 0x1023), (0x1040, 0x1043)]),
     "frames without unwind data", []),
    # Code nothing reaches: filler up to an aligned start is not counted, code is.
    # after the callback's last byte (0x1022): 13 bytes of int3, then 3 of code, one run
    ("code after the last function", BOTH, lambda m: changed(m, {0x1030: XOR_RET}),
     "code nothing reaches (bytes)", 16),
    # after the entry point's last byte (0x1015): 10 bytes of int3, then the callback's 3
    ("a function only a pointer reaches", BOTH, lambda m: changed(m, guard=[0x1000, 0x1010]),
     "code nothing reaches (bytes)", 13),
    ("the export table of a base-0 image", BOTH, lambda m: changed(m, export_base=0, export_slots=[0, 0x1000],
                                                                   export_names={"one": 1}),
     "export table", "base 0, 2 slots, 1 names, 1 empty"),
    ("no CET debug entry", (X64,), lambda m: changed(m, cet=False), "CETCOMPAT", False),
    (".rdata writable", BOTH, lambda m: changed(m, rdata_characteristics=INITIALIZED | READ | WRITE),
     "writable sections", [".rdata"]),
    (".text writable", BOTH, lambda m: changed(m, text_characteristics=CODE | EXECUTE | READ | WRITE),
     "writable+executable sections", [".text"]),
    (".rdata shared", BOTH, lambda m: changed(m, rdata_characteristics=INITIALIZED | READ | SHARED),
     "shared sections", [".rdata"]),
    ("no DYNAMIC_BASE", BOTH, lambda m: changed(m, dll_characteristics=sound(m).dll_characteristics & ~DYNAMIC_BASE),
     "DYNAMIC_BASE", False),
    ("no NX_COMPAT", BOTH, lambda m: changed(m, dll_characteristics=sound(m).dll_characteristics & ~NX_COMPAT),
     "NX_COMPAT", False),
    ("a stamp in the export directory and the debug entry", (X64,),
     lambda m: changed(m, directory_timestamp=0x5F000000), "time stamps", [0, 0x5F000000]),
    ("a stamp in the file header", BOTH, lambda m: changed(m, timestamp=7), "time stamps", [0, 7]),
]


@pytest.mark.parametrize("machine, make, rule, expected", [
    pytest.param(m, make, rule, expected, id=f"{what} ({'x64' if m == X64 else 'x86'}): {rule}")
    for what, machines, make, rule, expected in FAULTS for m in machines])
def test_each_rule_sees_its_fault_on_a_small_image(machine, make, rule, expected):
    assert hardening.RULES[rule](pefile.PE(data=make(machine).build())) == expected


def test_the_held_addresses_are_read_from_the_relocation_of_the_machines_kind():
    """The images above hold their pointers as the kind of fixup their machine uses."""
    for machine, kind in ((X86, HIGHLOW), (X64, DIR64)):
        pe = pefile.PE(data=changed(machine, {0x1030: RET}, pointers=[0x1020, 0x1030]).build())
        kinds = {e.type for b in pe.DIRECTORY_ENTRY_BASERELOC for e in b.entries} - {0}
        assert kinds == {kind}


# (what, the library's source, gcc's options, the rule, what it must say), known from the options:
# each case one option away from a library every rule passes.
CONSTANT, COUNTER = "const int k = 3;\nint get(void) { return k; }\n", "int c = 1;\nint bump(void) { return ++c; }\n"
SOUND_ELF = ("-fPIC", "-z", "relro", "-z", "now", "-fcf-protection=full")
ELF_SOUND = {"writable sections outside RELRO": [], "IBT": True, "SHSTK": True, "BIND_NOW": True, "stack": "RW",
             "writable+executable segments": [], "TEXTREL": False, "NEEDED": []}
ELF_FAULTS = [
    ("data written at run time", COUNTER, SOUND_ELF, "writable sections outside RELRO", [".data"]),
    ("no RELRO", CONSTANT, (*SOUND_ELF, "-z", "norelro"), "writable sections outside RELRO", [".dynamic"]),
    ("lazy binding", CONSTANT, (*SOUND_ELF, "-z", "lazy"), "BIND_NOW", False),
    ("an executable stack", CONSTANT, (*SOUND_ELF, "-z", "execstack"), "stack", "RWE"),
    ("an executable stack", CONSTANT, (*SOUND_ELF, "-z", "execstack"), "writable+executable segments", ["GNU_STACK"]),
    ("branch protection only", CONSTANT, (*SOUND_ELF, "-fcf-protection=branch"), "IBT", True),
    ("branch protection only", CONSTANT, (*SOUND_ELF, "-fcf-protection=branch"), "SHSTK", False),
    ("no protection", CONSTANT, (*SOUND_ELF, "-fcf-protection=none"), "IBT", False),
    ("code not position-independent", COUNTER, (*SOUND_ELF, "-fno-pic", "-mcmodel=large", "-z", "notext"),
     "TEXTREL", True),
    ("a library needed", "double cos(double);\ndouble c(double x) { return cos(x); }\n", (*SOUND_ELF, "-lm"),
     "NEEDED", ["libm.so.6"]),
]


def shared_library(folder, source: str, options) -> str:
    (folder / "lib.c").write_text(source)
    subprocess.run(["gcc", "-shared", "-nostdlib", "-O2", "lib.c", *options, "-o", "lib.so"], cwd=folder, check=True)
    return str(folder / "lib.so")


def test_every_elf_rule_has_its_value_on_a_sound_library(tmp_path):
    assert set(ELF_SOUND) == set(hardening.ELF_RULES), "a rule without its known value here"
    library = shared_library(tmp_path, CONSTANT, SOUND_ELF)
    assert {rule: read(library) for rule, read in hardening.ELF_RULES.items()} == ELF_SOUND


@pytest.mark.parametrize("source, options, rule, expected",
                         [pytest.param(*case[1:], id=f"{case[0]}: {case[3]}") for case in ELF_FAULTS])
def test_each_elf_rule_sees_its_fault_on_a_small_library(tmp_path, source, options, rule, expected):
    assert hardening.ELF_RULES[rule](shared_library(tmp_path, source, options)) == expected


# --- the listing ----------------------------------------------------------------------------------

BRANCH = {("test ecx, ecx", "jne", "mov eax, 1", "ret"), ("test ecx, ecx", "je", "xor eax, eax", "ret")}
# (what, machine, code at the export, its paths), the paths worked by hand.
PATHS = [
    ("a branch", X86, "85c9 7406 b801000000 c3 31c0 c3", BRANCH),
    ("the branch laid out the other way", X86, "85c9 7503 31c0 c3 b801000000 c3", BRANCH),
    ("one side joined by a jmp", X86, "85c9 7407 b801000000 eb02 31c0 c3", BRANCH),
    ("an absolute operand", X86, "a100200010 c3", {("mov eax, dword ptr [ADDR]", "ret")}),
    ("a RIP-relative operand", X64, "488b0500010000 c3", {("mov rax, qword ptr [ADDR]", "ret")}),
    ("a based operand is kept", X86, "8b4104 c3", {("mov eax, dword ptr [ecx + 4]", "ret")}),
    ("a different constant", X86, "85c9 7406 b802000000 c3 31c0 c3",
     {("test ecx, ecx", "jne", "mov eax, 2", "ret"), ("test ecx, ecx", "je", "xor eax, eax", "ret")}),
]


def dll_with(machine: int, code: str, exports=("f",)) -> Image:
    return Image(machine=machine, code={0x1000: bytes.fromhex(code.replace(" ", ""))},
                 export_slots=[0x1000] * len(exports), export_names={n: k for k, n in enumerate(exports)})


@pytest.mark.parametrize("machine, code, expected", [pytest.param(m, c, e, id=w) for w, m, c, e in PATHS])
def test_the_listing_gives_each_path_with_layout_and_addresses_masked(tmp_path, machine, code, expected):
    dll = tmp_path / "test.dll"
    dll.write_bytes(dll_with(machine, code).build())
    paths = listing.listing(dll)
    assert set(paths) == {"f"}
    assert len(paths["f"]) == len(expected) and set(paths["f"]) == expected


# win32 code of c_ch, a double result (the hand-back's rule reads which names return a double):
# addsd xmm0, xmm1; the result stored at [esp + 4]; a test of its exponent and je +7 to an 80-bit
# load; else the 64-bit load; ret 8 on either path.
HAND_BACK = "f20f58c1 f20f11442404 f7442408 0000f07f 7407 dd442404 c20800 db6c2402 c20800"
# The same, with one more instruction on the 80-bit path before its load: inside the hand-back.
HAND_BACK_OTHERWISE = ("f20f58c1 f20f11442404 f7442408 0000f07f 7407 dd442404 c20800 c744240800000000 db6c2402 "
                       "c20800")
SUBTRACTS = HAND_BACK.replace("f20f58c1", "f20f5cc1", 1)  # subsd for addsd: what computes the result
ZERO_BY_FLDZ = "d9ee c20800"  # fldz; ret 8
ZERO_BY_HAND_BACK = HAND_BACK.replace("f20f58c1", "660fefc0", 1)  # pxor xmm0, xmm0 for the addsd


def dist_of(folder, win32: str, win64: str, exports=("c_ch",)):
    for edition in editions.EDITIONS:
        machine, code = (X86, win32) if edition.stdcall else (X64, win64)
        for library in tables.libraries():
            path = folder / edition.folder / f"{library}.dll"
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(dll_with(machine, code, exports).build())
    return folder


# (before, after, --hand-back, the win32 verdict, the paths before), the verdicts worked by hand:
# with --hand-back each win32 path of a double result reads what computes it, then "hand back"
# and where the result is (xmm0, or the constant's value), then its ret.
COMPARISONS = [
    pytest.param(HAND_BACK, HAND_BACK, False, "the same", 2, id="the same code"),
    pytest.param(HAND_BACK, HAND_BACK_OTHERWISE, False, "DIFFERENT", 2, id="the hand-back changed"),
    pytest.param(HAND_BACK, HAND_BACK_OTHERWISE, True, "the same", 2, id="the hand-back changed, --hand-back"),
    pytest.param(HAND_BACK, SUBTRACTS, True, "DIFFERENT", 2, id="the result computed otherwise, --hand-back"),
    pytest.param(ZERO_BY_FLDZ, ZERO_BY_HAND_BACK, True, "the same", 1, id="0.0 by fldz or by pxor, --hand-back"),
    pytest.param(ZERO_BY_FLDZ, ZERO_BY_HAND_BACK, False, "DIFFERENT", 1, id="0.0 by fldz or by pxor"),
]


@pytest.mark.parametrize("before, after, hand_back, verdict, paths", COMPARISONS)
def test_the_listing_comparison_of_two_dist_folders(tmp_path, before, after, hand_back, verdict, paths):
    report = listing.compare(dist_of(tmp_path / "before", before, "c3"), dist_of(tmp_path / "after", after, "c3"),
                             hand_back)
    libraries = tables.libraries()
    heads = [line for line in report if not line.startswith("  ")]
    assert heads == ([f"win32 {lib} c_ch: {paths} paths, {verdict}" for lib in libraries]
                     + [f"win64 {lib} c_ch: 1 paths, the same" for lib in libraries])
    assert any(line.startswith("  only") for line in report) == (verdict != "the same")


def test_the_listing_comparison_names_an_export_only_one_side_has(tmp_path):
    report = listing.compare(dist_of(tmp_path / "before", "c3", "c3"),
                             dist_of(tmp_path / "after", "c3", "c3", ("c_ch", "g")), False)
    assert [line for line in report if not line.startswith("  ")] == [
        f"{e} {lib} {n}: {c} paths, {v}" for e in ("win32", "win64") for lib in tables.libraries()
        for n, c, v in (("c_ch", 1, "the same"), ("g", 0, "DIFFERENT"))]


# --- the checksum and the ordinal base the release writes -----------------------------------------

def release_tool(name):
    spec = importlib.util.spec_from_file_location(name, ROOT / "tools" / "release" / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


CHECKSUM_FIELD = 0x40 + 4 + 20 + 64  # e_lfanew (0x40 here), the signature, the file header


@pytest.mark.parametrize("machine", BOTH, ids=["x86", "x64"])
@pytest.mark.parametrize("extra", [b"", b"\x01"], ids=["even length", "odd length"])
def test_the_checksum_written_is_the_one_pefile_computes_and_only_its_field_changes(tmp_path, machine, extra):
    path = tmp_path / "test.dll"
    data = sound(machine).build() + extra
    path.write_bytes(data)
    release_tool("pe_checksum").main(str(path))
    written = path.read_bytes()
    (value,) = struct.unpack_from("<I", written, CHECKSUM_FIELD)
    assert value == pefile.PE(data=data).generate_checksum() != 0
    assert written[:CHECKSUM_FIELD] + bytes(4) + written[CHECKSUM_FIELD + 4:] == data
    assert hardening.RULES["checksum valid"](pefile.PE(data=written))
    flipped = bytearray(written)
    flipped[0x500] ^= 1  # a byte of code
    assert not hardening.RULES["checksum valid"](pefile.PE(data=bytes(flipped)))


# (what, machine, base, slots, names -> slot index, the exports after: name -> (ordinal, RVA), or
# the refusal, or None for left as it is)
ORDINAL_BASES = [
    ("base 0 and slot 0 empty", X64, 0, [0, 0x1000, 0x1010], {"a": 1, "b": 2}, {"a": (1, 0x1000), "b": (2, 0x1010)}),
    ("base 0 and slot 0 empty", X86, 0, [0, 0x1000, 0x1010], {"a": 1, "b": 2}, {"a": (1, 0x1000), "b": (2, 0x1010)}),
    ("a slot without a name", X64, 0, [0, 0x1000, 0x1010], {"b": 2}, {"b": (2, 0x1010)}),
    ("slot 0 names a function", X64, 0, [0x1000, 0x1010], {"b": 1}, "ordinal 0 names a function"),
    ("slot 0 names a function", X86, 0, [0x1000, 0x1010], {"b": 1}, "ordinal 0 names a function"),
    ("a name bound to the empty slot 0", X64, 0, [0, 0x1010], {"a": 0, "b": 1}, "a name is bound to ordinal 0"),
    ("base 1", X64, 1, [0x1000], {"a": 0}, None),
    ("no slots", X64, 0, [], {}, None),
    ("no export directory", X64, 0, None, {}, None),
]


@pytest.mark.parametrize("machine, base, slots, names, expected",
                         [pytest.param(*case[1:], id=f"{case[0]} ({'x64' if case[1] == X64 else 'x86'})")
                          for case in ORDINAL_BASES])
def test_the_ordinal_base_starts_at_1_keeping_every_names_ordinal_or_refuses(tmp_path, machine, base, slots, names,
                                                                              expected):
    tool = release_tool("pe_ordinal_base")
    path = tmp_path / "test.dll"
    data = Image(machine=machine, code={0x1000: RET, 0x1010: RET}, export_base=base, export_slots=slots,
                 export_names=names).build()
    path.write_bytes(data)
    if isinstance(expected, str):
        with pytest.raises(SystemExit) as refused:
            tool.main(str(path))
        assert str(refused.value).startswith(f"pe_ordinal_base.py: {path}: {expected}")
        assert path.read_bytes() == data
    else:
        tool.main(str(path))
        if expected is None:
            assert path.read_bytes() == data
        else:
            pe = pefile.PE(str(path))
            d = pe.DIRECTORY_ENTRY_EXPORT
            assert (d.struct.Base, d.struct.NumberOfFunctions) == (1, len(slots) - 1)
            assert {s.name.decode(): (s.ordinal, s.address) for s in d.symbols if s.name} == expected
    assert [p.name for p in tmp_path.iterdir()] == ["test.dll"], "a temporary file left"


# --- the archive and the wheel the release writes -------------------------------------------------

EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"  # of no bytes (FIPS 180-4)
EMPTY_RECORD = "sha256=47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU"  # the same, urlsafe base64 unpadded


def entries(path):
    with zipfile.ZipFile(path) as z:
        return [(i.filename, i.date_time, i.external_attr >> 16, i.extra, z.read(i)) for i in z.infolist()]


def test_the_archive_is_sorted_dated_and_checks_itself(tmp_path):
    (tmp_path / "b.txt").write_bytes(b"")
    (tmp_path / "a.dll").write_bytes(b"MZ")
    (tmp_path / "load.c").write_bytes(b"int main(void) { return 0; }\n")
    archive = tmp_path / "out.zip"
    release_tool("zip_release").main(str(archive), "top", str(tmp_path / "b.txt"), str(tmp_path / "a.dll"),
                                     "--folder", "examples", str(tmp_path / "load.c"))
    got = entries(archive)
    assert [name for name, *_ in got] == ["top/SHA256SUMS", "top/a.dll", "top/b.txt", "top/examples/load.c"]
    assert {(date, mode, extra) for _, date, mode, extra, _ in got} == {((2000, 1, 1, 0, 0, 0), 0o100644, b"")}
    sums = dict(reversed(line.split("  ")) for line in got[0][4].decode().splitlines())
    assert sums["b.txt"] == EMPTY_SHA256
    with zipfile.ZipFile(archive) as z:
        z.extractall(tmp_path / "unzipped")
    check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=tmp_path / "unzipped" / "top", capture_output=True,
                           text=True)
    assert (check.returncode, sorted(check.stdout.splitlines())) == (
        0, ["a.dll: OK", "b.txt: OK", "examples/load.c: OK"]), check.stderr


@pytest.mark.parametrize("names", [("a.dll", "sub/a.dll"), ("SHA256SUMS",)],
                         ids=["two named a.dll", "a SHA256SUMS given"])
def test_the_archive_refuses_two_files_of_one_name_or_a_checksum_file_of_its_own(tmp_path, names):
    paths = []
    for n in names:
        (tmp_path / n).parent.mkdir(exist_ok=True)
        (tmp_path / n).write_bytes(n.encode())
        paths.append(str(tmp_path / n))
    with pytest.raises(SystemExit):
        release_tool("zip_release").main(str(tmp_path / "out.zip"), "top", *paths)
    assert not (tmp_path / "out.zip").exists()


def test_the_wheel_records_every_member_and_says_its_tag_and_metadata(tmp_path, monkeypatch):
    (tmp_path / "pyproject.toml").write_text(
        '[project]\nname = "kelmora"\ndescription = "What it is"\nreadme = "README.md"\nlicense = { text = "MIT" }\n'
        'requires-python = "==3.11.*"\ndependencies = ["numpy"]\n')
    (tmp_path / "README.md").write_text("# kelmora\n\nThe long text.\n")
    (tmp_path / "LICENSE").write_bytes(b"")
    (tmp_path / "__init__.py").write_bytes(b"")
    (tmp_path / "_road.py").write_bytes(b"x = 1\n")
    monkeypatch.syspath_prepend(str(ROOT / "tools" / "release"))  # wheel.py imports zip_release beside it
    wheel = tmp_path / "kelmora-1.2.3-cp311-cp311-linux_x86_64.whl"
    release_tool("wheel").main(str(wheel), str(tmp_path / "pyproject.toml"), str(tmp_path / "LICENSE"),
                               str(tmp_path / "_road.py"), str(tmp_path / "__init__.py"))
    got = {name: data for name, *_, data in entries(wheel)}
    info = "kelmora-1.2.3.dist-info"
    assert list(got) == sorted(got) == sorted(["kelmora/__init__.py", "kelmora/_road.py", f"{info}/LICENSE",
                                              f"{info}/METADATA", f"{info}/RECORD", f"{info}/WHEEL"])
    assert got[f"{info}/WHEEL"].decode().splitlines() == [
        "Wheel-Version: 1.0", "Generator: kelmora wheel.py", "Root-Is-Purelib: false", "Tag: cp311-cp311-linux_x86_64"]
    assert got[f"{info}/METADATA"].decode() == (
        "Metadata-Version: 2.1\nName: kelmora\nVersion: 1.2.3\nSummary: What it is\nLicense: MIT\n"
        "Requires-Python: ==3.11.*\nRequires-Dist: numpy\nDescription-Content-Type: text/markdown\n\n"
        "# kelmora\n\nThe long text.\n")
    record = got[f"{info}/RECORD"].decode().splitlines()
    assert f"kelmora/__init__.py,{EMPTY_RECORD},0" in record and f"{info}/LICENSE,{EMPTY_RECORD},0" in record
    assert record[-1] == f"{info}/RECORD,,"
    assert sorted(line.split(",")[0] for line in record) == sorted(got), "a member without its record line"
    for line in record[:-1]:
        name, digest, size = line.split(",")
        assert int(size) == len(got[name]), line
        assert digest == "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(got[name]).digest()).decode().rstrip("=")
