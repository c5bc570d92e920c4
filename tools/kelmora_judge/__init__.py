"""What the tests judge the DLLs by: `tables` reads the export table and the table of cases,
`numbers` is the one parser of numbers as text, `reference` an independent model of every
export, and `disasm` follows every path through an export's machine code."""
