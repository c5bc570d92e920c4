"""The machine code of every export as layout-free paths, to show that two builds compute alike.

python3 -m kelmora_oracles.listing BEFORE AFTER [--hand-back]: for each edition (BEFORE and
AFTER each hold kelmora.dll, kelmora_exit.dll and win64/) and export, whether the paths agree.

A path is its instructions from the entry to a ret, with addresses masked: an unconditional jmp is
dropped, a conditional jump is written as the condition the path follows (je taken and jne not
taken read alike), and an absolute or RIP-relative operand reads ADDR. So a build that moves code
or data around, or lays the branches out otherwise, compares equal; one that changes an
instruction does not. With --hand-back, the win32 hand-back of a double result is set aside on
both sides, to compare what computes the result whatever loads it onto the x87 stack: a path
reads up to the result, then `hand back` and where the result is (an XMM register, or the value
of a constant: fldz, fld1, a load from read-only data or a zeroed register), then its epilogue
and ret; the paths are compared as sets, since a hand-back may branch (a subnormal, a zero).
"""
from __future__ import annotations

import re
import struct
import sys
from collections import Counter
from pathlib import Path

import pefile

from kelmora_oracles import disasm
import kelmora_editions as editions
import kelmora_tables as tables
from kelmora_hosts.abi import export_rvas

INVERSE = {"je": "jne", "jb": "jae", "jbe": "ja", "jl": "jge", "jle": "jg", "js": "jns", "jo": "jno", "jp": "jnp"}
INVERSE |= {v: k for k, v in INVERSE.items()}
HAND_BACK_TEST = re.compile(r"^test dword ptr \[esp \+ (0x[0-9a-f]+|\d+)\], 0x7ff00000$")
STORE = re.compile(r"^movsd qword ptr \[esp \+ (0x[0-9a-f]+|\d+)\], (xmm\d)$")
CONSTANT_INTO = re.compile(r"^(?:movsd (xmm\d), qword ptr \[ADDR\]|pxor (xmm\d), \2)$")


def masked(insn) -> str:
    text = f"{insn.mnemonic} {insn.op_str}".strip()
    address = disasm.absolute_address(insn)
    if address is not None:
        text = re.sub(r"\[(rip [+-] )?0x[0-9a-f]+\]", "[ADDR]", text)
    return text


def path_text(path) -> tuple[str, ...] | None:
    out = []
    for k, insn in enumerate(path):
        m = insn.mnemonic
        if m == "jmp":
            continue
        if m.startswith("j"):
            taken = k + 1 < len(path) and path[k + 1].address == insn.operands[0].imm
            out.append(m if taken else INVERSE[m])
        else:
            out.append(masked(insn))
    return tuple(out)


def constant(pe, insn) -> float | None:
    """The double that a load names: fldz, fld1, or 8 bytes at an absolute or RIP-relative address;
    0.0 for pxor of a register with itself."""
    if insn.mnemonic in ("fldz", "pxor"):
        return 0.0
    if insn.mnemonic == "fld1":
        return 1.0
    address = disasm.absolute_address(insn)
    if address is None:
        return None
    return struct.unpack("<d", pe.get_data(address - pe.OPTIONAL_HEADER.ImageBase, 8))[0]


def without_hand_back(pe, path) -> tuple[str, ...]:
    """path_text of a win32 path with a double result, its hand-back set aside (see the top)."""
    insns = [i for i in path if i.mnemonic != "jmp"]
    text = path_text(path)
    last_x87 = max(k for k, i in enumerate(insns) if i.mnemonic.startswith("f"))
    tail = text[last_x87 + 1:]  # the epilogue and ret
    test = next((k for k, t in enumerate(text) if HAND_BACK_TEST.match(t)), None)
    if test is not None and test > 0 and STORE.match(text[test - 1]):
        head, where = list(range(test - 1)), STORE.match(text[test - 1])[2]
        loaded = CONSTANT_INTO.match(text[head[-1]]) if head else None
        if loaded and where in loaded.groups():
            where = repr(constant(pe, insns[head.pop()]))
    else:  # the load alone hands it back
        head, value = list(range(last_x87)), constant(pe, insns[last_x87])
        where = text[last_x87] if value is None else repr(value)
    return (*(text[k] for k in head), f"hand back {where}", *tail)


def listing(dll: Path, hand_back: bool = False) -> dict[str, list[tuple[str, ...]]]:
    pe = pefile.PE(str(dll))
    doubles = {e.name for e in tables.exports_of(dll.stem).values() if e.result == "double"}
    return {name: [without_hand_back(pe, p) if hand_back and name in doubles else path_text(p)
                   for p in disasm.paths(pe, rva)]
            for name, rva in sorted(export_rvas(pe).items())}


def compare(before: Path, after: Path, hand_back: bool) -> list[str]:
    lines = []
    for edition in editions.EDITIONS:
        for library in tables.libraries():
            aside = hand_back and edition.stdcall
            old, new = (listing(dist / edition.folder / f"{library}.dll", aside) for dist in (before, after))
            for name in sorted(set(old) | set(new)):
                a, b = old.get(name, []), new.get(name, [])
                same = set(a) == set(b) if aside else Counter(a) == Counter(b)
                lines.append(f"{edition.name} {library} {name}: {len(a)} paths, "
                             f"{'the same' if same else 'DIFFERENT'}")
                if not same:
                    lines += [f"  only before: {p}" for p in set(a) - set(b)]
                    lines += [f"  only after:  {p}" for p in set(b) - set(a)]
    return lines


if __name__ == "__main__":
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    report = compare(Path(args[0]), Path(args[1]), "--hand-back" in sys.argv)
    print("\n".join(report))
    sys.exit(1 if any("DIFFERENT" in line for line in report) else 0)
