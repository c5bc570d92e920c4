"""Each export of a library as a Python function, from the compiled module's copy of the table."""
from . import _arrays, _kelmora


def exports_of(library: str) -> dict:
    out = {}
    for (lib, name), (serves, arguments, result, doc) in _kelmora.names.items():
        if lib == library:
            args = [a.split() for a in arguments.split(", ")]
            out[name] = _arrays.export(_kelmora.functions[serves], lib, name, [t for t, _ in args],
                                       [n for _, n in args], result, doc)
    return out
