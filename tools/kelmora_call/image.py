"""What kelmora-call reads from a DLL file itself, before any host starts: that it is a DLL, its
machine, and the names it exports. A request is checked against these, so a mistake is reported
at once instead of after a host has started."""
from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

import pefile

import kelmora_editions as editions
from kelmora_hosts.abi import export_rvas

from .values import UsageError

@dataclass(frozen=True)
class Image:
    path: Path
    arch: str  # "i686" (the win32 edition) or "x86_64" (the win64 edition)
    exports: frozenset[str]

    @property
    def x64(self) -> bool:
        return self.arch == "x86_64"


def read_image(path: str) -> Image:
    p = Path(path)
    if p.is_dir():
        raise UsageError(f"{path}: a folder, not a file")
    if not p.is_file():
        raise UsageError(f"{path}: no such file")
    try:
        pe = pefile.PE(str(p), fast_load=True)
        pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"]])
    except (OSError, pefile.PEFormatError) as e:
        raise UsageError(f"{path}: not a PE file ({e})") from None
    with pe:
        edition = editions.of_machine(pe.FILE_HEADER.Machine)
        if edition is None:
            raise UsageError(f"{path}: not an x86 or x64 image (machine {pe.FILE_HEADER.Machine:#x})")
        if not pe.FILE_HEADER.Characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_DLL"]:
            raise UsageError(f"{path}: not a DLL")
        names = export_rvas(pe) if hasattr(pe, "DIRECTORY_ENTRY_EXPORT") else {}
    return Image(p, edition.arch, frozenset(names))
