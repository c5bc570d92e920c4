"""Arguments as the compiled loops take them: each a contiguous float64 or int32 column of one
element or of every row, after numpy's broadcasting; and a clear error for what no DLL call
could take, before anything runs."""
from __future__ import annotations

import contextlib
import inspect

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


CONVERT = {"double": doubles, "int": ints}


@contextlib.contextmanager
def default_mxcsr():
    """A whole call, numpy's conversions included, under MXCSR 0x1F80 (round to nearest, every
    exception masked, no flush): the caller's word comes back as the DLLs give it back."""
    caller = _kelmora.enter()
    try:
        yield
    finally:
        _kelmora.leave(caller)


def columns(arrays: list[np.ndarray]) -> tuple[tuple[int, ...], list[np.ndarray]]:
    """The broadcast shape, and each array as a column of one element or of every element."""
    shape = np.broadcast_shapes(*(a.shape for a in arrays))
    out = []
    for a in arrays:
        if a.size == 1:
            out.append(np.ascontiguousarray(a.reshape(1)))
        else:
            out.append(np.ascontiguousarray(np.broadcast_to(a, shape)).reshape(-1))
    return shape, out


def export(loop, library: str, name: str, arg_types, arg_names, result: str, doc: str):
    """The Python function of one export: scalars or arrays in, broadcast, one loop, the result
    as a Python number when every argument was one, else as an array of the broadcast shape."""
    signature = inspect.Signature([inspect.Parameter(n, inspect.Parameter.POSITIONAL_OR_KEYWORD)
                                   for n in arg_names])

    def call(*args, **kwargs):
        bound = signature.bind(*args, **kwargs)
        with default_mxcsr():
            arrays = [CONVERT[t](n, v) for t, n, v in zip(arg_types, arg_names, bound.args)]
            shape, cols = columns(arrays)
            out = loop(int(np.prod(shape)), tuple(cols))
        if shape == () and all(np.ndim(v) == 0 and not isinstance(v, np.ndarray) for v in bound.args):
            return out[0].item()
        return out.reshape(shape)

    call.__name__ = call.__qualname__ = name
    call.__module__ = f"kelmora.{'indicator' if library == 'kelmora' else 'exit'}"
    call.__doc__ = doc
    call.__signature__ = signature
    return call
