"""wheel.py WHEEL PYPROJECT LICENSE FILE...: the Python package as a wheel, the same bytes from
every build.

WHEEL is dist/kelmora-VERSION-TAG.whl; the FILEs are the package's (kelmora/...). A wheel is a zip
of the package and a NAME-VERSION.dist-info folder: METADATA (from PYPROJECT's [project] table,
its readme as the long text under the headers), WHEEL, the licence and RECORD (the SHA-256 of every other
member). Members are sorted, with one date and mode, as in the archives. The folder keeps only
this wheel of the package: one of another tag or version left by an earlier build would be
published beside it.
"""
import base64
import hashlib
import sys
import tomllib
from pathlib import Path

from zip_release import write


def record_hash(data: bytes) -> str:
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def metadata(pyproject: Path, name: str, version: str) -> bytes:
    project = tomllib.loads(pyproject.read_text())["project"]
    assert project["name"] == name, f"{pyproject}: the project is {project['name']}, the wheel {name}"
    readme = (pyproject.parent / project["readme"]).read_text()
    lines = [("Metadata-Version", "2.1"), ("Name", name), ("Version", version), ("Summary", project["description"]),
             ("License", project["license"]["text"]), ("Requires-Python", project["requires-python"]),
             *(("Requires-Dist", d) for d in project["dependencies"]),
             ("Description-Content-Type", "text/markdown")]
    return ("".join(f"{k}: {v}\n" for k, v in lines) + "\n" + readme).encode()


def main(wheel: str, pyproject: str, licence: str, *files: str) -> None:
    name, version, python, abi, platform = Path(wheel).stem.split("-")
    info = f"{name}-{version}.dist-info"
    members = {f"{name}/{Path(f).name}": Path(f).read_bytes() for f in files}
    members[f"{info}/METADATA"] = metadata(Path(pyproject), name, version)
    members[f"{info}/WHEEL"] = (f"Wheel-Version: 1.0\nGenerator: kelmora wheel.py\nRoot-Is-Purelib: false\n"
                                f"Tag: {python}-{abi}-{platform}\n").encode()
    members[f"{info}/LICENSE"] = Path(licence).read_bytes()
    record = f"{info}/RECORD"
    members[record] = "".join(f"{m},{record_hash(d)},{len(d)}\n" for m, d in sorted(members.items())).encode()
    members[record] += f"{record},,\n".encode()
    write(wheel, members)
    for other in Path(wheel).parent.glob(f"{name}-*.whl"):
        if other.name != Path(wheel).name:
            other.unlink()


if __name__ == "__main__":
    main(*sys.argv[1:])
