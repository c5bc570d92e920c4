"""The exports of kelmora.dll (indicator), each a numpy ufunc of the same name and arguments:
numbers or arrays in, broadcast together, and the DLL's bits out."""
from ._kelmora import ufuncs as _ufuncs

globals().update({name: f for (library, name), f in _ufuncs.items() if library == "kelmora"})
__all__ = sorted(name for library, name in _ufuncs if library == "kelmora")
del _ufuncs


def __dir__():
    return list(__all__)
