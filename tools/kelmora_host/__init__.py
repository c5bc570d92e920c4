"""A substitute 32-bit Windows host for the kelmora DLLs, on pefile and unicorn.

`tables` reads the export table and the table of cases, `loader` maps a DLL into an emulated
i386 CPU and calls its exports, `reference` is an independent model of every export.
"""
