"""The exports of kelmora_exit.dll (exit), each a numpy ufunc of the same name and arguments:
numbers or arrays in, broadcast together, and the DLL's bits out."""
from ._names import publish

__all__ = publish(globals(), "kelmora_exit")
del publish


def __dir__():
    return list(__all__)
