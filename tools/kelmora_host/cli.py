"""kelmora-call: try an export of a built DLL from a shell, in the substitute host.

  kelmora-call DLL --list                 each export with its arguments, byte count, result
  kelmora-call DLL EXPORT ARG... [--hex]  call one export; --hex prints the result's bits
  kelmora-call DLL fit SERIES.csv         the least-squares fit of a series, row by row
"""
from __future__ import annotations

import sys
from pathlib import Path

import pefile

from . import tables
from .fit import fit_command
from .loader import CallError, Dll, LoadError
from .values import UsageError, format_result, parse_double, parse_int


def load(path: str) -> Dll:
    p = Path(path)
    if not p.is_file():
        raise UsageError(f"{path}: no such file")
    if machine_of(p) == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]:
        raise UsageError(f"{path}: not a 32-bit x86 image but an x64 DLL (the win64 edition); this "
                         "emulator runs 32-bit images only: use the win32 edition of the DLL")
    try:
        return Dll(p)
    except LoadError as e:
        raise UsageError(str(e)) from None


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
    try:
        if args and args[0] in ("-h", "--help"):
            print(__doc__.strip())
            return 0
        if len(args) < 2:
            print(__doc__.strip(), file=sys.stderr)
            return 2
        dll = load(args[0])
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
