"""generate.py header OUT VERSION | pascal LIBRARY OUT | guide TEMPLATE OUT EDITION VERSION |
readme TEMPLATE OUT VERSION: release files from the export table.

`header` writes kelmora.h: the version macros, and per export a comment with what it returns,
its declaration and a function-pointer type for GetProcAddress. `pascal` writes the Pascal unit
of one DLL (LIBRARY.pas) with the same three things. `guide` fills the user's guide template:
@EXPORTS@ becomes the section on every export, @EDITION@ and @VERSION@ the edition and version,
and a line `@INCLUDE path@` the file at that path in the repository (the examples the archive
ships), so the guide shows them as they are. `readme` fills @VERSION@ of the README.txt published
beside the archives. All are the same bytes from any build: nothing but
the table, the template and the files it names goes in.
"""
import re
import sys
import textwrap
from pathlib import Path

import kelmora_editions as editions
from kelmora_tables import Export, libraries, read_exports

ROOT = Path(__file__).resolve().parents[2]

# The guide's and the header's order of sections: the road of a fit first, then the rest.
KINDS = {
    "running sum": "Running sums",
    "least squares": "Least-squares coefficients",
    "line": "The fitted line",
    "constant": "Fixed parameters",
    "band": "Bands",
    "exit test": "Exit tests",
}


def functions() -> list[tuple[Export, list[str], list[str]]]:
    """Each function once, in table order: its serving row, every name it has, its DLLs."""
    rows = read_exports()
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
    order = sorted(serving, key=lambda n: list(KINDS).index(serving[n].kind))  # stable: table order within a kind
    return [(serving[n], names[n], dlls[n]) for n in order]


def unknown_kinds() -> set[str]:
    return {e.kind for e in read_exports()} - set(KINDS)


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


def header(version: str) -> str:
    major, minor, patch = version.split(".")
    out = [HEADER_TOP, HEADER_VERSION.format(version=version, major=major, minor=minor, patch=patch)]
    for section, e, name, comment in declarations():
        if section:
            out.append(f"\n/* ---- {section} ---- */")
        out.append("")
        out.append(textwrap.fill(comment, 100, initial_indent="/* ", subsequent_indent=" * ") + " */")
        out.append(f"KELMORA_API {e.result} KELMORA_CALL {name}({e.signature()});")
        out.append(f"typedef {e.result} (KELMORA_CALL *kelmora_{name}_fn)({e.signature()});")
    out.append(HEADER_BOTTOM)
    return "\n".join(out)


PASCAL_TYPES = {"double": "Double", "int": "LongInt"}  # Integer is 16 bits in FPC's default mode
# Reserved words of Free Pascal's modes and Delphi that could be taken for an argument name.
PASCAL_RESERVED = set("""absolute and array as asm begin case class const constructor destructor
    dispinterface div do downto else end except exports file finalization finally for function goto
    if implementation in inherited initialization inline interface is label library mod nil not
    object of operator or out packed procedure program property raise record repeat
    resourcestring self set shl shr string then threadvar to try type unit until uses var while
    with xor""".split())


def pascal_parameters(e: Export) -> str:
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


def pascal_unit(library: str) -> str:
    """LIBRARY.pas: every export of one DLL, bound by its exact name, and a procedural type for each."""
    dll_const = f"{library}_dll"
    out = [PASCAL_TOP.format(unit=library, dll=f"{library}.dll", const=dll_const)]
    for section, e, name, comment in declarations(library):
        if section:
            out.append(f"\n{{ ---- {section} ---- }}")
        if "}" in comment:
            raise ValueError(f"{name}: a Pascal comment cannot hold '}}'")
        heading = f"({pascal_parameters(e)}): {PASCAL_TYPES[e.result]}; stdcall"
        out.append("")
        out.append(textwrap.fill(comment, 100, initial_indent="{ ", subsequent_indent="  ") + " }")
        out.append(f"function {name}{heading}; external {dll_const} name '{name}';")
        out.append(f"type kelmora_{name}_fn = function{heading};")
    out.append(PASCAL_BOTTOM)
    return "\n".join(out)


def guide_exports(edition: str) -> str:
    out = []
    kind = None
    for e, names, dlls in functions():
        if e.kind != kind:
            kind = e.kind
            out.append(f"### {KINDS[kind]}\n")
        title = ", ".join(f"`{n}`" for n in names)
        out.append(f"**{title}** ({' and '.join(dlls)})\n")
        out.append("```c")
        for name in names:
            out.append(f"{e.result} {name}({e.signature()});")
        out.append("```")
        removes = f" The callee removes {e.bytes} bytes of arguments." if edition == "win32" else ""
        same = f" {', '.join(names[:-1])} and {names[-1]} are one function." if len(names) > 1 else ""
        out.append(f"Returns {e.returns}.{same}{removes}\n")
    return "\n".join(out).rstrip() + "\n"


def included(template: str) -> list[str]:
    """The repository paths the template's @INCLUDE lines name."""
    return re.findall(r"^@INCLUDE (\S+)@$", template, re.M)


def guide(template: str, edition: str, version: str) -> str:
    for path in included(template):
        template = template.replace(f"@INCLUDE {path}@\n", (ROOT / path).read_text())
    return (template.replace("@EXPORTS@", guide_exports(edition).rstrip("\n"))
            .replace("@EDITION@", editions.named(edition).title).replace("@VERSION@", version))


HEADER_TOP = """\
/* kelmora.h: the exports of kelmora.dll (indicator) and kelmora_exit.dll (exit), for every
 * edition: 32-bit Windows (win32), x64 Windows (win64) and the native edition (libkelmora.so and
 * libkelmora_exit.so, x86-64 Linux). Generated from the export table.
 *
 * On win32 every function is __stdcall; on x64 Windows and in the native edition there is one
 * calling convention (the platform's C one) and KELMORA_CALL is empty. Every function takes numbers by value and returns one number; none
 * keeps state, and none reads lead except to hand it back (b_ch, bb_ch, y_ch and x_ch return it
 * while denom is +0.0 or -0.0). The caller keeps the running sums of the least-squares fit and
 * passes them back in. An int meets a double converted exactly; every step rounds to nearest
 * double, whatever floating-point state the caller has set. GUIDE.md says more.
 *
 * Link with the import libraries of the edition you build for: kelmora.lib and
 * kelmora_exit.lib (MSVC, clang), libkelmora.dll.a and libkelmora_exit.dll.a (mingw). Or load
 * the DLL with LoadLibrary and resolve each name with GetProcAddress into the kelmora_NAME_fn
 * type below; in the native edition, link with -lkelmora and -lkelmora_exit or use dlopen and
 * dlsym. The running sums, c_ch and b_ch are in both DLLs with the same results.
 */
#ifndef KELMORA_H
#define KELMORA_H

#ifdef __cplusplus
extern "C" {
#endif

/* KELMORA_API: how the functions are declared, __declspec(dllimport) unless defined before this
 * header is included. Defined empty, a call goes through the import library's stub instead of
 * straight through the import table. KELMORA_CALL: the calling convention, for pointers of your
 * own. */
#ifndef KELMORA_API
#if defined(_WIN32)
#define KELMORA_API __declspec(dllimport)
#else
#define KELMORA_API
#endif
#endif
#if defined(_WIN32) && !defined(_WIN64)
#define KELMORA_CALL __stdcall
#else
#define KELMORA_CALL
#endif"""

HEADER_VERSION = """
/* The release this header came with; each DLL's version resource gives the same numbers. */
#define KELMORA_VERSION "{version}"
#define KELMORA_VERSION_MAJOR {major}
#define KELMORA_VERSION_MINOR {minor}
#define KELMORA_VERSION_PATCH {patch}"""

HEADER_BOTTOM = """
#ifdef __cplusplus
}
#endif

#endif /* KELMORA_H */
"""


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


def main(argv: list[str]) -> None:
    if unknown_kinds():
        sys.exit(f"generate.py: the export table has kinds without a section: {unknown_kinds()}")
    if argv[:1] == ["header"] and len(argv) == 3:
        Path(argv[1]).write_text(header(argv[2]))
    elif argv[:1] == ["pascal"] and len(argv) == 3 and argv[1] in libraries():
        Path(argv[2]).write_text(pascal_unit(argv[1]))
    elif argv[:1] == ["guide"] and len(argv) == 5:
        _, template, out, edition, version = argv
        Path(out).write_text(guide(Path(template).read_text(), edition, version))
    elif argv[:1] == ["readme"] and len(argv) == 4:
        _, template, out, version = argv
        Path(out).write_text(Path(template).read_text().replace("@VERSION@", version))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
