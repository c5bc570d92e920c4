"""Numbers as a user types them and as they are shown back: shared by kelmora-call and its fit."""
from __future__ import annotations

import math
import re

from . import tables

DECIMAL = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")
HEX_FLOAT = re.compile(r"[+-]?0[xX]([0-9a-fA-F]+\.?[0-9a-fA-F]*|\.[0-9a-fA-F]+)([pP][+-]?\d+)?")
SPECIAL = {"nan": math.nan, "+nan": math.nan, "inf": math.inf, "+inf": math.inf, "-inf": -math.inf}
RAW = re.compile(r"raw:[0-9a-fA-F]{16}", re.IGNORECASE)
INTEGER = re.compile(r"[+-]?\d+")
NUMBER_SYNTAX = "decimal, hex float such as 0x1.8p+1, inf, -inf, nan or raw:<16 hex digits>"


class UsageError(Exception):
    """Bad input: reported as one line, with a non-zero exit."""


def parse_double(text: str) -> float:
    if text[:4].lower() == "raw:":
        if not RAW.fullmatch(text):
            raise UsageError(f"{text!r}: raw: takes the double's 16 hex digits, such as raw:7ff8000000000000")
        return tables.from_bits(int(text[4:], 16))
    if text.lower() in SPECIAL:
        return SPECIAL[text.lower()]
    if HEX_FLOAT.fullmatch(text):
        try:
            return float.fromhex(text)
        except OverflowError:
            raise UsageError(f"{text!r} is too large for a double") from None
    if DECIMAL.fullmatch(text):
        value = float(text)
        if math.isinf(value):
            raise UsageError(f"{text!r} is too large for a double")
        return value
    raise UsageError(f"{text!r} is not a number ({NUMBER_SYNTAX})")


def parse_int(text: str) -> int:
    if not INTEGER.fullmatch(text):
        raise UsageError(f"{text!r} is not a whole number")
    try:
        return tables.parse_int(text)
    except OverflowError as e:
        raise UsageError(str(e)) from None


def format_result(value, as_hex: bool = False) -> str:
    """The shortest decimal that reads back as the same double (6.0 prints as 6), or the bits."""
    if isinstance(value, int):
        return f"0x{value & 0xFFFFFFFF:08x}" if as_hex else str(value)
    if as_hex:
        return f"0x{tables.bits(value):016x}"
    text = repr(value)
    return text[:-2] if text.endswith(".0") else text
