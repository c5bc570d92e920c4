"""The code generator's command line and its counts: bad input gets one line and an exit code and
leaves no file; an unchanged output keeps its time; the guide and README.txt state each library's
number of names as the reference model has them; each row's call column, as the export's definition."""
import dataclasses
import os
import re
import subprocess
import sys

import pytest

from helpers import ROOT
from kelmora_codegen import wrappers
from kelmora_oracles import reference
import kelmora_tables as tables


def generate(*argv, check=True):
    run = subprocess.run([sys.executable, "-m", "kelmora_codegen", *map(str, argv)], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(str(ROOT / d) for d in ("model", "codegen"))})
    if check:
        assert run.returncode == 0, run.stderr
    return run


@pytest.mark.parametrize("argv, code, says", [
    ((), 2, "python3 -m kelmora_codegen wrappers OUT LIBRARY"),
    (("nonsense", "OUT"), 2, "no mode 'nonsense'"),
    (("def",), 2, "no output file"),
    (("def", "OUT", "kelmora", "dll"), 2, "takes LIBRARY dll|implib win32|win64 after OUT, not 2 arguments"),
    (("def", "OUT", "kelmora_entry", "dll", "win32"), 2, "no library 'kelmora_entry'"),
    (("def", "OUT", "kelmora", "dll", "win16"), 2, "'win16' is not one of win32|win64"),
    (("def", "OUT", "kelmora", "dll", "win"), 2, "'win' is not one of win32|win64"),  # a part of one is none
    (("header", "OUT", "1.1"), 1, "a version is MAJOR.MINOR.PATCH, not '1.1'"),
    (("guide", "OUT", "no-such-template.md.in", "win32", "1.1.0"), 1, "no-such-template.md.in"),
    # One command, two jobs: the good one's file is not written either.
    (("def", "OUT", "kelmora", "dll", "win32", "+", "header", "OUT2", "1.1"), 1, "not '1.1'"),
    (("def", "OUT", "kelmora", "dll", "win32", "+"), 2, "no mode ''"),
], ids=lambda v: v if isinstance(v, str) else None)
def test_bad_input_gets_its_line_and_code_and_writes_nothing(tmp_path, argv, code, says):
    argv = tuple(tmp_path / a.lower() if a.startswith("OUT") else a for a in argv)
    run = generate(*argv, check=False)
    assert (run.returncode, run.stdout) == (code, "")
    assert says in run.stderr
    if argv and argv[0] in ("nonsense", "def", "header", "guide"):
        assert len(run.stderr.splitlines()) == 1, run.stderr
    assert list(tmp_path.iterdir()) == []


def test_jobs_joined_by_a_plus_write_what_each_writes_alone(tmp_path):
    jobs = [("def", "kelmora.def", "kelmora", "implib", "win64"), ("header", "kelmora.h", "1.1.0"),
            ("pascal", "kelmora_exit.pas", "kelmora_exit")]
    for mode, name, *args in jobs:
        generate(mode, tmp_path / "alone" / name, *args)
    joined = []
    for mode, name, *args in jobs:
        joined += ["+", mode, tmp_path / "joined" / name, *args]
    generate(*joined[1:])
    for _, name, *_ in jobs:
        assert (tmp_path / "joined" / name).read_bytes() == (tmp_path / "alone" / name).read_bytes()


def test_an_unchanged_output_keeps_its_time_and_a_stale_one_is_replaced(tmp_path):
    out = tmp_path / "kelmora.def"
    generate("def", out, "kelmora", "implib", "win32")
    text = out.read_text()
    assert text.startswith("; Generated from core/exports.tsv by python3 -m kelmora_codegen def: do not edit.\n"
                           "LIBRARY kelmora.dll\nEXPORTS\n  period_ch@8\n")  # double lead: 8 bytes on win32
    old = 1_000_000_000  # a time long past: a rewrite would move it
    os.utime(out, ns=(old, old))
    generate("def", out, "kelmora", "implib", "win32")
    assert out.stat().st_mtime_ns == old
    out.write_text("stale\n")
    generate("def", out, "kelmora", "implib", "win32")
    assert out.read_text() == text
    assert sorted(p.name for p in tmp_path.iterdir()) == ["kelmora.def"]  # no partial file left


@pytest.mark.parametrize("mode, template, extra", [
    ("guide", "docs/guide.md.in", ("win64",)),
    ("readme", "tools/release/README.txt.in", ()),
])
def test_counts_of_names_are_the_models(tmp_path, mode, template, extra):
    assert "@NAMES" in (ROOT / template).read_text()  # the template counts through the generator
    out = tmp_path / "out"
    generate(mode, out, ROOT / template, *extra, "1.1.0")
    text = out.read_text()
    assert "@NAMES" not in text
    # "`kelmora.dll`, the indicator library (N exports)" or "kelmora.dll (indicator, N exports)"
    for library, title in (("kelmora", "indicator"), ("kelmora_exit", "exit")):
        stated = re.findall(rf"{library}\.dll`?,? (?:the )?\(?{title}(?: library \(|, )(\d+) exports", text)
        assert stated == [str(len(reference.NAMES[library]))], (library, stated)
    if mode == "guide":
        both = sum(len(names) for names in reference.NAMES.values())
        assert f"carry the {both} exports" in text


def test_a_count_of_an_unknown_library_is_an_error(tmp_path):
    template = tmp_path / "guide.md.in"
    template.write_text("kelmora_entry.dll has @NAMES kelmora_entry@ exports.\n")
    run = generate("guide", tmp_path / "GUIDE.md", template, "win32", "1.1.0", check=False)
    assert run.returncode == 1
    assert "@NAMES kelmora_entry@: no library 'kelmora_entry'" in run.stderr
    assert not (tmp_path / "GUIDE.md").exists()


@pytest.mark.parametrize("blocked", ["a folder in its place", "its temporary file unwritable"])
def test_a_failed_write_says_so_and_leaves_neither_the_output_nor_a_partial_file(tmp_path, blocked):
    """The output cannot be replaced (a folder of that name), or its temporary file cannot be
    written whole (/dev/full in its place, as a full disk): the run fails with one line and leaves
    no kelmora.def, no temporary file beside it, and the second job's output unwritten too."""
    out = tmp_path / "kelmora.def"
    if blocked == "a folder in its place":
        (out / "inside").mkdir(parents=True)
    else:
        (tmp_path / "kelmora.def.partial").symlink_to("/dev/full")
    run = generate("def", out, "kelmora", "dll", "win32", "+", "header", tmp_path / "kelmora.h", "1.1.0", check=False)
    assert (run.returncode, run.stdout) == (1, "")
    assert len(run.stderr.splitlines()) == 1 and str(out) in run.stderr, run.stderr
    left = sorted(p.name for p in tmp_path.iterdir())
    assert left == (["kelmora.def"] if blocked == "a folder in its place" else []), left
    assert not out.is_file()


def row(name, **changes):
    return dataclasses.replace(tables.export_named(name), **changes)


# (the row, what its definition returns or the refusal), worked out from the row by hand.
CALLS = [
    (row("period_ch"), "kelmora::kPeriod"),
    (row("ATRHI_ch"), "kelmora::boundary::constant<kelmora::kAtrHi>()"),
    (row("exreg_ch"), "kelmora::exit_reg(value, bound, side)"),
    # sum_yy: the last double argument no row's core expression names, 10 bytes from the block's end
    (row("SUMy_ch"), "kelmora::boundary::guarded(kelmora::boundary::Scratch{sum_yy}, kelmora::next_sum_y, sum_y, y)"),
    (row("SUMyy_ch"), "kelmora::boundary::unguarded(kelmora::boundary::Scratch{sum_yy}, kelmora::next_sum_yy)"),
    # lead: the row has no double argument that no row names (b_ch names lead), so its last unnamed one
    (row("gap_ch"), "kelmora::boundary::unguarded(kelmora::boundary::Scratch{lead}, kelmora::gap_magnitude, level, "
                    "mag_hi, mag_mid, mag_lo, dir)"),
    (row("rsi_ch"), "kelmora::boundary::unguarded(kelmora::boundary::Scratch{lead}, kelmora::rsi_band, level, "
                    "kelmora::boundary::in_memory::kOutOfBand)"),
    (row("SUMy_ch", call="unguarded", rounds=False),
     "kelmora::boundary::unguarded(kelmora::boundary::Scratch{sum_yy}, kelmora::next_sum_y, sum_y, y)"),
    (row("period_ch", call="direct"), "needs a call of a core function, not kPeriod"),
    (row("SUMy_ch", call="constant"), "names one core constant, not next_sum_y(sum_y, y)"),
    (row("rsi_ch", call="guarded", rounds=True), "arguments only, not rsi_band(level, kOutOfBand)"),
    (row("SUMyy_ch", call="guarded", rounds=True), "arguments only, not next_sum_yy()"),
    (row("rsi_ch", call="direct"), "a direct call hands back an int"),
    (row("regp_ch", core="regp_band(lead, level)"), "no double argument left"),
]


@pytest.mark.parametrize("export, expected", CALLS, ids=[f"{e.name} {e.call}" for e, _ in CALLS])
def test_the_call_column_says_how_each_definition_reaches_the_core(export, expected):
    read = {w for e in tables.read_exports() for w in re.findall(wrappers.IDENTIFIER, e.core)}
    if expected.startswith("kelmora::"):
        assert wrappers.call(export, read)[1] == expected
    else:
        with pytest.raises(ValueError, match=re.escape(expected)):
            wrappers.call(export, read)


@pytest.mark.parametrize("rounds, call", [("no", "guarded"), ("yes", "unguarded"), ("yes", "direct"),
                                          ("no", "wrapped")])
def test_a_call_that_disagrees_with_rounds_or_is_unknown_is_refused(tmp_path, rounds, call):
    """guarded exactly when the row rounds: the MXCSR guard and the rules the machine code is held
    to (no MXCSR in what does not round) follow one column each, and must say the same."""
    row = "\t".join(["kelmora", "SUMy_ch", "double lead, double y", "double", "SUMy_ch", "running sum", rounds, call,
                     "next_sum_y(lead, y)", "lead + y"])
    table = tmp_path / "exports.tsv"
    table.write_text(f"# a comment\n{row}\n")
    with pytest.raises(ValueError, match=rf"exports.tsv:2: SUMy_ch: .* not '{call}' with rounds {rounds}"):
        tables.read_exports(table)


@pytest.mark.parametrize("mode, args, first", [
    ("def", ("kelmora", "dll", "win64"), "; Generated from core/exports.tsv by python3 -m kelmora_codegen def: do not edit."),
    ("bench-def", ("kelmora",), "; Generated from core/exports.tsv by python3 -m kelmora_codegen bench-def: do not edit."),
    ("version-script", ("kelmora",),
     "/* Generated from core/exports.tsv by python3 -m kelmora_codegen version-script: do not edit. */"),
    ("wrappers", ("kelmora_exit",),
     "// The exports of kelmora_exit. Generated from core/exports.tsv by python3 -m kelmora_codegen wrappers: do not "
     "edit."),
    ("bindings", (), "// Generated from core/exports.tsv by python3 -m kelmora_codegen bindings: do not edit."),
    ("aliases", ("kelmora",), "--defsym=ATRLO_ch=ATRHI_ch"),  # an ld response file takes no comment
])
def test_a_generated_file_says_where_it_comes_from(tmp_path, mode, args, first):
    """The files of the build folder a maintainer might open and edit say on their first line
    that the table makes them (the build's own use of each proves its tool takes the line)."""
    generate(mode, tmp_path / "out", *args)
    assert (tmp_path / "out").read_text().splitlines()[0] == first


# name -> the bytes a win32 callee removes, counted by hand (a double 8, an int 4)
REMOVED = {"period_ch": 8, "gap_ch": 48, "SUMy_ch": 60, "c_ch": 52, "b_ch": 60, "x_ch": 76, "exrsi_ch": 28}
ENTRY = re.compile(r"^\*\*(`[^\n]+`)\*\* \(([^\n]+)\)\n\n```c\n((?:[^\n]*\n)*?)```\nReturns ([^\n]*)$", re.M)


@pytest.mark.parametrize("edition", ["win32", "win64"])
def test_the_guides_entry_for_each_function_gives_its_names_dlls_and_the_bytes_removed(tmp_path, edition):
    """The guide's part on every export, against the reference model: one entry per function with
    every name of its alias group, the DLLs that carry those names, a declaration per name, and on
    win32 alone the bytes the callee removes."""
    generate("guide", tmp_path / "GUIDE.md", ROOT / "docs" / "guide.md.in", edition, "1.1.0")
    entries = ENTRY.findall((tmp_path / "GUIDE.md").read_text())
    groups = {}
    for name in {n for names in reference.NAMES.values() for n in names}:
        groups.setdefault(reference.ALIASES.get(name, name), set()).add(name)
    assert sorted(sorted(re.findall(r"`(\w+)`", t)) for t, *_ in entries) == sorted(map(sorted, groups.values()))
    removed = {}
    for title, dlls, code, returns in entries:
        names = re.findall(r"`(\w+)`", title)
        assert dlls == " and ".join(f"{lib}.dll" for lib in reference.NAMES if names[0] in reference.NAMES[lib])
        declared = re.findall(r"^(?:double|int) (\w+)\((.*)\);$", code, re.M)
        assert [n for n, _ in declared] == names
        assert (len(names) > 1) == (f" {' and '.join([', '.join(names[:-1]), names[-1]])} are one function." in returns)
        said = re.search(r"The callee removes (\d+) bytes of arguments\.$", returns)
        if edition == "win64":
            assert said is None, names
            continue
        by_hand = sum({"double": 8, "int": 4}[a.split()[0]] for a in declared[0][1].split(", "))
        assert said and int(said[1]) == by_hand, names
        removed |= {n: int(said[1]) for n in names}
    if edition == "win32":
        assert {n: removed[n] for n in REMOVED} == REMOVED
