"""The code generator's command line and its counts: bad input gets one line and an exit code and
leaves no file; an unchanged output keeps its time; the guide and README.txt state each library's
number of names as the reference model has them."""
import os
import re
import subprocess
import sys

import pytest

from helpers import ROOT
from kelmora_judge import reference


def generate(*argv, check=True):
    run = subprocess.run([sys.executable, "-m", "kelmora_codegen", *map(str, argv)], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": str(ROOT / "codegen")})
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
    assert text.startswith("LIBRARY kelmora.dll\nEXPORTS\n  period_ch@8\n")  # double lead: 8 bytes on win32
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
