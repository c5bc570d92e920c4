"""pe_checksum.py IMAGE: writes the PE checksum into the optional header, in place.

The checksum Windows' image checks compute: the image's 16-bit words summed with end-around carry,
the checksum field itself counted as zero, plus the file's length. lld-link 14 leaves it zero.
"""
import struct
import sys
from pathlib import Path


def checksum(data: bytes, field: int) -> int:
    """The checksum of an image whose checksum field is at offset `field`."""
    length = len(data)
    data = data[:field] + bytes(4) + data[field + 4:] + bytes(length % 2)
    total = 0
    for (word,) in struct.iter_unpack("<H", data):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return (total + length) & 0xFFFFFFFF


def main(path: str) -> None:
    image = Path(path)
    data = image.read_bytes()
    field = struct.unpack_from("<I", data, 0x3C)[0] + 4 + 20 + 64  # PE signature, file header
    value = checksum(data, field)
    image.write_bytes(data[:field] + struct.pack("<I", value) + data[field + 4:])


if __name__ == "__main__":
    main(*sys.argv[1:])
