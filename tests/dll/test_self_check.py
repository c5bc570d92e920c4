"""kelmora-check.exe, the self-check in each archive, taken from the archive as a user gets it.

On the edition's real host it must pass on the shipped DLLs, on one thread and then on one thread
per floating-point state at once, print what it ran on and the files' checksums, and fail on
every wrong copy of the suite that a caller can tell from the right one, naming the export. A
32-bit check runs only where this machine runs 32-bit programs; elsewhere it is skipped, saying why.
"""
import hashlib
import re
import shutil
import struct
from pathlib import Path

import pefile
import pytest

import patch_sites as sites
import test_wrong_copies as wrong_copies
from helpers import EDITIONS, VERSION, case_calls, other_edition, skip_unless_chosen
from kelmora_hosts import wine
import kelmora_tables as tables
from test_release import edition, unzipped  # noqa: F401 (fixtures)

CHECK = "kelmora-check.exe"
THREAD_ROUNDS = 200  # each thread's passes over the table (main.c)
# Exit codes (library.h)
PASS, FAIL, USAGE, MISSING, OTHER_EDITION, OTHER_VERSION = range(6)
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
    assert all(line.startswith("PASS") and line.endswith(f": {per_state} calls") for line in alone), alone
    assert all(line.startswith("PASS") and line.endswith(f": {per_state * THREAD_ROUNDS} calls")
               for line in together), together
    assert f"calls made: {len(alone) * per_state * (1 + THREAD_ROUNDS)}" in lines
    assert lines[-1] == "PASS: every check held on this machine"


@pytest.mark.parametrize("edition, how", [pytest.param(e.name, how, id=f"{e.name}-{how.__name__}")
                                          for e in EDITIONS.values() for how in NAMES
                                          if e.name == "win32" or how in X64_TOO], indirect=["edition"])
def test_fails_on_a_wrong_copy(edition, folder, how):
    target = folder / f"{WRONG[how]}.dll"
    data = target.read_bytes()
    try:
        patched = how(data, pefile.PE(data=data))
    except sites.SiteNotFound as e:
        pytest.fail(f"{how.__name__}: no place to patch in the {edition.name} {target.name}: {e}")
    assert patched != data
    target.write_bytes(patched)
    code, out = run(edition, folder)
    if how in SLOWER_ONLY:
        assert code == PASS, out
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
