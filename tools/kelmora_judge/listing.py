"""The machine code of every export as layout-free paths, to show that two builds compute alike.

python3 tools/kelmora_judge/listing.py BEFORE AFTER [--hand-back]: for each edition (BEFORE and
AFTER each hold kelmora.dll, kelmora_exit.dll and win64/) and export, whether the paths agree.

A path is its instructions from the entry to a ret, with addresses masked: an unconditional jmp is
dropped, a conditional jump is written as the condition the path follows (je taken and jne not
taken read alike), and an absolute or RIP-relative operand reads ADDR. So a build that moves code
or data around, or lays the branches out otherwise, compares equal; one that changes an
instruction does not. With --hand-back, the AFTER side's win32 hand-back of a zero or subnormal
result is set aside: the test of the exponent bits and the branch after it are dropped from every
path, and the paths that end in the 80-bit load are left out.
"""
from __future__ import annotations

import re
import sys
from collections import Counter
from pathlib import Path

import pefile

sys.path[0] = str(Path(__file__).resolve().parents[1])  # tools/, as the package's own modules expect
sys.path.insert(1, str(Path(__file__).resolve().parents[2] / "codegen"))  # kelmora_tables
from kelmora_judge import disasm  # noqa: E402
import kelmora_editions as editions  # noqa: E402
import kelmora_tables as tables  # noqa: E402
from kelmora_hosts.abi import export_rvas  # noqa: E402

INVERSE = {"je": "jne", "jb": "jae", "jbe": "ja", "jl": "jge", "jle": "jg", "js": "jns", "jo": "jno", "jp": "jnp"}
INVERSE |= {v: k for k, v in INVERSE.items()}
HAND_BACK_TEST = re.compile(r"^test dword ptr \[esp \+ (0x[0-9a-f]+|\d+)\], 0x7ff00000$")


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


def without_hand_back(paths: list[tuple[str, ...]]) -> list[tuple[str, ...]]:
    kept = []
    for p in paths:
        if any(i.startswith("fld xword") for i in p):
            continue
        drop = {k for k, i in enumerate(p) if HAND_BACK_TEST.match(i)}
        kept.append(tuple(i for k, i in enumerate(p) if k not in drop and k - 1 not in drop))
    return kept


def listing(dll: Path) -> dict[str, list[tuple[str, ...]]]:
    pe = pefile.PE(str(dll))
    return {name: [path_text(p) for p in disasm.paths(pe, rva)] for name, rva in sorted(export_rvas(pe).items())}


def compare(before: Path, after: Path, hand_back: bool) -> list[str]:
    lines = []
    for edition in editions.EDITIONS:
        for library in tables.libraries():
            old, new = (listing(dist / edition.folder / f"{library}.dll") for dist in (before, after))
            for name in sorted(set(old) | set(new)):
                a, b = old.get(name, []), new.get(name, [])
                if hand_back and edition.stdcall:
                    b = without_hand_back(b)
                same = Counter(a) == Counter(b)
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
