"""The release rebuilds byte for byte, and holds what it should.

One more clean build of this source tree (rebuild.py: scripts/lib.sh's build_all, every
edition and the wheel) in a folder of another name and depth, started later,
under another time zone and umask, from sources with other modification times, must give every
file of the dist/ this run tests. The run starts that build as it starts, or with its first test
(conftest.py), so the test mostly finds it built meanwhile.
"""
import hashlib
import os
import sys
import zipfile
from pathlib import Path

import pefile
import pytest

import rebuild
from helpers import DIST, EDITIONS, ROOT, VERSION
import kelmora_tables as tables
from test_release import MEMBERS

EDITION_FILES = ("kelmora.dll", "kelmora_exit.dll", "libkelmora.dll.a", "libkelmora_exit.dll.a")
FOLDERS = {"win32": "", "win64": "win64/"}
NATIVE_FILES = ("libkelmora.so", "libkelmora_exit.so", "kelmora.h", "kelmoraConfig.cmake", "kelmoraConfigVersion.cmake")
PYTHON_TAG = f"cp{sys.version_info.major}{sys.version_info.minor}"  # the interpreter that built it runs this
WHEEL = f"kelmora-{VERSION}-{PYTHON_TAG}-{PYTHON_TAG}-manylinux_2_34_x86_64.whl"


def checksums(dist: Path) -> dict[str, str]:
    return {p.relative_to(dist).as_posix(): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted(dist.rglob("*")) if p.is_file()}


def archive_faults(dist: Path, edition: str) -> list[str]:
    """What is wrong with one edition's archive, against dist/ and the source tree."""
    folder, machine = FOLDERS[edition], EDITIONS[edition].machine
    name = f"kelmora-{VERSION}-{edition}"
    faults = []
    with zipfile.ZipFile(dist / f"{name}.zip") as z:
        infos = z.infolist()
        files = {i.filename.removeprefix(f"{name}/"): z.read(i) for i in infos}
    if set(files) != MEMBERS:
        return [f"{edition}: archive holds {sorted(files)}"]
    if [i.filename for i in infos] != sorted(i.filename for i in infos):
        faults.append(f"{edition}: members not sorted")
    for i in infos:
        if (i.date_time, i.external_attr >> 16, i.extra) != ((2000, 1, 1, 0, 0, 0), 0o100644, b""):
            faults.append(f"{edition}: {i.filename} has date {i.date_time}, mode {i.external_attr >> 16:o}, "
                          f"extra {i.extra!r}")
    for f in EDITION_FILES:
        if files[f] != (dist / folder / f).read_bytes():
            faults.append(f"{edition}: {f} differs from dist/{folder}{f}")
    for lib in tables.libraries():
        if pefile.PE(data=files[f"{lib}.dll"]).FILE_HEADER.Machine != machine:
            faults.append(f"{edition}: {lib}.dll is not machine {machine:#x}")
    if files["LICENSE"] != (ROOT / "LICENSE").read_bytes():
        faults.append(f"{edition}: LICENSE differs from the source tree's")
    return faults


@pytest.fixture
def rebuilt():
    """The dist/ of the run's clean build elsewhere, or of one started now where the run started none."""
    if rebuild.FOLDER in os.environ:
        top, build = Path(os.environ[rebuild.FOLDER]), None
    else:
        top = rebuild.folder()
        build = rebuild.start(top)
    try:
        yield rebuild.wait(top)
    except rebuild.BuildFailed as e:
        pytest.fail(str(e))
    finally:
        if build is not None:
            rebuild.stop(top, build)


def test_a_clean_build_elsewhere_gives_the_release_under_test(rebuilt):
    dists = [DIST, rebuilt]
    sums = [checksums(d) for d in dists]
    differing = sorted(f for f in sums[0].keys() | sums[1].keys() if sums[0].get(f) != sums[1].get(f))
    assert not differing, f"differ between {DIST} and the clean build: {differing} (is {DIST} built from this tree?)"

    archives = {f"kelmora-{VERSION}-win32.zip", f"kelmora-{VERSION}-win64.zip"}
    expected = {*EDITION_FILES, *(f"win64/{f}" for f in EDITION_FILES), "SHA256SUMS", "README.txt", *archives,
                *(f"native/{f}" for f in NATIVE_FILES), WHEEL}
    assert set(sums[0]) == expected

    published = (dists[0] / "SHA256SUMS").read_text()
    listed = [line.split("  ", 1) for line in published.splitlines()]
    assert {name: digest for digest, name in listed} == {f: s for f, s in sums[0].items()
                                                         if f in archives | {"README.txt"}}
    assert [name for _, name in listed] == sorted(name for _, name in listed)

    faults = archive_faults(dists[0], "win32") + archive_faults(dists[0], "win64")
    assert not faults, "\n".join(faults)
