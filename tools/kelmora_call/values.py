"""Numbers as a user types them and as they are shown back: shared by kelmora-call and its fit."""
from __future__ import annotations

import kelmora_tables as numbers


class UsageError(Exception):
    """Bad input: reported as one line, with a non-zero exit."""


def _refused(text: str, e: Exception) -> UsageError:
    foreign = any(c.isdigit() and not c.isascii() for c in text)
    return UsageError(f"{e}; a digit is one of 0-9" if foreign else str(e))


NEGATIVE_NAN = numbers.from_bits(0xFFF8000000000000)  # what glibc's printf shows as -nan


def underflows(text: str, value: float) -> bool:
    """A decimal or hex float that is not zero but rounds to 0 (1e-400): told apart from a zero
    by a digit other than 0 before its exponent."""
    if value != 0 or text[:4].lower() == "raw:":
        return False
    t = text.lower().lstrip("+-")
    if t.startswith("0x"):
        return any(c in "123456789abcdef" for c in t[2:].split("p")[0])
    return any(c in "123456789" for c in t.split("e")[0])


def parse_double(text: str) -> float:
    """The number parser's double, and -nan (a NaN with its sign bit set, as C's printf shows it).
    A value too small for a double is refused as one too large is, rather than read as 0."""
    if text.lower() == "-nan":
        return NEGATIVE_NAN
    try:
        value = numbers.parse_double(text)
    except numbers.NumberError as e:
        raise _refused(text, e) from None
    if underflows(text, value):
        raise UsageError(f"{numbers.quoted(text)} is too small for a double: it would be 0 (write 0 for 0)")
    return value


def parse_int(text: str) -> int:
    try:
        return numbers.parse_int(text)
    except numbers.NumberError as e:
        raise _refused(text, e) from None


def format_result(value, as_hex: bool = False) -> str:
    """The shortest decimal that reads back as the same double (6.0 prints as 6), or the bits."""
    if isinstance(value, int):
        return f"0x{value & 0xFFFFFFFF:08x}" if as_hex else str(value)
    if as_hex:
        return f"0x{numbers.bits(value):016x}"
    text = repr(value)
    return text[:-2] if text.endswith(".0") else text
