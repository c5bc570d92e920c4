"""scripts/kelmora-call, as a user runs it."""
import subprocess
import sys

import pytest

from helpers import DIST, ROOT, dll_path
from kelmora_host import tables

CALL = ROOT / "scripts" / "kelmora-call"
EXIT, IND = str(dll_path("kelmora_exit")), str(dll_path("kelmora"))


def run(*args, cwd=ROOT):
    return subprocess.run([sys.executable, str(CALL), *args], capture_output=True, text=True, cwd=cwd, timeout=60)


@pytest.mark.parametrize("args,stdout", [
    ([EXIT, "x_ch", "0", "12", "28", "6", "14", "0", "3", "6", "2", "0"], "6"),
    ([EXIT, "x_ch", "0", "12", "28", "6", "14", "0", "3", "6", "2", "0", "--hex"], "0x4018000000000000"),
    ([IND, "SUMy_ch", "0", "10.5", "0", "0", "0", "0", "2.5", "0"], "13"),
    ([IND, "SUMy_ch", "0", "0x1.8p+1", "nan", "inf", "-inf", "0", "-0.0", "-1"], "3"),
    ([IND, "SUMy_ch", "0", "-0.0", "0", "0", "0", "0", "-0.0", "0"], "-0"),
    ([IND, "SUMy_ch", "0", "0.1", "0", "0", "0", "0", "0.2", "0"], "0.30000000000000004"),
    ([IND, "SUMy_ch", "0", "inf", "0", "0", "0", "0", "-inf", "0"], "nan"),
    ([IND, "SUMxx_ch", "0", "0", "0", "0", "0", "0", "0", "-2147483648"], "4.611686018427388e+18"),
    ([IND, "ATRHI_ch", "nan"], "0.004"),
    ([IND, "period_ch", "0", "--hex"], "0x00000064"),
    ([EXIT, "exregp_ch", "0", "5", "4", "-1"], "1"),
    ([EXIT, "exreg_ch", "0", "nan", "nan", "-2147483648"], "-2147483648"),
])
def test_calls_print_the_shortest_round_trip(args, stdout):
    r = run(*args)
    assert (r.returncode, r.stdout.strip(), r.stderr) == (0, stdout, "")


def test_list_gives_every_export_with_its_list(tmp_path):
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
    (["missing.dll", "--list"], "missing.dll: no such file"),
    ([str(ROOT / "README.md"), "--list"], "not a PE file"),
    ([str(CALL), "--list"], "not a PE file"),
    ([IND, "--list", "x"], "--list takes no arguments"),
    ([IND, "fit"], "fit takes one file"),
    ([IND, "fit", "missing.csv"], "missing.csv: no such file"),
])
def test_bad_input_gets_one_line_and_a_non_zero_exit(args, message):
    r = run(*args)
    assert r.returncode != 0 and r.stdout == ""
    assert len(r.stderr.strip().splitlines()) == 1 and message in r.stderr, r.stderr
    assert "Traceback" not in r.stderr


def test_a_64_bit_or_non_dll_pe_is_refused(tmp_path):
    exe = tmp_path / "prog.exe"
    src = tmp_path / "prog.c"
    src.write_text("int main(void) { return 0; }\n")
    try:
        subprocess.run(["i686-w64-mingw32-gcc", str(src), "-o", str(exe)], check=True)
    except FileNotFoundError:
        pytest.skip("needs the cross compiler")
    r = run(str(exe), "--list")
    assert r.returncode != 0 and "not a DLL" in r.stderr


def test_a_pe_for_another_machine_is_refused(tmp_path):
    data = bytearray(dll_path("kelmora").read_bytes())
    pe_at = int.from_bytes(data[0x3C:0x40], "little")
    data[pe_at + 4:pe_at + 6] = (0x8664).to_bytes(2, "little")  # Machine: x86-64
    other = tmp_path / "kelmora64.dll"
    other.write_bytes(bytes(data))
    r = run(str(other), "--list")
    assert r.returncode != 0 and "not a 32-bit x86 image" in r.stderr, r.stderr


def test_fit_of_the_sample_series():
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


@pytest.mark.parametrize("content,message", [
    ("x,y\n1,2\n2\n", "expected 2 comma-separated fields"),
    ("1,2,3\n", "expected 1 or 2 comma-separated fields"),
    ("1.5,2\n", "'1.5' is not a whole number"),
    ("1,abc\n", "is not a number"),
    ("# nothing\n", "no rows"),
])
def test_fit_rejects_a_bad_series(tmp_path, content, message):
    series = tmp_path / "s.csv"
    series.write_text(content)
    r = run(IND, "fit", str(series))
    assert r.returncode != 0 and message in r.stderr and "Traceback" not in r.stderr, r.stderr


def test_fit_with_x_and_y_columns(tmp_path):
    series = tmp_path / "s.csv"
    series.write_text("x,y\n1,2\n2,4\n3,6\n")
    r = run(EXIT, "fit", str(series))
    last = r.stdout.splitlines()[3].split()
    assert last[7:] == ["6", "-2", "2", "0", "6"]  # (1,2),(2,4),(3,6): denom 6, slope 2, line 2x
    assert "difference from the exact least-squares fit: 0 " in r.stdout


def test_readme_shows_the_export_table_and_real_output():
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
