"""The native edition and the Python package, as the tests reach them: the two libraries in
$KELMORA_DIST/native (ctypes) and the package importable from build/native/python
($KELMORA_PYTHON_BUILD), with the mxcsr helpers of its compiled module."""
import ctypes
import importlib.util
import os
import sys
from pathlib import Path

import pytest

from helpers import DIST, ROOT
import kelmora_tables as tables

NATIVE = Path(os.environ.get("KELMORA_NATIVE", DIST / "native")).resolve()
PACKAGE = Path(os.environ.get("KELMORA_PYTHON_BUILD", ROOT / "build" / "native" / "python")).resolve()
CTYPES = {"double": ctypes.c_double, "int": ctypes.c_int32}


def library_path(library: str) -> Path:
    return NATIVE / f"lib{library}.so"


def load(library: str):
    """lib<library>.so with each export typed as the table says; fails the test unless built."""
    path = library_path(library)
    if not path.exists():
        pytest.fail(f"not built: {path}; run scripts/build or set KELMORA_NATIVE")
    lib = ctypes.CDLL(str(path))
    for e in tables.exports_of(library).values():
        f = getattr(lib, e.name)
        f.argtypes = [CTYPES[t] for t in e.arg_types]
        f.restype = CTYPES[e.result]
    return lib


def package():
    """The kelmora package from the build tree; fails the test unless built."""
    if not (PACKAGE / "kelmora" / "__init__.py").exists():
        pytest.fail(f"not built: {PACKAGE}/kelmora; run scripts/build or set KELMORA_PYTHON_BUILD")
    if "kelmora" not in sys.modules:  # imported from that folder, wherever the import path points
        init = PACKAGE / "kelmora" / "__init__.py"
        spec = importlib.util.spec_from_file_location("kelmora", init, submodule_search_locations=[str(init.parent)])
        sys.modules["kelmora"] = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(sys.modules["kelmora"])
    return sys.modules["kelmora"]


def call_native(lib, export, args, mxcsr: int):
    """The library's export called with MXCSR set to `mxcsr` around the call alone: its result and
    MXCSR as it left it."""
    kelmora = package()
    address = ctypes.cast(getattr(lib, export.name), ctypes.c_void_p).value
    return kelmora._kelmora.native_callers[export.serves](address, mxcsr, tuple(args))


def module_of(kelmora, library: str):
    return kelmora.indicator if library == "kelmora" else kelmora.exit


def under_mxcsr(kelmora, mxcsr: int, call):
    """call() with MXCSR set to `mxcsr` just before it, and MXCSR as the call left it. Nothing
    between the two does floating-point arithmetic (the caller's Python must not either: an
    unmasked exception would trap there)."""
    kelmora._kelmora.set_mxcsr(mxcsr)
    try:
        result = call()
        after = kelmora._kelmora.get_mxcsr()
    finally:
        kelmora._kelmora.set_mxcsr(0x1F80)
    return result, after
