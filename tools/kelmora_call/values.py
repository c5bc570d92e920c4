"""Numbers as a user types them and as they are shown back: shared by kelmora-call and its fit."""
from __future__ import annotations

import kelmora_tables as numbers


class UsageError(Exception):
    """Bad input: reported as one line, with a non-zero exit."""


def _refused(text: str, e: Exception) -> UsageError:
    foreign = any(c.isdigit() and not c.isascii() for c in text)
    return UsageError(f"{e}; a digit is one of 0-9" if foreign else str(e))


def parse_double(text: str) -> float:
    try:
        return numbers.parse_double(text)
    except numbers.NumberError as e:
        raise _refused(text, e) from None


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
