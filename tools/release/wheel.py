"""wheel.py WHEEL LICENSE FILE...: the Python package as a wheel, the same bytes from every build.

WHEEL is dist/kelmora-VERSION-TAG.whl; the FILEs are the package's (kelmora/...). A wheel is a zip
of the package and a NAME-VERSION.dist-info folder: METADATA, WHEEL, the licence and RECORD (the
SHA-256 of every other member). Members are sorted, with one date and mode, as in the archives.
"""
import base64
import hashlib
import sys
from pathlib import Path

from zip_release import write


def record_hash(data: bytes) -> str:
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def main(wheel: str, licence: str, *files: str) -> None:
    name, version, python, abi, platform = Path(wheel).stem.split("-")
    info = f"{name}-{version}.dist-info"
    members = {f"{name}/{Path(f).name}": Path(f).read_bytes() for f in files}
    members[f"{info}/METADATA"] = (
        f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
        "Summary: The kelmora exports and the road of their least-squares fit over numpy arrays, "
        "bit for bit the DLLs' results\nLicense: MIT\n"
        f"Requires-Python: =={python[2]}.{python[3:]}.*\nRequires-Dist: numpy\n").encode()
    members[f"{info}/WHEEL"] = (f"Wheel-Version: 1.0\nGenerator: kelmora wheel.py\nRoot-Is-Purelib: false\n"
                                f"Tag: {python}-{abi}-{platform}\n").encode()
    members[f"{info}/LICENSE"] = Path(licence).read_bytes()
    record = f"{info}/RECORD"
    members[record] = "".join(f"{m},{record_hash(d)},{len(d)}\n" for m, d in sorted(members.items())).encode()
    members[record] += f"{record},,\n".encode()
    write(wheel, members)


if __name__ == "__main__":
    main(*sys.argv[1:])
