"""LIBRARY.pas, the Pascal unit of one DLL: every export bound by its exact name, with its
comment and a procedural type for GetProcAddress."""
import textwrap

from kelmora_tables import Export

from .sections import declarations

PASCAL_TYPES = {"double": "Double", "int": "LongInt"}  # Integer is 16 bits in FPC's default mode
# Reserved words of Free Pascal's modes and Delphi that could be taken for an argument name.
PASCAL_RESERVED = set("""absolute and array as asm begin case class const constructor destructor
    dispinterface div do downto else end except exports file finalization finally for function goto
    if implementation in inherited initialization inline interface is label library mod nil not
    object of operator or out packed procedure program property raise record repeat
    resourcestring self set shl shr string then threadvar to try type unit until uses var while
    with xor""".split())


def parameters(e: Export) -> str:
    """The argument list in Pascal: runs of one type share it (lead, sum_y: Double; n: LongInt)."""
    groups: list[tuple[str, list[str]]] = []
    for type_, name in e.args:
        if name.lower() in PASCAL_RESERVED:
            raise ValueError(f"{e.name}: argument {name} is a Pascal reserved word")
        if groups and groups[-1][0] == type_:
            groups[-1][1].append(name)
        else:
            groups.append((type_, [name]))
    return "; ".join(f"{', '.join(names)}: {PASCAL_TYPES[t]}" for t, names in groups)


def unit(library: str) -> str:
    dll_const = f"{library}_dll"
    out = [PASCAL_TOP.format(unit=library, dll=f"{library}.dll", const=dll_const)]
    for section, e, name, comment in declarations(library):
        if section:
            out.append(f"\n{{ ---- {section} ---- }}")
        if "}" in comment:
            raise ValueError(f"{name}: a Pascal comment cannot hold '}}'")
        heading = f"({parameters(e)}): {PASCAL_TYPES[e.result]}; stdcall"
        out.append("")
        out.append(textwrap.fill(comment, 100, initial_indent="{ ", subsequent_indent="  ") + " }")
        out.append(f"function {name}{heading}; external {dll_const} name '{name}';")
        out.append(f"type kelmora_{name}_fn = function{heading};")
    out.append(PASCAL_BOTTOM)
    return "\n".join(out)


PASCAL_TOP = """\
{{ {unit}.pas: the exports of {dll}, for Free Pascal (its default, objfpc and delphi
  modes) and Delphi, in both editions: 32-bit Windows (win32) and x64 Windows (win64). Generated
  from the export table.

  Every function is stdcall (on x64 the directive changes nothing) and is bound to the DLL's
  exact, case-sensitive export name. Doubles are Double, never Real or Extended; ints are
  LongInt, 32 bits in every mode (Integer is 16 bits in Free Pascal's default mode). The running
  sums, c_ch and b_ch are in kelmora.dll and in kelmora_exit.dll: a program that uses both units
  says which it means, kelmora.c_ch or kelmora_exit.c_ch (the last unit in the uses clause wins
  otherwise). For GetProcAddress, each function has a procedural type, kelmora_NAME_fn.
  GUIDE.md says what every function does. }}
unit {unit};

interface

const
  {const} = '{dll}';"""

PASCAL_BOTTOM = """
implementation

end.
"""
