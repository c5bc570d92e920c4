"""README.txt, published beside the archives: its template with @VERSION@ and the counts
(@NAMES ...@, as in the guide) filled in."""
from pathlib import Path

from .guide import counted


def readme(template_path: str, version: str) -> str:
    return counted(Path(template_path).read_text()).replace("@VERSION@", version)
