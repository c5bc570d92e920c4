"""What the DLL tests share: where the built DLLs are, and the export rows a test runs over."""
import os
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))

from kelmora_host import tables  # noqa: E402

# Resolved once, so a relative KELMORA_DIST means the same folder whatever a test's cwd.
DIST = Path(os.environ.get("KELMORA_DIST", ROOT / "dist")).resolve()


def dll_path(library: str) -> Path:
    return DIST / f"{library}.dll"


def exports_for_case(library: str, case: tables.Case) -> list[tables.Export]:
    """The exports of a library that a case holds for: every name serving the case's function."""
    serves = tables.export_named(case.name).serves
    return [e for e in tables.exports_of(library).values() if e.serves == serves]


def all_exports():
    """Every (library, export) row of the table, as pytest parameters with readable ids."""
    return [pytest.param(e, id=f"{e.library}:{e.name}") for e in tables.read_exports()]
