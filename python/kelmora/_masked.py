"""Ufunc arguments with values marked missing: a numpy masked array's mask, a nullable pandas
column's NA, a polars null. Whatever value sits under such a mark is junk the caller has hidden,
so it is neither checked nor computed: the ufunc runs with where= the unmarked elements only
(and the caller's own where=), and each library's own protocol gives the marks back on the
result (numpy.ma its mask, pandas the NA, polars the null), with zeros under them where the
result's array is made here. The ufuncs' vectorcall (src/ufuncs.cpp) hands a call here when an argument is neither an
exact ndarray nor a scalar."""
from __future__ import annotations

import sys

import numpy as np


class Unmarked(np.ndarray):
    """where= as call() gives it: the call it is given to has had its marks taken already (pandas
    and polars call the ufunc again on their data, passing it on)."""


def missing(value):
    """The mask of value's missing elements, or None where none is marked."""
    if isinstance(value, np.ma.MaskedArray):
        mask = np.ma.getmask(value)
        return None if mask is np.ma.nomask or not mask.any() else mask
    pandas = sys.modules.get("pandas")
    if pandas is not None and isinstance(value, (pandas.Series, pandas.Index, pandas.api.extensions.ExtensionArray)):
        # Only a nullable numeric dtype marks: a NaN in a float64 column is a value.
        numpy_dtype = getattr(value.dtype, "numpy_dtype", None)
        if numpy_dtype is None or numpy_dtype.kind not in "iuf":
            return None
        mask = np.asarray(value.isna(), dtype=bool)
        return mask if mask.any() else None
    polars = sys.modules.get("polars")
    if polars is not None and isinstance(value, polars.Series) and value.null_count():
        return value.is_null().to_numpy()
    return None


def _aligned(inputs: tuple) -> tuple:
    """The inputs with their pandas Series aligned as pandas aligns them (an outer join of the
    indexes) before it calls the ufunc, so that the masks taken here sit where pandas puts the
    values."""
    pandas = sys.modules.get("pandas")
    if pandas is None:
        return inputs
    series = [k for k, a in enumerate(inputs) if isinstance(a, pandas.Series)]
    if len(series) < 2 or all(inputs[k].index.equals(inputs[series[0]].index) for k in series[1:]):
        return inputs
    if len(series) == 2:
        left, right = inputs[series[0]].align(inputs[series[1]], join="outer")
        return tuple(left if k == series[0] else right if k == series[1] else a for k, a in enumerate(inputs))
    index = inputs[series[0]].index
    for k in series[1:]:
        index = index.union(inputs[k].index)
    return tuple(a.reindex(index) if k in series else a for k, a in enumerate(inputs))


def _numpy(value) -> bool:
    return isinstance(value, (np.ndarray, np.generic, int, float))


def call(ufunc: np.ufunc, args: tuple, kwargs: dict):
    """ufunc(*args, **kwargs) with where= the elements no argument marks missing; NotImplemented
    where there is nothing to do (the call then goes on as it came)."""
    nin, where = ufunc.nin, kwargs.get("where")
    if isinstance(where, Unmarked):
        # pandas' call on its columns' data, with the where= given below: into zeros, so that no
        # unset memory sits under the NA of the result pandas makes of it.
        if "out" in kwargs or len(args) > nin or not all(_numpy(a) and not np.ma.isMaskedArray(a) for a in args):
            return NotImplemented
        return ufunc(*args, **kwargs, out=np.zeros(where.shape, dtype=ufunc.types[0][-1]))
    given = args[:nin]
    inputs = _aligned(given)
    masks = [missing(a) for a in inputs]
    if all(m is None for m in masks):
        return NotImplemented if inputs is given else ufunc(*inputs, *args[nin:], **kwargs)
    marked = np.zeros(np.broadcast_shapes(*(np.shape(a) for a in inputs)), dtype=bool)
    for mask in masks:
        if mask is not None:
            np.logical_or(marked, mask, out=marked)
    where = np.logical_not(marked) if where is None else np.logical_and(np.logical_not(marked), where)
    more = {"where": np.asarray(where).view(Unmarked)}  # an array even where the shape is ()
    if all(_numpy(a) for a in inputs) and "out" not in kwargs and len(args) <= nin and "where" not in kwargs:
        # Masked arrays alone: into zeros, which numpy.ma's wrap marks, so that no unset memory
        # sits under the mask (numpy would leave it there, and warns of it).
        more["out"] = np.ma.masked_array(np.zeros(marked.shape, dtype=ufunc.types[0][-1]))
    return ufunc(*inputs, *args[nin:], **{**kwargs, **more})
