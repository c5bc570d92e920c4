"""kelmora-call: try an export of a built DLL from a shell, in a test host.

  kelmora-call DLL EXPORT ARG... [--hex]   call one export; --hex prints the result's bits
  kelmora-call DLL --list                  each export: its arguments, the bytes a win32 stdcall
                                           call pops, its result, and what it is an alias of
  kelmora-call DLL fit SERIES.csv [--window N] [--y NAME] [--x NAME] [--sep C] [--decimal C]
                                  [--hex] [--csv FILE] [--no-check] [--plot FILE.svg|FILE.png]
                                           the least-squares fit of a series through the DLL, row
                                           by row, as a table; the host runs the whole road itself

  fit's options:
  --window N        at every row, the fit of the last N rows alone: the sums start again from 0
                    and take in those rows with x = 1, 2, ... n, so x_ch is the line at that row
                    (before row N, the rows so far); without it the fit is cumulative from row 1
  --y NAME, --x NAME  the columns of a series with a header (see SERIES.csv)
  --sep C           the character between cells, one of a kind no number holds: ; or \\t (a tab),
                    say (default ,)
  --decimal C       y's decimal point, such as , for 101,25 (default .); not the same as --sep
  --hex             each double column as its bits
  --csv FILE        every row into FILE, with the table's header, instead of the table: the
                    shortest decimals that read back as the same doubles, or with --hex the 16 hex
                    digits of their bits; the notes still print. FILE is checked first (its folder
                    takes a new file; it is not the series or the DLL) and replaced only once
                    complete
  --no-check        no comparison with the exact least-squares fit (done in integers otherwise)
  --plot FILE       also draw the series, x_ch row by row and the last row's line (needs bb_ch,
                    y_ch and x_ch: kelmora_exit.dll); lines, thinned per pixel column, for long
                    series
  A progress bar goes to standard error for a long fit when it is a terminal.

  --host emulator   the 32-bit emulator (the default for a win32 DLL)
  --host wine       the real host under Wine: real loader, real CPU (the default, and the only
                    host, for an x64 DLL)

Every argument is checked before a host starts.

Numbers (arguments, and the fields of SERIES.csv):
  double  a decimal (12, -0.0, .5, 1e-3), a hex float (0x1.8p+1, -0x.8), inf, +inf, -inf, nan,
          +nan or -nan (any case; nan is raw:7ff8000000000000, -nan raw:fff8000000000000), or
          raw: and the 16 hex digits of the bits (raw:7ff4000000000000, a signalling NaN). One
          too large (1e400) or too small (1e-400, which would be 0) for a double is refused.
  int     a whole decimal number from -2147483648 to 2147483647

SERIES.csv: UTF-8 text (a byte-order mark is taken off) in a file or a pipe (not a device), one
  row per line; blank lines and lines starting with # are skipped. A cell may be quoted ("a, b";
  "" inside for a quote). A first line of words is a header, and picks the columns by name
  (no two the same): y is --y NAME, else the column named y, else the only column or the last of
  two; x (an int) is --x NAME, else the column named x, else 1, 2, 3, ...; any other column (a
  date, a time) is left alone. A first line of numbers is a row, and one of both is refused.
  Without a header, a row is "y" or "x,y" (x an int, y a double), every row as wide as the
  first, and with y alone x = 1, 2, ... A cell that is not a number (digits are 0-9) stops the
  fit with its line, row, column and text. An x that repeats or goes back is read, with a
  warning naming its row. lead is nan on every call.

Exit status (each failure is one line on standard error):
  0  done
  1  the call failed: the export broke its calling convention (a register the caller keeps
     changed, on x64 XMM6-XMM15 too; the direction flag left set; other than its argument bytes
     removed; MXCSR or the x87 control word not given back), trapped, or the host ended
  2  a usage error: nothing was run (an argument, the DLL, the series or a --csv or --plot target
     that cannot be used, or a TMPDIR the real host cannot use; an output file is checked before
     any work)
  3  this machine cannot do what was asked: the chosen host cannot run here (no 32-bit programs,
     no Wine, host not built), or --plot without matplotlib
  4  the output could not be written: a full or failing disk under --csv or --plot (the file is
     left as it was: it is replaced only once complete), or standard output closed or full
129  hung up (SIGHUP), as 130
130  interrupted (Ctrl-C); a --csv or --plot file is left as it was, and no worker is left
143  terminated (SIGTERM), as 130
"""
from __future__ import annotations

import os
import signal
import sys
from dataclasses import dataclass, field
from pathlib import Path

from kelmora_hosts import wine
from kelmora_hosts.abi import CallError, LoadedDll, LoadError, convention_breaches
import kelmora_tables as tables

from .image import Image, read_image
from .output import OutputError, discard_all
from .values import UsageError, format_result, parse_double, parse_int

HOSTS = ("auto", "emulator", "wine")
OK, CALL_FAILED, USAGE, UNAVAILABLE, OUTPUT_FAILED = 0, 1, 2, 3, 4  # and 128 + a signal: ENDINGS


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
    series: object = None  # series.Series
    series_path: str = ""
    as_hex: bool = False
    plot: object = None  # output.Target
    csv: object = None  # output.Target
    window: int = 0
    check: bool = True
    line: bool = False  # the DLL has the line's exports (bb_ch, y_ch, x_ch): kelmora_exit


VALUED = ("--host", "--plot", "--csv", "--window", "--x", "--y", "--sep", "--decimal")
FIT_ONLY = ("plot", "csv", "window", "x", "y", "no-check", "sep", "decimal")


def options(args: list[str]) -> tuple[dict, list[str]]:
    """--hex, --no-check and the options with a value (--host NAME or --host=NAME, ...), taken out
    of the arguments."""
    found, rest = {"hex": False, "no-check": False, "host": "auto", "plot": None, "csv": None, "window": None,
                   "x": None, "y": None, "sep": None, "decimal": None}, []
    it = iter(args)
    for a in it:
        name = a.split("=", 1)[0]
        if a in ("--hex", "--no-check"):
            found[a[2:]] = True
        elif name in VALUED:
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


def temporary_folder(fit: bool):
    """Refuses a TMPDIR the real host cannot work in, before it starts: Wine keeps its files
    there (one that is missing, not a folder or not writable stops it starting), and the fit's
    road passes its files' names in a request of words (no space)."""
    value = os.environ.get("TMPDIR")
    if value:
        if not os.path.isdir(value):
            why = "not a folder" if os.path.exists(value) else "no such folder"
        elif not os.access(value, os.W_OK | os.X_OK):
            why = "a folder this user cannot write in"
        else:
            why = None
        if why:
            raise UsageError(f"TMPDIR {value}: {why}; the real host keeps its files there: set TMPDIR to a "
                             "writable folder, or unset it")
    if fit:
        import tempfile

        folder = tempfile.gettempdir()
        if " " in folder:
            raise UsageError(f"TMPDIR {folder}: a space in its name, which the real host's fit cannot take: "
                             "set TMPDIR to a folder without one")


def parse(opts: dict, args: list[str]) -> Request:
    image = read_image(args[0])
    request = Request(image, pick_host(image, opts["host"]), "call", as_hex=opts["hex"])
    what, rest = args[1], args[2:]
    is_fit = what == "fit" and "fit" not in image.exports
    if request.host == "wine" and what != "--list":
        temporary_folder(is_fit)
    if not is_fit and opts["plot"]:
        raise UsageError("--plot draws a fit: DLL fit SERIES.csv --plot FILE.svg")
    given = [f"--{o}" for o in FIT_ONLY if opts[o]]
    if not is_fit and given:
        raise UsageError(f"{given[0]} is for a fit: DLL fit SERIES.csv {given[0]} ...")
    if what == "--list":
        if rest:
            raise UsageError("--list takes no arguments")
        if opts["hex"]:
            raise UsageError("--hex shows a result's bits, and --list calls nothing")
        request.action = "list"
    elif is_fit:
        parse_fit(request, rest, opts)
    else:
        parse_call(request, what, rest)
    return request


def parse_fit(request: Request, rest: list[str], opts: dict):
    # numpy and the rest of the fit only for a fit: a single call's mistakes come back at once.
    from . import plot
    from .fit import has_line, missing_exports
    from .output import Target
    from .series import read_series

    if len(rest) != 1:
        raise UsageError("fit takes one file: fit SERIES.csv")
    exports = known_exports(request.image)
    missing = missing_exports(exports)
    if missing:
        raise UsageError(f"{request.image.path.name} has no {', '.join(missing)}: not a kelmora DLL")
    request.action = "fit"
    request.line = has_line(exports)
    request.series_path = rest[0]
    if opts["window"] is not None:
        try:
            request.window = parse_int(opts["window"])
        except UsageError:
            request.window = 0
        if request.window < 1:
            raise UsageError(f"--window takes a number of rows from 1 to 2147483647, not {opts['window']!r}")
        if opts["x"]:
            raise UsageError("--window fits x = 1, 2, ... n within each window: it takes no --x")
    request.check = not opts["no-check"]
    sep, decimal = separators(opts["sep"], opts["decimal"])
    inputs = [rest[0], str(request.image.path)]
    if opts["csv"] and opts["plot"] and Path(opts["csv"]).resolve() == Path(opts["plot"]).resolve():
        raise UsageError(f"--csv and --plot both name {opts['csv']}")
    # The targets first, before the series is read: a mistake there costs nothing.
    if opts["csv"]:
        request.csv = Target("--csv", opts["csv"], inputs)
    if opts["plot"]:
        request.plot = plot.check_target(opts["plot"], exports, inputs)
    request.series = read_series(rest[0], opts["x"], opts["y"], sep, decimal)
    if request.window and request.series.x_column:
        raise UsageError(f"{rest[0]}: --window fits x = 1, 2, ... n within each window, and this series "
                         f"has an x column ({request.series.x_column!r}): give y alone")
    if opts["plot"]:
        reason = plot.missing_matplotlib()
        if reason:
            raise Unavailable(reason)


def separators(sep: str | None, decimal: str | None) -> tuple[str, str]:
    """--sep (a tab as \\t) and --decimal, each one character that cannot be part of a number,
    and not the same."""
    sep = "\t" if sep in ("\\t", "tab") else sep or ","
    decimal = decimal or "."
    for option, value in (("--sep", sep), ("--decimal", decimal)):
        if len(value) != 1 or value.isalnum() or value in '"#+-\r\n' or (option == "--decimal" and value.isspace()):
            raise UsageError(f"{option} takes one character that is no part of a number (such as ; or ,), "
                             f"not {value!r}")
    if sep == decimal:
        raise UsageError(f"--sep and --decimal are both {sep!r}: a cell such as 101{sep}25 could not be read")
    return sep, decimal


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
    """The DLL loaded on the request's host; closing it stops a host started for it. For a fit on
    the emulator, the DLL beside the emulator's road (emulator_road)."""
    path = request.image.path
    if request.host == "emulator":
        # The emulator's import takes a quarter second: only when it runs.
        from kelmora_hosts import emulator, emulator_road

        try:
            if request.action != "fit":
                return emulator.Dll(path)
            reason = emulator_road.missing()
            if reason:
                raise Unavailable(reason)
            return emulator_road.EmulatedRoad(path)
        except LoadError as e:
            raise UsageError(str(e)) from None
    edition = request.image.edition
    reason = wine.cannot_start(edition)
    if reason:
        raise Unavailable(f"the real host cannot run {path.name}: {reason}")
    try:
        host = wine.WineHost(edition)
    except LoadError:
        # Started only where it can run, so the one start is not paid twice; asked why on failure.
        reason = wine.unavailable(edition)
        if reason:
            raise Unavailable(f"the real host cannot run {path.name}: {reason}") from None
        raise CallError(f"the {edition.arch} real host did not start") from None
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
            from .fit import run_and_show

            return run_and_show(request, dll)
        e = request.export
        result = dll.call(e.name, e.arg_types, request.values, e.result)
        breaches = convention_breaches(result, 0 if request.image.x64 else e.bytes)
        if breaches:
            raise CallError(f"{e.name} broke the calling convention: {'; '.join(breaches)}")
        return format_result(result.value, request.as_hex)
    except (KeyboardInterrupt, Ended):
        # A host mid-request would answer `quit` only once the request is done: stopped at once.
        host = getattr(dll, "host", None)
        if host is not None:
            host.kill()
        raise
    finally:
        dll.close()


def show(text: str):
    """The output on standard output, flushed now: a closed pipe or a full disk is found here, not
    in the interpreter's last flush."""
    try:
        print(text, flush=True)
    except OSError as e:
        # Nothing more can reach it, the interpreter's own flush at exit included.
        try:
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        except (OSError, ValueError, AttributeError):
            pass
        what = "closed (the reading end of the pipe is gone)" if isinstance(e, BrokenPipeError) else e.strerror
        raise OutputError(f"standard output: {what}: the output is lost") from None


class Ended(BaseException):
    """SIGTERM or SIGHUP: the command ends as Ctrl-C ends it, with its own status."""

    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum


# The signals that end the command: the one line each gives, and the exit status (128 + signal).
ENDINGS = {signal.SIGINT: "interrupted", signal.SIGTERM: "terminated (SIGTERM)", signal.SIGHUP: "hung up (SIGHUP)"}


class _Endings:
    """SIGINT, SIGTERM and SIGHUP, each raised in the main thread (KeyboardInterrupt, Ended) and
    remembered: a host that the same signal ended first (a terminal sends Ctrl-C to the whole
    process group) is reported as the signal, not as a failed call."""

    def __init__(self):
        self.seen: int | None = None
        self.previous = {}

    def __enter__(self):
        def handler(signum, frame):
            self.seen = signum
            self.raise_seen()

        for signum in ENDINGS:
            try:
                self.previous[signum] = signal.signal(signum, handler)
            except ValueError:  # not the main thread: the caller's own handling stays
                pass
        return self

    def raise_seen(self):
        if self.seen == signal.SIGINT:
            raise KeyboardInterrupt
        raise Ended(self.seen)

    def __exit__(self, *exc):
        for signum, previous in self.previous.items():
            signal.signal(signum, previous)


def main(argv: list[str]) -> int:
    if sys.stdout is None:  # started with standard output closed: what it would print is lost
        print("kelmora-call: standard output is closed: nothing was run", file=sys.stderr)
        return OUTPUT_FAILED
    with _Endings() as endings:
        try:
            return _main(argv, endings)
        except (KeyboardInterrupt, Ended) as e:
            signum = e.signum if isinstance(e, Ended) else signal.SIGINT
            forked = sys.modules.get("kelmora_call.forked")  # imported only by a fit that forked
            if forked:
                forked.abandon_all()  # a pool in another thread (the CSV's) too
            print(f"kelmora-call: {ENDINGS[signum]}", file=sys.stderr)
            return 128 + signum
        finally:
            discard_all()


def _main(argv: list[str], endings: _Endings) -> int:
    if "-h" in argv or "--help" in argv:
        show(__doc__.strip())
        return OK
    try:
        opts, args = options(argv)
        if len(args) < 2:
            print(__doc__.strip(), file=sys.stderr)
            return USAGE
        request = parse(opts, args)
        for warning in getattr(request.series, "warnings", ()):
            print(f"kelmora-call: warning: {warning}", file=sys.stderr, flush=True)
        show(run(request))
        return OK
    except UsageError as e:
        print(f"kelmora-call: {e}", file=sys.stderr)
        return USAGE
    except Unavailable as e:
        print(f"kelmora-call: {e}", file=sys.stderr)
        return UNAVAILABLE
    except OutputError as e:
        print(f"kelmora-call: {e}", file=sys.stderr)
        return OUTPUT_FAILED
    except CallError as e:
        if endings.seen:  # the host took the same signal and ended first
            endings.raise_seen()
        print(f"kelmora-call: the call failed: {e}", file=sys.stderr)
        return CALL_FAILED
