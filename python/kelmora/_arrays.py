"""The road's arguments as its compiled loop takes them (float64 and int32 arrays), and a clear
error for what no DLL call could take, before anything runs. The exports, as ufuncs, check their
own arguments (src/ufuncs.cpp)."""
from __future__ import annotations

import contextlib

import numpy as np

from . import _kelmora

INT_MIN, INT_MAX = -2**31, 2**31 - 1
EXACT = 2**53  # every integer up to this magnitude is a double exactly


def doubles(name: str, value) -> np.ndarray:
    a = np.asarray(value)
    if a.dtype.kind == "f" and a.dtype.itemsize <= 8:
        return a.astype(np.float64, copy=False)
    if a.dtype.kind in "iu":
        if a.size and (a.min() < -EXACT or a.max() > EXACT):
            raise ValueError(f"{name}: an integer beyond 2**53 is not a double exactly")
        return a.astype(np.float64)
    raise TypeError(f"{name}: expected real numbers (an integer or floating dtype of at most 64 bits), "
                    f"got dtype {a.dtype}")


def ints(name: str, value) -> np.ndarray:
    a = np.asarray(value)
    if a.dtype.kind in "iu":
        if a.dtype.itemsize < 4 or (a.dtype.kind == "i" and a.dtype.itemsize == 4):
            return a.astype(np.int32, copy=False)
        bad = (a < INT_MIN) | (a > INT_MAX)
    elif a.dtype.kind == "f" and a.dtype.itemsize <= 8:
        with np.errstate(invalid="ignore"):
            bad = ~((a >= INT_MIN) & (a <= INT_MAX) & (np.floor(a) == a))
    else:
        raise TypeError(f"{name}: expected whole numbers (an integer or floating dtype), got dtype {a.dtype}")
    if bad.any():
        first = a[bad].flat[0] if a.ndim else a.item()
        raise ValueError(f"{name}: {first!r} is not a whole number within 32 bits")
    return a.astype(np.int32)


@contextlib.contextmanager
def default_mxcsr():
    """A whole call, numpy's conversions included, under MXCSR 0x1F80 (round to nearest, every
    exception masked, no flush): the caller's word comes back as the DLLs give it back."""
    caller = _kelmora.enter()
    try:
        yield
    finally:
        _kelmora.leave(caller)
