"""The hosts that run the kelmora DLLs for the tests and kelmora-call: `emulator`, an emulated
32-bit CPU (pefile and unicorn) that watches every write; `wine`, the driver of the real host
program under Wine, for both editions; and `abi`, what both share about a call (LoadedDll, the
interface of a DLL on either host)."""
