"""The exports of kelmora_exit.dll (exit), each a numpy ufunc of the same name and arguments:
numbers or arrays in, broadcast together, and the DLL's bits out."""
from ._kelmora import ufuncs as _ufuncs

globals().update({name: f for (library, name), f in _ufuncs.items() if library == "kelmora_exit"})
__all__ = sorted(name for library, name in _ufuncs if library == "kelmora_exit")
del _ufuncs


def __dir__():
    return list(__all__)
