"""The export table (core/exports.tsv) and the table of cases (tests/cases.tsv)."""
from __future__ import annotations

import functools
import math
import struct
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
EXPORTS_TSV = ROOT / "core" / "exports.tsv"
CASES_TSV = ROOT / "tests" / "cases.tsv"
LIBRARIES = ("kelmora", "kelmora_exit")
SIZES = {"double": 8, "int": 4}
INT_MIN, INT_MAX = -(2**31), 2**31 - 1
# The functions (by `serves`) that round in SSE and so run under the MXCSR guard. Every other
# export hands back a constant or decides on the bits of its arguments: no SSE arithmetic, no SSE
# compare, no access to MXCSR.
ROUNDING = frozenset({"SUMy_ch", "SUMxy_ch", "SUMx_ch", "SUMxx_ch", "c_ch", "b_ch", "y_ch", "x_ch", "exrsi_ch"})


@dataclass(frozen=True)
class Export:
    library: str
    name: str
    args: tuple[tuple[str, str], ...]  # (type, name) in order
    bytes: int
    result: str  # "double" or "int"
    serves: str  # the function behind the name; alias groups share it

    @property
    def arg_types(self) -> tuple[str, ...]:
        return tuple(t for t, _ in self.args)

    @property
    def arg_names(self) -> tuple[str, ...]:
        return tuple(n for _, n in self.args)

    def signature(self) -> str:
        return ", ".join(f"{t} {n}" for t, n in self.args)


class AnyNan:
    """An expected NaN made by arithmetic: any NaN matches. Its sign and payload are the CPU's
    and the compiler's order of operands, not part of the contract."""

    def __repr__(self):
        return "any NaN"


ANY_NAN = AnyNan()
SIGN_BIT, QUIET_BIT = 1 << 63, 1 << 51


@dataclass(frozen=True)
class PassedNan:
    """An expected NaN handed back unchanged: these bits, quieted (a signalling NaN comes back
    with its quiet bit set and nothing else changed), and with `either_sign` (a negated gap_ch
    magnitude: a multiply by -1.0 keeps a NaN's sign) the sign bit is free."""
    bits: int
    either_sign: bool = False

    def allows(self, actual_bits: int) -> bool:
        allowed = {self.bits | QUIET_BIT}
        if self.either_sign:
            allowed |= {b ^ SIGN_BIT for b in allowed}
        return actual_bits in allowed

    def __repr__(self):
        return f"NaN {self.bits:016x} handed back{' (either sign)' if self.either_sign else ''}"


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
        if len(f) != 6:
            raise ValueError(f"{path}:{line_no}: expected 6 columns")
        args = tuple(tuple(a.split()) for a in f[2].split(","))
        out.append(Export(f[0], f[1], args, int(f[3]), f[4], f[5]))
    return tuple(out)


@functools.cache
def _by_name() -> dict[str, Export]:
    return {e.name: e for e in read_exports()}  # shared names carry one list in both DLLs


def export_named(name: str) -> Export | None:
    return _by_name().get(name)


def exports_of(library: str) -> dict[str, Export]:
    return {e.name: e for e in read_exports() if e.library == library}


def bits(d: float) -> int:
    return struct.unpack("<Q", struct.pack("<d", d))[0]


def from_bits(b: int) -> float:
    return struct.unpack("<d", struct.pack("<Q", b))[0]


def parse_double(text: str) -> float:
    """An exact double: a hex float, inf, -inf, nan, a decimal, or raw:<16 hex digits>."""
    t = text.strip().lower()
    if t.startswith("raw:"):
        if len(t) != 20 or not all(c in "0123456789abcdef" for c in t[4:]):
            raise ValueError(f"a bit pattern takes 16 hex digits: {text!r}")
        return from_bits(int(t[4:], 16))
    if t.startswith(("0x", "-0x", "+0x")):
        return float.fromhex(t)
    return float(t)  # decimal, inf, nan: correctly rounded by Python


def parse_int(text: str) -> int:
    v = int(text.strip(), 10)
    if not INT_MIN <= v <= INT_MAX:
        raise OverflowError(f"{text!r} does not fit in a 32-bit int")
    return v


def parse_value(type_: str, text: str):
    return parse_int(text) if type_ == "int" else parse_double(text)


def parse_expected(type_: str, text: str):
    """A case's expected result: as parse_value, except that `nan` means any NaN."""
    value = parse_value(type_, text)
    if type_ == "double" and math.isnan(value) and not text.strip().lower().startswith("raw:"):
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


def same(expected, actual) -> bool:
    """Bit for bit, NaNs too: +0.0 is not -0.0; only ANY_NAN and PassedNan allow other bits."""
    if isinstance(expected, int) or isinstance(actual, int):
        return type(expected) is type(actual) and expected == actual
    if expected is ANY_NAN:
        return math.isnan(actual)
    if isinstance(expected, PassedNan):
        return math.isnan(actual) and expected.allows(bits(actual))
    return bits(expected) == bits(actual)


def show(v) -> str:
    if isinstance(v, (int, AnyNan, PassedNan)):
        return str(v)
    return f"{v!r} ({v.hex()}, bits {bits(v):016x})"


def markdown_table() -> str:
    """The README's table of exports: one row per name, with the DLLs that carry it."""
    libraries: dict[str, list[str]] = {}  # in table order
    for e in read_exports():
        libraries.setdefault(e.name, []).append(e.library)
    lines = ["| export | DLL | arguments | bytes | result | alias of |", "|---|---|---|---:|---|---|"]
    for name, libs in libraries.items():
        e = export_named(name)
        alias = f"`{e.serves}`" if e.serves != name else ""
        dlls = ", ".join(f"{lib}.dll" for lib in libs)
        lines.append(f"| `{name}` | {dlls} | {e.signature()} | {e.bytes} | {e.result} | {alias} |")
    return "\n".join(lines)


if __name__ == "__main__":
    print(markdown_table())
