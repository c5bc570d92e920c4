"""zip_release.py ZIP FOLDER FILE... [--folder SUB FILE...]: the release archive, the same bytes
from every build.

Members are FOLDER/<file name>, or FOLDER/SUB/<file name> for the files after `--folder SUB`,
sorted, each with one fixed date and mode and no owner or extra fields, so neither the build's
clock, umask, user nor file system order shows. A SHA256SUMS of the other members (with their
paths inside FOLDER), in `sha256sum -c` form, goes in beside them.
"""
import hashlib
import sys
import zipfile
from pathlib import Path

DATE = (2000, 1, 1, 0, 0, 0)
MODE = 0o100644  # a regular file, rw-r--r--
SUMS = "SHA256SUMS"


def member_names(args: tuple[str, ...]) -> list[tuple[str, str]]:
    """(name in the archive's folder, file) for each file argument."""
    names, sub, it = [], "", iter(args)
    for a in it:
        if a == "--folder":
            sub = next(it) + "/"
        else:
            names.append((sub + Path(a).name, a))
    return names


def main(zip_path: str, folder: str, *args: str) -> None:
    files = member_names(args)
    members = {name: Path(f).read_bytes() for name, f in files}
    if len(members) != len(files) or SUMS in members:
        sys.exit(f"zip_release.py: two files of one name, or a {SUMS} of its own, in {files}")
    members[SUMS] = "".join(f"{hashlib.sha256(data).hexdigest()}  {name}\n"
                            for name, data in sorted(members.items())).encode()
    write(zip_path, {f"{folder}/{name}": data for name, data in members.items()})


def write(zip_path: str, members: dict[str, bytes]) -> None:
    """A zip of {member name: bytes}, sorted, each with the one date and mode."""
    with zipfile.ZipFile(zip_path, "w") as z:
        for name in sorted(members):
            info = zipfile.ZipInfo(name, DATE)
            info.create_system = 3  # Unix, so that the mode below is read
            info.external_attr = MODE << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, members[name], compresslevel=9)


if __name__ == "__main__":
    main(*sys.argv[1:])
