"""The Python package's bindings (python/, bindings.inc): one KELMORA_FUNCTION line per function
(the core expression of its result, its arguments bound by name) and one KELMORA_NAME line per
(library, name): the function it serves, its argument list, its result type and its docstring,
made of its signature and what it returns."""
from kelmora_tables import read_exports

CXX = {"double": "double", "int": "int"}


def bindings() -> str:
    out, seen = [], set()
    for e in read_exports():
        if e.is_alias or e.name in seen:
            continue
        seen.add(e.name)
        params = ", ".join(f"[[maybe_unused]] {CXX[t]} {n}" for t, n in e.args)
        out.append(f"KELMORA_FUNCTION({e.name}, {CXX[e.result]}, ({params}), ({e.core}))")
    for e in read_exports():
        signature = f"{e.name}({', '.join(e.arg_names)}) -> {'float' if e.result == 'double' else 'int'}"
        doc = (f"{signature}\n\nReturns {e.returns}.\n\nArguments: {e.signature()}; each a number or an "
               f"array, broadcast together. The same bits as {e.library}.dll's {e.name}.")
        if ')kelmora"' in doc:
            raise ValueError(f"{e.library}.{e.name}: the docstring would end its raw string early")
        out.append(f'KELMORA_NAME({e.library}, {e.name}, {e.serves}, "{e.signature()}", {e.result}, '
                   f'R"kelmora({doc})kelmora")')
    return "\n".join(out) + "\n"
