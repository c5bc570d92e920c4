"""Test hosts for the kelmora DLLs: an emulated 32-bit CPU (pefile and unicorn) and the real host
under Wine, with what they share and the kelmora-call command built on them.

`tables` reads the export table and the table of cases, `abi` holds what both hosts share about a
call, `loader` maps a DLL into an emulated i386 CPU and calls its exports, `wine` drives the real
host, `reference` is an independent model of every export, and `cli` (with `image`, `values`,
`fit` and `plot`) is kelmora-call.
"""
