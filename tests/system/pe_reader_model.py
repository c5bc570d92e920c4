"""What the self-check's PE reader (selfcheck/pe.c) must make of a file, written again here from the
rules alone: a DLL is sound when every RVA and size the reader follows lies in the file's bytes
of one section as the loader maps them (the first min(VirtualSize, SizeOfRawData) bytes, all of
SizeOfRawData when VirtualSize is 0) or in the headers, and inside the image. The results are
the reader's (pe.h): FINE 0, NOT_PE 1, OTHER_MACHINE 2, DAMAGED 3, NO_VERSION 4."""
import struct

FINE, NOT_PE, OTHER_MACHINE, DAMAGED, NO_VERSION = range(5)


class Damaged(Exception):
    pass


def verdict(data: bytes, own: int, other: int) -> int:
    try:
        return _read(data, own, other)
    except Damaged:
        return DAMAGED


def _read(data: bytes, own: int, other: int) -> int:
    u16 = lambda at: struct.unpack_from("<H", data, at)[0]  # noqa: E731
    u32 = lambda at: struct.unpack_from("<I", data, at)[0]  # noqa: E731
    if len(data) < 0x40 or data[:2] != b"MZ":
        return NOT_PE
    pe = u32(0x3C)
    if pe + 24 > len(data) or data[pe:pe + 4] != b"PE\0\0":
        return NOT_PE
    machine = u16(pe + 4)
    if machine != own:
        return OTHER_MACHINE if machine == other else NOT_PE
    x64 = own == 0x8664
    count, optional_size = u16(pe + 6), u16(pe + 20)
    if not u16(pe + 22) & 0x2000:
        raise Damaged
    optional, directories_at = pe + 24, 112 if x64 else 96
    if optional_size < directories_at or optional + optional_size > len(data):
        raise Damaged
    if u16(optional) != (0x20B if x64 else 0x10B):
        raise Damaged
    directories = u32(optional + directories_at - 4)
    if directories > 16 or directories_at + 8 * directories > optional_size:
        raise Damaged
    image, headers = u32(optional + 56), u32(optional + 60)
    if headers > len(data) or headers > image or image > 1 << 30:
        raise Damaged
    table = optional + optional_size
    if not 0 < count <= 96 or table + 40 * count > headers:
        raise Damaged
    sections = []
    for k in range(count):
        s = table + 40 * k
        vsize, va, raw, pointer = u32(s + 8), u32(s + 12), u32(s + 16), u32(s + 20)
        if va < headers or va + max(vsize, raw) > image:
            raise Damaged
        if raw and pointer + raw > len(data):
            raise Damaged
        sections.append((va, min(vsize, raw) if vsize else raw, pointer))

    def offset(rva, length):
        """The file offset of [rva, rva + length), or None; and how many bytes from rva are there."""
        if rva + length > image:
            return None, 0
        if rva + length <= headers:
            return rva, headers - rva
        for va, mapped, pointer in sections:
            if va <= rva and rva + length <= va + mapped:
                return pointer + rva - va, va + mapped - rva
        return None, 0

    def string(rva, most):
        at, room = offset(rva, 1)
        if at is None or b"\0" not in data[at:at + min(room, most + 1)]:
            raise Damaged

    def need(rva, length):
        at, _ = offset(rva, length)
        if at is None:
            raise Damaged
        return at

    if u32(optional + 16) >= image:
        raise Damaged
    dirs = [(u32(optional + directories_at + 8 * k), u32(optional + directories_at + 8 * k + 4))
            for k in range(directories)] + [(0, 0)] * (16 - directories)
    for rva, size in dirs[:directories]:
        if (rva or size) and rva + size > image:
            raise Damaged
    rva, size = dirs[0]
    if rva or size:
        if size < 40:
            raise Damaged
        e = need(rva, 40)
        string(u32(e + 12), 255)
        functions, names = u32(e + 20), u32(e + 24)
        if functions > 0x10000 or names > functions:
            raise Damaged
        fo = need(u32(e + 28), 4 * functions) if functions else None
        no = need(u32(e + 32), 4 * names) if names else None
        oo = need(u32(e + 36), 2 * names) if names else None
        for k in range(functions):
            target = u32(fo + 4 * k)
            if target >= image:
                raise Damaged
            if rva <= target < rva + size:
                string(target, 255)
        for k in range(names):
            string(u32(no + 4 * k), 255)
            if u16(oo + 2 * k) >= functions:
                raise Damaged
    rva, size = dirs[1]
    if rva or size:
        width = 8 if x64 else 4
        for k in range(4097):
            if k == 4096:
                raise Damaged
            d = need(rva + 20 * k, 20)
            lookup, name, addresses = u32(d), u32(d + 12), u32(d + 16)
            if not (lookup or name or addresses or u32(d + 4) or u32(d + 8)):
                break
            string(name, 4096)
            for thunks in (lookup or addresses, addresses):
                for j in range(0x10001):
                    if j == 0x10000:
                        raise Damaged
                    t = need(thunks + j * width, width)
                    v, high = u32(t), u32(t + 4) if x64 else 0
                    if not v and not high:
                        break
                    if not (high >> 31 if x64 else v >> 31):
                        if high:
                            raise Damaged
                        string(v + 2, 4096)
    rva, size = dirs[5]
    if rva or size:
        at, k = need(rva, size), 0
        while k + 8 <= size:
            page, length = u32(at + k), u32(at + k + 4)
            if length < 8 or length > size - k or length % 2:
                raise Damaged
            for e in range(8, length, 2):
                entry = u16(at + k + e)
                if entry >> 12 == 0:
                    continue
                if entry >> 12 != (10 if x64 else 3) or page + (entry & 0xFFF) + (8 if x64 else 4) > image:
                    raise Damaged
            k += length
    for rva, size in dirs[9:11]:
        if (rva or size) and offset(rva, size)[0] is None:
            raise Damaged
    rva, size = dirs[2]
    if not (rva or size):
        return NO_VERSION
    base = need(rva, size)
    place = 0
    for level, wanted in enumerate((16, 1, None)):
        if place + 16 > size:
            return NO_VERSION
        named, ids = u16(base + place + 12), u16(base + place + 14)
        if place + 16 + 8 * (named + ids) > size:
            return NO_VERSION
        entries = [(u32(base + place + 16 + 8 * k), u32(base + place + 20 + 8 * k), k >= named)
                   for k in range(named + ids)]
        found = [field for ident, field, is_id in entries if wanted is None or (is_id and ident == wanted)]
        if not found:
            return NO_VERSION
        if bool(found[0] >> 31) != (level < 2):
            raise Damaged
        place = found[0] & 0x7FFFFFFF
    if place + 16 > size:
        raise Damaged
    data_rva, data_size = u32(base + place), u32(base + place + 4)
    at = need(data_rva, data_size)
    for k in range(0, data_size - 15, 4):
        if u32(at + k) == 0xFEEF04BD:
            return FINE
    return NO_VERSION
