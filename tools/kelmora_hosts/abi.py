"""What both hosts share about a call, without an emulator: the caller's default floating-point
state, the errors, the result of a call, the argument block, and a PE's export names."""
from __future__ import annotations

import struct
from dataclasses import dataclass
from fractions import Fraction
from pathlib import Path
from typing import Protocol

import pefile

# The state Windows gives a thread: round to nearest, every exception masked, 53-bit x87.
DEFAULT_MXCSR = 0x1F80
DEFAULT_FPCW = 0x027F

DLL_REASONS = {"process_detach": 0, "process_attach": 1, "thread_attach": 2, "thread_detach": 3}


class LoadError(Exception):
    """The file is not a DLL this host will load, or the host could not load it."""


class CallError(Exception):
    """A call did not come back to its return address, or broke the convention on the way."""


@dataclass(frozen=True)
class CallResult:
    value: float | int
    popped: int  # argument bytes the callee removed
    mxcsr: int  # as the callee left it
    fpcw: int
    x87_depth: int  # values left on the x87 stack
    preserved: bool  # the callee-saved registers and the direction flag as the caller left them
    instructions: int | None = None  # executed, with count_instructions (emulator)
    x87_status: int | None = None  # the x87 status word as the callee left it (real host)


class LoadedDll(Protocol):
    """A DLL loaded on a host, the emulator's (emulator.Dll) or the real one's (wine.WineDll): what
    the tests and kelmora-call do with it, whichever host it is on."""
    path: Path
    exports: dict[str, int]  # name -> RVA
    stdcall: bool  # the callee removes its argument bytes (win32)
    misalignments: tuple[int, ...]  # stack offsets (mod 8) the tests call with

    def address_of(self, name: str) -> int: ...

    def call(self, name: str, types, values, result: str, **state) -> CallResult: ...

    def call_many(self, calls) -> list[CallResult | CallError]: ...

    def call_raw(self, address: int, block: bytes, result: str, **state) -> CallResult: ...

    def dll_main(self, reason: str) -> CallResult: ...

    def close(self) -> None:
        """Releases what the DLL holds: its host process, where it started one."""


def open_pe(path: Path):
    """The PE image at `path`, fully parsed, or a LoadError that says why not."""
    try:
        return pefile.PE(str(path), fast_load=False)
    except (OSError, pefile.PEFormatError) as e:
        raise LoadError(f"{path}: not a PE file ({e})") from None


def export_rvas(pe) -> dict[str, int]:
    """Each exported name of a PE image with the RVA it names."""
    return {s.name.decode(): s.address for s in pe.DIRECTORY_ENTRY_EXPORT.symbols if s.name}


def extended_to_double(mantissa: int, sign_exponent: int) -> float:
    """An x87 register holding a double's value, as that double; anything else is an error."""
    sign = sign_exponent >> 15
    exponent = sign_exponent & 0x7FFF
    if exponent == 0x7FFF:  # infinity or NaN: the double keeps the top 52 fraction bits
        fraction = (mantissa >> 11) & ((1 << 52) - 1)
        return struct.unpack("<d", struct.pack("<Q", sign << 63 | 0x7FF << 52 | fraction))[0]
    exact = Fraction(mantissa) * Fraction(2) ** (max(exponent, 1) - 16383 - 63)
    try:
        value = float(exact)
    except OverflowError:
        value = None
    if value is None or Fraction(value) != exact:
        raise CallError(f"ST(0) is not a double: {mantissa:#x} * 2^({exponent} - 16383 - 63)")
    return -value if sign else value


def encode_args(types, values) -> bytes:
    out = bytearray()
    for t, v in zip(types, values, strict=True):
        out += struct.pack("<d", v) if t == "double" else struct.pack("<i", v)
    return bytes(out)
