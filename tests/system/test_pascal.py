"""Free Pascal programs built from each archive alone, through its units kelmora.pas and
kelmora_exit.pas, as a Pascal programmer would: Debian's fpc with the Windows targets that
scripts/install-fpc-cross builds (KELMORA_FPC_CROSS, default /opt/kelmora-fpc/3.2.2).

Every program uses both units at once. x64 programs run on the real x64 host and must print the
bits of the reference model and of core/cases.tsv, under Free Pascal's own MXCSR (invalid,
zero-divide and overflow unmasked) and under the Windows default; 32-bit ones run where 32-bit
programs can, and are checked everywhere for the names they import and for stdcall call sites.
"""
import os
import re
import shlex
import subprocess
from pathlib import Path

import pytest

import helpers
import kelmora_tables as tables
from kelmora_oracles import compare
from test_release import kelmora_imports, road_lines, run_here

FPC_CROSS = Path(os.environ.get("KELMORA_FPC_CROSS", "/opt/kelmora-fpc/3.2.2"))
# Per edition: the compiler, its target and the folder of that target's RTL.
COMPILERS = {"win32": (FPC_CROSS / "bin" / "ppc386", "win32", FPC_CROSS / "units" / "i386-win32"),
             "win64": (Path("/usr/lib/x86_64-linux-gnu/fpc/3.2.2/ppcx64"), "win64",
                       FPC_CROSS / "units" / "x86_64-win64")}
MODES = ("default", "objfpc", "delphi")
FPC_MXCSR, WINDOWS_MXCSR = 0x1900, helpers.DEFAULT_STATE[0]
POSITIVE_NAN = tables.bits(float("nan"))  # 7ff8000000000000; Free Pascal's Math.NaN is fff8000000000000


def fpc(edition, folder: Path, source: Path, mode: str = "objfpc", defines=()) -> Path:
    """Compiles `source` in `folder` (which holds the units) into an .exe: warnings, notes and hints
    are errors, and no configuration file is read."""
    compiler, target, rtl = COMPILERS[edition.name]
    if not (FPC_CROSS / "complete").exists():
        pytest.fail(f"Free Pascal's Windows targets are not in {FPC_CROSS}: run scripts/install-fpc-cross")
    exe = folder / f"{source.stem}{''.join(f'-{d}' for d in defines)}-{mode}.exe"
    units = folder / f"units-{exe.stem}"
    units.mkdir()
    r = subprocess.run([str(compiler), "-n", f"-T{target}", f"-Fu{rtl}", f"-M{mode}", "-vewnh", "-Sewnh",
                        *(f"-d{d}" for d in defines), f"-FU{units}", f"-o{exe.name}", source.name],
                       cwd=folder, capture_output=True, text=True)
    assert r.returncode == 0, f"{source.name} ({mode}): {r.stdout}{r.stderr}"
    return exe


def caller_pops(edition, exe: Path) -> tuple[dict[str, set[str]], list[str]]:
    """The kelmora imports the program calls (Free Pascal calls a jump stub named
    __$dll$LIBRARY$NAME), and the calls after which the caller moves ESP itself: a cdecl caller
    removes the arguments that a stdcall callee has already removed."""
    text = subprocess.run([f"{edition.triple}-objdump", "-d", "--no-show-raw-insn", str(exe)],
                          capture_output=True, text=True, check=True).stdout
    lines = [ln for ln in text.splitlines() if re.match(r"\s+[0-9a-f]+:\t", ln)]
    called, pops = {}, []
    for here, after in zip(lines, lines[1:]):
        if m := re.search(r"\tcall\s+[0-9a-f]+ <__\$dll\$(kelmora(?:_exit)?)\$(\w+)>$", here):
            called.setdefault(f"{m[1]}.dll", set()).add(m[2])
            if re.search(r"\t(add\s+\$0x[0-9a-f]+|lea\s+0x[0-9a-f]+\(%esp\)),%esp$", after):  # ESP up
                pops.append(f"{m[1]}.{m[2]}: {after.split(chr(9))[-1]}")
    return called, pops


def check_program(edition, exe: Path, imports: dict[str, set[str]]):
    """The program imports exactly these names from the kelmora DLLs, as its import table lists
    them; on win32 it calls each of them (as objdump's disassembly shows), and leaves the arguments
    to the callee."""
    assert kelmora_imports(exe) == imports
    if edition.name == "win32":
        called, pops = caller_pops(edition, exe)
        assert called == imports, "the calls of the imports were not found"
        assert not pops, f"cdecl call sites: the caller removes the arguments too: {pops}"


# --- the units in every mode, and the names and call sites of a program -------------------------

def every_export_program() -> str:
    """Calls every export through its own unit, and again through a variable of its procedural type."""
    lines, types = [], []
    for e in tables.read_exports():
        qualified = f"{e.library}.{e.name}"
        args = ", ".join("d" if t == "double" else "i" for t in e.arg_types)
        f = f"f_{e.library}_{e.name}"
        types.append(f"  {f}: {e.library}.kelmora_{e.name}_fn;")
        lines.append(f"  sink := sink + {qualified}({args});\n  {f} := @{qualified};\n  sink := sink + {f}({args});")
    return ("program caller;\nuses kelmora, kelmora_exit;\nvar\n  d, sink: Double;\n  i: LongInt;\n"
            + "\n".join(types) + "\nbegin\n  d := 0.0;\n  i := 0;\n  sink := 0.0;\n" + "\n".join(lines)
            + "\n  if sink > 0 then halt(1);\nend.\n")


def check_caller(edition, folder: Path, mode: str):
    source = folder / "caller.pas"
    source.write_text(every_export_program())
    exe = fpc(edition, folder, source, mode)
    check_program(edition, exe, {f"{lib}.dll": set(tables.exports_of(lib)) for lib in tables.libraries()})


@pytest.mark.parametrize("mode", MODES)
def test_a_pascal_caller_of_every_export_compiles_and_imports_each_plain_name(edition, unzipped, mode):
    check_caller(edition, unzipped, mode)


# --- the results, under Free Pascal's MXCSR and under the Windows default -------------------------

# The guide's road with lead = a positive quiet NaN, printed as road.c prints it (hexstr is upper case).
ROAD = """\
procedure road;
const xs: array[1..4] of LongInt = (1, 2, 3, 4);
      ys: array[1..4] of Double = (2.0, 4.5, 5.5, 6.0);
      nan_bits: QWord = $7FF8000000000000;
var lead, sum_y, sum_xy, sum_x, sum_xx, ny, nxy, nx, nxx, denom, slope, intercept, line: Double;
    n: LongInt;
begin
  lead := PDouble(@nan_bits)^;
  sum_y := 0.0; sum_xy := 0.0; sum_x := 0.0; sum_xx := 0.0;
  for n := 1 to 4 do begin
    ny := kelmora_exit.SUMy_ch(lead, sum_y, sum_xy, sum_x, sum_xx, 0.0, ys[n], xs[n]);
    nxy := kelmora_exit.SUMxy_ch(lead, sum_y, sum_xy, sum_x, sum_xx, 0.0, ys[n], xs[n]);
    nx := kelmora.SUMx_ch(lead, sum_y, sum_xy, sum_x, sum_xx, 0.0, ys[n], xs[n]);
    nxx := kelmora.SUMxx_ch(lead, sum_y, sum_xy, sum_x, sum_xx, 0.0, ys[n], xs[n]);
    sum_y := ny; sum_xy := nxy; sum_x := nx; sum_xx := nxx;
    denom := kelmora.c_ch(lead, sum_y, sum_xy, sum_x, sum_xx, 0.0, n);
    slope := bb_ch(lead, sum_y, sum_xy, sum_x, sum_xx, 0.0, n, denom,
                   kelmora.b_ch(lead, sum_y, sum_xy, sum_x, sum_xx, 0.0, n, denom));
    intercept := y_ch(lead, sum_y, sum_xy, sum_x, sum_xx, 0.0, n, denom, slope);
    line := x_ch(lead, sum_y, sum_xy, sum_x, sum_xx, 0.0, n, denom, slope, intercept);
    writeln(n, ' c_ch=', hexstr(PQWord(@denom)^, 16), ' bb_ch=', hexstr(PQWord(@slope)^, 16),
            ' y_ch=', hexstr(PQWord(@intercept)^, 16), ' x_ch=', hexstr(PQWord(@line)^, 16));
  end;
end;
"""


def cases_program() -> str:
    """The road, then every case call, each printed as its number, its result's bits and MXCSR after
    it. Doubles are passed from their bits in memory: no constant is folded or loaded into the x87
    (which would quiet a signalling NaN) on the way."""
    doubles, ints, calls = [], [], []
    for number, (case, e) in enumerate(helpers.case_calls()):
        args = []
        for t, v in zip(e.arg_types, case.args):
            if t == "double":
                args.append(f"PDouble(@a[{len(doubles)}])^")
                doubles.append(str(tables.bits(v)))  # decimal: a $ literal is signed
            else:
                args.append(f"k[{len(ints)}]")
                ints.append(str(v))
        call = f"{e.library}.{e.name}({', '.join(args)})"
        if e.result == "double":
            calls.append(f"  r := {call};\n  writeln({number}, ' ', hexstr(PQWord(@r)^, 16), ' ', hexstr(GetMXCSR, 8));")
        else:
            calls.append(f"  ri := {call};\n  writeln({number}, ' ', hexstr(ri, 8), ' ', hexstr(GetMXCSR, 8));")
    return (f"program cases;\nuses kelmora, kelmora_exit;\n"
            f"const\n  a: array[0..{len(doubles) - 1}] of QWord = ({', '.join(doubles)});\n"
            f"  k: array[0..{len(ints) - 1}] of LongInt = ({', '.join(ints)});\n"
            f"var\n  r: Double;\n  ri: LongInt;\n\n{ROAD}\nbegin\n"
            "{$IFDEF WINDOWS_MXCSR}\n  SetMXCSR($1F80);\n{$ENDIF}\n"
            "  writeln('mxcsr ', hexstr(GetMXCSR, 8));\n  road;\n" + "\n".join(calls) + "\nend.\n")


def check_results(printed: str, start_mxcsr: int):
    """The program's output against the model's road and the cases' expected bits; MXCSR after
    every call as the program set it (helpers.mxcsr_kept): the whole word under Free Pascal's (an export that rounds
    gives it back bit for bit), its control bits under the Windows default (where an export that
    rounds computes directly, and may leave its own flags raised)."""
    lines = printed.lower().splitlines()
    assert lines[0] == f"mxcsr {start_mxcsr:08x}", lines[0]
    road = road_lines()
    assert lines[1:1 + len(road)] == road
    calls = helpers.case_calls()
    results = lines[1 + len(road):]
    assert len(results) == len(calls), f"the program stopped after {len(results)} of {len(calls)} calls"
    wrong = []
    for line, (number, (case, e)) in zip(results, enumerate(calls)):
        got_number, bits, mxcsr = line.split()
        assert int(got_number) == number
        value = tables.from_bits(int(bits, 16)) if e.result == "double" else int(bits, 16) - (int(bits, 16) >> 31 << 32)
        if not compare.same(case.expected, value):
            wrong.append(f"{e.library}.{e.name} (cases.tsv line {case.line}): expected {compare.show(case.expected)}, "
                         f"got {compare.show(value)}")
        if not helpers.mxcsr_kept(start_mxcsr, int(mxcsr, 16)):
            wrong.append(f"{e.library}.{e.name} (cases.tsv line {case.line}): MXCSR {mxcsr} after the call")
    assert not wrong, "\n".join(wrong)


def check_cases(edition, folder: Path, request):
    """In the default mode, where Integer is 16 bits (a unit that declares an int so passes the
    table's x = 65536 as 0), and in objfpc, where it is 32."""
    source = folder / "cases.pas"
    source.write_text(cases_program())
    for mode, defines, mxcsr in (("default", (), FPC_MXCSR), ("objfpc", ("WINDOWS_MXCSR",), WINDOWS_MXCSR)):
        exe = fpc(edition, folder, source, mode, defines=defines)
        called = {}
        for case, e in helpers.case_calls():
            called.setdefault(f"{e.library}.dll", set()).add(e.name)
        check_program(edition, exe, called)
        printed = run_here(edition, request, exe)
        if printed is not None:
            check_results(printed, mxcsr)


def test_a_pascal_program_gives_the_models_bits_under_both_mxcsr_states(edition, unzipped, request):
    check_cases(edition, unzipped, request)


def guides_cross_command(edition, guide: str, folder: Path) -> Path:
    """The guide's cross-compiling command for the edition, run in `folder` as written, with <fpc>
    a library folder laid out as Free Pascal installs one (units/<target>/rtl, here the RTL that
    scripts/install-fpc-cross built) and ppc386 on PATH. Debian's fpc.cfg is read, as a user's is."""
    _, target, rtl = COMPILERS[edition.name]
    (line,) = [ln for ln in guide.splitlines() if ln.startswith(f"fpc -T{target} ")]
    library = folder.parent / "fpc-library"
    (library / "units" / rtl.name).mkdir(parents=True)
    (library / "units" / rtl.name / "rtl").symlink_to(rtl)
    command = shlex.split(line.replace("<fpc>", str(library)))
    env = dict(os.environ, PATH=f"{FPC_CROSS / 'bin'}{os.pathsep}{os.environ['PATH']}")
    r = subprocess.run(command, cwd=folder, env=env, capture_output=True, text=True)
    assert r.returncode == 0, f"{line}: {r.stdout}{r.stderr}"
    return folder / "road.exe"


@pytest.mark.parametrize("build", ["strict", "the guide's command"])
def test_the_guides_pascal_road_gives_the_models_bits(edition, unzipped, request, build):
    """Built with warnings, notes and hints as errors in Free Pascal's default mode, and with the
    guide's own cross-compiling command."""
    guide = (unzipped / "GUIDE.md").read_text()
    (block,) = [b for b in re.findall(r"```pascal\n(.*?)```", guide, re.S) if b.startswith("program road;")]
    (unzipped / "road.pas").write_text(block)
    if build == "strict":
        exe = fpc(edition, unzipped, unzipped / "road.pas", mode="default")
    else:
        exe = guides_cross_command(edition, guide, unzipped)
    imports = {"kelmora_exit.dll": {"SUMy_ch", "SUMxy_ch", "SUMx_ch", "SUMxx_ch", "c_ch", "b_ch", "bb_ch", "y_ch", "x_ch"}}
    if build == "strict":
        check_program(edition, exe, imports)
    else:  # fpc.cfg strips the symbols that name the call sites: the imports only
        assert kelmora_imports(exe) == imports
    printed = run_here(edition, request, exe)
    if printed is not None:
        # Math.NaN, the lead handed back in row 1, has its sign bit set.
        expected = [line.replace(f"{POSITIVE_NAN:016x}", f"{POSITIVE_NAN | compare.SIGN_BIT:016x}")
                    for line in road_lines()]
        assert printed.lower().splitlines() == expected


# --- the checks above fail on a wrong unit ------------------------------------------------------

WRONG_UNITS = {
    # As a converted C header gives it: on win32 the caller removes the arguments again after each
    # call, and the stack is corrupted.
    "cdecl": ("win32", "kelmora.pas", lambda text: text.replace("; stdcall", "; cdecl"), (check_caller, check_cases)),
    # The name is not in the DLL: Windows refuses to start the program, Wine stops it at the call.
    "wrong name": ("win64", "kelmora_exit.pas", lambda text: text.replace("name 'SUMy_ch'", "name 'sumy_ch'"),
                   (check_caller, check_cases)),
    # Every int an Integer: the same names and calls, but in the default mode 16 bits, so x = 65536
    # reaches SUMxx_ch as 0. Only the results show it.
    "Integer": ("win64", "kelmora.pas", lambda text: text.replace(": LongInt", ": Integer"), (check_cases,)),
}


@pytest.mark.parametrize("edition, wrong", [pytest.param(helpers.EDITIONS[e], wrong, id=f"{e}-{wrong}")
                                             for wrong, (e, _, _, _) in WRONG_UNITS.items()])
def test_the_pascal_checks_fail_on_a_wrong_unit(edition, unzipped, request, wrong):
    _, unit, change, checks = WRONG_UNITS[wrong]
    if check_cases in checks and check_caller not in checks and edition.host not in request.config.kelmora_hosts:
        pytest.skip(f"only the results show it, and the {edition.name} host does not run here")
    text = (unzipped / unit).read_text()
    assert change(text) != text, "the change found nothing to change"
    (unzipped / unit).write_text(change(text))
    for check in checks:
        with pytest.raises(AssertionError):
            if check is check_caller:
                check_caller(edition, unzipped, "objfpc")
            else:
                check_cases(edition, unzipped, request)
