"""The series a fit reads: a CSV of one row per line, as a user has it.

The file is UTF-8 text (a leading byte-order mark, as spreadsheets write one, is taken off).
Blank lines and lines starting with # are skipped. A first line whose cells are all words is a
header (with --x or --y the first line must be one); a first line of numbers alone (nan and inf
included) is a row; a first line of both is refused, as neither can be told. A header's names
pick the columns, and no two may be the same (in any case). y is the column named by --y, else
the column named y, else the only column or the last of two; more columns need --y. x is the
int column named by --x, else the column named x; without one, x = 1, 2, 3, ... Any other
column (a date, a time, a volume) is left alone. Without a header, a row is "y" or "x,y", every
row as wide as the first.

A cell that is not a number (or not a whole number within 32 bits, for x; digits are ASCII
0-9) stops the read with its line, row, column and the cell itself, cut to a readable length.
"""
from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

import numpy as np

from kelmora_tables import INT_MAX, INT_MIN, quoted

from .values import UsageError, parse_double, parse_int

# Cells of these characters alone, as nearly every real series has them, are read at once by
# float() and int(): over these characters their grammar is the number parser's decimal (no
# underscores, no words such as "infinity"), and they round the same. A column with any other
# character, or a cell they refuse, takes the parser cell by cell.
PLAIN_DOUBLE = frozenset("0123456789.eE+-")
PLAIN_INT = frozenset("0123456789+-")


@dataclass(frozen=True)
class Series:
    xs: np.ndarray  # int32
    ys: np.ndarray  # float64
    x_column: str | None  # the column x came from; None: x = 1, 2, 3, ...
    y_column: str  # the column y came from ("y" for a series without a header)


def _names(header: list[str]) -> str:
    """The header's names for a message: each cut, and no more than a dozen of them."""
    shown = ", ".join(map(quoted, header[:12]))
    return shown + (f" and {len(header) - 12} more" if len(header) > 12 else "")


def _column(header: list[str], name: str, path: str) -> int:
    found = [k for k, h in enumerate(header) if h == name] or \
            [k for k, h in enumerate(header) if h.lower() == name.lower()]
    if not found:
        raise UsageError(f"{path}: no column {quoted(name)} (the header has {_names(header)})")
    return found[0]


def _pick(header: list[str], x_name: str | None, y_name: str | None, path: str) -> tuple[int | None, int]:
    lower = [h.lower() for h in header]
    x = _column(header, x_name, path) if x_name else (lower.index("x") if "x" in lower else None)
    if y_name:
        y = _column(header, y_name, path)
    elif "y" in lower:
        y = lower.index("y")
    elif len(header) <= 2 and len(header) - 1 != x:
        y = len(header) - 1
    else:
        raise UsageError(f"{path}: which column is y? Name it with --y (the header has {_names(header)})")
    if x == y:
        raise UsageError(f"{path}: x and y are both column {quoted(header[y])}")
    return x, y


def _is_number(cell: str) -> bool:
    try:
        parse_double(cell)
    except UsageError:
        return False
    return True


def _is_header(cells: list[str], line: str) -> bool:
    """A first line of words is a header, one of numbers a row; one of both is neither, and is
    refused rather than guessed (a header's name that reads as a number, or a row with a bad
    cell). line: where it is, for the message."""
    numbers = [_is_number(c) for c in cells]
    if all(numbers):
        return False
    if not any(numbers):
        return True
    k, j = numbers.index(True), numbers.index(False)
    raise UsageError(f"{line}: column {j + 1}: {quoted(cells[j])} is not a number, and column {k + 1} "
                     f"({quoted(cells[k])}) is: a first line is a header (names alone) or a row (numbers alone)")


def _foreign_digit(cells: list[str], line: str):
    """Refuses a digit of another script (full-width, Arabic-Indic, ...) in the first line, which
    would otherwise make a row of such digits a header."""
    for k, cell in enumerate(cells):
        if any(c.isdigit() and not c.isascii() for c in cell):
            raise UsageError(f"{line}: column {k + 1}: {quoted(cell)} has a digit other than 0-9")


def _unique(header: list[str], line: str):
    """No two columns of one name: a name picks a column, and the columns are looked up in any case."""
    seen: dict[str, int] = {}
    for k, name in enumerate(header):
        if not name:
            continue  # an unnamed column (a spreadsheet's index) is never picked
        j = seen.setdefault(name.lower(), k)
        if j != k:
            raise UsageError(f"{line}: column {k + 1}: {quoted(name)} names column {j + 1} too; "
                             "a column is picked by its name, so each name must be its own")


def read_text(path: str) -> str:
    """The file as text: UTF-8, its byte-order mark taken off; anything else refused with where."""
    try:
        data = Path(path).read_bytes()
    except FileNotFoundError:
        raise UsageError(f"{path}: no such file") from None
    except IsADirectoryError:
        raise UsageError(f"{path}: a folder, not a file") from None
    except OSError as e:
        raise UsageError(f"{path}: cannot be read ({e.strerror or e})") from None
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        line = data.count(b"\n", 0, e.start) + 1
        raise UsageError(f"{path}:{line}: not UTF-8 text (byte 0x{data[e.start]:02x}): "
                         "save the series as UTF-8 (or ASCII)") from None
    if "\0" in text:
        line = text.count("\n", 0, text.index("\0")) + 1
        raise UsageError(f"{path}:{line}: a NUL character: not a text file")
    return text.removeprefix("\ufeff")


def read_series(path: str, x_name: str | None = None, y_name: str | None = None) -> Series:
    text = read_text(path)
    lines = text.splitlines()
    numbers = range(1, len(lines) + 1)  # each kept line's number in the file
    if "#" in text or not all(map(str.strip, lines)):
        kept = [(k, ln) for k, ln in enumerate(lines, 1) if ln.strip() and not ln.lstrip().startswith("#")]
        numbers, lines = [k for k, _ in kept], [ln for _, ln in kept]
    header = None
    if lines:
        first, where_first = [f.strip() for f in lines[0].split(",")], f"{path}:{numbers[0]}"
        _foreign_digit(first, where_first)
        if x_name or y_name or _is_header(first, where_first):
            _unique(first, where_first)
            header = first
            numbers, lines = numbers[1:], lines[1:]
    if header is not None:
        x, y = _pick(header, x_name, y_name, path)
        width, names = len(header), header
    else:
        width = len(lines[0].split(",")) if lines else 1
        if width not in (1, 2):
            raise UsageError(f"{path}:{numbers[0]}: expected 1 or 2 comma-separated fields")
        x, y = (0 if width == 2 else None), width - 1
        names = ["x", "y"] if width == 2 else ["y"]
    if not lines:
        raise UsageError(f"{path}: no rows")
    if len(lines) > INT_MAX:
        raise UsageError(f"{path}: too many rows for an int count")
    if width == 1 and "," not in "".join(lines):
        columns = [lines]
    else:
        cells = [ln.split(",") for ln in lines]
        for k, row in enumerate(cells):
            if len(row) != width:
                raise UsageError(f"{path}:{numbers[k]}: expected {width} comma-separated fields")
        columns = list(zip(*cells))

    def where(k: int, column: int) -> str:
        return f"{path}:{numbers[k]}: row {k + 1}, column {quoted(names[column])}"

    ys = _doubles(list(map(str.strip, columns[y])), lambda k: where(k, y))
    if x is None:
        xs = np.arange(1, len(lines) + 1, dtype=np.int64)
    else:
        xs = _ints(list(map(str.strip, columns[x])), lambda k: where(k, x))
    return Series(xs.astype(np.int32), ys, names[x] if x is not None else None, names[y])


def _doubles(texts: list[str], where) -> np.ndarray:
    return _read(texts, where, PLAIN_DOUBLE, float, parse_double, np.float64, lambda v: not np.isinf(v).any())


def _ints(texts: list[str], where) -> np.ndarray:
    return _read(texts, where, PLAIN_INT, int, parse_int, np.int64, lambda v: ((v >= INT_MIN) & (v <= INT_MAX)).all())


def _read(texts: list[str], where, plain: frozenset, fast, parse, dtype, in_range) -> np.ndarray:
    """A column: at once where its characters allow and every value is in range, else cell by cell
    through the number parser, which says what is wrong with the first bad cell."""
    if set("".join(texts)) <= plain:
        try:
            values = np.array(list(map(fast, texts)), dtype=dtype)
        except (ValueError, OverflowError):
            values = None
        if values is not None and in_range(values):
            return values
    out = np.empty(len(texts), dtype=dtype)
    for k, text in enumerate(texts):
        try:
            out[k] = parse(text)
        except UsageError as e:
            raise UsageError(f"{where(k)}: {e}") from None
    return out
