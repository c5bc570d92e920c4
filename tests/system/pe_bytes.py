"""Small PE images written byte by byte, for testing the tools that read or mend PE files on images
whose every field is known: one DLL of four sections at fixed places, laid out as the PE format
says (offsets written out here, not taken from the reader under test).

    .text   RVA 0x1000  the code, placed at the RVAs given, int3 between
    .rdata  RVA 0x2000  export directory, load configuration and guard table, pointers, debug entry
    .pdata  RVA 0x3000  x64 only: the RUNTIME_FUNCTION entries asked for
    .reloc  RVA 0x4000  one base relocation per pointer and per address field the image holds
"""
from __future__ import annotations

import struct
from dataclasses import dataclass, field

X86, X64 = 0x14C, 0x8664
TEXT, RDATA, PDATA, RELOC = 0x1000, 0x2000, 0x3000, 0x4000
EXPORTS, LOAD_CONFIG, GUARD_TABLE, POINTERS, DEBUG, UNWIND_INFO = 0x2000, 0x2400, 0x2500, 0x2600, 0x2700, 0x2780
FILE_ALIGNMENT, SECTION_ALIGNMENT, HEADERS = 0x200, 0x1000, 0x400
CODE, INITIALIZED, READ, WRITE, EXECUTE, SHARED = 0x20, 0x40, 0x40000000, 0x80000000, 0x20000000, 0x10000000
# DllCharacteristics
HIGH_ENTROPY_VA, DYNAMIC_BASE, NX_COMPAT, NO_SEH, GUARD_CF = 0x20, 0x40, 0x100, 0x400, 0x4000
HIGHLOW, DIR64 = 3, 10  # base relocation types
# Where the load configuration keeps the guard's function table, its count and its flags.
GUARD_FIELDS = {X86: (0x50, 0x54, 0x58, "<I"), X64: (0x80, 0x88, 0x90, "<Q")}


def align(n: int, to: int) -> int:
    return -(-n // to) * to


@dataclass
class Image:
    machine: int = X64
    code: dict[int, bytes] = field(default_factory=dict)  # RVA -> bytes, in .text
    entry: int = 0  # AddressOfEntryPoint (0: none)
    # The export directory: its ordinal base, its address slots (RVAs) and each name's slot index.
    export_base: int = 1
    export_slots: list[int] | None = None  # None: no export directory
    export_names: dict[str, int] = field(default_factory=dict)
    guard: list[int] | None = None  # the guard's function table; None: no load configuration
    guard_flags: int = 0
    guard_metadata: int = 0  # bytes after each table entry (GuardFlags' top nibble)
    pointers: list[int] = field(default_factory=list)  # RVAs held as absolute addresses in .rdata
    unwound: list[tuple[int, int]] = field(default_factory=list)  # x64 .pdata: (begin, end) RVAs
    dll_characteristics: int = DYNAMIC_BASE | NX_COMPAT
    cet: bool = False  # a debug entry of the extended DLL characteristics, CET_COMPAT set
    timestamp: int = 0  # the file header's
    directory_timestamp: int = 0  # the export directory's and the debug entry's
    rdata_characteristics: int = INITIALIZED | READ
    text_characteristics: int = CODE | EXECUTE | READ

    @property
    def base(self) -> int:
        return 0x180000000 if self.machine == X64 else 0x10000000

    @property
    def pointer_format(self) -> str:
        return "<Q" if self.machine == X64 else "<I"

    def text(self) -> bytes:
        end = max((rva + len(b) for rva, b in self.code.items()), default=TEXT + 1)
        out = bytearray(b"\xcc" * (end - TEXT))
        for rva, b in self.code.items():
            out[rva - TEXT:rva - TEXT + len(b)] = b
        return bytes(out)

    def rdata(self) -> tuple[bytes, list[int], dict[int, tuple[int, int]]]:
        """.rdata, the RVAs of the address fields in it (each needs a relocation), and the data
        directories it holds (index -> (RVA, size))."""
        out, fixups, directories = bytearray(0x800), [], {}

        def put(rva, fmt, *values):
            struct.pack_into(fmt, out, rva - RDATA, *values)

        if self.export_slots is not None:
            n_slots, n_names = len(self.export_slots), len(self.export_names)
            slots, names, ordinals, strings = EXPORTS + 0x40, EXPORTS + 0x100, EXPORTS + 0x180, EXPORTS + 0x200
            put(EXPORTS, "<IIHHIIIIIII", 0, self.directory_timestamp, 0, 0, strings, self.export_base, n_slots, n_names,
                slots, names, ordinals)
            text = b"test.dll\0"
            for k, rva in enumerate(self.export_slots):
                put(slots + 4 * k, "<I", rva)
            for k, (name, index) in enumerate(sorted(self.export_names.items())):
                put(names + 4 * k, "<I", strings + len(text))
                put(ordinals + 2 * k, "<H", index)
                text += name.encode() + b"\0"
            out[strings - RDATA:strings - RDATA + len(text)] = text
            directories[0] = (EXPORTS, strings + len(text) - EXPORTS)
        if self.guard is not None:
            table_at, count_at, flags_at, fmt = GUARD_FIELDS[self.machine]
            size = flags_at + 4
            put(LOAD_CONFIG, "<I", size)
            put(LOAD_CONFIG + table_at, fmt, self.base + GUARD_TABLE)
            put(LOAD_CONFIG + count_at, fmt, len(self.guard))
            put(LOAD_CONFIG + flags_at, "<I", self.guard_flags | self.guard_metadata << 28)
            fixups.append(LOAD_CONFIG + table_at)
            for k, rva in enumerate(self.guard):
                put(GUARD_TABLE + k * (4 + self.guard_metadata), "<I", rva)
            directories[10] = (LOAD_CONFIG, size)
        for k, rva in enumerate(self.pointers):
            put(POINTERS + 8 * k, self.pointer_format, self.base + rva)
            fixups.append(POINTERS + 8 * k)
        if self.cet:
            data = DEBUG + 0x40
            put(DEBUG, "<IIHHIIII", 0, self.directory_timestamp, 0, 0, 20, 4, data, self.raw_of(RDATA) + data - RDATA)
            put(data, "<I", 1)
            directories[6] = (DEBUG, 28)
        if self.unwound:
            put(UNWIND_INFO, "<BBBB", 1, 0, 0, 0)  # version 1, no prologue codes
        return bytes(out), fixups, directories

    def pdata(self) -> bytes:
        return b"".join(struct.pack("<III", b, e, UNWIND_INFO) for b, e in self.unwound)

    def relocations(self, fixups: list[int]) -> bytes:
        """One block per page; each block padded to four bytes with an ABSOLUTE entry."""
        kind = DIR64 if self.machine == X64 else HIGHLOW
        out = b""
        for page in sorted({f & ~0xFFF for f in fixups}):
            entries = [kind << 12 | f & 0xFFF for f in sorted(fixups) if f & ~0xFFF == page]
            if len(entries) % 2:
                entries.append(0)
            out += struct.pack(f"<II{len(entries)}H", page, 8 + 2 * len(entries), *entries)
        return out

    def raw_of(self, rva: int) -> int:
        """The file offset of a section's raw data: each section one aligned slot after the headers."""
        return HEADERS + (rva - TEXT) // SECTION_ALIGNMENT * 0x800

    def build(self) -> bytes:
        rdata, fixups, directories = self.rdata()
        sections = [(b".text", TEXT, self.text(), self.text_characteristics),
                    (b".rdata", RDATA, rdata, self.rdata_characteristics)]
        if self.unwound:
            sections.append((b".pdata", PDATA, self.pdata(), INITIALIZED | READ))
            directories[3] = (PDATA, len(self.pdata()))
        relocations = self.relocations(fixups)
        if relocations:
            sections.append((b".reloc", RELOC, relocations, INITIALIZED | READ | 0x02000000))
            directories[5] = (RELOC, len(relocations))
        plus = self.machine == X64
        optional_size = (112 if plus else 96) + 16 * 8
        header = bytearray(HEADERS)
        header[0:2] = b"MZ"
        struct.pack_into("<I", header, 0x3C, 0x40)
        characteristics = 0x2022 if plus else 0x2102  # DLL, executable; large addresses (x64) or 32-bit
        struct.pack_into("<4sHHIIIHH", header, 0x40, b"PE\0\0", self.machine, len(sections), self.timestamp, 0, 0,
                         optional_size, characteristics)
        optional = 0x58
        size_of_image = align(sections[-1][1] + len(sections[-1][2]), SECTION_ALIGNMENT)
        struct.pack_into("<HBBIIIII", header, optional, 0x20B if plus else 0x10B, 14, 0, 0x800, 0x800, 0,
                         self.entry, TEXT)
        if plus:
            struct.pack_into("<Q", header, optional + 24, self.base)
        else:
            struct.pack_into("<II", header, optional + 24, RDATA, self.base)
        struct.pack_into("<IIHHHHHHIIIIHH", header, optional + 32, SECTION_ALIGNMENT, FILE_ALIGNMENT, 6, 0, 0, 0,
                         6, 0, 0, size_of_image, HEADERS, 0, 2, self.dll_characteristics)
        sizes = (0x100000, 0x1000, 0x100000, 0x1000)
        after = optional + 72
        if plus:
            struct.pack_into("<4QII", header, after, *sizes, 0, 16)
        else:
            struct.pack_into("<4III", header, after, *sizes, 0, 16)
        table = optional + (112 if plus else 96)
        for index, (rva, size) in directories.items():
            struct.pack_into("<II", header, table + 8 * index, rva, size)
        body = bytearray()
        for k, (name, rva, data, chars) in enumerate(sections):
            raw = self.raw_of(rva)
            struct.pack_into("<8sIIIIIIHHI", header, optional + optional_size + 40 * k, name, len(data), rva,
                             align(len(data), FILE_ALIGNMENT), raw, 0, 0, 0, 0, chars)
            body += bytes(raw - HEADERS - len(body)) + data + bytes(align(len(data), FILE_ALIGNMENT) - len(data))
        return bytes(header) + bytes(body)
