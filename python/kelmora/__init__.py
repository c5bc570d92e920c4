"""kelmora: the exports of kelmora.dll and kelmora_exit.dll, bit for bit, over numpy arrays.

kelmora.indicator and kelmora.exit hold each export as a numpy ufunc of the same name and
arguments; kelmora.road(y, x=None, window=None) runs the road of the least-squares fit over a
whole series, or over many (by=, a 2-D y), and kelmora.dask.road over a dask DataFrame (import
kelmora.dask; it needs dask). Every result is the DLLs' bits, whatever floating-point state the
caller has set.
"""
from . import _kelmora, _masked, exit, indicator  # noqa: F401
from ._road import COLUMNS, road  # noqa: F401

_kelmora.set_masked_call(_masked.call, _masked.Unmarked)
__version__ = _kelmora.__version__
