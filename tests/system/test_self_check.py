"""kelmora-check.exe, the self-check in each archive, taken from the archive as a user gets it.

On the edition's real host it must pass on the shipped DLLs, on one thread and then on one thread
per floating-point state at once, print what it ran on and the files' checksums, and fail on
every wrong copy of the suite that a caller can tell from the right one, naming the export. A
32-bit check runs only where this machine runs 32-bit programs; elsewhere it is skipped, saying why.
"""
import hashlib
import math
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import time
from collections import Counter
from pathlib import Path

import pefile
import pytest

import patch_sites as sites
import pe_reader_model
import test_wrong_copies as wrong_copies
from helpers import EDITIONS, ROOT, VERSION, WIN64, case_calls, \
    other_edition, skip_unless_chosen
from kelmora_hosts import wine
import kelmora_tables as tables
from kelmora_tables import states

CHECK = "kelmora-check.exe"
THREAD_ROUNDS = 200  # each thread's passes over the table (main.c)
CALL_SECONDS = 10  # how long a call or an entry point may run (shared.h), as the guide says
SHOWN = 4  # failures described per state; the rest are counted
# Exit codes (library.h)
PASS, FAIL, USAGE, MISSING, OTHER_EDITION, OTHER_VERSION, NOT_A_DLL, OTHER_BYTES, SWAPPED, OUTPUT_LOST = range(10)
INTERRUPTED = 130
# The states the x64 check must run its calls in, by the name it prints: the one table of states
# (test_model.py holds the table to every control bit it must vary).
X64_STATES = {s.name: s.mxcsr for s in states.for_x87(False)}
# What the check must name for each wrong copy; None for those whose callers see nothing wrong.
NAMES = {
    wrong_copies.change_constant: "ATRHI_ch",
    wrong_copies.wrong_byte_count: "removed 56 argument bytes, not 60",
    wrong_copies.missing_name: "kelmora_exit.dll has no export tsp_ch",
    wrong_copies.unguarded: "SUMy_ch",
    wrong_copies.x87_left_dirty: "regpatr_period_ch",
    wrong_copies.writes_past_its_arguments: "wrote into the caller's frame",
    wrong_copies.clobbers_ebx: "period_ch",
    wrong_copies.unrestored: "SUMy_ch",
    wrong_copies.lead_through_a_float: "y_ch",
    wrong_copies.unsorted_names: "kelmora_exit.dll has no export",
    wrong_copies.imports_kernel32: "kelmora.dll imports from another DLL",
    wrong_copies.square_in_32_bits: "SUMxx_ch",
    wrong_copies.sum_test_for_exrsi: "exrsi_ch",
    wrong_copies.compare_never_holds: None,
    wrong_copies.fast_branch_removed: None,
    wrong_copies.sse_compare_in_exreg: "exreg_ch",
    wrong_copies.rounding_bits_ignored: "SUMy_ch",
    wrong_copies.tsl_served_by_regl: "tsl_ch",
}
# Wrong copies whose callers see nothing wrong: the right bits and state, only more slowly. Only
# the machine-code check can tell them (test_code.py).
SLOWER_ONLY = {how for how, name in NAMES.items() if name is None}
WRONG = {w.how: w.library for w in wrong_copies.WRONG}
# The wrong copies that can be made of the x64 DLLs too (the others patch 32-bit code).
X64_TOO = {wrong_copies.change_constant, wrong_copies.missing_name, wrong_copies.unguarded,
           wrong_copies.unsorted_names, wrong_copies.imports_kernel32, wrong_copies.compare_never_holds,
           wrong_copies.fast_branch_removed, wrong_copies.sse_compare_in_exreg, wrong_copies.rounding_bits_ignored,
           wrong_copies.tsl_served_by_regl}


@pytest.fixture
def folder(edition, request, unzipped) -> Path:
    """The unzipped archive (the check beside the DLLs), where the edition's real host runs; else a
    skip saying why not."""
    skip_unless_chosen(request.config, edition.host)
    return unzipped


def run(edition, folder: Path, *args: str) -> tuple[int, str]:
    r = wine.program(edition, folder / CHECK, folder, timeout=120, args=args)
    return r.returncode, r.stdout.replace("\r\n", "\n")


def state_lines(out: str) -> tuple[list[str], list[str]]:
    """The PASS/FAIL lines of the one-thread part and of the threads part."""
    head, threads = out.split("threads at once, each in its own state:\n")
    pick = lambda text: [line for line in text.splitlines() if re.match(r"(PASS|FAIL)  ", line)]  # noqa: E731
    return pick(head.split("one thread:\n")[1]), pick(threads)


def test_imports_from_kernel32_only(edition, unzipped):
    exe = pefile.PE(str(unzipped / CHECK))
    assert exe.FILE_HEADER.Machine == edition.machine
    assert [d.dll.decode().upper() for d in exe.DIRECTORY_ENTRY_IMPORT] == ["KERNEL32.DLL"]


def test_passes_on_the_shipped_dlls(edition, folder):
    code, out = run(edition, folder)
    assert code == PASS, out
    lines = out.splitlines()
    assert lines[0] == f"kelmora-check {VERSION}, " + ("x64 edition (win64)" if edition.name == "win64"
                                                       else "32-bit edition (win32)")
    assert re.fullmatch(r"CPU: \S.*\S", lines[1]), lines[1]  # CPUID's brand; a hypervisor may differ from Linux's
    assert re.fullmatch(r"Windows: \d+\.\d+ build \d+, under Wine .+", lines[2]), lines[2]
    for lib in tables.libraries():
        digest = hashlib.sha256((folder / f"{lib}.dll").read_bytes()).hexdigest()
        assert f"{lib}.dll: file version {VERSION}.0, SHA-256 {digest}" in lines

    alone, together = state_lines(out)
    names = [line.split(": ")[0] for line in alone]
    assert len(alone) >= 9 and names == [line.split(": ")[0] for line in together]
    # Every export with every case that holds for it, by the reference model's say of which names
    # share a function (not the export table's, which the check's data comes from).
    per_state = len(case_calls())
    assert all(line.startswith("PASS") and f": {per_state} calls, run under" in line for line in alone), alone
    assert all(line.startswith("PASS") and f": {per_state * THREAD_ROUNDS} calls, run under" in line
               for line in together), together
    assert f"calls made: {len(alone) * per_state * (1 + THREAD_ROUNDS)}" in lines
    assert lines[-1] == "PASS: every check held on this machine"


@pytest.mark.parametrize("edition, how", [pytest.param(e.name, how, id=f"{e.name}-{how.__name__}")
                                          for e in EDITIONS.values() for how in NAMES
                                          if e.name == "win32" or how in X64_TOO], indirect=["edition"])
def test_fails_on_a_wrong_copy(edition, folder, how):
    target = folder / f"{WRONG[how]}.dll"
    wrong_copies.make_wrong(how, target, f"the {edition.name} {target.name}")
    code, out = run(edition, folder)
    if how in SLOWER_ONLY:  # right bits, other bytes: only the checksum tells
        assert code == OTHER_BYTES, out
        return
    assert code == FAIL, out
    assert NAMES[how] in out, out
    assert out.splitlines()[-1].startswith("FAIL: "), out


@pytest.mark.parametrize("edition", ["win32"], indirect=True)
def test_too_many_argument_bytes_removed_is_that_and_no_write(edition, folder, request):
    """SUMy_ch removing 64 argument bytes, not 60, leaves ESP inside the canary above the
    arguments. The call path both the check and the real host use writes nothing there after the
    call: each reports the bytes removed, and no write the callee did not make."""
    path = folder / "kelmora.dll"
    data = path.read_bytes()
    pe = pefile.PE(data=data)
    for ret in sites.find(pe, "SUMy_ch", "ret", "0x3c"):
        data = sites.with_immediate(data, pe, ret, 0x40)
    path.write_bytes(data)
    code, out = run(edition, folder)
    assert code == FAIL, out
    assert "removed 64 argument bytes, not 60" in out and "wrote into the caller's frame" not in out, out
    dll = wine.WineDll(path, request.getfixturevalue(edition.host_fixture))
    e = tables.export_named("SUMy_ch")
    r = dll.call(e.name, e.arg_types, [0.0, 0.1, 0.0, 0.0, 0.0, 0.0, 0.2, 0], e.result)
    assert (r.value, r.popped, r.preserved) == (0.1 + 0.2, 64, True)
    dll.free()


def other_version(folder, other):
    """kelmora.dll's version resource says 9.9 instead of its own."""
    data = bytearray((folder / "kelmora.dll").read_bytes())
    at = data.index(struct.pack("<I", 0xFEEF04BD))
    data[at + 8:at + 12] = struct.pack("<I", 9 << 16 | 9)
    (folder / "kelmora.dll").write_bytes(bytes(data))


REFUSALS = {
    "missing DLL": (lambda folder, other: (folder / "kelmora_exit.dll").unlink(), MISSING,
                    "kelmora_exit.dll: not found"),
    "other edition": (lambda folder, other: shutil.copy(other.dll("kelmora"), folder / "kelmora.dll"),
                      OTHER_EDITION, "kelmora.dll is of the {other} edition"),
    "other version": (other_version, OTHER_VERSION, "kelmora.dll is version 9.9.0, this check is for " + VERSION),
}


def test_takes_the_folder_as_its_argument(edition, folder, tmp_path):
    """Given the DLLs' folder, it checks those; given anything starting with '-' but help, it
    says how to use it."""
    alone = tmp_path / "elsewhere"
    alone.mkdir()
    shutil.move(folder / CHECK, alone / CHECK)
    code, out = run(edition, alone, "Z:" + str(folder).replace("/", "\\"))
    assert code == PASS, out
    assert run(edition, alone, "--no-such-option") == (USAGE, run(edition, alone, "--help")[1])


def test_each_state_is_the_one_it_names_on_every_thread(folder):
    """Each state line, alone and on the threads, names its MXCSR and shows the MXCSR its calls
    really ran under, read back inside the call's state: both must be the suite's bits."""
    if folder.name.endswith("win32"):
        pytest.skip("the x87 states of the 32-bit check are not in this table")
    code, out = run(WIN64, folder)
    assert code == PASS, out
    for part in state_lines(out):
        shown = {m[1]: (int(m[2], 16), int(m[3], 16)) for line in part
                 for m in [re.match(r"PASS  (.*) \(MXCSR (0x[0-9a-f]+)\): \d+ calls, run under MXCSR (0x[0-9a-f]+)$", line)]}
        assert shown == {name: (bits, bits) for name, bits in X64_STATES.items()}, part


def patched_function(library, name, code):
    """The export's code replaced from its start (x64 machine code)."""
    def change(folder):
        data = (folder / f"{library}.dll").read_bytes()
        (folder / f"{library}.dll").write_bytes(wrong_copies.replace_function(data, pefile.PE(data=data), name,
                                                                            bytes.fromhex(code)))
    return change


def pops_for_addsd(folder):
    """SUMy_ch's fast-path addsd made four pops: it returns into whatever lay on the stack."""
    data = (folder / "kelmora.dll").read_bytes()
    pe = pefile.PE(data=data)
    add = sites.runs(pe, "SUMy_ch", ("addsd", None))[0]
    (folder / "kelmora.dll").write_bytes(sites.replace(data, pe, "SUMy_ch", add, bytes.fromhex("58585858")))


# x64 wrong copies a user would meet only through the check: (change, what a FAIL line must say).
X64_WRONG = {
    "only traps (ud2)": (patched_function("kelmora", "ATRMI_ch", "0f0b"), "ATRMI_ch in", "trapped, exception 0xc000001d"),
    # SUMx_ch's sum_x + x under 0x1F80, then the caller's word back without its flags:
    # stmxcsr [rsp+8]; mov dword [rsp+16], 0x1f80; ldmxcsr [rsp+16]; cvtsi2sd xmm0, dword [rsp+64];
    # addsd xmm0, xmm3; and byte [rsp+8], 0xc0; ldmxcsr [rsp+8]; ret
    "clears the caller's sticky flags": (patched_function("kelmora", "SUMx_ch", "0fae5c2408c7442410801f00000fae542410"
                                                          "f20f2a442440f20f58c380642408c00fae542408c3"),
                                          "SUMx_ch in \"SSE exception flags already raised\"", "MXCSR came back 0x1f80"),
    # mov eax, 1; ror rax, 1; movq xmm0, rax; ret: -0.0
    "returns -0.0 for +0.0": (patched_function("kelmora", "ATRMI_ch", "b80100000048d1c866480f6ec0c3"),
                              "ATRMI_ch in", "returned 0x8000000000000000 = -0, expected 0x0000000000000000 = 0"),
    "corrupts the stack": (pops_for_addsd, "SUMy_ch in", "exception 0xc0000005"),
    # xor esp, esp; ret: no stack left to report a fault on, so the process dies
    "dies where no handler can run": (patched_function("kelmora", "ATRMI_ch", "31e4c3"), "ATRMI_ch in",
                                      "the process making the calls died in this call"),
}


def pairs_agree(out: str) -> list[str]:
    """Each 'bits = number' of the output whose number is not Python's %.17g of the bits."""
    wrong = []
    for bits, number in re.findall(r"0x([0-9a-f]{16}) = (\S+?)(?=[,);]|$)", out, re.M):
        value = struct.unpack("<d", int(bits, 16).to_bytes(8, "little"))[0]
        if number != "%.17g" % value:
            wrong.append(f"{bits} = {number}")
    return wrong


@pytest.mark.parametrize("how", list(X64_WRONG))
def test_names_the_export_of_a_wrong_copy_only_it_can_see(folder, how):
    if folder.name.endswith("win32"):
        pytest.skip("these wrong copies are x64 code")
    change, export, what = X64_WRONG[how]
    change(folder)
    code, out = run(WIN64, folder)
    assert code == FAIL, out
    assert any(export in line and what in line for line in out.splitlines()), out
    assert "cases.tsv" not in out
    assert pairs_agree(out) == []
    assert out.splitlines()[-1].startswith("FAIL: "), out


def grow_to(folder, last_block):
    """kelmora.dll with zero bytes appended until its last SHA-256 block holds `last_block` bytes."""
    data = (folder / "kelmora.dll").read_bytes()
    data += bytes((last_block - len(data)) % 64 or 64)
    (folder / "kelmora.dll").write_bytes(data)


def test_other_bytes_fail_with_both_hashes_and_every_call_still_made(edition, folder):
    release = hashlib.sha256((folder / "kelmora.dll").read_bytes()).hexdigest()
    grow_to(folder, 56)
    digest = hashlib.sha256((folder / "kelmora.dll").read_bytes()).hexdigest()
    code, out = run(edition, folder)
    assert code == OTHER_BYTES, out
    assert f"FAIL  kelmora.dll is not the release's: its SHA-256 is {digest}, the release's {release}" in out
    alone, together = state_lines(out)
    assert alone and all(line.startswith("PASS") for line in alone + together), out


REFUSALS.update({
    "empty file": (lambda folder, other: (folder / "kelmora_exit.dll").write_bytes(b""), NOT_A_DLL,
                   "kelmora_exit.dll is not a DLL at all (0 bytes"),
    "garbage": (lambda folder, other: (folder / "kelmora_exit.dll").write_bytes(b"MZ" + bytes(200)), NOT_A_DLL,
                "kelmora_exit.dll is not a DLL at all (202 bytes"),
    "swapped": (lambda folder, other: [os.rename(folder / a, folder / b) for a, b in
                                       [("kelmora.dll", "t"), ("kelmora_exit.dll", "kelmora.dll"),
                                        ("t", "kelmora_exit.dll")]], SWAPPED, "these files look swapped"),
})


def test_surplus_arguments_give_the_usage(edition, folder):
    assert run(edition, folder, "a", "b") == (USAGE, run(edition, folder, "--help")[1])


@pytest.fixture(scope="module")
def native_sha256(tmp_path_factory) -> Path:
    """The check's hasher, built natively once: `sha256 N` prints the hash of N bytes k * 131 + 7."""
    folder = tmp_path_factory.mktemp("sha256")
    (folder / "main.c").write_text(
        '#include <stdio.h>\n#include <stdlib.h>\n#include "sha256.h"\n'
        "int main(int argc, char **argv) { size_t n = strtoul(argv[1], 0, 10); unsigned char *d = malloc(n + 1),"
        " h[32]; for (size_t k = 0; k < n; ++k) d[k] = (unsigned char)(k * 131 + 7); sha256(d, n, h);"
        ' for (int k = 0; k < 32; ++k) printf("%02x", h[k]); return 0; }\n')
    subprocess.run(["cc", "-O2", "-I", str(ROOT / "selfcheck"), str(folder / "main.c"), str(ROOT / "selfcheck" / "sha256.c"),
                    "-o", str(folder / "sha256")], check=True)
    return folder / "sha256"


@pytest.mark.parametrize("last_block", [55, 56, 63, 64])
def test_sha256_of_each_padding_length(native_sha256, last_block):
    """The check's hasher on inputs whose last block holds 55, 56, 63 or 64 bytes (one or two
    padding blocks), against hashlib."""
    for size in (last_block, 64 * 37 + last_block):
        data = bytes((k * 131 + 7) & 0xFF for k in range(size))
        got = subprocess.run([str(native_sha256), str(size)], capture_output=True, text=True, check=True).stdout
        assert got == hashlib.sha256(data).hexdigest(), size


@pytest.fixture(scope="module")
def native_check_parts(tmp_path_factory) -> Path:
    """The check's number printer and argument splitter, built natively once with a driver each:
    `number` prints put_double of each line's 16 hex digits; `args LINE` prints how many arguments
    split_arguments finds in LINE (ASCII), then each one on its own line."""
    folder = tmp_path_factory.mktemp("check_parts")
    (folder / "number.c").write_text(
        '#include <stdio.h>\n#include <stdlib.h>\n#include "number.h"\n'
        "void put(struct text *t, const char *s) { while (*s && t->n < sizeof t->s - 1) t->s[t->n++] = *s++;"
        " t->s[t->n] = '\\0'; }\n"
        "int main(void) { char line[64]; while (fgets(line, sizeof line, stdin)) { struct text t = {.n = 0};"
        " put_double(&t, strtoull(line, NULL, 16)); puts(t.s); } return 0; }\n")
    (folder / "args.c").write_text(
        '#include <stdio.h>\n#include <stdlib.h>\n#include <string.h>\n#include "args.h"\n'
        "int main(int argc, char **argv) { (void)argc; size_t n = strlen(argv[1]);"
        " wchar_t *line = calloc(n + 1, sizeof *line), *out = calloc(n + 1, sizeof *out); const wchar_t *args[8];"
        " for (size_t k = 0; k < n; ++k) line[k] = (unsigned char)argv[1][k];"
        " unsigned count = split_arguments(line, out, (unsigned)n + 1, args, 8); printf(\"%u\\n\", count);"
        ' for (unsigned k = 0; k < count && k < 8; ++k) printf("%ls\\n", args[k]); return 0; }\n')
    for part in ("number", "args"):
        subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-Werror", "-I", str(ROOT / "selfcheck"), str(folder / f"{part}.c"),
                        str(ROOT / "selfcheck" / f"{part}.c"), "-o", str(folder / part)], check=True)
    return folder


def test_numbers_print_as_printf_17g(native_check_parts):
    """Every double a FAIL line shows is printed as C's "%.17g" prints it (Python's % gives the
    same digits): the edges of the exponent form (1e-05, 0.0001, 1e+16, 1e+17), subnormals, the
    largest double, ties, signs, inf and nan, and a few thousand random bit patterns."""
    rng = random.Random(17)
    values = [0.0, -0.0, 5e-324, 2.2250738585072009e-308, 2.2250738585072014e-308, 1.7976931348623157e308,
              1e-5, 2.5e-5, 9.999999999999999e-5, 1e-4, 0.1, 0.5, 1.0, 1e16, 9.999999999999999e16, 1e17,
              123456789012345678.0, 0.30000000000000004, -1.5, math.inf, -math.inf, math.nan,
              # 18 exact digits ending in 5: a tie at the 17th, to the even digit (...562, ...688)
              12345678901234.5625, 12345678901234.6875]
    bits = [struct.unpack("<Q", struct.pack("<d", v))[0] for v in values] + [rng.getrandbits(64) for _ in range(3000)]
    r = subprocess.run([str(native_check_parts / "number")], input="".join(f"{b:016x}\n" for b in bits),
                       capture_output=True, text=True, check=True)
    expected = ["%.17g" % struct.unpack("<d", struct.pack("<Q", b))[0] for b in bits]
    differ = [(f"{b:016x}", g, e) for b, g, e in zip(bits, r.stdout.splitlines(), expected) if g != e]
    assert len(r.stdout.splitlines()) == len(bits) and differ == [], differ[:10]


# A command line (the program's name first) -> the arguments it holds: the examples of the rules
# Windows programs split their command lines by (backslashes are plain unless a quote follows them).
COMMAND_LINES = [
    (r'p "a b c" d e', ["a b c", "d", "e"]),
    (r'p "ab\"c" "\\" d', ['ab"c', "\\", "d"]),
    (r'p a\\\b d"e f"g h', [r"a\\\b", "de fg", "h"]),
    (r'p a\\\"b c d', [r'a\"b', "c", "d"]),
    (r'p a\\\\"b c" d e', [r"a\\b c", "d", "e"]),
    (r'"C:\a b\kelmora-check.exe" "D:\DLLs here\\"', ["D:\\DLLs here\\"]),
    ("C:\\x\\kelmora-check.exe \t ", []),
]


@pytest.mark.parametrize("line,expected", COMMAND_LINES, ids=[line for line, _ in COMMAND_LINES])
def test_the_command_line_splits_as_windows_programs_split_it(native_check_parts, line, expected):
    out = subprocess.run([str(native_check_parts / "args"), line], capture_output=True, text=True,
                         check=True).stdout.splitlines()
    assert (int(out[0]), out[1:]) == (len(expected), expected)


# --- Copies made by pointing one export at a few new instructions (patch_sites.wrapped_export).

def wrapped(library, name, before, after=None):
    """A change: export `name` of `library` runs `before` (hex) first; with `after`, the real export
    is called and `after` runs on what it returned."""
    def change(folder):
        path = folder / f"{library}.dll"
        data = path.read_bytes()
        path.write_bytes(sites.wrapped_export(data, pefile.PE(data=data), name, bytes.fromhex(before),
                                              None if after is None else bytes.fromhex(after)))
    return change


def calls_of(library, name) -> int:
    """How many calls of one pass go to this export, by the reference model's say."""
    return sum(1 for _, e in case_calls() if (e.library, e.name) == (library, name))


def shown_as_promised(out: str) -> list[str]:
    """The state lines whose described failures break the rule: min(wrong, SHOWN) described, then
    'and N more' exactly when there are more."""
    lines, bad = out.splitlines(), []
    for k, line in enumerate(lines):
        m = re.match(r"FAIL  .*, (\d+) wrong$", line)
        if not m:
            continue
        wrong, described = int(m[1]), 0
        while k + 1 + described < len(lines) and lines[k + 1 + described].startswith("      ") and \
                not lines[k + 1 + described].startswith("      and "):
            described += 1
        after = lines[k + 1 + described] if k + 1 + described < len(lines) else ""
        more = re.fullmatch(r"      and (\d+) more", after)
        if described != min(wrong, SHOWN) or (more is not None) != (wrong > SHOWN) or \
                (more is not None and int(more[1]) != wrong - SHOWN):
            bad.append(line)
    return bad


NAN_LEAD_X64, REGISTERS = wrong_copies.NAN_LEAD_X64, wrong_copies.REGISTERS


@pytest.mark.parametrize("edition, library, name, before, after, registers", [
    pytest.param(edition, *row, id=f"{edition}-{row[1]}-{'-'.join(row[4])}")
    for edition, rows in REGISTERS.items() for row in rows], indirect=["edition"])
def test_names_a_callee_saved_register_changed(edition, folder, library, name, before, after, registers):
    """Each register a caller keeps, changed by one export (RBX only for a NaN lead): a FAIL line
    names the export, the register and the call, and the check exits 1."""
    wrapped(library, name, before, after)(folder)
    code, out = run(edition, folder)
    assert code == FAIL, out
    for register in registers:
        assert any(f"{library}.dll {name} in " in line and f"callee-saved register {register} " in line
                   for line in out.splitlines()), (register, out)
    if before.startswith((wrong_copies.NAN_LEAD_X64, wrong_copies.NAN_LEAD_WIN32)):  # the calls shown have a NaN lead
        assert all(re.search(r"called with \(0x[0-9a-f]{16} = -?nan, ", line) for line in out.splitlines()
                   if f" {name} in " in line), out
    assert out.splitlines()[-1].startswith("FAIL: "), out


# sub esp, 28; fnstenv [esp]; or byte [esp + 4], 0x20 (the precision flag in the saved status
# word); fldenv [esp]; add esp, 28: the x87 precision exception left pending, unraised.
PRECISION_PENDING = "83ec1c d93424 804c240420 d92424 83c41c"


@pytest.mark.parametrize("edition", ["win32"], indirect=True)
def test_a_pending_x87_exception_fails_exactly_the_states_that_unmask_it(edition, folder):
    """period_ch (an int result: no x87 of its own) made to leave the precision flag raised in the
    x87 status word: a fault only for a caller whose control word unmasks that exception (its next
    x87 instruction traps), so exactly those states fail, on one thread and on many, each line
    naming the pending exception; every other state passes."""
    wrapped("kelmora", "period_ch", PRECISION_PENDING)(folder)
    code, out = run(edition, folder)
    assert code == FAIL, out
    unmasked = {s.name for s in states.for_x87(True) if not s.fpcw & 0x20}
    assert unmasked, "the table of states has no state that unmasks the x87 precision exception"
    for lines in state_lines(out):
        failed = {re.match(r"FAIL  (.*) \(MXCSR", line)[1] for line in lines if line.startswith("FAIL")}
        assert failed == unmasked, out
    assert all("left an unmasked x87 exception pending" in line for line in out.splitlines()
               if " period_ch in " in line), out


# A call the check loses: (library, export, its first instructions, what its FAIL line must say).
UD2, LOOP, NO_STACK = "0f0b", "ebfe", "31e4c3"  # ud2; jmp $; xor esp, esp and ret (nothing can report it)
LOST_CALLS = {
    "never returns": ("kelmora_exit", "y_ch", LOOP, f"did not return within {CALL_SECONDS} s"),
    "kills the process": ("kelmora", "ATRMI_ch", NO_STACK, "the process making the calls died in this call"),
}


@pytest.mark.parametrize("how", list(LOST_CALLS))
def test_a_lost_call_is_reported_once_and_every_other_call_still_made(edition, folder, how):
    """An export that never returns, or that kills the process making the calls: its first call is
    reported, it is not called again, and every other call of every state is still made: the state
    it was lost in goes on with the next case, the later states from their first."""
    library, name, code, what = LOST_CALLS[how]
    wrapped(library, name, code)(folder)
    status, out = run(edition, folder)
    assert status == FAIL, out
    reported = [line for line in out.splitlines() if f"{library}.dll {name} in " in line]
    assert len(reported) == 1 and what in reported[0] and "not called again" in reported[0], out
    per_state, lost = len(case_calls()), calls_of(library, name)
    alone, together = state_lines(out)
    assert re.search(f": {per_state - lost + 1} calls, .*, 1 wrong$", alone[0]), alone[0]
    assert all(line.startswith("PASS") and f": {per_state - lost} calls, " in line for line in alone[1:]), alone
    assert all(line.startswith("PASS") and f": {(per_state - lost) * THREAD_ROUNDS} calls, " in line
               for line in together), together


# kelmora.dll's DllMain made: (its code on x64, on win32 (stdcall: 12 argument bytes), what the
# FAIL line must say).
ENTRY_POINTS = {
    "never returns": (LOOP, LOOP, f"kelmora.dll: its entry point (DllMain) did not return within {CALL_SECONDS} s"),
    "returns FALSE": ("31c0c3", "31c0c20c00", "kelmora.dll: Windows could not load it to make the calls"),
}


@pytest.mark.parametrize("how", list(ENTRY_POINTS))
def test_an_entry_point_that_fails_is_named_and_nothing_passes(edition, folder, how):
    """No PASS line without a call: the check names the entry point and says no call was made."""
    x64, win32, message = ENTRY_POINTS[how]
    code = x64 if edition.name == "win64" else win32
    path = folder / "kelmora.dll"
    data = path.read_bytes()
    path.write_bytes(sites.with_entry_point(data, pefile.PE(data=data), bytes.fromhex(code)))
    status, out = run(edition, folder)
    assert status == FAIL, out
    assert any(line.startswith("FAIL  " + message) for line in out.splitlines()), out
    assert "FAIL  no call was made" in out.splitlines()
    assert not any(line.startswith("PASS") for line in out.splitlines()), out
    assert out.splitlines()[-1].startswith("FAIL: "), out


def calls_for_children(folder: Path) -> list[str]:
    """The processes still running that make calls for a check of this folder."""
    windows = "Z:" + str(folder).replace("/", "\\")
    ps = subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True, check=True).stdout
    return [line for line in ps.splitlines() if "--calls-for" in line and windows in line]


@pytest.mark.parametrize("how", ["SIGINT", "SIGTERM"])
def test_an_interrupted_check_leaves_no_child_and_says_so(edition, folder, how):
    """Ctrl-C (Wine's SIGINT) ends the check with its own code and a line on standard error; no
    way of ending it leaves the process making the calls behind (it runs in a job that ends with
    the check). The check is stopped while it waits on a call that never returns."""
    wrapped("kelmora_exit", "y_ch", LOOP)(folder)
    process = subprocess.Popen([edition.wine_loader, str(folder / CHECK)], cwd=folder, env=wine.environment(),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        for line in process.stdout:
            if line.startswith(b"calls: "):
                break
        deadline = time.monotonic() + 60
        while not calls_for_children(folder) and time.monotonic() < deadline:
            time.sleep(0.2)
        assert calls_for_children(folder), "the process making the calls never showed"
        process.send_signal(getattr(signal, how))
        _, err = process.communicate(timeout=60)
    finally:
        process.kill()
    if how == "SIGINT":
        assert process.returncode == INTERRUPTED, err
        assert b"kelmora-check: interrupted before its verdict" in err
    else:
        assert process.returncode != PASS
    deadline = time.monotonic() + 60  # the job's end reaches the child through wineserver
    while calls_for_children(folder) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert calls_for_children(folder) == []


def set_field(path: Path, at: int, value: int, size: int = 4) -> None:
    data = bytearray(path.read_bytes())
    data[at:at + size] = (value & ((1 << 8 * size) - 1)).to_bytes(size, "little")
    path.write_bytes(bytes(data))


def directory(pe, index: int):
    return pe.OPTIONAL_HEADER.DATA_DIRECTORY[index]


def damage(how):
    """A refusal's change: kelmora.dll with the header fields `how` gives (pe -> [(offset, value[,
    size])]) made so."""
    def change(folder, other):
        path = folder / "kelmora.dll"
        pe = pefile.PE(str(path))
        for field in how(pe):
            set_field(path, *field)
    return change


def export_field(offset):
    return lambda pe: pe.get_offset_from_rva(directory(pe, 0).VirtualAddress) + offset


def relocation_size(pe):
    return pe.get_offset_from_rva(directory(pe, 5).VirtualAddress) + 4


def relocation_past_the_end(pe):
    """The first relocation block's page made such that its last fix-up's word (4 bytes on win32,
    8 on x64) ends one byte past the image, and every other one inside it."""
    at = pe.get_offset_from_rva(directory(pe, 5).VirtualAddress)
    size = struct.unpack_from("<I", pe.__data__, at + 4)[0]
    last = max(e & 0xFFF for e in struct.unpack_from(f"<{(size - 8) // 2}H", pe.__data__, at + 8) if e >> 12)
    width = 8 if pe.OPTIONAL_HEADER.Magic == 0x20B else 4
    return pe.OPTIONAL_HEADER.SizeOfImage + 1 - width - last


# Headers that point outside the file or the image, each refused as not a DLL (6), never a crash.
DAMAGED = {
    "export directory outside the image": lambda pe: [(directory(pe, 0).get_file_offset(),
                                                        pe.OPTIONAL_HEADER.SizeOfImage + 0x1000)],
    "import directory outside the image": lambda pe: [(directory(pe, 1).get_file_offset(),
                                                        pe.OPTIONAL_HEADER.SizeOfImage + 0x100),
                                                       (directory(pe, 1).get_file_offset() + 4, 40)],
    "export name outside the image": lambda pe: [(export_field(12)(pe), 0x7FFFFFF0)],
    "an export's name outside the image": lambda pe: [(pe.get_offset_from_rva(
        pe.DIRECTORY_ENTRY_EXPORT.struct.AddressOfNames), 0xFFFFFF00)],
    "export name table past the image": lambda pe: [(export_field(24)(pe), 0x00FFFFFF)],
    "an export's address outside the image": lambda pe: [(pe.get_offset_from_rva(
        pe.DIRECTORY_ENTRY_EXPORT.struct.AddressOfFunctions), 0x7FFFFFFF)],
    "resource directory outside the image": lambda pe: [(directory(pe, 2).get_file_offset(), 0xFFFFF000)],
    "a relocation block of size 0": lambda pe: [(relocation_size(pe), 0)],
    "a section past the end of the file": lambda pe: [(pe.sections[-1].get_file_offset() + 20, 0x10000000)],
    "section table past the headers": lambda pe: [(pe.FILE_HEADER.get_file_offset() + 2, 90, 2)],
    "16 million data directories": lambda pe: [(pe.OPTIONAL_HEADER.get_file_offset() +
                                                (108 if pe.OPTIONAL_HEADER.Magic == 0x20B else 92), 0x00FFFFFF)],
    "a relocation's word one byte past the image": lambda pe: [(relocation_size(pe) - 4, relocation_past_the_end(pe))],
    # The image's last byte is at SizeOfImage - 1: an entry point at SizeOfImage lies past it.
    "entry point at the image's end": lambda pe: [(pe.OPTIONAL_HEADER.get_file_offset() + 16,
                                                   pe.OPTIONAL_HEADER.SizeOfImage)],
}
REFUSALS.update({f"damaged: {name}": (damage(how), NOT_A_DLL, "kelmora.dll is not a DLL Windows can load: ")
                 for name, how in DAMAGED.items()})


def cut_in_its_sections(folder, other):
    data = (folder / "kelmora.dll").read_bytes()
    (folder / "kelmora.dll").write_bytes(data[:len(data) // 2])


def at_version(parts):
    """kelmora.dll's version resource set to this release's with `parts` changed ({index: value})."""
    def change(folder, other):
        data = bytearray((folder / "kelmora.dll").read_bytes())
        at = data.index(struct.pack("<I", 0xFEEF04BD))
        v = [int(p) for p in VERSION.split(".")] + [0]
        for k, value in parts.items():
            v[k] = value
        data[at + 8:at + 16] = struct.pack("<II", v[0] << 16 | v[1], v[2] << 16 | v[3])
        (folder / "kelmora.dll").write_bytes(bytes(data))
    return change


def named(parts):
    v = [int(p) for p in VERSION.split(".")]
    for k, value in parts.items():
        v[k] = value
    return f"kelmora.dll is version {'.'.join(map(str, v))}, this check is for {VERSION}"


def swapped_with_a_byte_more(folder, other):
    """The two swapped, each with a byte appended: told by the names their export directories
    give, though neither hash is the other's release's."""
    a, b = (folder / "kelmora.dll").read_bytes(), (folder / "kelmora_exit.dll").read_bytes()
    (folder / "kelmora.dll").write_bytes(b + b"\0")
    (folder / "kelmora_exit.dll").write_bytes(a + b"\0")


def far_too_large(folder, other):
    with open(folder / "kelmora_exit.dll", "r+b") as f:  # sparse: no disk is used for it
        f.truncate(1100 << 20)


REFUSALS.update({
    "cut short in its sections": (cut_in_its_sections, NOT_A_DLL, "kelmora.dll is not a DLL Windows can load: "),
    "next patch release": (at_version({2: int(VERSION.split(".")[2]) + 1}), OTHER_VERSION,
                           named({2: int(VERSION.split(".")[2]) + 1})),
    "next minor release": (at_version({1: int(VERSION.split(".")[1]) + 1}), OTHER_VERSION,
                           named({1: int(VERSION.split(".")[1]) + 1})),
    "next major release": (at_version({0: int(VERSION.split(".")[0]) + 1}), OTHER_VERSION,
                           named({0: int(VERSION.split(".")[0]) + 1})),
    "another build of the same release": (at_version({3: 7}), OTHER_BYTES, "not the release's bytes"),
    "swapped, a byte more each": (swapped_with_a_byte_more, SWAPPED, "these files look swapped"),
    "kelmora.dll copied over kelmora_exit.dll": (
        lambda folder, other: shutil.copy(folder / "kelmora.dll", folder / "kelmora_exit.dll"), SWAPPED,
        "kelmora_exit.dll is a copy of kelmora.dll, not kelmora_exit.dll: get kelmora_exit.dll again"),
    "1.1 GiB under its name": (far_too_large, NOT_A_DLL, "kelmora_exit.dll is not a DLL of this release: it is "
                                                         f"{1100 << 20} bytes"),
})


# After every table of refusals above (the parameters are read once, here).
@pytest.mark.parametrize("refusal", list(REFUSALS))
def test_refuses_what_is_not_its_own_release(edition, folder, refusal):
    change, expected_code, message = REFUSALS[refusal]
    other = other_edition(edition)
    change(folder, other)
    code, out = run(edition, folder)
    assert code == expected_code, out
    assert message.format(other=other.name) in out.splitlines()[-1], out


# --- The PE reader on many changed headers.

# What each result of the reader (selfcheck/pe.h) becomes: the exit code the check gives for it, or
# None where the check goes on to hash, version and call the DLL.
PE_RESULTS = {0: None, 1: NOT_A_DLL, 2: OTHER_EDITION, 3: NOT_A_DLL, 4: OTHER_VERSION}
PE_DAMAGED = 3


@pytest.fixture(scope="module")
def pe_fuzz(tmp_path_factory) -> Path:
    """selfcheck/pe.c built natively with the address and undefined-behaviour sanitizers, with
    pe_fuzz.c to drive it."""
    out = tmp_path_factory.mktemp("pe_fuzz") / "pe_fuzz"
    subprocess.run(["cc", "-O1", "-g", "-fsanitize=address,undefined", "-fno-sanitize-recover=all", "-Wall", "-Wextra",
                    "-Werror", "-I", str(ROOT / "selfcheck"), str(ROOT / "selfcheck" / "pe.c"),
                    str(Path(__file__).with_name("pe_fuzz.c")), "-o", str(out)], check=True)
    return out


def header_regions(pe) -> list[tuple[int, int]]:
    """(file offset, length) of what the reader follows: the headers and section table, the
    export directory with its tables and names, the resources, the relocations."""
    regions = [(0, pe.OPTIONAL_HEADER.SizeOfHeaders)]
    for index in (0, 1, 2, 5):
        d = directory(pe, index)
        if d.VirtualAddress and d.Size:
            regions.append((pe.get_offset_from_rva(d.VirtualAddress), d.Size))
    return regions


def header_fields(pe) -> list[int]:
    """The file offsets of the 32-bit fields the reader follows: e_lfanew, the counts and sizes of
    the file and optional headers, every data directory, every section's place and sizes, the
    export directory's fields and the first entries of its tables, and each relocation block's
    page and size."""
    optional = pe.OPTIONAL_HEADER.get_file_offset()
    x64 = pe.OPTIONAL_HEADER.Magic == 0x20B
    fields = [0x3C, pe.FILE_HEADER.get_file_offset() + 4, pe.FILE_HEADER.get_file_offset() + 16,
              optional + 16, optional + 56, optional + 60, optional + (108 if x64 else 92)]
    fields += [d.get_file_offset() + k for d in pe.OPTIONAL_HEADER.DATA_DIRECTORY for k in (0, 4)]
    fields += [s.get_file_offset() + k for s in pe.sections for k in (8, 12, 16, 20)]
    exports = pe.DIRECTORY_ENTRY_EXPORT.struct
    start = exports.get_file_offset()
    fields += [start + k for k in (12, 16, 20, 24, 28, 32, 36)]
    for table, width in ((exports.AddressOfFunctions, 4), (exports.AddressOfNames, 4),
                         (exports.AddressOfNameOrdinals, 2)):
        fields += [pe.get_offset_from_rva(table) + width * k for k in range(3)]
    relocations = directory(pe, 5)
    if relocations.VirtualAddress:
        fields += [pe.get_offset_from_rva(relocations.VirtualAddress) + k for k in (0, 4)]
    return fields


@pytest.mark.parametrize("edition_name", ["win32", "win64"])
@pytest.mark.parametrize("library", tables.libraries())
def test_the_pe_reader_survives_thousands_of_changed_headers(pe_fuzz, edition_name, library):
    """20,000 copies of each shipped DLL, each with a few header bytes or fields changed at random
    (a fixed seed) or cut short: every one gives one of the reader's results, each an exit code of
    the guide's table, and none reads a byte outside the file (the sanitizers stop the run). The
    DLL itself reads as sound, with its name and version."""
    edition = EDITIONS[edition_name]
    path = edition.dll(library)
    pe = pefile.PE(str(path))
    own, other = edition.machine, other_edition(edition).machine
    regions = [f"{at}:{length}" for at, length in header_regions(pe)]
    fields = [f"@{at}" for at in header_fields(pe)]
    r = subprocess.run([str(pe_fuzz), str(path), str(own), str(other), "12345", "20000", *regions, *fields],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr[-3000:]
    lines = r.stdout.splitlines()
    assert lines[0] == f"unchanged 0 {library}.dll {VERSION}.0 0"
    results = {int(k): int(n) for k, n in (line.split() for line in lines[1:])}
    assert set(results) <= set(PE_RESULTS) and sum(results.values()) == 20000, results
    assert results.get(PE_DAMAGED, 0) > 1000 and results.get(0, 0) > 1000, results


def changed_copies(data: bytes, pe, seed: int, count: int) -> list[bytes]:
    """Copies of data with one to three of the reader's fields (header_fields), or words of its
    regions (header_regions), set to a random value, a value near the old one, or one just before
    the end of a section's bytes; one in eight also cut short."""
    rng = random.Random(seed)
    fields, regions = header_fields(pe), header_regions(pe)
    ends = [s.VirtualAddress + n for s in pe.sections for n in (s.Misc_VirtualSize, s.SizeOfRawData)]
    copies = []
    for _ in range(count):
        copy = bytearray(data)
        for _ in range(rng.randint(1, 3)):
            if rng.random() < 0.6:
                at = rng.choice(fields)
            else:
                start, length = rng.choice(regions)
                at = (start + rng.randrange(length)) & ~3
            old = struct.unpack_from("<I", copy, at)[0]
            value = rng.choice([rng.getrandbits(32), old + rng.randint(-16, 16), old ^ (1 << rng.randrange(32)),
                                rng.choice(ends) - rng.randint(1, 8), 0, 0xFFFFFFFF])
            copy[at:at + 4] = struct.pack("<I", value & 0xFFFFFFFF)
        if rng.random() < 0.125:
            del copy[rng.randrange(len(copy)):]
        copies.append(bytes(copy))
    return copies


@pytest.mark.parametrize("edition_name", ["win32", "win64"])
@pytest.mark.parametrize("library", tables.libraries())
def test_the_pe_reader_agrees_with_its_rules_written_again(pe_fuzz, edition_name, library, tmp_path):
    """On 3,000 changed copies of each shipped DLL, the reader's result is the one that
    pe_reader_model.py, the same rules written again in Python, gives: it refuses every copy with
    a field outside what is mapped, by one byte too, and no copy that is sound."""
    edition = EDITIONS[edition_name]
    data = edition.dll(library).read_bytes()
    copies = changed_copies(data, pefile.PE(data=data), 4242, 3000)
    blob = tmp_path / "copies"
    blob.write_bytes(b"".join(struct.pack("<I", len(c)) + c for c in copies))
    own, other = edition.machine, other_edition(edition).machine
    r = subprocess.run([str(pe_fuzz), "--each", str(blob), str(own), str(other)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr[-3000:]
    got = [int(line) for line in r.stdout.split()]
    expected = [pe_reader_model.verdict(c, own, other) for c in copies]
    differ = [(k, g, e) for k, (g, e) in enumerate(zip(got, expected)) if g != e]
    assert len(got) == len(copies) and differ == [], differ[:10]
    assert Counter(expected)[pe_reader_model.DAMAGED] > 300 and Counter(expected)[pe_reader_model.FINE] > 100


def test_random_header_changes_end_in_a_documented_code(edition, folder):
    """The whole check under the real host on a few dozen such copies of kelmora.dll (a fixed
    seed): each ends with an exit code of the guide's table, never by a crash."""
    original = (folder / "kelmora.dll").read_bytes()
    pe = pefile.PE(data=original)
    regions = header_regions(pe)
    rng = random.Random(20261215)
    documented = {PASS, FAIL, MISSING, OTHER_EDITION, OTHER_VERSION, NOT_A_DLL, OTHER_BYTES, SWAPPED}
    seen = Counter()
    for _ in range(24):
        data = bytearray(original)
        for _ in range(rng.randint(1, 3)):
            at, length = rng.choice(regions)
            where = (at + rng.randrange(length)) & ~3
            data[where:where + 4] = struct.pack("<I", rng.choice([rng.getrandbits(32), 0xFFFFFFF0,
                                                                  struct.unpack_from("<I", data, where)[0] + 0x1000]))
        (folder / "kelmora.dll").write_bytes(bytes(data))
        code, out = run(edition, folder)
        assert code in documented, out
        seen[code] += 1
    assert seen[NOT_A_DLL] > 0, seen


# --- Paths, arguments and output.

def long_folder(base: Path) -> Path:
    """A folder whose path is longer than MAX_PATH (260) by far, in components of 100 characters."""
    folder = base
    while len(str(folder)) < 320:
        folder = folder / ("p" * 99 + str(len(str(folder)) % 10))
    folder.mkdir(parents=True)
    return folder


def test_a_long_folder_named_is_the_folder_checked(edition, folder, tmp_path):
    """The folder named, past 260 characters, is checked, not its parent: here it holds copies that
    trap, beside the check's own good ones."""
    long = long_folder(tmp_path)
    for lib in tables.libraries():
        shutil.copy(folder / f"{lib}.dll", long / f"{lib}.dll")
    wrapped("kelmora", "ATRMI_ch", UD2)(long)
    code, out = run(edition, folder, "Z:" + str(long).replace("/", "\\"))
    assert code == FAIL, out
    assert "folder: Z:" + str(long).replace("/", "\\") in out.splitlines(), out
    assert any("kelmora.dll ATRMI_ch in " in line and "trapped" in line for line in out.splitlines()), out


def test_runs_from_a_long_folder(edition, folder, tmp_path):
    """From a folder past 260 characters, without an argument: its own folder, every call made;
    or, where Windows cannot start the process making the calls from there (32-bit Wine 8 cannot,
    even from the short form of the path), a refusal saying what to do, with the usage's code."""
    long = long_folder(tmp_path)
    for f in folder.iterdir():
        if f.is_file():
            shutil.copy(f, long / f.name)
    code, out = run(edition, long)
    refused = "kelmora-check: Windows could not start the process that makes the calls from this program's path of "
    assert code == PASS or (code == USAGE and out.splitlines()[-1].startswith(refused)), out
    assert "folder: Z:" + str(long).replace("/", "\\") in out.splitlines(), out


# Arguments that are not a folder: (arguments, exit code); each prints the usage.
USAGES = {
    "--help": (("--help",), PASS), "-h": (("-h",), PASS), "/?": (("/?",), PASS), "/help": (("/help",), PASS),
    "an unknown option": (("--no-such-option",), USAGE), "two folders": (("a", "b"), USAGE),
    "an empty argument": (("",), USAGE), "a blank argument": ((" ",), USAGE),
    "the child's mode alone": (("--calls-for",), USAGE),
    "the child's mode, not a number": (("--calls-for", "x"), USAGE),
    "the child's mode, not a handle it was given": (("--calls-for", "12345"), USAGE),
    "the child's mode, too many": (("--calls-for", "1", "2"), USAGE),
}


def test_what_is_not_a_folder_gets_the_usage(edition, folder):
    usage = run(edition, folder, "--help")[1]
    assert usage.startswith("usage: kelmora-check [FOLDER]\n")
    for name, (args, expected) in USAGES.items():
        assert run(edition, folder, *args) == (expected, usage), name


def test_a_report_that_cannot_be_written_whole_has_its_own_code(edition, folder):
    """To a full disk (/dev/full) and to a pipe whose reader has gone, the report is lost: exit 9
    and a line on standard error, whatever the calls gave."""
    command = [edition.wine_loader, str(folder / CHECK)]
    with open("/dev/full", "wb") as full:
        r = subprocess.run(command, cwd=folder, env=wine.environment(), stdout=full, stderr=subprocess.PIPE,
                           timeout=120)
    assert r.returncode == OUTPUT_LOST, r.stderr
    assert b"kelmora-check: its report could not be written whole" in r.stderr
    read, write = os.pipe()
    os.close(read)
    try:
        r = subprocess.run(command, cwd=folder, env=wine.environment(), stdout=write, stderr=subprocess.PIPE,
                           timeout=120)
    finally:
        os.close(write)
    assert r.returncode == OUTPUT_LOST, r.stderr
    assert b"kelmora-check: its report could not be written whole" in r.stderr


# Wrong only where a careless check would look away. x64: (changes, [(what a FAIL line must
# hold)...], the number of calls wrong in each state on one thread, where that is the point).
# IS_NAN_RESULT falls through to the 10 or 4 bytes after it only for a NaN in XMM0.
IS_NAN = "66480f7ec0 480fbaf03f 49bb000000000000f07f 4c39d8"  # movq rax, xmm0; btr rax, 63; cmp with +inf's bits
TRAP_FOR_NAN_LEAD = NAN_LEAD_X64 + UD2
TRAP_UNLESS_NAN_LEAD = IS_NAN + "7702" + UD2  # ja over the ud2


def nan_lead_calls(library, name, nan=True) -> int:
    return sum(1 for case, e in case_calls() if (e.library, e.name) == (library, name)
               and (case.args[0] != case.args[0]) == nan)


HIDDEN = {
    # a NaN result made +inf: mov rax, 0x7ff0000000000000; movq xmm0, rax
    "+inf for a NaN": ([wrapped("kelmora_exit", "y_ch", "", IS_NAN + "760f 48b8000000000000f07f 66480f6ec0")],
                       ["y_ch in ", "returned 0x7ff0000000000000 = inf, expected a NaN"], None),
    "+0 for a NaN": ([wrapped("kelmora", "c_ch", "", IS_NAN + "7604 660f57c0")],  # xorpd xmm0, xmm0
                     ["c_ch in ", "returned 0x0000000000000000 = 0, expected a NaN"], None),
    # mov rax, r9; shr rax, 32; jz over the ud2: side is the fourth argument
    "reads its int in R9 as 64 bits": ([wrapped("kelmora_exit", "exrsi_ch", "4c89c8 48c1e820 7402" + UD2)],
                                       ["exrsi_ch in ", "trapped"], None),
    # mov eax, [rsp + 0x44]: the upper half of x, the eighth argument's slot
    "reads its int on the stack as 64 bits": ([wrapped("kelmora", "SUMx_ch", "8b442444 85c0 7402" + UD2)],
                                              ["SUMx_ch in ", "trapped"], None),
    "as many wrong as are shown": ([wrapped("kelmora", "period_ch", TRAP_FOR_NAN_LEAD),
                                    wrapped("kelmora", "atrperiod_ch", TRAP_FOR_NAN_LEAD)],
                                   ["period_ch in ", "trapped"],
                                   lambda: nan_lead_calls("kelmora", "period_ch") +
                                   nan_lead_calls("kelmora", "atrperiod_ch")),
    "one more wrong than are shown": ([wrapped("kelmora", "period_ch", TRAP_FOR_NAN_LEAD),
                                       wrapped("kelmora", "atrperiod_ch", TRAP_FOR_NAN_LEAD),
                                       wrapped("kelmora", "ATRMI_ch", TRAP_UNLESS_NAN_LEAD)],
                                      ["period_ch in ", "trapped"],
                                      lambda: nan_lead_calls("kelmora", "period_ch") +
                                      nan_lead_calls("kelmora", "atrperiod_ch") +
                                      nan_lead_calls("kelmora", "ATRMI_ch", nan=False)),
}


EDGES = {"as many wrong as are shown": SHOWN, "one more wrong than are shown": SHOWN + 1}


@pytest.mark.parametrize("how", list(HIDDEN))
def test_fails_where_a_fault_hides(folder, how):
    """A NaN made +inf or +0, an int read with the garbage a caller may leave above it, and states
    with exactly as many failures as are described and one more (each described, then 'and N
    more' only when there are more)."""
    if folder.name.endswith("win32"):
        pytest.skip("these wrong copies are x64 code")
    changes, holds, wrong = HIDDEN[how]
    for change in changes:
        change(folder)
    code, out = run(WIN64, folder)
    assert code == FAIL, out
    assert any(all(h in line for h in holds) for line in out.splitlines()), out
    assert shown_as_promised(out) == []
    if wrong:
        n = wrong()
        assert n == EDGES.get(how, n), f"the table of cases moved: {how} now makes {n} calls wrong per state"
        alone, together = state_lines(out)
        assert all(line.endswith(f", {n} wrong") for line in alone), alone
        assert all(line.endswith(f", {n * THREAD_ROUNDS} wrong") for line in together), together


# Each exit code the check can give, and the test that holds it to a case.
CODES = {
    PASS: test_passes_on_the_shipped_dlls,
    FAIL: test_fails_on_a_wrong_copy,
    USAGE: test_what_is_not_a_folder_gets_the_usage,
    MISSING: test_refuses_what_is_not_its_own_release,  # "missing DLL"
    OTHER_EDITION: test_refuses_what_is_not_its_own_release,  # "other edition"
    OTHER_VERSION: test_refuses_what_is_not_its_own_release,  # "other version", each part of it
    NOT_A_DLL: test_refuses_what_is_not_its_own_release,  # "empty file", "damaged: ...", "1.1 GiB ..."
    OTHER_BYTES: test_other_bytes_fail_with_both_hashes_and_every_call_still_made,
    SWAPPED: test_refuses_what_is_not_its_own_release,  # "swapped", "... copied over ..."
    OUTPUT_LOST: test_a_report_that_cannot_be_written_whole_has_its_own_code,
    INTERRUPTED: test_an_interrupted_check_leaves_no_child_and_says_so,
}


def test_every_exit_code_is_in_the_guide_and_the_help(edition, unzipped, request):
    """The guide's table of exit codes, the help's list and the codes the tests hold (CODES and
    the refusals' table) are the same set."""
    guide = (unzipped / "GUIDE.md").read_text()
    table = guide.split("| exit code | meaning |\n|---:|---|\n", 1)[1].split("\n\n", 1)[0]
    in_guide = {int(m[1]) for m in re.finditer(r"^\| (\d+) \|", table, re.M)}
    skip_unless_chosen(request.config, edition.host)
    usage = run(edition, unzipped, "--help")[1]
    in_help = {int(m[1]) for m in re.finditer(r"^  (\d+) ", usage.split("Exit status:", 1)[1], re.M)}
    refused = {code for _, code, _ in REFUSALS.values()}
    assert in_guide == in_help == set(CODES), (in_guide, in_help)
    assert {MISSING, OTHER_EDITION, OTHER_VERSION, NOT_A_DLL, OTHER_BYTES, SWAPPED} <= refused
