"""A seeded random walk of prices to 2 decimals, one "y" per line: the series the fit's figures
and its large byte-identity checks are measured on.

  python3 -m kelmora_bench.random_walk ROWS [--seed S] [--header NAME]

The price starts at 100.00 and moves by a whole number of cents drawn uniformly from -50 to 50
each row (Python's random.Random(S), S = 21 by default), bounced off 0.01 so it stays positive.
The same ROWS and S give the same bytes on every machine and Python 3 version (randrange on a
seeded Random is stable). --header NAME writes a first line "row,NAME" and a row number column,
as a user's export with a header would have.
"""
from __future__ import annotations

import argparse
import random
import sys


def walk(rows: int, seed: int = 21):
    """The prices in cents."""
    rng = random.Random(seed)
    cents = 10_000
    for _ in range(rows):
        yield cents
        cents += rng.randrange(-50, 51)
        if cents < 1:
            cents = 2 - cents


def write(out, rows: int, seed: int = 21, header: str | None = None):
    if header:
        out.write(f"row,{header}\n")
    lines = (f"{c // 100}.{c % 100:02d}" for c in walk(rows, seed))
    if header:
        lines = (f"{k},{text}" for k, text in enumerate(lines, 1))
    out.writelines(f"{text}\n" for text in lines)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("rows", type=int)
    p.add_argument("--seed", type=int, default=21)
    p.add_argument("--header")
    a = p.parse_args(argv)
    write(sys.stdout, a.rows, a.seed, a.header)


if __name__ == "__main__":
    main()
