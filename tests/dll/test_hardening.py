"""The hardening Windows' binary analysers check, rule by rule, on each shipped image: read from
its PE (tools/kelmora_judge/hardening.py) and held to the values here."""
import pytest

from helpers import WIN32, WIN64, pe_of
import kelmora_tables as tables
from kelmora_judge import hardening

# rule -> {edition: the value its images must show}
EXPECTED = {
    "GUARD_CF": {WIN32: True, WIN64: True},
    "guard table: exports not listed": {WIN32: [], WIN64: []},
    "guard table: entries outside code": {WIN32: [], WIN64: []},
    "GuardFlags: instrumented, table present": {WIN32: True, WIN64: True},
    # Each guard flag set is one the image's tables call for, and no other (no long-jump table: a
    # flag claiming one lets a loader read past the load configuration).
    "GuardFlags: exactly what the image holds": {WIN32: True, WIN64: True},
    "code nothing reaches (bytes)": {WIN32: 0, WIN64: 0},
    "CETCOMPAT": {WIN64: True},
    "writable sections": {WIN32: [], WIN64: []},
    "writable+executable sections": {WIN32: [], WIN64: []},
    "shared sections": {WIN32: [], WIN64: []},
    "DYNAMIC_BASE": {WIN32: True, WIN64: True},
    "NX_COMPAT": {WIN32: True, WIN64: True},
    "NO_SEH": {WIN32: True},
    "HIGH_ENTROPY_VA": {WIN64: True},
    "checksum valid": {WIN32: True, WIN64: True},
    "time stamps": {WIN32: [0], WIN64: [0]},
}


@pytest.mark.parametrize("rule,edition,library", [
    pytest.param(rule, edition, library, id=f"{rule}-{edition.name}:{library}")
    for rule, by_edition in EXPECTED.items() for edition in by_edition for library in tables.libraries()])
def test_rule_holds(rule, edition, library):
    assert hardening.RULES[rule](pe_of(edition, library)) == EXPECTED[rule][edition]
