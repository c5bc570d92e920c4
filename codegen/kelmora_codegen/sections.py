"""The order in which the header, the Pascal units and the guide present the table: by kind, the
road of a fit first, then the rest; each function once, with every name it has."""
from kelmora_tables import Export, read_exports

# The sections' titles, in their order.
KINDS = {
    "running sum": "Running sums",
    "least squares": "Least-squares coefficients",
    "line": "The fitted line",
    "constant": "Fixed parameters",
    "band": "Bands",
    "exit test": "Exit tests",
}


def functions() -> list[tuple[Export, list[str], list[str]]]:
    """Each function once, in table order within its kind: its serving row, every name it has,
    its DLLs."""
    rows = read_exports()
    unknown = {e.kind for e in rows} - set(KINDS)
    if unknown:
        raise ValueError(f"the export table has kinds without a section: {sorted(unknown)}")
    names: dict[str, list[str]] = {}
    dlls: dict[str, list[str]] = {}
    for e in rows:
        names.setdefault(e.serves, [])
        if e.name not in names[e.serves]:
            names[e.serves].append(e.name)
        dlls.setdefault(e.serves, [])
        if f"{e.library}.dll" not in dlls[e.serves]:
            dlls[e.serves].append(f"{e.library}.dll")
    serving = {e.name: e for e in rows if not e.is_alias}
    order = sorted(serving, key=lambda n: list(KINDS).index(serving[n].kind))  # stable
    return [(serving[n], names[n], dlls[n]) for n in order]


def declarations(library: str | None = None):
    """Each name as the header and the Pascal units declare it, in their order: (the title of the
    section it opens, or None), its function's row, the name, and its one-line comment. With a
    library, only that DLL's names."""
    kind = None
    for e, names, dlls in functions():
        if library and f"{library}.dll" not in dlls:
            continue
        for name in names:
            section = KINDS[e.kind] if e.kind != kind else None
            kind = e.kind
            alias = f" (the same function as {e.name})" if name != e.name else ""
            yield section, e, name, f"{name}, {' and '.join(dlls)}{alias}: returns {e.returns}."
