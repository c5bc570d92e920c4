"""kelmora-call: try an export of a built DLL from a shell, in a test host.

  kelmora-call DLL --list                 each export with its arguments, byte count, result
  kelmora-call DLL EXPORT ARG... [--hex]  call one export; --hex prints the result's bits
  kelmora-call DLL fit SERIES.csv         the least-squares fit of a series, row by row

  --host emulator   the 32-bit emulator (the default for a 32-bit DLL)
  --host wine       the real Win32 host under Wine: real loader, real CPU (the default, and the
                    only host, for an x64 DLL)
"""
from __future__ import annotations

import sys
from pathlib import Path

import pefile

from . import tables, wine
from .fit import fit_command
from .loader import CallError, Dll, LoadError
from .values import UsageError, format_result, parse_double, parse_int

HOSTS = ("auto", "emulator", "wine")


def load(path: str, host: str = "auto"):
    """The DLL on the chosen host; auto picks by the PE's machine: the emulator for a 32-bit
    image, the real x64 host for an x64 one."""
    p = Path(path)
    if not p.is_file():
        raise UsageError(f"{path}: no such file")
    x64 = machine_of(p) == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]
    if host == "emulator" and x64:
        raise UsageError(f"{path}: not a 32-bit x86 image but an x64 DLL (the win64 edition); this "
                         "emulator runs 32-bit images only: use --host wine, or the win32 edition")
    try:
        if host == "wine" or x64:
            reason = wine.unavailable("x86_64" if x64 else "i686")
            if reason:
                raise UsageError(f"the real host cannot run {p.name}: {reason}")
            return wine.WineDll(p)
        return Dll(p)
    except LoadError as e:
        raise UsageError(str(e)) from None


def host_option(args: list[str]) -> tuple[str, list[str]]:
    """--host NAME or --host=NAME, taken out of the arguments."""
    rest, host = [], "auto"
    it = iter(args)
    for a in it:
        if a == "--host" or a.startswith("--host="):
            host = a.split("=", 1)[1] if "=" in a else next(it, "")
            if host not in HOSTS:
                raise UsageError(f"--host takes one of {', '.join(HOSTS)}, not {host!r}")
        else:
            rest.append(a)
    return host, rest


def machine_of(path: Path) -> int | None:
    """The PE machine field, or None for a file that is not a PE image."""
    try:
        return pefile.PE(str(path), fast_load=True).FILE_HEADER.Machine
    except (OSError, pefile.PEFormatError):
        return None


def known_exports(dll: Dll) -> dict[str, tables.Export]:
    """The table's entry for each name the DLL exports (the same list for shared names)."""
    return {name: tables.export_named(name) for name in dll.exports if tables.export_named(name)}


def list_exports(dll: Dll) -> list[str]:
    known = known_exports(dll)
    lines = []
    for name in sorted(dll.exports, key=str.lower):
        e = known.get(name)
        lines.append(f"{name}({e.signature()})  {e.bytes} bytes -> {e.result}" if e
                     else f"{name}  (argument list not known)")
    return lines


def call_export(dll: Dll, name: str, texts: list[str], as_hex: bool) -> str:
    e = known_exports(dll).get(name)
    if name not in dll.exports:
        raise UsageError(f"{dll.path.name} exports no {name!r} (see --list)")
    if e is None:
        raise UsageError(f"{name}: argument list not known")
    if len(texts) != len(e.args):
        raise UsageError(f"{name} takes {len(e.args)} arguments ({e.signature()}), got {len(texts)}")
    values = []
    for k, ((type_, arg), text) in enumerate(zip(e.args, texts), 1):
        try:
            values.append(parse_int(text) if type_ == "int" else parse_double(text))
        except UsageError as err:
            raise UsageError(f"argument {k} ({type_} {arg}): {err}") from None
    return format_result(dll.call(name, e.arg_types, values, e.result).value, as_hex)


def main(argv: list[str]) -> int:
    args = list(argv)
    as_hex = "--hex" in args
    args = [a for a in args if a != "--hex"]
    dll = None
    try:
        host, args = host_option(args)
        if args and args[0] in ("-h", "--help"):
            print(__doc__.strip())
            return 0
        if len(args) < 2:
            print(__doc__.strip(), file=sys.stderr)
            return 2
        dll = load(args[0], host)
        if args[1] == "--list":
            if len(args) > 2:
                raise UsageError("--list takes no arguments")
            print("\n".join(list_exports(dll)))
        elif args[1] == "fit" and "fit" not in dll.exports:
            if len(args) != 3:
                raise UsageError("fit takes one file: fit SERIES.csv")
            print(fit_command(dll, known_exports(dll), args[2]))
        else:
            print(call_export(dll, args[1], args[2:], as_hex))
        return 0
    except UsageError as e:
        print(f"kelmora-call: {e}", file=sys.stderr)
        return 2
    except CallError as e:
        print(f"kelmora-call: the call failed: {e}", file=sys.stderr)
        return 1
    finally:
        if hasattr(dll, "close"):
            dll.close()
