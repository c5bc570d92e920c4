"""generate.py header OUT | guide TEMPLATE OUT EDITION VERSION: release files from the export table.

`header` writes kelmora.h: per export a comment with what it returns, its declaration and a
function-pointer type for GetProcAddress. `guide` fills the user's guide template: @EXPORTS@
becomes the section on every export, @EDITION@ and @VERSION@ the edition and version.
Both are the same bytes from any build: nothing but the table and the template goes in.
"""
import sys
import textwrap
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from kelmora_judge.tables import LIBRARIES, Export, read_exports  # noqa: E402

# The guide's and the header's order of sections: the road of a fit first, then the rest.
KINDS = {
    "running sum": "Running sums",
    "least squares": "Least-squares coefficients",
    "line": "The fitted line",
    "constant": "Fixed parameters",
    "band": "Bands",
    "exit test": "Exit tests",
}
EDITIONS = {"win32": "32-bit Windows (win32)", "win64": "x64 Windows (win64)"}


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


def header() -> str:
    out = [HEADER_TOP]
    kind = None
    for e, names, dlls in functions():
        if e.kind != kind:
            kind = e.kind
            out.append(f"\n/* ---- {KINDS[kind]} ---- */")
        for name in names:
            out.append("")
            alias = f" (the same function as {e.name})" if name != e.name else ""
            comment = f"{name}, {' and '.join(dlls)}{alias}: returns {e.returns}."
            out.append(textwrap.fill(comment, 100, initial_indent="/* ", subsequent_indent=" * ") + " */")
            out.append(f"KELMORA_API {e.result} KELMORA_CALL {name}({e.signature()});")
            out.append(f"typedef {e.result} (KELMORA_CALL *kelmora_{name}_fn)({e.signature()});")
    out.append(HEADER_BOTTOM)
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


def guide(template: str, edition: str, version: str) -> str:
    return (template.replace("@EXPORTS@", guide_exports(edition).rstrip("\n"))
            .replace("@EDITION@", EDITIONS[edition]).replace("@VERSION@", version))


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

/* Define KELMORA_API before including this header to declare the functions otherwise. */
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

HEADER_BOTTOM = """
#ifdef __cplusplus
}
#endif

#endif /* KELMORA_H */
"""


def main(argv: list[str]) -> None:
    if unknown_kinds():
        sys.exit(f"generate.py: the export table has kinds without a section: {unknown_kinds()}")
    if argv[:1] == ["header"] and len(argv) == 2:
        Path(argv[1]).write_text(header())
    elif argv[:1] == ["guide"] and len(argv) == 5:
        _, template, out, edition, version = argv
        Path(out).write_text(guide(Path(template).read_text(), edition, version))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    assert set(LIBRARIES) == {"kelmora", "kelmora_exit"}
    main(sys.argv[1:])
