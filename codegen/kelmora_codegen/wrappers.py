"""The C++ export definitions of one library: each function it serves becomes one definition, in
table order (an alias row only adds a name to the module-definition file or the version script):

    KELMORA_EXPORT <result> <name>(<the row's arguments>) { return <the core call>; }

with the arguments that the core expression does not name left unnamed. The call follows from
the row:
- a function that rounds runs as guarded(Scratch{slot}, function, operands...);
- one that does not round, of arguments alone with a double result, as unguarded(Scratch{slot},
  function, operands...): its result goes back as a guarded one does;
- anything else is returned directly: a core constant (the expression is one name), an int
  decided on bits, or a function given a core constant or nothing, whose result is a constant
  (the constant it is given is the boundary's copy in memory, in_memory::NAME).
The slot is an argument the core expression does not name: the last double one that no row's
expression names (sum_yy) where the row has one, else its last double one. The calling
convention is the boundary's (KELMORA_EXPORT, kelmora/boundary.hpp), never the table's.
"""
import re

from kelmora_tables import Export, read_exports

IDENTIFIER = r"[A-Za-z_][A-Za-z0-9_]*"
TOP = ('// The exports of {library}, generated from core/exports.tsv by codegen/kelmora_codegen.\n'
       '#include "kelmora/arithmetic.hpp"\n#include "kelmora/boundary.hpp"\n#include "kelmora/in_memory.hpp"\n')


def source(library: str) -> str:
    read = {word for e in read_exports() for word in re.findall(IDENTIFIER, e.core)}
    code = TOP.format(library=library)
    for e in read_exports():
        if e.library == library and not e.is_alias:
            used, body = call(e, read)
            parameters = ", ".join(f"{t} {n}" if n in used else f"{t} /*{n}*/" for t, n in e.args)
            code += f"\nKELMORA_EXPORT {e.result} {e.name}({parameters}) {{\n  return {body};\n}}\n"
    return code


def call(e: Export, read: set[str]) -> tuple[list[str], str]:
    """The arguments the definition names, and the expression it returns."""
    if re.fullmatch(IDENTIFIER, e.core):
        return [], f"kelmora::{e.core}"
    m = re.fullmatch(rf"({IDENTIFIER})\((.*)\)", e.core)
    if not m:
        raise ValueError(f"{e.library}.{e.name}: the core column is neither a constant nor a call: {e.core}")
    function = f"kelmora::{m[1]}"
    used = m[2].split(", ") if m[2] else []
    operands = [u for u in used if u in e.arg_names]
    if len(operands) < len(used) or not operands or (not e.rounds and e.result == "int"):
        given = [f"kelmora::boundary::in_memory::{u}" if re.fullmatch(r"k[A-Za-z0-9_]*", u) else u for u in used]
        return used, f"{function}({', '.join(given)})"
    doubles = [n for t, n in e.args if t == "double" and n not in used]
    never_read = [n for n in doubles if n not in read]
    if not doubles:
        raise ValueError(f"{e.library}.{e.name} has no double argument left for the boundary's scratch slot")
    slot = (never_read or doubles)[-1]
    guard = "guarded" if e.rounds else "unguarded"
    return used + [slot], (f"kelmora::boundary::{guard}(kelmora::boundary::Scratch{{{slot}}}, {function}, "
                           f"{', '.join(operands)})")
