"""kelmora-call: try an export of a built DLL from a shell, in a test host.

  kelmora-call DLL EXPORT ARG... [--hex]   call one export; --hex prints the result's bits
  kelmora-call DLL --list                  each export: its arguments, the bytes a win32 stdcall
                                           call pops, its result, and what it is an alias of
  kelmora-call DLL fit SERIES.csv [--hex] [--plot FILE.svg|FILE.png]
                                           the least-squares fit of a series through the DLL, row
                                           by row; --hex prints each double column's bits, --plot
                                           draws the series, the last row's line and x_ch
                                           (--plot needs bb_ch, y_ch and x_ch: kelmora_exit.dll)

  --host emulator   the 32-bit emulator (the default for a win32 DLL)
  --host wine       the real host under Wine: real loader, real CPU (the default, and the only
                    host, for an x64 DLL)

Every argument is checked before a host starts.

Numbers (arguments, and the fields of SERIES.csv):
  double  a decimal (12, -0.0, .5, 1e-3), a hex float (0x1.8p+1, -0x.8), inf, +inf, -inf, nan or
          +nan (any case; nan is raw:7ff8000000000000), or raw: and the 16 hex digits of the bits
          (raw:7ff4000000000000, a signalling NaN)
  int     a whole decimal number from -2147483648 to 2147483647

SERIES.csv: one row per line, "y" or "x,y" (x an int, y a double), every row as wide as the first;
  blank lines and lines starting with # are skipped, and so is a first line of words (a header
  such as "x,y"). Row n is the nth row; with y alone, x = n. lead is nan on every call.

Exit status:
  0  done
  1  the call failed: the export broke its calling convention, or the host ended
  2  a usage error: nothing was run
  3  this machine cannot do what was asked: the chosen host cannot run here (no 32-bit programs,
     no Wine, host not built), or --plot without matplotlib
"""
from __future__ import annotations

import sys
from dataclasses import dataclass, field
from pathlib import Path

from kelmora_hosts import wine
from kelmora_hosts.abi import CallError, LoadedDll, LoadError
import kelmora_tables as tables

from . import plot
from .fit import format_fit, missing_exports, read_series, run_fit
from .image import Image, read_image
from .values import UsageError, format_result, parse_double, parse_int

HOSTS = ("auto", "emulator", "wine")
OK, CALL_FAILED, USAGE, UNAVAILABLE = 0, 1, 2, 3


class Unavailable(Exception):
    """What was asked cannot be done on this machine: the host cannot run, or --plot cannot draw."""


@dataclass
class Request:
    """One checked command line: everything but the run itself."""
    image: Image
    host: str  # "emulator" or "wine"
    action: str  # "list", "call" or "fit"
    export: tables.Export | None = None
    values: list = field(default_factory=list)
    series: list[tuple[int, float]] = field(default_factory=list)
    series_path: str = ""
    as_hex: bool = False
    plot: Path | None = None


def options(args: list[str]) -> tuple[dict, list[str]]:
    """--hex, --host NAME and --plot FILE (or --host=NAME, --plot=FILE), taken out of the arguments."""
    found, rest = {"hex": False, "host": "auto", "plot": None}, []
    it = iter(args)
    for a in it:
        name = a.split("=", 1)[0]
        if a == "--hex":
            found["hex"] = True
        elif name in ("--host", "--plot"):
            value = a.split("=", 1)[1] if "=" in a else next(it, None)
            if not value:
                raise UsageError(f"{name} takes a value")
            found[name[2:]] = value
        else:
            rest.append(a)
    if found["host"] not in HOSTS:
        raise UsageError(f"--host takes one of {', '.join(HOSTS)}, not {found['host']!r}")
    return found, rest


def pick_host(image: Image, host: str) -> str:
    """auto picks by the PE's machine: the emulator for a win32 DLL, the real host for an x64 one."""
    if image.x64 and host == "emulator":
        raise UsageError(f"{image.path}: not a 32-bit x86 image but an x64 DLL (the win64 edition); this "
                         "emulator runs 32-bit images only: use --host wine, or the win32 edition")
    return "wine" if image.x64 or host == "wine" else "emulator"


def known_exports(image: Image) -> dict[str, tables.Export]:
    """The table's entry for each name the DLL exports (the same list for shared names)."""
    return {name: tables.export_named(name) for name in image.exports if tables.export_named(name)}


def parse(opts: dict, args: list[str]) -> Request:
    image = read_image(args[0])
    request = Request(image, pick_host(image, opts["host"]), "call", as_hex=opts["hex"])
    what, rest = args[1], args[2:]
    if what != "fit" and opts["plot"]:
        raise UsageError("--plot draws a fit: DLL fit SERIES.csv --plot FILE.svg")
    if what == "--list":
        if rest:
            raise UsageError("--list takes no arguments")
        if opts["hex"]:
            raise UsageError("--hex shows a result's bits, and --list calls nothing")
        request.action = "list"
    elif what == "fit" and "fit" not in image.exports:
        parse_fit(request, rest, opts["plot"])
    else:
        parse_call(request, what, rest)
    return request


def parse_fit(request: Request, rest: list[str], plot_to: str | None):
    if len(rest) != 1:
        raise UsageError("fit takes one file: fit SERIES.csv")
    exports = known_exports(request.image)
    missing = missing_exports(exports)
    if missing:
        raise UsageError(f"{request.image.path.name} has no {', '.join(missing)}: not a kelmora DLL")
    request.action = "fit"
    request.series_path = rest[0]
    request.series = read_series(rest[0])
    if plot_to:
        request.plot = plot.check_target(plot_to, exports)
        reason = plot.missing_matplotlib()
        if reason:
            raise Unavailable(reason)


def parse_call(request: Request, name: str, texts: list[str]):
    if name not in request.image.exports:
        raise UsageError(f"{request.image.path.name} exports no {name!r} (see --list)")
    e = tables.export_named(name)
    if e is None:
        raise UsageError(f"{name}: argument list not known")
    if len(texts) != len(e.args):
        raise UsageError(f"{name} takes {len(e.args)} arguments ({e.signature()}), got {len(texts)}")
    for k, ((type_, arg), text) in enumerate(zip(e.args, texts), 1):
        try:
            request.values.append(parse_int(text) if type_ == "int" else parse_double(text))
        except UsageError as err:
            raise UsageError(f"argument {k} ({type_} {arg}): {err}") from None
    request.export = e


def list_exports(image: Image) -> list[str]:
    """One line per export. The byte count is what a win32 stdcall callee pops; x64 has none."""
    known = known_exports(image)
    lines = []
    for name in sorted(image.exports, key=str.lower):
        e = known.get(name)
        if e is None:
            lines.append(f"{name}  (argument list not known)")
            continue
        size = "" if image.x64 else f"  {e.bytes} bytes"
        alias = f"  (alias of {e.serves})" if e.serves != name else ""
        lines.append(f"{name}({e.signature()}){size} -> {e.result}{alias}")
    return lines


def open_dll(request: Request) -> LoadedDll:
    """The DLL loaded on the request's host; closing it stops a host started for it."""
    path = request.image.path
    if request.host == "emulator":
        from kelmora_hosts.emulator import Dll  # the emulator's import takes a quarter second: only when it runs

        try:
            return Dll(path)
        except LoadError as e:
            raise UsageError(str(e)) from None
    arch = request.image.arch
    reason = wine.cannot_start(arch)
    if reason:
        raise Unavailable(f"the real host cannot run {path.name}: {reason}")
    try:
        host = wine.WineHost(arch)
    except LoadError:
        # Started only where it can run, so the one start is not paid twice; asked why on failure.
        reason = wine.unavailable(arch)
        if reason:
            raise Unavailable(f"the real host cannot run {path.name}: {reason}") from None
        raise CallError(f"the {arch} real host did not start") from None
    try:
        return wine.WineDll(path, host, own_host=True)
    except LoadError as e:
        host.close()
        raise UsageError(str(e)) from None


def run(request: Request) -> str:
    if request.action == "list":
        return "\n".join(list_exports(request.image))
    dll = open_dll(request)
    try:
        if request.action == "fit":
            fit = run_fit(dll, known_exports(request.image), request.series, request.series_path)
            if request.plot:
                plot.draw(fit, request.plot)
            return format_fit(fit, request.as_hex)
        e = request.export
        return format_result(dll.call(e.name, e.arg_types, request.values, e.result).value, request.as_hex)
    finally:
        dll.close()


def main(argv: list[str]) -> int:
    if "-h" in argv or "--help" in argv:
        print(__doc__.strip())
        return OK
    try:
        opts, args = options(argv)
        if len(args) < 2:
            print(__doc__.strip(), file=sys.stderr)
            return USAGE
        print(run(parse(opts, args)))
        return OK
    except UsageError as e:
        print(f"kelmora-call: {e}", file=sys.stderr)
        return USAGE
    except Unavailable as e:
        print(f"kelmora-call: {e}", file=sys.stderr)
        return UNAVAILABLE
    except CallError as e:
        print(f"kelmora-call: the call failed: {e}", file=sys.stderr)
        return CALL_FAILED
