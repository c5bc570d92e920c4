"""kelmora-call as a user runs it: in-process through main(argv), and once through the script itself."""
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
from pathlib import Path
from dataclasses import dataclass

import pefile
import pytest

import convention_copies as convention
from helpers import DIST, EDITIONS, ROOT, WIN32, WIN64, skip_unless_chosen
from kelmora_hosts import emulator, wine
import kelmora_tables as tables
from kelmora_oracles import reference
from kelmora_call.cli import main
from kelmora_call.values import UsageError, parse_double

CALL = ROOT / "scripts" / "kelmora-call"
EXIT, IND = str(WIN32.dll("kelmora_exit")), str(WIN32.dll("kelmora"))
EXIT64, IND64 = str(WIN64.dll("kelmora_exit")), str(WIN64.dll("kelmora"))
SERIES = str(ROOT / "examples" / "series.csv")
FIXTURES = Path(__file__).parent / "fixtures"


@dataclass
class Run:
    returncode: int
    stdout: str
    stderr: str


@pytest.fixture
def run(capsys):
    """kelmora-call with these arguments, in this process: its exit code and what it printed."""
    def run_(*args):
        capsys.readouterr()
        code = main([str(a) for a in args])
        out, err = capsys.readouterr()
        return Run(code, out, err)
    return run_


@pytest.fixture
def no_host(monkeypatch):
    """Fails the test if a host starts: the emulator, the real host, or any process at all."""
    def started(*args, **kwargs):
        raise AssertionError("a host was started")
    monkeypatch.setattr(emulator.Dll, "__init__", started)
    monkeypatch.setattr(wine.WineHost, "__init__", started)
    monkeypatch.setattr(subprocess, "Popen", started)


def test_the_script_runs_by_its_own_shebang():
    assert os.access(CALL, os.X_OK), "scripts/kelmora-call lost its run bit"
    r = subprocess.run([str(CALL), EXIT, "x_ch", "0", "12", "28", "6", "14", "0", "3", "6", "2", "0"],
                       capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (0, "6\n", "")


@pytest.mark.parametrize("stdout,message", [
    ("closed", "standard output is closed: nothing was run"),
    ("pipe-without-reader", "standard output: closed (the reading end of the pipe is gone): the output is lost"),
    ("full-device", "standard output: No space left on device: the output is lost"),
])
def test_output_that_cannot_be_written_is_not_success(stdout, message):
    """Standard output closed (>&-), a pipe whose reader has gone, or a full device: one line and
    exit 4, never 0 with the output lost, never a traceback."""
    command = [str(CALL), EXIT, "fit", SERIES]
    if stdout == "closed":
        r = subprocess.run(["sh", "-c", 'exec "$@" >&-', "sh", *command], stderr=subprocess.PIPE, text=True, timeout=120)
    elif stdout == "pipe-without-reader":
        read, write = os.pipe()
        os.close(read)
        try:
            r = subprocess.run(command, stdout=write, stderr=subprocess.PIPE, text=True, timeout=120)
        finally:
            os.close(write)
    else:
        with open("/dev/full", "w") as full:
            r = subprocess.run(command, stdout=full, stderr=subprocess.PIPE, text=True, timeout=120)
    assert (r.returncode, r.stderr) == (4, f"kelmora-call: {message}\n")


@pytest.mark.parametrize("args,stdout", [
    ([EXIT, "x_ch", "0", "12", "28", "6", "14", "0", "3", "6", "2", "0"], "6"),
    ([EXIT, "x_ch", "0", "12", "28", "6", "14", "0", "3", "6", "2", "0", "--hex"], "0x4018000000000000"),
    ([IND, "SUMy_ch", "0", "10.5", "0", "0", "0", "0", "2.5", "0"], "13"),
    ([IND, "SUMy_ch", "0", "0x1.8p+1", "nan", "inf", "-inf", "0", "-0.0", "-1"], "3"),
    ([IND, "SUMy_ch", "0", "-0.0", "0", "0", "0", "0", "-0.0", "0"], "-0"),
    ([IND, "SUMy_ch", "0", "0.1", "0", "0", "0", "0", "0.2", "0"], "0.30000000000000004"),
    ([IND, "SUMy_ch", "0", "inf", "0", "0", "0", "0", "-inf", "0"], "nan"),
    ([IND, "SUMxx_ch", "0", "0", "0", "0", "0", "0", "0", "-2147483648"], "4.611686018427388e+18"),
    ([IND, "SUMy_ch", "0", "raw:4025000000000000", "0", "0", "0", "0", "RAW:4004000000000000", "0"], "13"),
    ([IND, "SUMy_ch", "0", "-nan", "0", "0", "0", "0", "0", "0", "--hex"], "0xfff8000000000000"),
    ([IND, "SUMy_ch", "0", "-NaN", "0", "0", "0", "0", "0x1p-1074", "0", "--hex"], "0xfff8000000000000"),
    ([IND, "SUMy_ch", "0", "0e-999", "0", "0", "0", "0", "-0x0p+0", "0", "--hex"], "0x0000000000000000"),
    ([IND, "SUMy_ch", "0", "3e-324", "0", "0", "0", "0", "0", "0", "--hex"], "0x0000000000000001"),
    ([IND, "c_ch", "0", "12", "28", "6", "14", "0", "3"], "6"),
    ([IND, "c_ch", "0", "12", "28", "6", "14", "0", "+00000000000000000000003"], "6"),  # long, yet 3
    ([EXIT, "b_ch", "raw:7ff0000000000001", "0", "0", "0", "0", "0", "1", "0", "--hex"], "0x7ff8000000000001"),
    ([IND, "ATRHI_ch", "nan"], "0.004"),
    ([IND, "period_ch", "0", "--hex"], "0x00000064"),
    ([EXIT, "exregp_ch", "0", "5", "4", "-1"], "1"),
    ([EXIT, "exreg_ch", "0", "nan", "nan", "-2147483648"], "-2147483648"),
    ([EXIT, "exreg_ch", "0", "nan", "nan", "-2147483648", "--hex"], "0x80000000"),  # an int's 32 bits
])
@pytest.mark.parametrize("where", ["emulator", "wine", "win64"])
def test_calls_print_the_shortest_round_trip(run, request, args, stdout, where):
    """The same output from every host: the emulator, the real Win32 host, and (chosen by the PE's
    machine field) the real x64 host for the x64 edition."""
    needs = {"emulator": "emulator", "wine": "wine", "win64": "wine64"}[where]
    skip_unless_chosen(request.config, needs)
    if where == "win64":
        args = [str(WIN64.dll(Path(args[0]).stem)), *args[1:]]
    else:
        args = ["--host", where, *args]
    r = run(*args)
    assert (r.returncode, r.stdout.strip(), r.stderr) == (0, stdout, "")


@pytest.mark.parametrize("args,message", [
    ([EXIT, "nosuch_ch", "0"], "exports no 'nosuch_ch'"),
    ([IND, "x_ch", "0"], "exports no 'x_ch'"),
    ([EXIT, "x_ch", "0", "1"], "x_ch takes 10 arguments"),
    ([IND, "period_ch"], "period_ch takes 1 arguments"),
    ([IND, "period_ch", "0", "0"], "period_ch takes 1 arguments"),
    ([IND, "c_ch", "0", "abc", "0", "0", "0", "0", "1"], "argument 2 (double sum_y): 'abc' is not a number"),
    ([IND, "c_ch", "0", "1e999", "0", "0", "0", "0", "1"], "'1e999' is too large for a double"),
    ([IND, "c_ch", "0", "0x1p+1024", "0", "0", "0", "0", "1"], "too large for a double"),
    ([IND, "c_ch", "0", "1e-400", "0", "0", "0", "0", "1"], "argument 2 (double sum_y): '1e-400' is too small for a "
                                                             "double: it would be 0 (write 0 for 0)"),
    ([IND, "c_ch", "0", "-2e-324", "0", "0", "0", "0", "1"], "'-2e-324' is too small for a double"),
    ([IND, "c_ch", "0", "0x0.0000000000001p-1030", "0", "0", "0", "0", "1"], "is too small for a double"),
    ([IND, "c_ch", "0", "0xAp-1080", "0", "0", "0", "0", "1"], "'0xAp-1080' is too small for a double"),
    ([IND, "c_ch", "0", "--nan", "0", "0", "0", "0", "1"], "'--nan' is not a number"),
    ([IND, "c_ch", "0", "1_000", "0", "0", "0", "0", "1"], "'1_000' is not a number"),
    ([IND, "c_ch", "0", "0", "0", "0", "0", "0", "1.5"], "argument 7 (int n): '1.5' is not a whole number"),
    ([IND, "c_ch", "0", "0", "0", "0", "0", "0", "2147483648"], "'2147483648' does not fit in a 32-bit int"),
    ([IND, "c_ch", "0", "0", "0", "0", "0", "0", "-2147483649"], "does not fit in a 32-bit int"),
    (["missing.dll", "--list"], "missing.dll: no such file"),
    ([str(ROOT / "README.md"), "--list"], "not a PE file"),
    ([str(CALL), "--list"], "not a PE file"),
    ([IND, "c_ch", "0", "raw:7ff8", "0", "0", "0", "0", "1"], "raw: takes the double's 16 hex digits"),
    ([IND, "c_ch", "0", "0", "0", "0", "0", "0", "raw:0000000000000001"], "'raw:0000000000000001' is not a whole number"),
    ([IND64, "nosuch_ch", "0"], "exports no 'nosuch_ch'"),
    ([IND64, "c_ch", "0"], "c_ch takes 7 arguments"),
    ([IND64, "c_ch", "0", "0", "0", "0", "0", "0", "n"], "'n' is not a whole number"),
    (["--host", "wine", IND, "x_ch", "0"], "exports no 'x_ch'"),
    (["--host", "emulator", EXIT64, "x_ch", "0"], "not a 32-bit x86 image but an x64 DLL"),
    (["--host", "emulator", IND64, "c_ch", "0", "12", "28", "6", "14", "0", "3"],
     "not a 32-bit x86 image but an x64 DLL"),
    (["--host", "other", IND, "--list"], "--host takes one of auto, emulator, wine"),
    ([IND, "--list", "--host"], "--host takes a value"),
    ([IND, "--list", "x"], "--list takes no arguments"),
    ([IND64, "--list", "--hex"], "--list calls nothing"),
    ([IND, "fit"], "fit takes one file"),
    ([IND, "fit", "missing.csv"], "missing.csv: no such file"),
    ([IND, "fit", str(ROOT / "examples")], "examples: a folder, not a file"),
    ([EXIT64, "fit", "/dev/zero"], "/dev/zero: a device, not a file: a series is read from a file or a pipe"),
    ([IND, "fit", "/dev/null"], "/dev/null: a device, not a file"),
    ([IND, "c_ch", "0", "0", "0", "0", "0", "0", "1", "--decimal", ","], "--decimal is for a fit: DLL fit SERIES.csv"),
    ([str(ROOT / "examples"), "--list"], "examples: a folder, not a file"),
    ([IND, "c_ch", "0", "0", "0", "0", "0", "0", "9" * 5000],
     "argument 7 (int n): '999999999999999999999999999999'... (5,000 characters) does not fit in a 32-bit int"),
    ([IND, "c_ch", "0", "\uff11\uff12", "0", "0", "0", "0", "1"], "is not a number (decimal, hex float such as "
     "0x1.8p+1, inf, -inf, nan or raw:<16 hex digits>); a digit is one of 0-9"),
    ([EXIT64, "fit", "missing.csv"], "missing.csv: no such file"),
    ([EXIT64, "fit", str(FIXTURES / "ragged.csv")], "ragged.csv:3: expected 1 comma-separated fields"),
    ([EXIT, "x_ch", "0", "12", "28", "6", "14", "0", "3", "6", "2", "0", "--plot", "p.svg"], "--plot draws a fit"),
    ([EXIT64, "--list", "--plot", "p.svg"], "--plot draws a fit"),
    ([EXIT64, "fit", SERIES, "--plot", "p.pdf"], "--plot draws an .svg or a .png, not 'p.pdf'"),
    ([EXIT64, "fit", SERIES, "--plot", "/nonexistent/p.svg"], "no folder /nonexistent"),
    ([IND64, "fit", SERIES, "--plot=p.png"], "this DLL has no bb_ch, y_ch, x_ch"),
    ([EXIT64, "fit", SERIES, "--plot"], "--plot takes a value"),
    ([EXIT64, "fit", SERIES, "--sep", "#"], "--sep takes one character that is no part of a number"),  # a comment
])
def test_a_usage_error_comes_back_before_any_host_starts(run, no_host, args, message):
    """Every argument is checked against the PE file and the table first: one line, exit 2, and
    no host started (the real host takes seconds to start)."""
    r = run(*args)
    assert (r.returncode, r.stdout) == (2, "")
    assert len(r.stderr.strip().splitlines()) == 1 and message in r.stderr, r.stderr
    assert "Traceback" not in r.stderr


# A number too small for a double (it would be 0) is refused whatever its digits are; a zero
# written any way is 0.
TINY = [f"{d}e-400" for d in "123456789"] + [f"-0.00{d}e-330" for d in "123456789"] + \
       [f"0x{d}p-1100" for d in "123456789abcdefABCDEF"] + ["0x0.0000000000001p-1030", "-0X.8P-1075"]
ZEROS = ["0e-400", "-0.000e-330", "0x0p-1100", "0X.000P+5", "0.0", "-0"]


@pytest.mark.parametrize("text", TINY + ZEROS)
def test_a_number_that_rounds_to_0_is_refused_whatever_its_digits(text):
    if text in ZEROS:
        assert parse_double(text) == 0.0
    else:
        with pytest.raises(UsageError, match="is too small for a double: it would be 0"):
            parse_double(text)


@pytest.mark.parametrize("variable,value,args,message", [
    ("KELMORA_NO_WIN32", "1", ["--host", "wine", IND, "period_ch", "0"],
     "the real host cannot run kelmora.dll: this kernel cannot run 32-bit programs"),
    ("KELMORA_REALHOST_X86_64", "/nonexistent/kelmora_realhost.exe", [EXIT64, "exts_ch", "0", "1", "2", "1"],
     "the real host cannot run kelmora_exit.dll: the host program is not built"),
    ("matplotlib", None, [EXIT, "fit", SERIES, "--plot", "{tmp}/fit.svg"],
     "--plot needs matplotlib (Debian's python3-matplotlib)"),
], ids=["no-32-bit-programs", "x64-host-not-built", "no-matplotlib"])
def test_what_this_machine_cannot_do_exits_3(run, no_host, monkeypatch, tmp_path, variable, value, args, message):
    """Not a usage error (2) nor a failed call (1): the command was right, the machine lacks
    something. Found before any host starts."""
    if variable == "matplotlib":
        monkeypatch.setitem(sys.modules, "matplotlib", None)  # import matplotlib now fails
    else:
        monkeypatch.setenv(variable, value)
    r = run(*(a.format(tmp=tmp_path) for a in args))
    assert (r.returncode, r.stdout) == (3, "")
    assert r.stderr.startswith(f"kelmora-call: {message}") and len(r.stderr.splitlines()) == 1, r.stderr
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("folder,args,message", [
    ("none", [EXIT64, "c_ch", "0", "1", "1", "1", "1", "1", "2"], "TMPDIR {tmp}/none: no such folder; the real host "
                                                                  "keeps its files there: set TMPDIR to a writable "
                                                                  "folder, or unset it"),
    ("file", [EXIT64, "fit", SERIES], "TMPDIR {tmp}/file: not a folder; the real host keeps its files there"),
    ("a b", [EXIT64, "fit", SERIES], "TMPDIR {tmp}/a b: a space in its name, which the real host's fit cannot take"),
    ("none", ["--host", "wine", IND, "fit", SERIES], "TMPDIR {tmp}/none: no such folder"),
], ids=["missing-call", "a-file-fit", "space-fit", "missing-win32-real-host"])
def test_a_tmpdir_the_real_host_cannot_use_is_named(run, no_host, monkeypatch, tmp_path, folder, args, message):
    """Wine keeps its files in TMPDIR and does not start without it; the road's request takes no
    space in a file name. Either is named, with exit 2, before any host starts (not a failed call).
    A space is harmless to a single call, and the emulator needs no TMPDIR: both run."""
    (tmp_path / "file").write_text("")
    (tmp_path / "a b").mkdir()
    monkeypatch.setenv("TMPDIR", str(tmp_path / folder))
    monkeypatch.setattr(tempfile, "tempdir", None)  # gettempdir() reads TMPDIR again
    r = run(*args)
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr.startswith(f"kelmora-call: {message.format(tmp=tmp_path)}") and r.stderr.count("\n") == 1


@pytest.mark.parametrize("args", [[EXIT64, "c_ch", "0", "1", "1", "1", "1", "1", "2"], [EXIT, "fit", SERIES]],
                         ids=["space-x64-call", "missing-emulator-fit"])
def test_a_tmpdir_that_does_not_matter_is_not_refused(run, request, monkeypatch, tmp_path, args):
    skip_unless_chosen(request.config, "wine64" if args[0] == EXIT64 else "emulator")
    (tmp_path / "a b").mkdir()
    monkeypatch.setenv("TMPDIR", str(tmp_path / ("a b" if args[0] == EXIT64 else "none")))
    monkeypatch.setattr(tempfile, "tempdir", None)
    r = run(*args)
    assert (r.returncode, r.stderr) == (0, "")


# [...] is in the win32 listing only.
@pytest.mark.parametrize("library,lines", [
    ("kelmora", ["ATRLO_ch(double lead)[  8 bytes] -> double  (alias of ATRHI_ch)",
                 "ATRHI_ch(double lead)[  8 bytes] -> double",
                 "period_ch(double lead)[  8 bytes] -> int"]),
    ("kelmora_exit", ["tsl_ch(double lead, double level)[  16 bytes] -> double  (alias of regp_ch)",
                      "exts_ch(double lead, double value, double bound, int side)[  28 bytes] -> int  (alias of exregp_ch)",
                      "x_ch(double lead, double sum_y, double sum_xy, double sum_x, double sum_xx, double sum_yy, "
                      "int n, double denom, double slope, double intercept)[  76 bytes] -> double"]),
])
@pytest.mark.parametrize("edition", list(EDITIONS.values()), ids=list(EDITIONS))
def test_list_gives_every_export_and_marks_aliases(run, no_host, library, lines, edition):
    """Read from the PE file alone, no host. The byte counts are what a win32 stdcall callee pops:
    an x64 call pops nothing, so the x64 listing has none."""
    pops = edition.convention.pops_arguments
    r = run(edition.dll(library), "--list")
    assert (r.returncode, r.stderr) == (0, "")
    got = r.stdout.splitlines()
    assert {ln.split("(")[0] for ln in got} == set(tables.exports_of(library))
    marked = {ln.split("(")[0]: ln.split("(alias of ")[1].rstrip(")") for ln in got if "(alias of " in ln}
    assert marked == {a: f for a, f in reference.ALIASES.items() if a in tables.exports_of(library)}
    if not pops:
        assert "bytes" not in r.stdout
    for line in lines:
        assert re.sub(r"\[(.*)\]", r"\1" if pops else "", line) in got


@pytest.mark.parametrize("args,code", [(["--help"], 0), ([IND, "fit", "-h"], 0), ([], 2), ([IND], 2)],
                         ids=["--help", "-h", "no-arguments", "no-export"])
def test_help_and_usage(run, args, code):
    """Asked for, the usage goes to stdout with exit 0; given too little, to stderr with exit 2.
    It lists every exit status and the number syntax."""
    r = run(*args)
    shown, other = (r.stdout, r.stderr) if code == 0 else (r.stderr, r.stdout)
    assert r.returncode == code and other == ""
    assert shown.startswith("kelmora-call: ") and "kelmora-call DLL fit SERIES.csv" in shown
    statuses = shown.split("Exit status")[1]
    assert [ln.split()[0] for ln in statuses.splitlines() if ln[:3].strip().isdigit()] == [
        str(code) for code in sorted(EXIT_CASES)]
    assert all(word in shown for word in ("hex float", "-inf", "nan", "raw:", "-2147483648", "x,y"))


# Each exit status kelmora-call gives, and the test that holds it to its cases.
EXIT_CASES = {0: "test_calls_print_the_shortest_round_trip", 1: "test_a_broken_calling_convention_exits_1",
              2: "test_a_usage_error_comes_back_before_any_host_starts", 3: "test_what_this_machine_cannot_do_exits_3",
              4: "test_output_that_cannot_be_written_is_not_success",
              **dict.fromkeys((129, 130, 143), "test_an_ending_signal_is_one_line_and_leaves_the_old_file")}


def test_every_exit_status_is_in_both_tables_and_held_by_a_test():
    """The help's and the README's tables list the same statuses, each one a test gives a case of."""
    import test_fit

    statuses = main.__globals__["__doc__"].split("Exit status")[1]
    helped = [int(ln.split()[0]) for ln in statuses.splitlines() if ln[:3].strip().isdigit()]
    readme = (ROOT / "README.md").read_text().split("| exit status | meaning |")[1].split("\n\n")[0]
    tabled = [int(ln.split("|")[1]) for ln in readme.splitlines()[2:]]
    assert helped == tabled == sorted(EXIT_CASES)
    for status, test in EXIT_CASES.items():
        assert callable(globals().get(test) or getattr(test_fit, test, None)), (status, test)


@pytest.fixture
def renamed(tmp_path):
    """kelmora.dll with SUMy_ch exported as SUMq_ch: a name the table does not know, and no SUMy_ch."""
    pe = pefile.PE(str(WIN32.dll("kelmora")))
    name = next(s for s in pe.DIRECTORY_ENTRY_EXPORT.symbols if s.name == b"SUMy_ch")
    data = bytearray(pe.__data__)
    data[name.name_offset + 3] = ord("q")
    out = tmp_path / "kelmora.dll"
    out.write_bytes(data)
    return str(out)


def test_a_name_the_table_does_not_know(run, renamed):
    listing = run(renamed, "--list")
    assert listing.returncode == 0 and "SUMq_ch  (argument list not known)" in listing.stdout.splitlines()
    r = run(renamed, "SUMq_ch", "0")
    assert (r.returncode, r.stdout, r.stderr) == (2, "", "kelmora-call: SUMq_ch: argument list not known\n")


def test_fit_needs_the_sums(run, renamed):
    r = run(renamed, "fit", str(ROOT / "examples" / "series.csv"))
    assert (r.returncode, r.stdout) == (2, "") and "has no SUMy_ch: not a kelmora DLL" in r.stderr


def test_a_failed_call_exits_1(run, tmp_path):
    """period_ch patched to leave a value on the x87 stack (mov eax,100; fldz; ret 8)."""
    data = WIN32.dll("kelmora").read_bytes()
    code = bytes.fromhex("b864000000 c20800 9090")
    assert data.count(code) == 1
    wrong = tmp_path / "kelmora.dll"
    wrong.write_bytes(data.replace(code, bytes.fromhex("b864000000 d9ee c20800")))
    r = run(wrong, "period_ch", "0")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "kelmora-call: the call failed: an int result leaves 1 values on the x87 stack\n"


COPIES_ON_HOSTS = [pytest.param(copy, where, id=f"{copy.id}-{where}") for copy in convention.COPIES
                   for where in (("wine64",) if copy.edition == "win64" else ("emulator", "wine"))]


@pytest.mark.parametrize("action", ["call", "fit"])
@pytest.mark.parametrize("copy,where", COPIES_ON_HOSTS)
def test_a_broken_calling_convention_exits_1(run, request, tmp_path, archive_unzipped, copy, where, action):
    """A copy whose one export hands back the right value but changes a register its caller keeps,
    leaves the direction flag set, or removes the wrong number of argument bytes: exit 1, naming
    the export and what it broke, for a single call (lead NaN) and for a fit (every call; the row
    is the first). The x64 copies on the real x64 host, the win32 ones in the emulator and on the
    real Win32 host where it runs."""
    skip_unless_chosen(request.config, where)
    dll = convention.make(copy, archive_unzipped(EDITIONS[copy.edition]) / f"{copy.library}.dll", tmp_path)
    dll = ["--host", "wine", dll] if where == "wine" else [dll]
    if action == "call":
        e = tables.export_named(copy.export)
        args = ["nan", *("3" if type_ == "int" else "1" for type_, _ in e.args[1:])]
        r = run(*dll, copy.export, *args)
        want = f"kelmora-call: the call failed: {copy.reported}\n"
    else:
        series = tmp_path / "s.csv"
        series.write_text("y\n1\n2\n4\n")
        r = run(*dll, "fit", series)
        want = f"kelmora-call: the call failed: {copy.fit_reported or 'row 1: ' + copy.reported}\n"
    assert (r.returncode, r.stdout, r.stderr) == (1, "", want)


@pytest.mark.parametrize("where", ["emulator", "wine"])
def test_the_x87_control_words_reserved_bit_is_no_breach(run, request, tmp_path, archive_unzipped, where):
    """Bit 6 of the x87 control word means nothing and may read either way (the emulator keeps it
    as written, a real CPU reads 1): an export that leaves 0x023F where it found 0x027F broke
    nothing, and its result is the real export's."""
    skip_unless_chosen(request.config, where)
    # mov word [esp - 4], 0x023F; fldcw [esp - 4]
    copy = convention.Copy("win32-b_ch-x87-bit-6", "win32", "kelmora", "b_ch", bytes.fromhex("66c74424fc3f02 d96c24fc"),
                           "")
    original = archive_unzipped(WIN32) / "kelmora.dll"
    host = ["--host", "wine"] if where == "wine" else []
    call = ["b_ch", "nan", "1", "1", "1", "1", "1", "3", "1"]
    r = run(*host, convention.make(copy, original, tmp_path), *call)
    assert (r.returncode, r.stderr) == (0, "") and r.stdout == run(*host, original, *call).stdout, r.stderr

@pytest.mark.parametrize("signum,status,message", [
    (None, 1, "the call failed: the real host ended (exit -2)"),
    (signal.SIGINT, 130, "interrupted"),
    (signal.SIGTERM, 143, "terminated (SIGTERM)"),
    (signal.SIGHUP, 129, "hung up (SIGHUP)"),
], ids=["no-signal", "SIGINT", "SIGTERM", "SIGHUP"])
def test_a_host_ended_by_the_same_signal_is_that_signal(run, monkeypatch, signum, status, message):
    """A terminal's Ctrl-C (or a SIGHUP, a SIGTERM to the group) reaches the host too, and the host
    may end first: its failure then comes back while the command takes the signal. That is the
    signal, not a failed call; a host that ends with no signal is a failed call."""
    def ended(self, *args, **kwargs):
        try:
            if signum is not None:
                os.kill(os.getpid(), signum)  # the command's own handler raises at once
                for _ in range(10**7):
                    pass
        except BaseException:  # KeyboardInterrupt or Ended, as a host's driver may turn either into a failure
            pass
        raise wine.CallError("the real host ended (exit -2)")

    monkeypatch.setattr(emulator.Dll, "call", ended)
    r = run(IND, "period_ch", "0")
    assert (r.returncode, r.stdout, r.stderr) == (status, "", f"kelmora-call: {message}\n")


def test_a_64_bit_or_non_dll_pe_is_refused(run, tmp_path):
    exe = tmp_path / "prog.exe"
    src = tmp_path / "prog.c"
    src.write_text("int main(void) { return 0; }\n")
    try:
        subprocess.run(["i686-w64-mingw32-gcc", str(src), "-o", str(exe)], check=True)
    except FileNotFoundError:
        pytest.skip("needs the cross compiler")
    r = run(str(exe), "--list")
    assert r.returncode != 0 and "not a DLL" in r.stderr


def test_fit_of_the_sample_series(run):
    r = run(EXIT, "fit", str(ROOT / "examples" / "series.csv"))
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].split() == ["row", "x", "y", "sum_y", "sum_xy", "sum_x", "sum_xx", "c_ch", "b_ch",
                                "bb_ch", "y_ch", "x_ch"]
    rows = [ln.split() for ln in lines[1:13]]
    assert [r[0] for r in rows] == [str(k) for k in range(1, 13)]
    assert rows[0][7:] == ["0", "nan", "nan", "nan", "nan"]  # one point: no line, lead (NaN) back
    assert rows[11][5:8] == ["78", "650", "1716"]  # sum_x, sum_xx, 12*650 - 78^2
    difference = float(lines[-1].split(": ")[1].split()[0])
    assert 0 < difference < 1e-12


def test_fit_is_the_same_on_the_real_hosts(run, request):
    """The fit row by row through the real Win32 host, and through the x64 edition on its real host,
    prints exactly what the emulator prints."""
    series = str(ROOT / "examples" / "series.csv")
    emulated = run("--host", "emulator", EXIT, "fit", series)
    for host, dll in (("wine", EXIT), ("wine64", str(WIN64.dll("kelmora_exit")))):
        if host not in request.config.kelmora_hosts:
            continue
        assert run("--host", "wine", dll, "fit", series) == emulated, host
    if not {"wine", "wine64"} & set(request.config.kelmora_hosts):
        pytest.skip("no real host on this machine")


def test_fit_on_the_indicator_dll(run):
    """kelmora.dll has no bb_ch, y_ch or x_ch: the same road up to b_ch, and the slope from it."""
    series = str(ROOT / "examples" / "series.csv")
    r = run(IND, "fit", series)
    assert (r.returncode, r.stderr) == (0, "")
    lines = r.stdout.splitlines()
    assert lines[0].split() == ["row", "x", "y", "sum_y", "sum_xy", "sum_x", "sum_xx", "c_ch", "b_ch"]
    full = run(EXIT, "fit", series).stdout.splitlines()
    assert [ln.split() for ln in lines[1:13]] == [ln.split()[:9] for ln in full[1:13]]
    assert lines[-1].startswith("largest relative difference from the exact least-squares fit: ")
    assert lines[-1].endswith("(slope, row 4)")


@pytest.mark.parametrize("content,warning", [
    ("101.5\n", ""),
    ("x,y\n2,1\n2,3\n", "kelmora-call: warning: {series}:3: row 2: x is 2 after 2: x repeats or goes back\n"),
], ids=["one-row", "one-x"])
def test_fit_without_a_line(run, tmp_path, content, warning):
    """One row, or every row at one x: every denominator is zero, so there is nothing to compare."""
    series = tmp_path / "s.csv"
    series.write_text(content)
    r = run(EXIT, "fit", str(series))
    assert (r.returncode, r.stderr) == (0, warning.format(series=series))
    assert r.stdout.endswith("\nno row has a line yet (every denominator is zero)\n")
    assert all(ln.split()[-4:] == ["nan"] * 4 for ln in r.stdout.splitlines()[1:-2])


@pytest.mark.parametrize("content,message", [
    ("x,y\n1,2\n2\n", "expected 2 comma-separated fields"),
    ("1,2,3\n", "expected 1 or 2 comma-separated fields"),
    ("1.5,2\n", "'1.5' is not a whole number"),
    ("1,abc\n", "is not a number"),
    ("# nothing\n", "no rows"),
])
def test_fit_rejects_a_bad_series(run, no_host, tmp_path, content, message):
    series = tmp_path / "s.csv"
    series.write_text(content)
    r = run(IND, "fit", str(series))
    assert r.returncode == 2 and message in r.stderr and "Traceback" not in r.stderr, r.stderr


@pytest.mark.parametrize("content,ys", [
    ("x,y\n1,2\n", ["2"]),
    ("# prices\n\nclose\n1\n-0.0\n", ["1", "-0"]),
    ("nan\n1\n", ["nan", "1"]),
    ("close,\n", None),
    ("INF\n0x1p-1074\nraw:7ff0000000000000\n", ["inf", "5e-324", "inf"]),
], ids=["header", "comment-blank-header", "nan-first", "words-and-empty", "special-first"])
def test_fit_tells_a_header_from_a_first_row(run, tmp_path, content, ys):
    """A first line of words is a header; a first line of numbers, nan and inf too, is a row. A y of
    inf or nan leaves no exact fit to compare with, and says so."""
    series = tmp_path / "s.csv"
    series.write_text(content)
    r = run(EXIT, "fit", str(series))
    if ys is None:
        assert r.returncode == 2 and "s.csv: no rows" in r.stderr, r.stderr
        return
    assert (r.returncode, r.stderr) == (0, "")
    table, notes = r.stdout.split("\n\n")
    assert [row.split()[2] for row in table.splitlines()[1:]] == ys
    first = next((k for k, y in enumerate(ys, 1) if y in ("inf", "nan")), None)
    assert (f"from row {first} on, y is inf or nan: no exact fit to compare with" in notes) == (first is not None)


def test_fit_with_x_and_y_columns(run, tmp_path):
    series = tmp_path / "s.csv"
    series.write_text("x,y\n1,2\n2,4\n3,6\n")
    r = run(EXIT, "fit", str(series))
    assert (r.returncode, r.stderr) == (0, "")
    last = r.stdout.splitlines()[3].split()
    assert last[7:] == ["6", "-2", "2", "0", "6"]  # (1,2),(2,4),(3,6): denom 6, slope 2, line 2x
    assert "difference from the exact least-squares fit: 0 " in r.stdout


def bits(v: float) -> str:
    return f"0x{struct.unpack('<Q', struct.pack('<d', v))[0]:016x}"


def test_fit_with_hex_prints_the_bits_of_every_double_column(run, tmp_path):
    """(1,2), (2,4), (3,6) by hand: sums, denominators n*sum_xx - sum_x^2, reversed slopes, and the
    line y = 2x; row 1 has no line, so lead (the quiet NaN) comes back. row and x stay decimal."""
    series = tmp_path / "s.csv"
    series.write_text("x,y\n1,2\n2,4\n3,6\n")
    r = run(EXIT, "fit", str(series), "--hex")
    assert (r.returncode, r.stderr) == (0, "")
    nan = "0x7ff8000000000000"
    rows = [["1", "1", *map(bits, [2.0, 2.0, 2.0, 1.0, 1.0, 0.0]), nan, nan, nan, nan],
            ["2", "2", *map(bits, [4.0, 6.0, 10.0, 3.0, 5.0, 1.0, -2.0, 2.0, 0.0, 4.0])],
            ["3", "3", *map(bits, [6.0, 12.0, 28.0, 6.0, 14.0, 6.0, -2.0, 2.0, 0.0, 6.0])]]
    lines = r.stdout.splitlines()
    assert [ln.split() for ln in lines[1:4]] == rows
    assert lines[5] == "largest relative difference from the exact least-squares fit: 0 (slope, row 2)"


def svg_points(path: Path) -> dict[str, int]:
    """The markers drawn in each named group of a plot's SVG."""
    svg = "{http://www.w3.org/2000/svg}"
    groups = ET.parse(path).getroot().iter(f"{svg}g")
    return {g.get("id"): len(g.findall(f".//{svg}use")) for g in groups if g.get("id") in ("series", "x_ch", "line")}


@pytest.mark.parametrize("suffix", ["svg", "png"])
def test_fit_plot_draws_the_series_the_line_and_x_ch(run, tmp_path, suffix):
    """12 points of the series, the last row's line, and x_ch at the 11 rows that have a line (row 1
    has none). The table on stdout is as without --plot, and the SVG is the same bytes every time."""
    plain = run(EXIT, "fit", SERIES)
    drawn = tmp_path / f"fit.{suffix}"
    assert run(EXIT, "fit", SERIES, "--plot", drawn) == plain
    data = drawn.read_bytes()
    if suffix == "png":
        assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
        assert struct.unpack(">II", data[16:24]) == (960, 540)
        return
    assert svg_points(drawn) == {"series": 12, "x_ch": 11, "line": 0}
    again = tmp_path / "again.svg"
    assert run(EXIT, "fit", SERIES, f"--plot={again}") == plain
    assert again.read_bytes() == data


def test_readme_shows_real_output(run):
    readme = (ROOT / "README.md").read_text()
    fit = run(EXIT, "fit", str(ROOT / "examples" / "series.csv")).stdout.rstrip()
    assert f"$ scripts/kelmora-call dist/kelmora_exit.dll fit examples/series.csv\n{fit}\n```" in readme
    for block in readme.split("$ scripts/kelmora-call ")[1:]:
        command, expected = block.split("\n", 1)
        if command.endswith("fit examples/series.csv") or command.endswith("--list"):
            continue
        r = run(*command.replace("dist/", f"{DIST}/").split())
        assert (r.stdout or r.stderr).strip() == expected.split("\n", 1)[0], command
