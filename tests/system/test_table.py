"""The export table against the reference model, which is written on its own, not from the table:
the names of each library, the alias groups, and the facts that the table's prose states (and so
kelmora.h and the guide): band edges, which side of an edge is inclusive, constants, and what each
exit test compares for each side; and the counts that prose made by no generator gives."""
import math
import re

import pytest

from helpers import ROOT
import kelmora_tables as tables
from kelmora_oracles import reference

ROWS = tables.read_exports()


def model(name, **args):
    return reference.MODELS[name](**args)


def test_each_library_has_the_models_names_and_shared_names_agree():
    for lib in tables.libraries():
        assert sorted(tables.exports_of(lib)) == sorted(reference.NAMES[lib]), lib
    assert set(tables.libraries()) == set(reference.NAMES)
    first = {}
    for e in ROWS:
        assert e.args[0] == ("double", "lead"), e.name
        other = first.setdefault(e.name, e)
        assert (other.args, other.result, other.serves) == (e.args, e.result, e.serves), e.name


def test_alias_groups_are_the_models():
    for e in ROWS:
        assert reference.same_function(e.name, e.serves), f"{e.name} serves {e.serves}, the model says not"
        assert e.is_alias == (e.name in reference.ALIASES), e.name


def after(x):
    return math.nextafter(x, math.inf)


def band_faults(e) -> list[str] | None:
    """A classifier's prose: "IN if LOWER < level <= UPPER or level is NaN, else OUT"."""
    m = re.fullmatch(r"(\S+) if ([\d.]+) < level <= ([\d.]+) or level is NaN, else (\S+)", e.returns)
    if not m:
        return None
    inside, lower, upper, outside = map(float, m.groups())
    said = {lower: outside, after(lower): inside, upper: inside, after(upper): outside, math.nan: inside}
    return [f"{e.name}({level!r}): the table says {v}, the model {model(e.name, level=level)}"
            for level, v in said.items() if model(e.name, level=level) != v]


def gap_faults(e) -> list[str] | None:
    """gap_ch's prose: "mag_hi if level > UPPER, else mag_lo if level <= LOWER, else mag_mid"."""
    m = re.match(r"the magnitude of level's band: mag_hi if level > ([\d.]+), else mag_lo if level <= ([\d.]+), "
                 r"else mag_mid", e.returns)
    if not m:
        return None
    upper, lower = map(float, m.groups())
    mags = dict(mag_hi=3.0, mag_mid=2.0, mag_lo=1.0, dir=1.0)
    said = {lower: 1.0, after(lower): 2.0, upper: 2.0, after(upper): 3.0}
    return [f"gap_ch(level={level!r}): the table says {v}, the model {model(e.name, level=level, **mags)}"
            for level, v in said.items() if model(e.name, level=level, **mags) != v]


def constant_faults(e) -> list[str] | None:
    """A constant's prose: its value, alone or "VALUE, always"."""
    m = re.fullmatch(r"(-?[\d.]+)(, always.*)?", e.returns)
    if not m:
        return None
    value = model(e.name, **{n: 0.0 for n in e.arg_names})
    if float(m[1]) == value and isinstance(value, int) == (e.result == "int"):
        return []
    return [f"{e.name}: the table says {m[1]} ({e.result}), the model {value!r}"]


def before(x):
    return math.nextafter(x, -math.inf)


COMPARED = {"bound": lambda bound: bound, "1.0 - bound": lambda bound: 1.0 - bound}
OPERATORS = {"<": lambda a, b: a < b, ">": lambda a, b: a > b}


def exit_test_faults(e) -> list[str] | None:
    """An exit test's prose: "1 if value OP X (side 1) or value OP Y (side -1), else 0; for any
    other side, that side", where X and Y are bound or 1.0 - bound, and OP < or > (strict). Read
    as it is, at each side's edge (the double it compares with and either neighbour, for a few
    bounds), for a NaN value and for sides other than 1 and -1."""
    compared, operator = "|".join(map(re.escape, COMPARED)), "|".join(OPERATORS)
    m = re.fullmatch(rf"1 if value ({operator}) ({compared}) \(side 1\) or value ({operator}) ({compared}) "
                     rf"\(side -1\), else 0; for any other side, that side(\. 1\.0 - bound is rounded to a "
                     rf"double before the comparison)?", e.returns)
    if not m:
        return None
    rules = {1: (OPERATORS[m[1]], COMPARED[m[2]]), -1: (OPERATORS[m[3]], COMPARED[m[4]])}
    said = {}
    for side, (holds, edge) in rules.items():
        for bound in (0.3, 0.1, 0.7, -2.5, 0.0):
            t = edge(bound)
            for value in (before(t), t, after(t)):
                said[(value, bound, side)] = int(holds(value, t))
            said[(math.nan, bound, side)] = 0
    for side in (0, 2, -5):
        said[(math.nan, 0.3, side)] = side
    return [f"{e.name}(value={value!r}, bound={bound!r}, side={side}): the table says {v}, "
            f"the model {model(e.name, value=value, bound=bound, side=side)}"
            for (value, bound, side), v in said.items() if model(e.name, value=value, bound=bound, side=side) != v]


CHECKS = {"band": (band_faults, gap_faults, constant_faults), "constant": (constant_faults,),
          "exit test": (exit_test_faults,)}


@pytest.mark.parametrize("export", [pytest.param(e, id=e.name) for e in ROWS if e.kind in CHECKS and not e.is_alias])
def test_the_prose_states_the_models_edges_and_constants(export):
    """A band edge, a constant or an exit test's comparison changed in the code and the model but
    not in the prose fails here; so does prose these checks cannot read, rather than going unchecked."""
    results = [check(export) for check in CHECKS[export.kind]]
    understood = [r for r in results if r is not None]
    assert understood, f"{export.name}: prose not understood: {export.returns}"
    assert understood[0] == []


def test_the_stated_exact_range_of_the_square_is_where_it_is_exact():
    (limit,) = {int(m) for e in ROWS for m in re.findall(r"exact for \|x\| <= (\d+)", e.returns)}
    assert limit * limit < 2**53 < (limit + 1) ** 2


NUMBER_WORDS = dict(zip(("one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen "
                         "sixteen seventeen eighteen nineteen twenty").split(), range(1, 21)))
# How the prose no generator fills names a library: its DLL, or the package's module.
PROSE_NAMES = {"kelmora.dll": "kelmora", "kelmora_exit.dll": "kelmora_exit", "kelmora.indicator": "kelmora",
               "kelmora.exit": "kelmora_exit"}


def counts_stated(text: str) -> list[tuple[str, str, int]]:
    """(library, what, count) for each "`LIBRARY` ... (N exports)" and "N fixed parameters" (of
    the library the sentence names) in text."""
    names = "|".join(map(re.escape, PROSE_NAMES))
    out = [(PROSE_NAMES[m[1]], "exports", int(m[2]))
           for m in re.finditer(rf"`?({names})`?[^()\n]{{0,40}}\((\d+) exports?\)", text)]
    for sentence in re.split(r"\n\n|\n- ", text):
        for m in re.finditer(rf"\b(\d+|{'|'.join(NUMBER_WORDS)}) fixed (?:exit )?parameters", sentence, re.I):
            (library,) = {PROSE_NAMES[n] for n in re.findall(names, sentence)}
            out.append((library, "fixed parameters", int(NUMBER_WORDS.get(m[1].lower(), m[1]))))
    return out


def test_counts_in_prose_that_no_generator_fills_are_the_models():
    """README.md, the package's README (its wheel's description) and the notes for developers are
    not made from the table: any count they give of a library's exports, or of its fixed
    parameters (its constants' functions), must be the reference model's. The guide and
    README.txt count through the generator (test_codegen.py)."""
    constants = {lib: len({e.serves for e in tables.exports_of(lib).values() if e.kind == "constant"})
                 for lib in tables.libraries()}
    said = {"exports": {lib: len(names) for lib, names in reference.NAMES.items()}, "fixed parameters": constants}
    wrong = [f"{path}: {library} has {said[what][library]} {what}, not {count}"
             for path in ("README.md", "python/README.md", "docs/developer.md", "docs/guide.md.in")
             for library, what, count in counts_stated((ROOT / path).read_text()) if count != said[what][library]]
    assert not wrong


def test_the_prose_counts_are_read_where_they_are_stated():
    """The reader of the test above finds each form it looks for, and the library a sentence names."""
    text = ("- `kelmora.indicator` (13 exports) and `kelmora.exit` (25 exports) hold each export.\n"
            "- `kelmora.dll` (indicator): the sums, four fixed parameters, and a band.\n"
            "- `kelmora_exit.dll` (exit): 9 fixed exit parameters.\n")
    assert counts_stated(text) == [("kelmora", "exports", 13), ("kelmora_exit", "exports", 25),
                                   ("kelmora", "fixed parameters", 4), ("kelmora_exit", "fixed parameters", 9)]
