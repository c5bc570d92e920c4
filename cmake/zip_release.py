"""zip_release.py ZIP FOLDER FILE...: the release archive, the same bytes from every build.

Members are FOLDER/<file name>, sorted, each with one fixed date and mode and no owner or
extra fields, so neither the build's clock, umask, user nor file system order shows.
"""
import sys
import zipfile
from pathlib import Path

DATE = (2000, 1, 1, 0, 0, 0)
MODE = 0o100644  # a regular file, rw-r--r--


def main(zip_path: str, folder: str, *files: str) -> None:
    by_name = {Path(f).name: Path(f) for f in files}
    if len(by_name) != len(files):
        sys.exit(f"zip_release.py: two files of one name in {files}")
    with zipfile.ZipFile(zip_path, "w") as z:
        for name in sorted(by_name):
            info = zipfile.ZipInfo(f"{folder}/{name}", DATE)
            info.create_system = 3  # Unix, so that the mode below is read
            info.external_attr = MODE << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, by_name[name].read_bytes(), compresslevel=9)


if __name__ == "__main__":
    main(*sys.argv[1:])
