"""The C++ export definitions of one library: each function it serves becomes one definition, in
table order (an alias row only adds a name to the module-definition file or the version script):

    KELMORA_EXPORT <result> <name>(<the row's arguments>) { return <the core call>; }

with the arguments that the core expression does not name left unnamed. The row's call column
says how the definition reaches the core:
- constant: the core constant the core column names; a double one as constant<kelmora::NAME>(),
  the boundary's load of it, an int one returned directly;
- direct: the core call's int result returned directly (an int decided on bits);
- guarded: guarded(Scratch{slot}, function, operands...), under the MXCSR guard; the operands are
  the row's arguments only, which the guard pins;
- unguarded: unguarded(Scratch{slot}, function, given...), where given are its arguments and core
  constants (the boundary's copy in memory, in_memory::NAME): every double goes back by the
  boundary's hand-back, whatever computed it.
In a call, a name that is not one of the row's arguments is a core constant. The slot is an
argument the core expression does not name: the last double one that no row's expression names
(sum_yy) where the row has one, else its last double one; for a double result, only one with
two bytes of the argument block after it (the win32 hand-back's 80-bit load fills the slot and
those two). The calling convention is the boundary's (KELMORA_EXPORT, kelmora/boundary.hpp),
never the table's.
"""
import re

from kelmora_tables import SIZES, Export, read_exports

IDENTIFIER = r"[A-Za-z_][A-Za-z0-9_]*"
TOP = ('// The exports of {library}. Generated from core/exports.tsv by python3 -m kelmora_codegen wrappers: '
       'do not edit.\n'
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
    where = f"{e.library}.{e.name}"
    if e.call == "constant":
        if not re.fullmatch(IDENTIFIER, e.core):
            raise ValueError(f"{where}: a constant call names one core constant, not {e.core}")
        if e.result == "double":
            return [], f"kelmora::boundary::constant<kelmora::{e.core}>()"
        return [], f"kelmora::{e.core}"
    m = re.fullmatch(rf"({IDENTIFIER})\((.*)\)", e.core)
    if not m:
        raise ValueError(f"{where}: a {e.call} call needs a call of a core function, not {e.core}")
    function = f"kelmora::{m[1]}"
    used = m[2].split(", ") if m[2] else []
    given = [u if u in e.arg_names else f"kelmora::boundary::in_memory::{u}" for u in used]
    if e.call == "direct":
        if e.result != "int":
            raise ValueError(f"{where}: a direct call hands back an int; a double goes back by the boundary's "
                             f"hand-back (unguarded)")
        return used, f"{function}({', '.join(given)})"
    if e.call == "guarded" and (not used or given != used):
        raise ValueError(f"{where} rounds, so the guard pins its operands: arguments only, not {e.core}")
    slot = scratch_slot(e, used, read)
    return used + [slot], (f"kelmora::boundary::{e.call}(kelmora::boundary::Scratch{{{slot}}}, {function}"
                           f"{''.join(', ' + g for g in given)})")


def scratch_slot(e: Export, used: list[str], read: set[str]) -> str:
    """The argument the boundary keeps its scratch in (see the module's docstring)."""
    offsets, at = {}, 0
    for t, n in e.args:
        offsets[n] = at
        at += SIZES[t]
    doubles = [n for t, n in e.args if t == "double" and n not in used
               and (e.result != "double" or offsets[n] + SIZES["double"] + 2 <= at)]
    if not doubles:
        raise ValueError(f"{e.library}.{e.name} has no double argument left for the boundary's scratch slot")
    never_read = [n for n in doubles if n not in read]
    return (never_read or doubles)[-1]
