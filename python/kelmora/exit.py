"""The exports of kelmora_exit.dll (exit), each a function of the same name and arguments that
takes numbers or numpy arrays, broadcast together, and gives the DLL's bits."""
from ._table import exports_of

globals().update(exports_of("kelmora_exit"))
__all__ = sorted(exports_of("kelmora_exit"))
