"""The series a fit reads: a CSV of one row per line, as a user has it.

The file is UTF-8 text (a leading byte-order mark, as spreadsheets write one, is taken off), in
a regular file or a pipe. Blank lines and lines starting with # are skipped. Cells are separated
by `sep` (a comma unless told) and may be quoted as RFC 4180 has it; y's decimal point is
`decimal` (a point unless told). A first line whose cells are all words is a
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

import csv
import os
import stat
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from kelmora_tables import INT_MAX, INT_MIN, quoted

from .values import UsageError, parse_double, parse_int, underflows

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
    warnings: tuple[str, ...] = ()  # what looks wrong but is read: one line each, for standard error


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
    """The file as text: UTF-8, its byte-order mark taken off; anything else refused with where.
    A regular file or a pipe (a FIFO, or standard input as /dev/stdin) is read; anything else (a
    device such as /dev/zero, which never ends, a socket) is refused before a byte is read."""
    try:
        kind = os.stat(path).st_mode
    except FileNotFoundError:
        raise UsageError(f"{path}: no such file") from None
    except OSError as e:
        raise UsageError(f"{path}: cannot be read ({e.strerror or e})") from None
    if stat.S_ISDIR(kind):
        raise UsageError(f"{path}: a folder, not a file")
    if not (stat.S_ISREG(kind) or stat.S_ISFIFO(kind)):
        what = "a device" if stat.S_ISCHR(kind) or stat.S_ISBLK(kind) else "a socket" if stat.S_ISSOCK(kind) else "neither"
        raise UsageError(f"{path}: {what}, not a file: a series is read from a file or a pipe")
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


def _separated(sep: str) -> str:
    return {",": "comma", ";": "semicolon", "\t": "tab"}.get(sep, repr(sep)) + "-separated"


def _split(numbers: list[int], lines: list[str], sep: str, path: str) -> tuple[list[int], list]:
    """Each line's cells, and the number of the line each row starts on. A cell may be quoted as
    RFC 4180 has it (a separator, a doubled quote or a line break inside the quotes), which a plain
    split cannot read; a file without a quote is split as it is, which is faster."""
    if not any('"' in ln for ln in lines):
        return numbers, [ln.split(sep) for ln in lines]
    pulled = [-1]  # the index of the last line the reader took

    def taken():
        for i, ln in enumerate(lines):
            pulled[0] = i
            yield ln

    starts, rows = [], []
    start = 0
    try:
        for row in csv.reader(taken(), delimiter=sep, quotechar='"', doublequote=True, skipinitialspace=True,
                              strict=True):
            starts.append(numbers[start])
            rows.append(row)
            start = pulled[0] + 1
    except csv.Error as e:
        raise UsageError(f"{path}:{numbers[min(start, len(lines) - 1)]}: {e} (a quoted cell ends with its quote)") \
            from None
    return starts, rows


def _separator_hint(header: list[str], first_row: list[str] | None, sep: str, where: str):
    """A one-column header such as Date;Close over rows such as 2024-01-02;101.25 is another
    separator, not a column of that name: refused, with the option that reads it."""
    if len(header) != 1 or first_row is None:
        return
    line = sep.join(first_row)
    for other in (";", "\t", "|"):
        if other != sep and other in header[0] and header[0].count(other) == line.count(other):
            shown = "\\t" if other == "\t" else other
            raise UsageError(f"{where}: the header {quoted(header[0])} reads as one column; its cells look "
                             f"{_separated(other)}: read it with --sep '{shown}'")


def _backwards(xs: np.ndarray) -> int | None:
    """The first row (from 0) whose x is not above the last row's, or None."""
    at = np.flatnonzero(xs[1:] <= xs[:-1])
    return int(at[0]) + 1 if len(at) else None


def read_series(path: str, x_name: str | None = None, y_name: str | None = None, sep: str = ",",
                decimal: str = ".") -> Series:
    """The series at `path`, its cells separated by `sep` and its y read with `decimal` as the
    decimal point (the names pandas' read_csv gives these). Series.warnings says what is allowed
    but looks wrong: an x that repeats or goes back."""
    text = read_text(path)
    lines = text.splitlines()
    numbers = range(1, len(lines) + 1)  # each kept line's number in the file
    if "#" in text or not all(map(str.strip, lines)):
        kept = [(k, ln) for k, ln in enumerate(lines, 1) if ln.strip() and not ln.lstrip().startswith("#")]
        numbers, lines = [k for k, _ in kept], [ln for _, ln in kept]
    if '"' not in text and sep not in "".join(lines):
        rows = [[ln] for ln in lines[:2]]  # one column: the lines are its cells (a header's, then the rows')
    else:
        numbers, rows = _split(list(numbers), lines, sep, path)
        lines = None
    header = None
    if rows:
        first, where_first = [f.strip() for f in rows[0]], f"{path}:{numbers[0]}"
        _foreign_digit(first, where_first)
        if x_name or y_name or _is_header(first, where_first):
            _separator_hint(first, rows[1] if len(rows) > 1 else None, sep, where_first)
            _unique(first, where_first)
            header = first
            numbers = numbers[1:]
            rows, lines = rows[1:], lines[1:] if lines is not None else None
    if header is not None:
        x, y = _pick(header, x_name, y_name, path)
        width, names = len(header), header
    else:
        width = len(rows[0]) if rows else 1
        if width not in (1, 2):
            raise UsageError(f"{path}:{numbers[0]}: expected 1 or 2 {_separated(sep)} fields")
        x, y = (0 if width == 2 else None), width - 1
        names = ["x", "y"] if width == 2 else ["y"]
    count = len(lines) if lines is not None else len(rows)
    if not count:
        raise UsageError(f"{path}: no rows")
    if count > INT_MAX:
        raise UsageError(f"{path}: too many rows for an int count")
    if lines is not None:
        columns = [lines]
    else:
        for k, row in enumerate(rows):
            if len(row) != width:
                raise UsageError(f"{path}:{numbers[k]}: expected {width} {_separated(sep)} fields")
        columns = list(zip(*rows))

    def where(k: int, column: int) -> str:
        return f"{path}:{numbers[k]}: row {k + 1}, column {quoted(names[column])}"

    y_texts = list(map(str.strip, columns[y]))
    if decimal != ".":
        dotted = next((k for k, t in enumerate(y_texts) if "." in t), None)
        if dotted is not None:
            raise UsageError(f"{where(dotted, y)}: {quoted(y_texts[dotted])} has a '.', and --decimal makes "
                             f"{decimal!r} the decimal point")
        y_texts = [t.replace(decimal, ".") for t in y_texts]
    ys = _doubles(y_texts, lambda k: where(k, y))
    warnings = []
    if x is None:
        xs = np.arange(1, count + 1, dtype=np.int64)
    else:
        xs = _ints(list(map(str.strip, columns[x])), lambda k: where(k, x))
        k = _backwards(xs)
        if k is not None:
            hint = "; a decimal comma read as a separator? see --decimal" if header is None and sep == "," else ""
            warnings.append(f"{path}:{numbers[k]}: row {k + 1}: x is {xs[k]} after {xs[k - 1]}: x repeats or goes "
                            f"back{hint}")
    return Series(xs.astype(np.int32), ys, names[x] if x is not None else None, names[y], tuple(warnings))


def _doubles(texts: list[str], where) -> np.ndarray:
    def in_range(values: np.ndarray) -> bool:  # none too large, none too small (parse_double's refusals)
        return not np.isinf(values).any() and not any(underflows(texts[k], 0.0) for k in np.flatnonzero(values == 0))

    return _read(texts, where, PLAIN_DOUBLE, float, parse_double, np.float64, in_range)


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
