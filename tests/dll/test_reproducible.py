"""The release rebuilds byte for byte, and holds what it should.

Two clean builds of this source tree (scripts/lib.sh's build_dlls and build_native: every edition
and the wheel, dist/ filled) run side by side in folders of different names and depths, the second
started later, under another time zone and umask, from sources with other modification times.
Every file of dist/ must come out the same. Takes about as long as one build of every edition.
"""
import hashlib
import os
import shutil
import subprocess
import sys
import time
import zipfile
from pathlib import Path

import pefile

from helpers import EDITIONS, ROOT, VERSION
import kelmora_tables as tables
from test_release import MEMBERS

EDITION_FILES = ("kelmora.dll", "kelmora_exit.dll", "libkelmora.dll.a", "libkelmora_exit.dll.a")
FOLDERS = {"win32": "", "win64": "win64/"}
NATIVE_FILES = ("libkelmora.so", "libkelmora_exit.so", "kelmora.h", "kelmoraConfig.cmake", "kelmoraConfigVersion.cmake")
PYTHON_TAG = f"cp{sys.version_info.major}{sys.version_info.minor}"  # the interpreter that built it runs this
WHEEL = f"kelmora-{VERSION}-{PYTHON_TAG}-{PYTHON_TAG}-linux_x86_64.whl"
NOT_SOURCE = shutil.ignore_patterns("build", "dist", ".git", "__pycache__", ".hypothesis")


def start_build(source: Path, *, tz: str, umask: str) -> subprocess.Popen:
    return subprocess.Popen(["bash", "-c", f"umask {umask} && source scripts/lib.sh && build_dlls && build_native"],
                            cwd=source, env={**os.environ, "TZ": tz}, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def finish(build: subprocess.Popen, source: Path) -> Path:
    output, _ = build.communicate(timeout=540)
    assert build.returncode == 0, f"build in {source} failed:\n{output[-3000:]}"
    return source / "dist"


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


def test_two_clean_builds_give_the_same_release(tmp_path):
    first = tmp_path / "a" / "kelmora"
    second = tmp_path / "b" / "a much longer folder name" / "nested" / "kelmora-source"
    for source in (first, second):
        shutil.copytree(ROOT, source, ignore=NOT_SOURCE)
    year_ago = time.time() - 366 * 24 * 3600
    for p in second.rglob("*"):
        os.utime(p, (year_ago, year_ago), follow_symlinks=False)
    builds = [(start_build(first, tz="UTC", umask="022"), first)]
    time.sleep(1.5)  # a later second on the clock for everything the second build writes
    builds.append((start_build(second, tz="Pacific/Kiritimati", umask="077"), second))
    dists = [finish(build, source) for build, source in builds]

    sums = [checksums(d) for d in dists]
    differing = sorted(f for f in sums[0].keys() | sums[1].keys() if sums[0].get(f) != sums[1].get(f))
    assert not differing, f"differ between the two builds: {differing}"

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
