"""Numbers as they cross the boundary, written as text: the one parser of doubles and ints, for
the tables, the tests and kelmora-call alike. Every double it reads is exact; anything else is
refused whole, never read as a prefix. Digits are ASCII: Python's own float() and int() also take
full-width and other scripts' digits, which no series or table of this system is written in."""
from __future__ import annotations

import math
import re
import struct

INT_MIN, INT_MAX = -(2**31), 2**31 - 1
DECIMAL = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?", re.ASCII)
HEX_FLOAT = re.compile(r"[+-]?0[xX]([0-9a-fA-F]+\.?[0-9a-fA-F]*|\.[0-9a-fA-F]+)([pP][+-]?\d+)?", re.ASCII)
SPECIAL = {"nan": math.nan, "+nan": math.nan, "inf": math.inf, "+inf": math.inf, "-inf": -math.inf}
RAW = re.compile(r"raw:[0-9a-fA-F]{16}", re.IGNORECASE)
INTEGER = re.compile(r"[+-]?\d+", re.ASCII)
# More significant digits than any 32-bit int has, with room: int() of thousands of digits is
# refused by Python itself (its int-string limit), and is pointless here.
INT_DIGITS = 12
QUOTED = 40  # the characters of a text a message shows; beyond that it is cut
SYNTAX = "decimal, hex float such as 0x1.8p+1, inf, -inf, nan or raw:<16 hex digits>"


class NumberError(ValueError):
    """Text that is not a number of the type asked for."""


def quoted(text: str) -> str:
    """The text as a message shows it: repr, cut to a readable length (a cell may be megabytes)."""
    if len(text) <= QUOTED:
        return repr(text)
    return f"{text[:QUOTED - 10]!r}... ({len(text):,} characters)"


def bits(d: float) -> int:
    return struct.unpack("<Q", struct.pack("<d", d))[0]


def from_bits(b: int) -> float:
    return struct.unpack("<d", struct.pack("<Q", b))[0]


def parse_double(text: str) -> float:
    """A decimal or hex float (correctly rounded), inf, -inf, nan, or raw:<16 hex digits>, the bits."""
    if text[:4].lower() == "raw:":
        if not RAW.fullmatch(text):
            raise NumberError(f"{quoted(text)}: raw: takes the double's 16 hex digits, such as raw:7ff8000000000000")
        return from_bits(int(text[4:], 16))
    if text.lower() in SPECIAL:
        return SPECIAL[text.lower()]
    if HEX_FLOAT.fullmatch(text):
        try:
            return float.fromhex(text)
        except OverflowError:
            raise NumberError(f"{quoted(text)} is too large for a double") from None
    if DECIMAL.fullmatch(text):
        value = float(text)
        if math.isinf(value):
            raise NumberError(f"{quoted(text)} is too large for a double")
        return value
    raise NumberError(f"{quoted(text)} is not a number ({SYNTAX})")


def parse_int(text: str) -> int:
    """A signed 32-bit int in decimal."""
    if not INTEGER.fullmatch(text):
        raise NumberError(f"{quoted(text)} is not a whole number")
    if len(text.lstrip("+-").lstrip("0")) > INT_DIGITS:
        raise NumberError(f"{quoted(text)} does not fit in a 32-bit int")
    value = int(text, 10)
    if not INT_MIN <= value <= INT_MAX:
        raise NumberError(f"{quoted(text)} does not fit in a 32-bit int")
    return value
