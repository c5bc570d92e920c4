"""Maps a 32-bit Windows DLL into an emulated i386 CPU and calls its exports by name.

Arguments are laid out as stdcall lays them out: pushed right to left, so the first lies just
above the return address, each directly after the previous one (double 8 bytes, int 4, no
padding). A double result is taken from ST(0), an int from EAX, and every call also reports
how many argument bytes the callee removed, the MXCSR and x87 control word it left, and whether
EBX, ESI, EDI, EBP and the direction flag are as the caller left them.

A call fails (CallError) when it does not come back to its return address, leaves other than
one value on the x87 stack for a double (none for an int), or writes to the stack anywhere but
its own argument block and its own frame below the return address. Callee-saved registers that
come back changed are reported (CallResult.preserved) for the caller to judge.

ST(0) is read from the register file rather than stored by an fstp in the emulator: unicorn
2.0.1 applies the caller's MXCSR flush-to-zero bit to x87 stores, which real CPUs never do.
"""
from __future__ import annotations

import struct
from pathlib import Path

import pefile

from unicorn import (UC_ARCH_X86, UC_HOOK_CODE, UC_HOOK_INSN, UC_HOOK_INTR, UC_HOOK_MEM_WRITE,
                     UC_MODE_32, UC_PROT_ALL, UC_PROT_EXEC, UC_PROT_READ, UC_PROT_WRITE, Uc, UcError)
from unicorn.x86_const import (UC_X86_INS_SYSCALL, UC_X86_INS_SYSENTER, UC_X86_REG_CR0, UC_X86_REG_CR4,
                               UC_X86_REG_EAX, UC_X86_REG_EBP, UC_X86_REG_EBX, UC_X86_REG_EDI,
                               UC_X86_REG_EFLAGS, UC_X86_REG_EIP, UC_X86_REG_ESI, UC_X86_REG_ESP,
                               UC_X86_REG_FP0, UC_X86_REG_FPCW, UC_X86_REG_FPSW, UC_X86_REG_FPTAG,
                               UC_X86_REG_MXCSR)

import kelmora_editions as editions

from .abi import (DEFAULT_FPCW, DEFAULT_MXCSR, DLL_REASONS, CallError, CallResult, LoadError, changed,
                  encode_args, export_rvas, extended_to_double, open_pe)

PAGE = 0x1000
LOAD_BASE = 0x2340_0000  # not where the linker prefers it, so relocations must be applied
STUB_BASE = 0x0100_0000  # return addresses
STACK_BASE, STACK_SIZE = 0x0200_0000, 0x10_0000
# Runs stop on arrival; unicorn caches where a run stops, so each result type has its own.
DOUBLE_RETURN = STUB_BASE
INT_RETURN = STUB_BASE + 0x100
MAX_INSTRUCTIONS = 10_000
# Callee-saved registers, seeded with values no callee makes by accident; DF is clear on entry.
# In the order of abi.WIN32_KEPT, which names a fault's bits.
CALLEE_SAVED = {UC_X86_REG_EBX: 0xB0B1_B2B3, UC_X86_REG_ESI: 0x5152_5354, UC_X86_REG_EDI: 0xD1D2_D3D4,
                UC_X86_REG_EBP: 0xE5E6_E7E8}
DIRECTION_FLAG = 1 << 10

ALLOWED_IMPORTS = {"KERNEL32.DLL"}


def _align(n: int) -> int:
    return (n + PAGE - 1) & ~(PAGE - 1)


def map_image(uc, pe, base: int, size: int):
    """Writes the PE image, relocated to `base`, into memory mapped there, with each section's
    protection and read-only headers."""
    pe.relocate_image(base)
    image = pe.get_memory_mapped_image(ImageBase=base)
    uc.mem_write(base, bytes(image[:size]))
    uc.mem_protect(base, PAGE, UC_PROT_READ)  # headers
    for s in pe.sections:
        prot = UC_PROT_READ
        if s.Characteristics & pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_WRITE"]:
            prot |= UC_PROT_WRITE
        if s.Characteristics & pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_EXECUTE"]:
            prot |= UC_PROT_EXEC
        uc.mem_protect(base + s.VirtualAddress, _align(max(s.Misc_VirtualSize, 1)), prot)


class Cpu:
    """An emulated i386 CPU with a stack, return addresses and `size` bytes of memory at `base`.

    What is mapped at `base` is up to the subclass: a DLL image, or a few bytes of code.
    """

    def __init__(self, base: int, size: int, *, count_instructions: bool = False, watch: bool = True):
        """watch=False leaves out the hooks on every write, which cost a Python call each: for
        runs of millions of calls whose convention the tests have already proven (the fit's road)."""
        self.base = base
        self.image_size = size
        self.uc = uc = Uc(UC_ARCH_X86, UC_MODE_32)
        uc.mem_map(base, size, UC_PROT_ALL)
        uc.mem_map(STUB_BASE, PAGE, UC_PROT_ALL)
        uc.mem_map(STACK_BASE, STACK_SIZE, UC_PROT_READ | UC_PROT_WRITE)
        uc.reg_write(UC_X86_REG_CR0, (uc.reg_read(UC_X86_REG_CR0) & ~0x4) | 0x2)  # FPU present
        uc.reg_write(UC_X86_REG_CR4, uc.reg_read(UC_X86_REG_CR4) | 0x600)  # OSFXSR, OSXMMEXCPT

        # Every hook is in place before the first run: unicorn caches translated code.
        self.image_writes: list[tuple[int, int]] = []  # (address, size) of writes into the image
        self.interrupts: list[int] = []
        self.system_calls = 0
        self._count = count_instructions
        self._executed = 0
        self.calls = 0  # made through this CPU, for the run's tally
        self._frame = (0, 0, 0)  # argument block [start, end) and return address slot of this call
        self._stray_writes: list[tuple[int, int]] = []
        if watch:
            uc.hook_add(UC_HOOK_MEM_WRITE, self._on_image_write, begin=base, end=base + size - 1)
            uc.hook_add(UC_HOOK_MEM_WRITE, self._on_stack_write, begin=STUB_BASE, end=STACK_BASE + STACK_SIZE - 1)
        uc.hook_add(UC_HOOK_INTR, self._on_interrupt)
        uc.hook_add(UC_HOOK_INSN, self._on_syscall, None, 1, 0, UC_X86_INS_SYSENTER)
        uc.hook_add(UC_HOOK_INSN, self._on_syscall, None, 1, 0, UC_X86_INS_SYSCALL)
        if count_instructions:
            uc.hook_add(UC_HOOK_CODE, self._on_code, begin=base, end=base + size - 1)

    def _on_image_write(self, uc, access, address, size, value, user):
        self.image_writes.append((address, size))

    def _on_stack_write(self, uc, access, address, size, value, user):
        # The callee owns its argument block (stdcall) and everything below its return address.
        start, end, ret_at = self._frame
        if address + size <= ret_at or (start <= address and address + size <= end):
            return
        self._stray_writes.append((address, size))
        uc.emu_stop()

    def _on_interrupt(self, uc, intno, user):
        self.interrupts.append(intno)
        uc.emu_stop()

    def _on_syscall(self, uc, user):
        self.system_calls += 1
        uc.emu_stop()

    def _on_code(self, uc, address, size, user):
        self._executed += 1

    def call_raw(self, address: int, block: bytes, result: str, *, mxcsr: int = DEFAULT_MXCSR,
                 fpcw: int = DEFAULT_FPCW, misalign: int = 0) -> CallResult:
        """Calls the code at `address` with an argument block; `misalign` shifts the stack by 4."""
        self.calls += 1
        uc = self.uc
        ret = DOUBLE_RETURN if result == "double" else INT_RETURN
        top = STACK_BASE + STACK_SIZE - 0x100 - misalign
        args_at = (top - len(block)) & ~0xF | misalign
        esp = args_at - 4
        uc.mem_write(args_at, block)
        uc.mem_write(esp, struct.pack("<I", ret))
        uc.reg_write(UC_X86_REG_ESP, esp)
        uc.reg_write(UC_X86_REG_EAX, 0xDEADBEEF)
        for reg, seed in CALLEE_SAVED.items():
            uc.reg_write(reg, seed)
        uc.reg_write(UC_X86_REG_EFLAGS, uc.reg_read(UC_X86_REG_EFLAGS) & ~DIRECTION_FLAG)
        uc.reg_write(UC_X86_REG_MXCSR, mxcsr)
        uc.reg_write(UC_X86_REG_FPCW, fpcw)
        uc.reg_write(UC_X86_REG_FPSW, 0)
        uc.reg_write(UC_X86_REG_FPTAG, 0xFFFF)  # an empty x87 stack
        self._frame = (args_at, args_at + len(block), esp)
        self._stray_writes = []
        self._executed = 0
        try:
            uc.emu_start(address, ret, count=MAX_INSTRUCTIONS)
        except UcError as e:
            raise CallError(f"fault at {uc.reg_read(UC_X86_REG_EIP):#x}: {e}") from None
        if self._stray_writes:
            where, size = self._stray_writes[0]
            raise CallError(f"wrote {size} bytes at {where:#x}, outside its argument block "
                            f"[{args_at:#x}, {args_at + len(block):#x}) and its own frame below {esp:#x}")
        eip = uc.reg_read(UC_X86_REG_EIP)
        if eip != ret:
            raise CallError(f"stopped at {eip:#x}, not at the return address")
        popped = uc.reg_read(UC_X86_REG_ESP) - esp - 4
        tags = uc.reg_read(UC_X86_REG_FPTAG)
        depth = sum((tags >> (2 * k)) & 3 != 3 for k in range(8))  # registers not tagged empty
        if depth != (1 if result == "double" else 0):
            raise CallError(f"{'a double' if result == 'double' else 'an int'} result leaves {depth} "
                            f"values on the x87 stack")
        if result == "double":
            top = (uc.reg_read(UC_X86_REG_FPSW) >> 11) & 7
            value = extended_to_double(*uc.reg_read(UC_X86_REG_FP0 + top))
        else:
            value = struct.unpack("<i", struct.pack("<I", uc.reg_read(UC_X86_REG_EAX)))[0]
        mask = sum(1 << k for k, (reg, seed) in enumerate(CALLEE_SAVED.items()) if uc.reg_read(reg) != seed)
        mask |= (1 << 4) * bool(uc.reg_read(UC_X86_REG_EFLAGS) & DIRECTION_FLAG)
        return CallResult(value=value, popped=popped, mxcsr=uc.reg_read(UC_X86_REG_MXCSR),
                          fpcw=uc.reg_read(UC_X86_REG_FPCW), x87_depth=depth, preserved=not mask,
                          instructions=self._executed if self._count else None, changed=changed(mask, False))


class Dll(Cpu):
    """One DLL mapped into its own emulated CPU."""

    stdcall = True  # the callee removes its argument bytes
    misalignments = (0, 4)  # stack offsets (mod 8) the tests call with: Win32 promises only 4

    def __init__(self, path, *, base: int = LOAD_BASE, count_instructions: bool = False, watch: bool = True):
        self.path = Path(path)
        pe = open_pe(self.path)
        if editions.of_machine(pe.FILE_HEADER.Machine) is not editions.named("win32"):
            raise LoadError(f"{self.path}: not a 32-bit x86 image")
        if not pe.FILE_HEADER.Characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_DLL"]:
            raise LoadError(f"{self.path}: not a DLL")
        self.imports = sorted(i.dll.decode().upper() for i in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []))
        foreign = [d for d in self.imports if d not in ALLOWED_IMPORTS]
        if foreign:
            raise LoadError(f"{self.path}: imports {', '.join(foreign)}; only KERNEL32 is allowed")
        if any(pe.DIRECTORY_ENTRY_IMPORT[i].imports for i in range(len(self.imports))):
            # KERNEL32 is the one DLL allowed, but this host provides none of its functions: a
            # calculator has no use for them, so a DLL that imports one is refused, not stubbed.
            raise LoadError(f"{self.path}: imports functions from KERNEL32; none are provided")
        self.pe = pe
        self.preferred_base = pe.OPTIONAL_HEADER.ImageBase
        self.exports = export_rvas(pe)
        self.entry = pe.OPTIONAL_HEADER.AddressOfEntryPoint
        super().__init__(base, _align(pe.OPTIONAL_HEADER.SizeOfImage), count_instructions=count_instructions,
                         watch=watch)
        map_image(self.uc, pe, base, self.image_size)

    def address_of(self, name: str) -> int:
        try:
            return self.base + self.exports[name]
        except KeyError:
            raise KeyError(f"{self.path.name} exports no {name!r}") from None

    def call(self, name: str, types, values, result: str, **state) -> CallResult:
        return self.call_raw(self.address_of(name), encode_args(types, values), result, **state)

    def call_many(self, calls) -> list[CallResult | CallError]:
        """Each (name, types, values, result, state) call in turn; a failed call gives its CallError."""
        out = []
        for name, types, values, result, state in calls:
            try:
                out.append(self.call(name, types, values, result, **state))
            except CallError as e:
                out.append(e)
        return out

    def dll_main(self, reason: str) -> CallResult:
        block = struct.pack("<III", self.base, DLL_REASONS[reason], 0)
        return self.call_raw(self.base + self.entry, block, "int")

    def close(self) -> None:
        """Nothing to release: the emulated CPU goes with the object."""


class Code(Cpu):
    """A few bytes of machine code at LOAD_BASE, called with call_raw: fixtures for the host itself."""

    def __init__(self, code: bytes):
        super().__init__(LOAD_BASE, _align(len(code)))
        self.uc.mem_write(LOAD_BASE, code)
