"""The exports of kelmora.dll (indicator), each a numpy ufunc of the same name and arguments:
numbers or arrays in, broadcast together, and the DLL's bits out."""
from ._names import publish

__all__ = publish(globals(), "kelmora")
del publish


def __dir__():
    return list(__all__)
