"""The win32 hand-back of a double is the boundary's own sequence, whatever the core computes: with
a band edge moved (in a copy of the sources, built in a temporary folder with the shipped build's
options), every export of the library still keeps every machine-code rule (code_check.py).

The everyday run moves one edge: rsi_ch's upper one, to 0.25, whose low word is zero, so that gcc
compares through a register it must save and restore around the hand-back. `scripts/test --deep`
moves each edge of each band to each of EVERY_VALUE, the other edge moved too where the band would
otherwise be empty. Each case rebuilds only what includes the edges (bands.cpp) and the one DLL that
uses it."""
import re
import shutil
import struct
import subprocess

import pefile
import pytest
from capstone.x86 import X86_OP_IMM

from code_check import library_faults
from helpers import WIN32, ROOT, paths_of_functions
from kelmora_hosts.emulator import export_rvas
from kelmora_oracles import disasm
from rebuild import NOT_SOURCE

BANDS = "core/include/kelmora/bands.hpp"
BAND = re.compile(r"constexpr Band (k\w+)\{([^,{}]+), ([^,{}]+)\};")
# The library and the exports whose code compares with each band's edges.
USERS = {"kGapMid": ("kelmora", ("gap_ch",)), "kRsi": ("kelmora_exit", ("rsi_ch",)),
         "kReg": ("kelmora_exit", ("regl_ch", "regr_ch"))}
EVERYDAY = [("kRsi", "upper", 0.25)]
EVERY_VALUE = (0.25, 0.5, 1.0, 0.3, 3.0)


def shipped_bands() -> dict[str, tuple[float, float]]:
    bands = {name: (float(lower), float(upper)) for name, lower, upper in BAND.findall((ROOT / BANDS).read_text())}
    assert set(bands) == set(USERS), f"{BANDS} holds the bands {sorted(bands)}, this test knows {sorted(USERS)}"
    return bands


def moved(band: str, edge: str, value: float) -> tuple[float, float]:
    """The band's edges with one moved to value, and the other with it if the band would be empty."""
    lower, upper = shipped_bands()[band]
    if edge == "upper":
        return (lower if lower < value else value / 2, value)
    return (value, upper if value < upper else 2 * value)


def pytest_generate_tests(metafunc):
    if "edge" in metafunc.fixturenames:
        deep = metafunc.config.getoption("hypothesis_profile", None) == "deep"
        cases = [(b, e, v) for b in USERS for e in ("lower", "upper") for v in EVERY_VALUE] if deep else EVERYDAY
        metafunc.parametrize("edge", [pytest.param(c, id=f"{c[0]}-{c[1]}-{c[2]!r}") for c in cases])


@pytest.fixture(scope="module")
def source_copy(tmp_path_factory):
    """A copy of the sources with its win32 build configured, what dist/ holds and nothing else."""
    top = tmp_path_factory.mktemp("band-edges") / "kelmora"
    shutil.copytree(ROOT, top, ignore=NOT_SOURCE, symlinks=True)
    run(top, "cmake", "--preset", WIN32.name, "-DPython3_EXECUTABLE=/usr/bin/python3", "-DKELMORA_TEST_TOOLS=OFF")
    return top


def run(top, *command):
    done = subprocess.run(command, cwd=top, capture_output=True, text=True)
    assert done.returncode == 0, f"{' '.join(command)}:\n{done.stdout[-3000:]}{done.stderr[-3000:]}"


def high_word(value: float) -> int:
    return struct.unpack("<II", struct.pack("<d", value))[1]


@pytest.mark.xdist_group("band_edges")  # one worker configures one copy for every case
def test_a_moved_band_edge_keeps_every_machine_code_rule(source_copy, edge):
    band, _, _ = edge
    lower, upper = moved(*edge)
    bands = source_copy / BANDS
    text, count = BAND.subn(lambda m: f"constexpr Band {m[1]}{{{lower!r}, {upper!r}}};" if m[1] == band else m[0],
                            (ROOT / BANDS).read_text())
    assert count == len(USERS)
    bands.write_text(text)
    library, users = USERS[band]
    run(source_copy, "cmake", "--build", f"build/{WIN32.name}", "--target", library)
    pe = pefile.PE(str(source_copy / "build" / WIN32.name / "dist" / f"{library}.dll"))

    # The build took the edges: the exports compare with their high words (as 32-bit code does).
    rvas = export_rvas(pe)
    for name in users:
        immediates = {op.imm & 0xFFFFFFFF for p in disasm.paths(pe, rvas[name]) for i in p for op in i.operands
                      if op.type == X86_OP_IMM}
        assert {high_word(lower), high_word(upper)} <= immediates, f"{name} does not compare with {lower}, {upper}"

    faults = library_faults(pe, WIN32.convention, paths_of_functions(pe, library))
    assert not faults, "\n".join(faults)
