"""What kelmora.indicator and kelmora.exit show: the ufuncs of one library, each under its name."""
from ._kelmora import ufuncs


def publish(namespace: dict, library: str) -> list[str]:
    """Puts the library's ufuncs into the module's namespace; gives its names, sorted, for
    __all__ and dir()."""
    mine = {name: f for (lib, name), f in ufuncs.items() if lib == library}
    namespace.update(mine)
    return sorted(mine)
