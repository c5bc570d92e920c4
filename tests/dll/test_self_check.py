"""kelmora-check.exe, the self-check in each archive, taken from the archive as a user gets it.

On the edition's real host it must pass on the shipped DLLs, on one thread and then on one thread
per floating-point state at once, print what it ran on and the files' checksums, and fail on
every wrong copy of the suite that a caller can tell from the right one, naming the export. A
32-bit check runs only where this machine runs 32-bit programs; elsewhere it is skipped, saying why.
"""
import hashlib
import os
import re
import shutil
import struct
import subprocess
from pathlib import Path

import pefile
import pytest

import patch_sites as sites
import test_wrong_copies as wrong_copies
from helpers import EDITIONS, ROOT, VERSION, WIN64, case_calls, \
    other_edition, skip_unless_chosen
from kelmora_hosts import wine
import kelmora_tables as tables
from kelmora_tables import states

CHECK = "kelmora-check.exe"
THREAD_ROUNDS = 200  # each thread's passes over the table (main.c)
# Exit codes (library.h)
PASS, FAIL, USAGE, MISSING, OTHER_EDITION, OTHER_VERSION, NOT_A_DLL, OTHER_BYTES, SWAPPED = range(9)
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


@pytest.mark.parametrize("refusal", list(REFUSALS))
def test_refuses_what_is_not_its_own_release(edition, folder, refusal):
    change, expected_code, message = REFUSALS[refusal]
    other = other_edition(edition)
    change(folder, other)
    code, out = run(edition, folder)
    assert code == expected_code, out
    assert message.format(other=other.name) in out.splitlines()[-1], out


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
    subprocess.run(["cc", "-O2", "-I", str(ROOT / "check"), str(folder / "main.c"), str(ROOT / "check" / "sha256.c"),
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
