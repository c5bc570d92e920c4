"""Where a fit's files go (--csv, --plot): checked before any work, and replaced whole or not at all.

A Target is made while the command line is checked: it refuses a folder that does not exist, a
path that is a folder, and a path that is one of the inputs (the series or the DLL, by device and
inode, so also through a link or another spelling), and it creates its temporary file beside the
target at once, which proves the folder takes a new file. The output goes into that file; commit()
flushes it to the disk and renames it over the target, so a reader sees the old file or the whole
new one. Whatever stops the run first (an error, a full disk, Ctrl-C) leaves the old file or none:
discard_all() removes every temporary file not committed.
"""
from __future__ import annotations

import os
import stat
import tempfile
from pathlib import Path

from .values import UsageError


class OutputError(Exception):
    """The output could not be written (a full disk, a closed pipe): one line, its own exit status."""


_pending: set["Target"] = set()


class Target:
    def __init__(self, option: str, path: str, inputs: list[str]):
        self.option, self.shown = option, path  # for messages: "--csv out.csv"
        # A link to a file is followed: the file it names is replaced, the link stays.
        self.path = Path(os.path.realpath(path))
        folder = self.path.parent
        if not folder.is_dir():
            raise UsageError(f"{option} {path}: no folder {Path(path).parent}")
        if self.path.is_dir():
            raise UsageError(f"{option} {path}: a folder, not a file")
        for name in inputs:
            try:
                same = os.path.samefile(self.path, name)
            except OSError:  # either is missing: not the same file
                same = False
            if same:
                raise UsageError(f"{option} {path}: that is the input {name}; the output would replace it")
        try:
            fd, temporary = tempfile.mkstemp(dir=folder, prefix=f".{self.path.name}.", suffix=".part")
        except OSError as e:
            raise UsageError(f"{option} {path}: cannot write in {folder} ({e.strerror or e})") from None
        self.temporary = Path(temporary)
        self.file = os.fdopen(fd, "wb")
        _pending.add(self)
        umask = os.umask(0)
        os.umask(umask)
        # The mode a new file gets from open(); an existing target keeps its own.
        self.mode = 0o666 & ~umask

    def fail(self, e: OSError) -> OutputError:
        return OutputError(f"{self.option} {self.shown}: {e.strerror or e}; the file is left as it was")

    def write(self, data: bytes):
        try:
            self.file.write(data)
        except OSError as e:
            raise self.fail(e) from None

    def commit(self):
        """The file complete on the disk, then in the target's place."""
        try:
            self.file.flush()
            os.fsync(self.file.fileno())
            self.file.close()
            try:
                mode = stat.S_IMODE(os.stat(self.path).st_mode)
            except FileNotFoundError:
                mode = self.mode
            os.chmod(self.temporary, mode)
            os.replace(self.temporary, self.path)
        except OSError as e:
            raise self.fail(e) from None
        _pending.discard(self)
        try:  # the rename itself on the disk; some file systems cannot sync a folder
            folder = os.open(self.path.parent, os.O_RDONLY)
            try:
                os.fsync(folder)
            finally:
                os.close(folder)
        except OSError:
            pass

    def discard(self):
        _pending.discard(self)
        try:
            self.file.close()
        except OSError:
            pass
        self.temporary.unlink(missing_ok=True)


def discard_all():
    """Removes the temporary file of every target not committed."""
    for target in list(_pending):
        target.discard()
