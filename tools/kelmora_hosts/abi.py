"""What both hosts share about a call, without an emulator: the caller's default floating-point
state, the errors, the result of a call, the argument block, and a PE's export names."""
from __future__ import annotations

import struct
from dataclasses import dataclass
from fractions import Fraction
from pathlib import Path
from typing import Protocol

import pefile

from kelmora_tables import export_named

# The state Windows gives a thread: round to nearest, every exception masked, 53-bit x87.
DEFAULT_MXCSR = 0x1F80
DEFAULT_FPCW = 0x027F

DLL_REASONS = {"process_detach": 0, "process_attach": 1, "thread_attach": 2, "thread_detach": 3}


class LoadError(Exception):
    """The file is not a DLL this host will load, or the host could not load it."""


class CallError(Exception):
    """A call did not come back to its return address, or broke the convention on the way."""


# What the hosts' fault bits name (tools/kelmora_hosts/native: host.c's `clobbered`, road_guard_<arch>.S):
# bit k is the k-th entry.
WIN32_KEPT = ("EBX", "ESI", "EDI", "EBP", "the direction flag")
X64_KEPT = ("RBX", "RBP", "RDI", "RSI", "R12", "R13", "R14", "R15", "the direction flag",
            *(f"XMM{k}" for k in range(6, 16)), "RSP")
X87_RESERVED = 0x0040  # bit 6 of the x87 control word: no meaning, may read either way


def changed(mask: int, x64: bool) -> tuple[str, ...]:
    """The registers (and the direction flag) a fault mask names, in the mask's order."""
    names = X64_KEPT if x64 else WIN32_KEPT
    return tuple(name for k, name in enumerate(names) if mask >> k & 1)


def convention_breaches(result: "CallResult", pops: int) -> list[str]:
    """How a call that came back broke the calling convention of a caller that set MXCSR and the
    x87 control word to DEFAULT_MXCSR and DEFAULT_FPCW: registers the caller keeps changed, the
    direction flag left set, other than `pops` argument bytes removed (0 on x64), or the
    floating-point control not given back (MXCSR's sticky flags are the callee's to raise)."""
    out = []
    if result.changed:
        out.append("changed " + ", ".join(result.changed))
    elif not result.preserved:
        out.append("changed a register the caller keeps")
    if result.popped != pops:
        out.append(f"removed {result.popped} argument bytes, not {pops}")
    if result.mxcsr & ~0x3F != DEFAULT_MXCSR & ~0x3F:
        out.append(f"left MXCSR {result.mxcsr:#06x}, not {DEFAULT_MXCSR:#06x}")
    if result.fpcw | X87_RESERVED != DEFAULT_FPCW | X87_RESERVED:
        out.append(f"left the x87 control word {result.fpcw:#06x}, not {DEFAULT_FPCW:#06x}")
    return out


def road_breach(names, row: int, slot: int, mask: int, popped: int, x64: bool) -> CallError:
    """The road's first call that broke the convention (road_core.h's fault fields) as an error:
    row counts from 0, slot is the export's place in `names`."""
    name = names[slot] if 0 <= slot < len(names) else f"export {slot}"
    what = []
    registers = changed(mask & ~(1 << 5) if not x64 else mask, x64)
    if registers:
        what.append("changed " + ", ".join(registers))
    if not x64 and mask >> 5 & 1:
        e = export_named(name)
        what.append(f"removed {popped} argument bytes, not {e.bytes if e else '?'}")
    return CallError(f"row {row + 1}: {name} broke the calling convention: {'; '.join(what) or mask}")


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
    changed: tuple[str, ...] = ()  # the registers `preserved` found changed, by name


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
