"""The editions of the release, listed once for every Python tool: what each is called, the
machine its DLLs are built for, where scripts/build leaves them, and what runs them for real (the
real host program, under which Wine loader). An Edition is the one object that goes from the
command line (a DLL's PE header, --host, a name) to the hosts.

    EDITIONS: (Edition, ...), the x64 one last; named(name)
    of_machine(machine) -> Edition | None: the one check of which edition a PE header's Machine is
"""
from __future__ import annotations

import os
import shutil
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
_DIST = Path(os.environ.get("KELMORA_DIST", ROOT / "dist")).resolve()


@dataclass(frozen=True)
class Edition:
    name: str  # win32, win64
    arch: str  # the CPU its code is for: i686, x86_64
    machine: int  # the PE header's Machine
    dist: Path  # its DLLs and import libraries, as scripts/build leaves them
    variable: str  # the environment variable that moves `dist`
    host: str  # the --host that runs it in the real host program
    host_title: str  # that host, as a skip line names it
    wine_command: str  # Wine's loader for its programs: wine64 (not on PATH), or wine
    title: str  # as the user's guide names it

    @property
    def folder(self) -> str:
        """Its place in a dist/ folder as scripts/build lays one out: win32 at the top, the x64
        edition in win64/."""
        return "" if self.name == "win32" else self.name

    @property
    def build(self) -> Path:
        """Its CMake build folder (the preset of its name)."""
        return ROOT / "build" / self.name

    @property
    def host_exe(self) -> Path:
        """The real host program (KELMORA_REALHOST_<ARCH> points elsewhere)."""
        return Path(os.environ.get(f"KELMORA_REALHOST_{self.arch.upper()}",
                                   self.build / "tools" / "kelmora_hosts" / "native" / "kelmora_realhost.exe"))

    @property
    def wine_loader(self) -> str:
        return shutil.which(self.wine_command) or self.wine_command

    @property
    def stdcall(self) -> bool:
        """The callee removes its arguments (win32); x64 has one convention and removes nothing."""
        return self.arch == "i686"

    def dll(self, library: str) -> Path:
        return self.dist / f"{library}.dll"


EDITIONS = (
    Edition("win32", "i686", 0x14C, _DIST, "KELMORA_DIST", "wine", "real Win32 host", "wine",
            "32-bit Windows (win32)"),
    Edition("win64", "x86_64", 0x8664, Path(os.environ.get("KELMORA_DIST64", _DIST / "win64")).resolve(),
            "KELMORA_DIST64", "wine64", "real x64 host", "/usr/lib/wine/wine64", "x64 Windows (win64)"),
)


def named(name: str) -> Edition:
    return next(e for e in EDITIONS if e.name == name)


def of_machine(machine: int) -> Edition | None:
    """The edition whose DLLs carry this PE Machine, or None for any other machine."""
    return next((e for e in EDITIONS if e.machine == machine), None)
