"""kelmora.h: the version macros, and per export a comment with what it returns, its declaration
and a function-pointer type for GetProcAddress (or dlsym). One header serves every edition."""
import textwrap

from .sections import declarations


def header(version: str) -> str:
    parts = version.split(".")
    if len(parts) != 3 or not all(p.isdigit() for p in parts):
        raise ValueError(f"a version is MAJOR.MINOR.PATCH, not {version!r}")
    major, minor, patch = parts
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
