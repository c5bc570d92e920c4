"""kelmora-call as a user runs it: in-process through main(argv), and once through the script itself."""
import os
import subprocess
from pathlib import Path
from dataclasses import dataclass

import pefile
import pytest

from helpers import DIST, ROOT, dll64_path, dll_path
from kelmora_host import tables
from kelmora_host.cli import main

CALL = ROOT / "scripts" / "kelmora-call"
EXIT, IND = str(dll_path("kelmora_exit")), str(dll_path("kelmora"))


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


def test_the_script_runs_by_its_own_shebang():
    assert os.access(CALL, os.X_OK), "scripts/kelmora-call lost its run bit"
    r = subprocess.run([str(CALL), EXIT, "x_ch", "0", "12", "28", "6", "14", "0", "3", "6", "2", "0"],
                       capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (0, "6\n", "")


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
    ([EXIT, "b_ch", "raw:7ff0000000000001", "0", "0", "0", "0", "0", "1", "0", "--hex"], "0x7ff8000000000001"),
    ([IND, "ATRHI_ch", "nan"], "0.004"),
    ([IND, "period_ch", "0", "--hex"], "0x00000064"),
    ([EXIT, "exregp_ch", "0", "5", "4", "-1"], "1"),
    ([EXIT, "exreg_ch", "0", "nan", "nan", "-2147483648"], "-2147483648"),
])
@pytest.mark.parametrize("where", ["emulator", "wine", "win64"])
def test_calls_print_the_shortest_round_trip(run, request, args, stdout, where):
    """The same output from every host: the emulator, the real Win32 host, and (chosen by the PE's
    machine field) the real x64 host for the x64 edition."""
    needs = {"emulator": "emulator", "wine": "wine", "win64": "wine64"}[where]
    if needs not in request.config.kelmora_hosts:
        pytest.skip(request.config.kelmora_skips.get(needs, f"{needs} not chosen (--host)"))
    if where == "win64":
        args = [str(dll64_path(Path(args[0]).stem)), *args[1:]]
    else:
        args = ["--host", where, *args]
    r = run(*args)
    assert (r.returncode, r.stdout.strip(), r.stderr) == (0, stdout, "")


def test_list_gives_every_export_with_its_list(run):
    r = run(EXIT, "--list")
    assert r.returncode == 0
    lines = r.stdout.splitlines()
    assert len(lines) == 25
    assert "x_ch(double lead, double sum_y, double sum_xy, double sum_x, double sum_xx, double sum_yy, int n, " \
           "double denom, double slope, double intercept)  76 bytes -> double" in lines
    assert {ln.split("(")[0] for ln in lines} == set(tables.exports_of("kelmora_exit"))


@pytest.mark.parametrize("args,message", [
    ([EXIT, "nosuch_ch", "0"], "exports no 'nosuch_ch'"),
    ([IND, "x_ch", "0"], "exports no 'x_ch'"),
    ([EXIT, "x_ch", "0", "1"], "x_ch takes 10 arguments"),
    ([IND, "period_ch"], "period_ch takes 1 arguments"),
    ([IND, "period_ch", "0", "0"], "period_ch takes 1 arguments"),
    ([IND, "c_ch", "0", "abc", "0", "0", "0", "0", "1"], "argument 2 (double sum_y): 'abc' is not a number"),
    ([IND, "c_ch", "0", "1e999", "0", "0", "0", "0", "1"], "'1e999' is too large for a double"),
    ([IND, "c_ch", "0", "0x1p+1024", "0", "0", "0", "0", "1"], "too large for a double"),
    ([IND, "c_ch", "0", "1_000", "0", "0", "0", "0", "1"], "'1_000' is not a number"),
    ([IND, "c_ch", "0", "0", "0", "0", "0", "0", "1.5"], "argument 7 (int n): '1.5' is not a whole number"),
    ([IND, "c_ch", "0", "0", "0", "0", "0", "0", "2147483648"], "'2147483648' does not fit in a 32-bit int"),
    ([IND, "c_ch", "0", "0", "0", "0", "0", "0", "-2147483649"], "does not fit in a 32-bit int"),
    ([IND, "c_ch", "0", "raw:7ff8", "0", "0", "0", "0", "1"], "raw: takes the double's 16 hex digits"),
    ([IND, "c_ch", "0", "0", "0", "0", "0", "0", "raw:0000000000000001"], "'raw:0000000000000001' is not a whole number"),
    (["missing.dll", "--list"], "missing.dll: no such file"),
    ([str(ROOT / "README.md"), "--list"], "not a PE file"),
    ([str(CALL), "--list"], "not a PE file"),
    ([IND, "--list", "x"], "--list takes no arguments"),
    ([IND, "fit"], "fit takes one file"),
    ([IND, "fit", "missing.csv"], "missing.csv: no such file"),
])
def test_bad_input_gets_one_line_and_a_non_zero_exit(run, args, message):
    r = run(*args)
    assert r.returncode != 0 and r.stdout == ""
    assert len(r.stderr.strip().splitlines()) == 1 and message in r.stderr, r.stderr
    assert "Traceback" not in r.stderr


@pytest.mark.parametrize("args,code", [(["--help"], 0), (["-h"], 0), ([], 2), ([IND], 2)],
                         ids=["--help", "-h", "no-arguments", "no-export"])
def test_help_and_usage(run, args, code):
    """Asked for, the usage goes to stdout with exit 0; given too little, to stderr with exit 2."""
    r = run(*args)
    shown, other = (r.stdout, r.stderr) if code == 0 else (r.stderr, r.stdout)
    assert r.returncode == code and other == ""
    assert shown.startswith("kelmora-call: ") and "kelmora-call DLL fit SERIES.csv" in shown


@pytest.fixture
def renamed(tmp_path):
    """kelmora.dll with SUMy_ch exported as SUMq_ch: a name the table does not know, and no SUMy_ch."""
    pe = pefile.PE(str(dll_path("kelmora")))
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
    data = dll_path("kelmora").read_bytes()
    code = bytes.fromhex("b864000000 c20800 9090")
    assert data.count(code) == 1
    wrong = tmp_path / "kelmora.dll"
    wrong.write_bytes(data.replace(code, bytes.fromhex("b864000000 d9ee c20800")))
    r = run(wrong, "period_ch", "0")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "kelmora-call: the call failed: an int result leaves 1 values on the x87 stack\n"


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


def test_a_pe_for_another_machine_is_refused(run, tmp_path):
    data = bytearray(dll_path("kelmora").read_bytes())
    pe_at = int.from_bytes(data[0x3C:0x40], "little")
    data[pe_at + 4:pe_at + 6] = (0x8664).to_bytes(2, "little")  # Machine: x86-64
    other = tmp_path / "kelmora64.dll"
    other.write_bytes(bytes(data))
    r = run("--host", "emulator", str(other), "--list")
    assert r.returncode != 0 and "not a 32-bit x86 image" in r.stderr, r.stderr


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
    for host, dll in (("wine", EXIT), ("wine64", str(dll64_path("kelmora_exit")))):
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


@pytest.mark.parametrize("content", ["101.5\n", "x,y\n2,1\n2,3\n"], ids=["one-row", "one-x"])
def test_fit_without_a_line(run, tmp_path, content):
    """One row, or every row at one x: every denominator is zero, so there is nothing to compare."""
    series = tmp_path / "s.csv"
    series.write_text(content)
    r = run(EXIT, "fit", str(series))
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout.endswith("\nno row has a line yet (every denominator is zero)\n")
    assert all(ln.split()[-4:] == ["nan"] * 4 for ln in r.stdout.splitlines()[1:-2])


@pytest.mark.parametrize("content,message", [
    ("x,y\n1,2\n2\n", "expected 2 comma-separated fields"),
    ("1,2,3\n", "expected 1 or 2 comma-separated fields"),
    ("1.5,2\n", "'1.5' is not a whole number"),
    ("1,abc\n", "is not a number"),
    ("# nothing\n", "no rows"),
])
def test_fit_rejects_a_bad_series(run, tmp_path, content, message):
    series = tmp_path / "s.csv"
    series.write_text(content)
    r = run(IND, "fit", str(series))
    assert r.returncode != 0 and message in r.stderr and "Traceback" not in r.stderr, r.stderr


@pytest.mark.parametrize("content,ys", [
    ("x,y\n1,2\n", ["2"]),
    ("# prices\n\nclose\n1\n-0.0\n", ["1", "-0"]),
    ("nan\n1\n", ["nan", "1"]),
    ("inf,\n", None),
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


def test_readme_shows_the_export_table_and_real_output(run):
    readme = (ROOT / "README.md").read_text()
    assert tables.markdown_table() in readme, "README export table is stale:\n" + tables.markdown_table()
    fit = run(EXIT, "fit", str(ROOT / "examples" / "series.csv")).stdout.rstrip()
    assert f"$ scripts/kelmora-call dist/kelmora_exit.dll fit examples/series.csv\n{fit}\n```" in readme
    for block in readme.split("$ scripts/kelmora-call ")[1:]:
        command, expected = block.split("\n", 1)
        if command.endswith("fit examples/series.csv") or command.endswith("--list"):
            continue
        r = run(*command.replace("dist/", f"{DIST}/").split())
        assert (r.stdout or r.stderr).strip() == expected.split("\n", 1)[0], command
