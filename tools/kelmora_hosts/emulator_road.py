"""The fit's road in the emulator, with the emulated CPU making every call: the road compiled into
a DLL of its own (tools/kelmora_hosts/native/road_core.c, built by the win32 build as kelmora_road.dll) is
mapped beside the kelmora DLL, and each run of road_rows does a batch of rows without coming back
to Python. One Python round trip per call (about 16 us) would take minutes for a million rows.

The road's definition is tools/kelmora_call/road.py; the write hooks of the tests' emulator are
left out here (Cpu(watch=False)): they cost a Python call per write, and the suite proves each
export's convention call by call. So is any limit on a run (an instruction count, a timeout):
unicorn pays for it on every block, and the suite's calls are what stop an export that loops.
"""
from __future__ import annotations

import struct
from pathlib import Path

from unicorn import UC_PROT_READ, UC_PROT_WRITE, UcError
from unicorn.x86_const import UC_X86_REG_EAX, UC_X86_REG_EIP, UC_X86_REG_ESP

from .abi import CallError, LoadError, export_rvas, open_pe, road_breach
from .emulator import DOUBLE_RETURN, PAGE, STACK_BASE, STACK_SIZE, Dll, _align, map_image

ROOT = Path(__file__).resolve().parents[2]
ROAD_DLL = ROOT / "build" / "win32" / "tools" / "kelmora_hosts" / "native" / "kelmora_road.dll"
ROAD_BASE = 0x2800_0000
DATA_BASE = 0x3000_0000
BATCH = 8192  # rows a run
# struct road (road_core.h) on i686: fn[10], lines, window, xs, ys, sums[5], and the first call
# that broke the convention: fault, fault_slot, fault_popped, fault_row
ROAD_STRUCT = struct.Struct("<10IiiII5d4i")
ROAD_CONVENTION = 5  # road_rows's value for such a call
BROKEN = {1: "the DLL left MXCSR changed", 2: "the DLL left the x87 control word changed",
          3: "the DLL left values on the x87 stack"}


def road_dll() -> Path:
    return ROAD_DLL


def missing() -> str | None:
    """Why the emulator cannot run the road here, or None."""
    if not road_dll().is_file():
        return f"the emulator's road is not built ({road_dll()}): run scripts/build"
    return None


class EmulatedRoad:
    """A kelmora DLL and the road DLL in one emulated CPU."""

    def __init__(self, path):
        self.dll = Dll(path, watch=False)
        pe = open_pe(road_dll())
        size = _align(pe.OPTIONAL_HEADER.SizeOfImage)
        uc = self.dll.uc
        uc.mem_map(ROAD_BASE, size, UC_PROT_READ | UC_PROT_WRITE)
        map_image(uc, pe, ROAD_BASE, size)
        try:
            self.entry = ROAD_BASE + export_rvas(pe)["road_rows"]
        except KeyError:
            raise LoadError(f"{road_dll()}: no road_rows") from None

    def road(self, names, window: int, xs, ys, calls: int = 0):
        """The road over the series (xs int32, ys float64: numpy arrays), as WineDll.road runs it;
        yields each batch of results as bytes: the rows one after another, each the five sums,
        c, b [, bb, y, x] as little-endian doubles. `calls` is added to the DLL's count."""
        self.dll.calls += calls
        uc, width, rows = self.dll.uc, len(names), len(xs)
        xs_at = DATA_BASE + PAGE
        ys_at = xs_at + _align(4 * rows)
        out_at = ys_at + _align(8 * rows)
        uc.mem_map(DATA_BASE, out_at + _align(8 * width * BATCH) - DATA_BASE, UC_PROT_READ | UC_PROT_WRITE)
        try:
            uc.mem_write(xs_at, xs.astype("<i4").tobytes())
            uc.mem_write(ys_at, ys.astype("<f8").tobytes())
            fns = [self.dll.address_of(n) for n in names] + [0] * (10 - len(names))
            uc.mem_write(DATA_BASE, ROAD_STRUCT.pack(*fns, len(names) == 10, window, xs_at, ys_at, *[0.0] * 5,
                                                     0, 0, 0, 0))
            for first in range(0, rows, BATCH):
                last = min(first + BATCH, rows)
                self._run(names, first, last, out_at)
                yield bytes(uc.mem_read(out_at, 8 * width * (last - first)))
        finally:
            uc.mem_unmap(DATA_BASE, out_at + _align(8 * width * BATCH) - DATA_BASE)

    def _run(self, names, first: int, last: int, out_at: int):
        uc = self.dll.uc
        esp = STACK_BASE + STACK_SIZE - 0x100
        uc.mem_write(esp, struct.pack("<IIiiI", DOUBLE_RETURN, DATA_BASE, first, last, out_at))
        uc.reg_write(UC_X86_REG_ESP, esp)
        try:
            uc.emu_start(self.entry, DOUBLE_RETURN)
        except UcError as e:
            raise CallError(f"the road faulted at {uc.reg_read(UC_X86_REG_EIP):#x}: {e}") from None
        if uc.reg_read(UC_X86_REG_EIP) != DOUBLE_RETURN:
            raise CallError(f"the road did not come back from rows {first + 1} to {last}")
        broken = uc.reg_read(UC_X86_REG_EAX)
        if broken == ROAD_CONVENTION:
            mask, slot, popped, row = ROAD_STRUCT.unpack(uc.mem_read(DATA_BASE, ROAD_STRUCT.size))[-4:]
            raise road_breach(names, row, slot, mask, popped, x64=False)
        if broken:
            raise CallError(f"the road failed: {BROKEN.get(broken, broken)}")

    def close(self):
        self.dll.close()
