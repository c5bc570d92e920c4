"""The DLL suite: the built DLLs, loaded into the substitute host, from $KELMORA_DIST (default dist/)."""
import os
import sys
from pathlib import Path

import pytest
from hypothesis import settings

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))

from kelmora_host import tables  # noqa: E402
from kelmora_host.loader import Dll  # noqa: E402

DIST = Path(os.environ.get("KELMORA_DIST", ROOT / "dist"))
EXAMPLES = int(os.environ.get("KELMORA_EXAMPLES", "1000"))

# Reproducible runs: the same examples every time, none remembered between runs.
settings.register_profile("kelmora", max_examples=EXAMPLES, deadline=None, derandomize=True,
                          database=None, print_blob=True)
settings.load_profile("kelmora")


def dll_path(library: str) -> Path:
    return DIST / f"{library}.dll"


@pytest.fixture(scope="session")
def dlls():
    """One loaded copy of each DLL for the whole session, keyed by library."""
    missing = [str(dll_path(lib)) for lib in tables.LIBRARIES if not dll_path(lib).exists()]
    if missing:
        pytest.fail(f"not built: {', '.join(missing)}; run scripts/build or set KELMORA_DIST")
    return {lib: Dll(dll_path(lib)) for lib in tables.LIBRARIES}


def exports_for_case(library: str, case: tables.Case) -> list[tables.Export]:
    """The exports of a library that a case holds for: every name serving the case's function."""
    serves = tables.export_named(case.name).serves
    return [e for e in tables.exports_of(library).values() if e.serves == serves]


def all_exports():
    """Every (library, export) row of the table, as pytest parameters with readable ids."""
    return [pytest.param(e, id=f"{e.library}:{e.name}") for e in tables.read_exports()]
