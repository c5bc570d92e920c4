"""The native unit tests' part (tests/unit), so that they read the table nowhere else:
core_exports.inc, each name's signature (its function, result type, argument types and names);
core_calls.inc, for each function, the core expression of its result with the export's arguments
bound by name: what the DLLs ship, called as the table says. A name both libraries carry is one
entry."""
from kelmora_tables import read_exports


def _each_name():
    seen = set()
    for e in read_exports():
        if e.name not in seen:
            seen.add(e.name)
            yield e


def exports() -> str:
    out = []
    for e in _each_name():
        types = "".join(f'"{t}", ' for t in e.arg_types)
        names = "".join(f'"{n}", ' for n in e.arg_names)
        out.append(f'{{"{e.name}", {{"{e.name}", "{e.serves}", "{e.result}", {{{types}}}, {{{names}}}}}}},\n')
    return "".join(out)


def calls() -> str:
    out = []
    for e in _each_name():
        if e.is_alias:
            continue  # its function is called under the group's name
        bind = "".join(f'[[maybe_unused]] const {t} {n} = a.{t[0]}("{n}"); ' for t, n in e.args)
        wrap = "num" if e.result == "int" else "dbl"
        out.append(f'{{"{e.name}", [](const Args& a) {{ {bind}return {wrap}({e.core}); }}}},\n')
    return "".join(out)
