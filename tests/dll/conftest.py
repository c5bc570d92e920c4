"""The DLL suite: the built DLLs, loaded into the substitute host, from $KELMORA_DIST (default dist/)."""
import os

import pytest
from hypothesis import settings

from helpers import dll_path
from kelmora_host import tables
from kelmora_host.loader import Dll

EXAMPLES = int(os.environ.get("KELMORA_EXAMPLES", "1000"))

# Reproducible runs: the same examples every time, none remembered between runs.
settings.register_profile("kelmora", max_examples=EXAMPLES, deadline=None, derandomize=True,
                          database=None, print_blob=True)
settings.load_profile("kelmora")


@pytest.fixture(scope="session")
def dlls():
    """One loaded copy of each DLL for the whole session, keyed by library."""
    missing = [str(dll_path(lib)) for lib in tables.LIBRARIES if not dll_path(lib).exists()]
    if missing:
        pytest.fail(f"not built: {', '.join(missing)}; run scripts/build or set KELMORA_DIST")
    return {lib: Dll(dll_path(lib)) for lib in tables.LIBRARIES}
