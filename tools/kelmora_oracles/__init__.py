"""What the tests judge the DLLs by: `reference`, an independent model of every export; `compare`,
the bit-for-bit comparison with its NaN rule; and `disasm`, which follows every path through an
export's machine code. The tables themselves are read by kelmora_tables."""
