"""The hardening Windows' binary analysers check, rule by rule, on each shipped image: read from
its PE (tools/kelmora_oracles/hardening.py) and held to the values here: the DLLs, and every other
PE of both release archives (the self-check)."""
import functools

import pefile
import pytest

from helpers import DIST, VERSION, WIN32, WIN64, pe_of
import kelmora_tables as tables
from kelmora_oracles import hardening

# rule -> {edition: the value every shipped PE must show}, the DLLs and the self-check alike.
EVERY_PE = {
    "GUARD_CF": {WIN32: True, WIN64: True},
    "guard table: entries outside code": {WIN32: [], WIN64: []},
    # The functions whose address the image holds (the self-check's callbacks and the point its
    # trap handler resumes at) are listed, or a Windows that enforces the guard stops the call.
    "guard table: code addresses held but not listed": {WIN32: [], WIN64: []},
    "GuardFlags: instrumented, table present": {WIN32: True, WIN64: True},
    # Each guard flag set is one the image's tables call for, and no other (no long-jump table: a
    # flag claiming one lets a loader read past the load configuration).
    "GuardFlags: exactly what the image holds": {WIN32: True, WIN64: True},
    "CETCOMPAT": {WIN64: True},
    "writable+executable sections": {WIN32: [], WIN64: []},
    "shared sections": {WIN32: [], WIN64: []},
    "DYNAMIC_BASE": {WIN32: True, WIN64: True},
    "NX_COMPAT": {WIN32: True, WIN64: True},
    "NO_SEH": {WIN32: True},
    "HIGH_ENTROPY_VA": {WIN64: True},
    "checksum valid": {WIN32: True, WIN64: True},
    "time stamps": {WIN32: [0], WIN64: [0]},
}
# rule -> {edition: the value the DLLs must show}
EXPECTED = {
    **EVERY_PE,
    "guard table: exports not listed": {WIN32: [], WIN64: []},
    "code nothing reaches (bytes)": {WIN32: 0, WIN64: 0},
    "writable sections": {WIN32: [], WIN64: []},
}


@pytest.mark.parametrize("rule,edition,library", [
    pytest.param(rule, edition, library, id=f"{rule}-{edition.name}:{library}")
    for rule, by_edition in EXPECTED.items() for edition in by_edition for library in tables.libraries()])
def test_rule_holds(rule, edition, library):
    assert hardening.RULES[rule](pe_of(edition, library)) == EXPECTED[rule][edition]


# rule -> {edition: the value the archive's programs must show}. .data stays writable: the check's
# own buffers and its thread-local slot's index, written while it runs.
PROGRAM_EXPECTED = {
    **EVERY_PE,
    "guard table: entry point listed": {WIN32: True, WIN64: True},
    "frames without unwind data": {WIN64: []},
    "writable sections": {WIN32: [".data"], WIN64: [".data"]},
}


@functools.cache
def archive_pes(edition) -> dict[str, pefile.PE]:
    zip_path = DIST / f"kelmora-{VERSION}-{edition.name}.zip"
    if not zip_path.exists():
        pytest.fail(f"not built: {zip_path}; run scripts/build")
    return {name: pefile.PE(data=data) for name, data in hardening.archive_images(zip_path).items()}


@pytest.mark.parametrize("edition", [WIN32, WIN64], ids=lambda e: e.name)
def test_every_pe_of_the_archive_is_held_to_a_rule_set(edition):
    """Nothing ships unchecked: each PE is one of the DLLs or the self-check."""
    assert sorted(archive_pes(edition)) == sorted([f"{lib}.dll" for lib in tables.libraries()] + ["kelmora-check.exe"])


@pytest.mark.parametrize("rule,edition", [pytest.param(rule, edition, id=f"{rule}-{edition.name}:kelmora-check.exe")
                                          for rule, by_edition in PROGRAM_EXPECTED.items() for edition in by_edition])
def test_program_rule_holds(rule, edition):
    assert hardening.RULES[rule](archive_pes(edition)["kelmora-check.exe"]) == PROGRAM_EXPECTED[rule][edition]


def test_x64_program_has_unwind_data_for_its_frames():
    """x64: every function that saves a register or moves RSP has a .pdata entry; the check's
    own code does both, so the table cannot be empty."""
    assert hardening.RULES["unwind entries (.pdata)"](archive_pes(WIN64)["kelmora-check.exe"]) > 0
