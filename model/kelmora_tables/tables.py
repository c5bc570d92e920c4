"""The export table (core/exports.tsv) and the table of cases (core/cases.tsv), read for every
Python tool: the release generator, kelmora-call, the benchmark and the tests."""
from __future__ import annotations

import dataclasses
import functools
import math
import re
from dataclasses import dataclass
from pathlib import Path

from .numbers import parse_double, parse_int

ROOT = Path(__file__).resolve().parents[2]
EXPORTS_TSV = ROOT / "core" / "exports.tsv"
CASES_TSV = ROOT / "core" / "cases.tsv"
SIZES = {"double": 8, "int": 4}  # bytes of an argument on the win32 stack
# How an export's definition reaches the core (the table's call column; kelmora_codegen.wrappers).
CALLS = ("constant", "direct", "guarded", "unguarded")


@dataclass(frozen=True)
class Export:
    library: str
    name: str
    args: tuple[tuple[str, str], ...]  # (type, name) in order
    result: str  # "double" or "int"
    serves: str  # the function behind the name; alias groups share it
    kind: str  # constant, band, running sum, least squares, line or exit test
    rounds: bool  # rounds in SSE, under the MXCSR guard; else no SSE arithmetic or compare, no MXCSR
    call: str  # one of CALLS: how its definition reaches the core
    core: str  # the core's expression of the result (the unit tests call it)
    returns: str  # what it returns, as the user's guide and the header say it

    @property
    def is_alias(self) -> bool:
        return self.serves != self.name

    @property
    def reads_arguments(self) -> bool:
        """Whether its result depends on any argument: the core expression names one."""
        return any(re.search(rf"\b{name}\b", self.core) for name in self.arg_names)

    @property
    def arg_types(self) -> tuple[str, ...]:
        return tuple(t for t, _ in self.args)

    @property
    def arg_names(self) -> tuple[str, ...]:
        return tuple(n for _, n in self.args)

    @property
    def bytes(self) -> int:
        """What its arguments take on a win32 stack, and so what a stdcall callee removes."""
        return sum(SIZES[t] for t in self.arg_types)

    def signature(self) -> str:
        return ", ".join(f"{t} {n}" for t, n in self.args)


class AnyNan:
    """An expected NaN made by arithmetic: any NaN matches. Its sign and payload are the CPU's
    and the compiler's order of operands, not part of the contract."""

    def __repr__(self):
        return "any NaN"


ANY_NAN = AnyNan()


@dataclass(frozen=True)
class Case:
    name: str
    args: tuple  # floats and ints, in the order of the argument list
    expected: float | int | AnyNan  # a raw NaN is a float: its exact bits
    origin: str
    line: int


def _rows(path: Path):
    for line_no, line in enumerate(path.read_text().splitlines(), 1):
        if line and not line.startswith("#"):
            yield line_no, line.split("\t")


@functools.cache
def read_exports(path: Path = EXPORTS_TSV) -> tuple[Export, ...]:
    out = []
    for line_no, f in _rows(path):
        if len(f) != 10 or f[6] not in ("yes", "no"):
            raise ValueError(f"{path}:{line_no}: expected 10 columns, the seventh yes or no")
        args = tuple(tuple(a.split()) for a in f[2].split(","))
        e = Export(f[0], f[1], args, f[3], f[4], f[5], f[6] == "yes", f[7], f[8], f[9])
        if not e.is_alias and (e.call not in CALLS or (e.call == "guarded") != e.rounds):
            raise ValueError(f"{path}:{line_no}: {e.name}: the call is one of {', '.join(CALLS)}, and guarded "
                             f"exactly when it rounds, not {e.call!r} with rounds {f[6]}")
        out.append(e)
    # An alias row says "-" for what the name it serves says.
    served = {e.name: e for e in out if not e.is_alias}
    return tuple(dataclasses.replace(e, call=served[e.serves].call, core=served[e.serves].core,
                                     returns=served[e.serves].returns)
                 if e.is_alias else e for e in out)


@functools.cache
def _by_name() -> dict[str, Export]:
    return {e.name: e for e in read_exports()}  # shared names carry one list in both DLLs


def libraries() -> tuple[str, ...]:
    """The libraries of the table, in the order it first names them."""
    return tuple(dict.fromkeys(e.library for e in read_exports()))


def export_named(name: str) -> Export | None:
    return _by_name().get(name)


def exports_of(library: str) -> dict[str, Export]:
    return {e.name: e for e in read_exports() if e.library == library}


def parse_value(type_: str, text: str):
    return parse_int(text) if type_ == "int" else parse_double(text)


def parse_expected(type_: str, text: str):
    """A case's expected result: as parse_value, except that `nan` means any NaN."""
    value = parse_value(type_, text)
    if type_ == "double" and math.isnan(value) and not text.lower().startswith("raw:"):
        return ANY_NAN
    return value


def read_cases(path: Path = CASES_TSV) -> list[Case]:
    out = []
    for line_no, f in _rows(path):
        if len(f) != 4:
            raise ValueError(f"{path}:{line_no}: expected 4 columns")
        e = export_named(f[0])
        if e is None:
            raise ValueError(f"{path}:{line_no}: no export {f[0]!r}")
        texts = f[1].split(" ")
        if len(texts) != len(e.args):
            raise ValueError(f"{path}:{line_no}: {e.name} takes {len(e.args)} arguments")
        args = tuple(parse_value(t, s) for t, s in zip(e.arg_types, texts))
        out.append(Case(e.name, args, parse_expected(e.result, f[2]), f[3], line_no))
    return out
