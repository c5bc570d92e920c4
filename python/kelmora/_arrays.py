"""The road's arguments as its compiled loop takes them (float64 and int32 arrays), and a clear
error for what no DLL call could take, before anything runs. The exports, as ufuncs, check their
own arguments (src/ufuncs.cpp).

A road takes every row in turn, so a value that pandas, polars or numpy marks missing (NA, null, a
masked value) cannot be skipped: such a column is refused with a hint, and a nullable or
pyarrow-backed column without one is read as the numpy dtype it holds."""
from __future__ import annotations

import contextlib
import sys

import numpy as np

from . import _kelmora
from ._masked import missing

INT_MIN, INT_MAX = -2**31, 2**31 - 1
EXACT = 2**53  # every integer up to this magnitude is a double exactly


# How a road's refusal names a value marked missing, and what to do instead, by what marks it.
MARKED = {"numpy.ma": ("masked", "drop the masked rows (.compressed()) or fill them (.filled(...))"),
          "polars": ("null", "drop those rows (.drop_nulls()) or fill them (.fill_null(...))"),
          "pandas": ("missing (NA)", "drop those rows (.dropna()) or fill them (.fillna(...))")}


def numbers(name: str, value) -> np.ndarray:
    """value as a numpy array of the numbers it holds: a pandas nullable or pyarrow-backed
    column as its numpy dtype, a polars Series as numpy, a masked array as its data; refused
    where any value is marked missing (what marks one is the ufuncs' rule, _masked.missing)."""
    polars = sys.modules.get("polars")
    is_polars = polars is not None and isinstance(value, polars.Series)
    mask = missing(value)
    if mask is not None:
        what, instead = MARKED["numpy.ma" if np.ma.isMaskedArray(value) else "polars" if is_polars else "pandas"]
        raise ValueError(f"{name}: row {np.flatnonzero(np.ravel(mask))[0] + 1} is {what}: a road takes every row "
                         f"in turn; {instead}")
    if np.ma.isMaskedArray(value):
        return np.asarray(value.data)
    if is_polars:
        if not value.dtype.is_numeric():
            raise TypeError(f"{name}: expected numbers, got polars dtype {value.dtype}")
        return value.to_numpy()
    dtype = getattr(value, "dtype", None)
    if dtype is not None and not isinstance(dtype, np.dtype):  # a pandas extension dtype
        numpy_dtype = getattr(dtype, "numpy_dtype", None)
        if numpy_dtype is None or numpy_dtype.kind not in "iuf":
            raise TypeError(f"{name}: expected numbers (an integer or floating dtype), got dtype {dtype}")
        return value.to_numpy(dtype=numpy_dtype)
    return np.asarray(value)


def doubles(name: str, value) -> np.ndarray:
    a = numbers(name, value)
    if a.dtype.kind == "f" and a.dtype.itemsize <= 8:
        return a.astype(np.float64, copy=False)
    if a.dtype.kind in "iu":
        if a.size and (a.min() < -EXACT or a.max() > EXACT):
            raise ValueError(f"{name}: an integer beyond 2**53 is not a double exactly")
        return a.astype(np.float64)
    raise TypeError(f"{name}: expected real numbers (an integer or floating dtype of at most 64 bits), "
                    f"got dtype {a.dtype}")


def ints(name: str, value) -> np.ndarray:
    a = numbers(name, value)
    if a.dtype.kind in "iu":
        if a.dtype.itemsize < 4 or (a.dtype.kind == "i" and a.dtype.itemsize == 4):
            return a.astype(np.int32, copy=False)
        bad = (a < INT_MIN) | (a > INT_MAX)  # uint32 too: from 2**31 on it is no int
    elif a.dtype.kind == "f" and a.dtype.itemsize <= 8:
        with np.errstate(invalid="ignore"):
            bad = ~((a >= INT_MIN) & (a <= INT_MAX) & (np.floor(a) == a))
    else:
        raise TypeError(f"{name}: expected whole numbers (an integer or floating dtype), got dtype {a.dtype}")
    if bad.any():
        first = a[bad].flat[0].item()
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
