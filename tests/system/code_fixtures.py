"""Small functions put together from hand-encoded instructions, one table per edition: the guard as
the exports have it, and that guard or a plain function with one thing wrong. Each takes one double
and returns one. The instructions encode alike in 32-bit and 64-bit code unless said otherwise; the
editions differ in their argument slots, their ret and how ldmxcsr names the constant."""
import struct
from dataclasses import dataclass

RVA, CONSTANT_RVA = 0x1000, 0x3000  # where the code is, and the 0x1F80 the slow path loads
ADDSD, FADD, FLD1 = b"\xf2\x0f\x58\xc1", b"\xd8\xc1", b"\xd9\xe8"  # addsd xmm0, xmm1
VADDSD = b"\xc5\xfb\x58\xc1"  # vaddsd xmm0, xmm0, xmm1
MASK = b"\x83\xe0\xc0"  # and eax, -64: the six flags cleared
COMPARE, JNE, JE, JMP = b"\x3d\x80\x1f\x00\x00", b"\x75", b"\x74", b"\xeb"  # cmp eax, 0x1f80; rel8 branches
CLEAR_EAX, TEST_EAX = b"\x31\xc0", b"\x85\xc0"  # xor eax, eax; test eax, eax
PUSH_EBX, POP_EBX, SUB_ESP_8, ADD_ESP_8 = b"\x53", b"\x5b", b"\x83\xec\x08", b"\x83\xc4\x08"  # 32-bit code
# The win32 hand-back of xmm0 through the slot [esp+4]: movsd [esp+4], xmm0; test dword [esp+8], 0x7ff00000;
# fld qword [esp+4] or fld tbyte [esp+4].
STORE_SLOT, TEST_SLOT = b"\xf2\x0f\x11\x44\x24\x04", b"\xf7\x44\x24\x08\x00\x00\xf0\x7f"
FLD_SLOT, FLDT_SLOT = b"\xdd\x44\x24\x04", b"\xdb\x6c\x24\x04"
HAND_BACK = (STORE_SLOT, TEST_SLOT, FLD_SLOT)


@dataclass(frozen=True)
class Encoding:
    """What differs between the editions in the fixtures' machine code."""
    base: int  # the image base
    slot: int  # an argument slot of the function, as [stack pointer + slot]
    other_slot: int  # another one
    outside: int  # a stack offset past the function's argument slots
    ret: bytes  # the ret of a function taking one double
    wrong_ret: bytes  # a ret that removes another byte count
    rip_relative: bool  # ldmxcsr [rip + rel32] rather than [abs32]

    def save(self, slot=None):  # stmxcsr [sp + slot]
        return b"\x0f\xae\x5c\x24" + bytes([self.slot if slot is None else slot])

    def read(self, slot=None):  # mov eax, [sp + slot]
        return b"\x8b\x44\x24" + bytes([self.slot if slot is None else slot])

    def restore(self, slot=None):  # ldmxcsr [sp + slot]
        return b"\x0f\xae\x54\x24" + bytes([self.slot if slot is None else slot])

    def overwrite(self, slot=None):  # mov dword ptr [sp + slot], 0x1f80
        return b"\xc7\x44\x24" + bytes([self.slot if slot is None else slot]) + b"\x80\x1f\x00\x00"

    def load(self, at: int) -> bytes:
        """ldmxcsr of the 0x1F80 at CONSTANT_RVA, placed `at` bytes into the code."""
        if self.rip_relative:
            return b"\x0f\xae\x15" + struct.pack("<i", CONSTANT_RVA - (RVA + at + 7))
        return b"\x0f\xae\x15" + struct.pack("<I", self.base + CONSTANT_RVA)


LOAD = object()  # stands for the ldmxcsr of 0x1F80, which depends on where it is placed


def assemble(enc: Encoding, pieces, at: int = 0) -> bytes:
    out = b""
    for piece in pieces:
        out += enc.load(at + len(out)) if piece is LOAD else piece
    return out


def guard(enc: Encoding, save=None, read=None, mask=MASK, before_compare=b"", compare=COMPARE, before_branch=b"",
          branch=JNE, fast=(ADDSD,), slow=(LOAD, ADDSD, "restore")) -> bytes:
    """stmxcsr; the test; the fast path; the slow path, each ending in ret."""
    head = ((enc.save() if save is None else save) + (enc.read() if read is None else read) + mask + before_compare
            + compare + before_branch)
    fast_path = assemble(enc, fast, len(head) + 2) + enc.ret
    slow_at = len(head) + 2 + len(fast_path)
    slow_path = assemble(enc, [enc.restore() if p == "restore" else p for p in slow], slow_at) + enc.ret
    return head + branch + bytes([len(fast_path)]) + fast_path + slow_path


def shared_cases(enc: Encoding):
    """(what, code, a piece of the fault it must give or None, whether it has a direct path)."""
    return [
        ("the guard", guard(enc), None, True),
        ("the whole word compared, flags and all", guard(enc, mask=b""), None, True),
        ("addsd on the fast path before the test", guard(enc, before_compare=ADDSD), "outside the MXCSR guard", True),
        ("addsd before the saved word is read", guard(enc, save=enc.save() + ADDSD), "outside the MXCSR guard", True),
        ("addsd after the restore", guard(enc, slow=(LOAD, ADDSD, "restore", ADDSD)), "outside the MXCSR guard",
         True),
        ("addsd before the load", guard(enc, slow=(ADDSD, LOAD, "restore")), "outside the MXCSR guard", True),
        ("slow path under the caller's modes, no load", guard(enc, slow=(ADDSD, "restore")),
         "outside the MXCSR guard", True),
        ("no restore", guard(enc, slow=(LOAD, ADDSD)), "still in MXCSR", True),
        ("fast path on the unequal branch", guard(enc, branch=JE), "outside the MXCSR guard", False),
        ("mask that drops DAZ", guard(enc, mask=b"\x83\xe0\x80"), "outside the MXCSR guard", False),
        ("mask that drops FZ", guard(enc, mask=b"\x25\xc0\x7f\x00\x00"), "outside the MXCSR guard", False),
        ("mask that drops the rounding bits", guard(enc, mask=b"\x25\xc0\x9f\xff\xff"), "outside the MXCSR guard",
         False),
        ("compare with another word", guard(enc, compare=b"\x3d\x00\x1f\x00\x00"), "outside the MXCSR guard", False),
        ("flags overwritten before the branch", guard(enc, before_branch=TEST_EAX), "outside the MXCSR guard", False),
        ("register overwritten before the compare", guard(enc, before_compare=CLEAR_EAX), "outside the MXCSR guard",
         False),
        ("test of a slot stmxcsr did not write", guard(enc, read=enc.read(enc.other_slot)), "outside the MXCSR guard",
         False),
        ("0x1F80 written over the saved word", guard(enc, read=enc.overwrite() + enc.read()),
         "outside the MXCSR guard", False),
        ("restore of another slot", guard(enc, slow=(LOAD, ADDSD, enc.restore(enc.other_slot))), "caller's saved word",
         True),
        ("x87 arithmetic", guard(enc, fast=(ADDSD, FADD)), "x87 instruction other than the result load", True),
        ("AVX arithmetic", guard(enc, fast=(VADDSD,)), "AVX or FMA", True),
        ("MXCSR saved past the argument slots", guard(enc, save=enc.save(enc.outside), read=enc.read(enc.outside)),
         "outside its own argument slots", True),
        ("a write past the argument slots", CLEAR_EAX + b"\xc7\x44\x24" + bytes([enc.outside]) + bytes(4) + enc.ret,
         "outside its own argument slots", False),
        ("a store the disassembler calls a read, past the argument slots",  # movq [sp + outside], xmm0
         guard(enc, fast=(b"\x66\x0f\xd6\x44\x24" + bytes([enc.outside]),)), "outside its own argument slots", True),
        ("another byte count removed", CLEAR_EAX + enc.wrong_ret, "argument bytes", False),
        # What only the check for a direct path sees: every path is sound, none computes directly.
        ("fast branch that loads 0x1F80 all the same", guard(enc, fast=(LOAD, ADDSD, enc.restore())), None, False),
        ("no fast branch: the test jumps to the slow path either way", guard(enc, branch=JMP), None, False),
    ]


I686 = Encoding(0x10000000, slot=4, other_slot=8, outside=0x48, ret=b"\xc2\x08\x00",
                wrong_ret=b"\xc2\x04\x00", rip_relative=False)
AMD64 = Encoding(0x1_4000_0000, slot=8, other_slot=0x10, outside=0x48, ret=b"\xc3",
                 wrong_ret=b"\xc2\x08\x00", rip_relative=True)

# By edition: its encoding, and its cases.
FIXTURES = {
    "win32": (I686, [
        *shared_cases(I686),
        # The hand-back: the result stored to its slot, its exponent tested, then loaded.
        ("the result handed back from its slot", guard(I686, fast=(ADDSD, *HAND_BACK)), None, True),
        ("an 80-bit load past the one argument's slot", guard(I686, fast=(ADDSD, STORE_SLOT, FLDT_SLOT)),
         "something other than its own argument slots", True),
        ("a constant loaded after the arithmetic", guard(I686, fast=(ADDSD, FLD1)),
         "something other than its own argument slots", True),
        ("the result loaded with no test of its exponent", guard(I686, fast=(ADDSD, STORE_SLOT, FLD_SLOT)),
         "has not tested", True),
        ("the slot written after the test", guard(I686, fast=(ADDSD, STORE_SLOT, TEST_SLOT, STORE_SLOT, FLD_SLOT)),
         "has not tested", True),
        ("a constant handed back as it is", FLD1 + I686.ret, None, False),
        ("an x87 load before the last step", guard(I686, fast=(FLD1, ADDSD)), "not the last step before the epilogue",
         True),
        # The epilogue after the load: a saved register popped, the stack pointer back where it was.
        # Offsets are the entry's: 4 + 12 below the pushes, [esp+0x10] is the slot at [entry+4].
        ("the result handed back, then the epilogue", PUSH_EBX + SUB_ESP_8 + b"\xf2\x0f\x11\x44\x24\x10"
         + b"\xf7\x44\x24\x14\x00\x00\xf0\x7f" + b"\xdd\x44\x24\x10" + ADD_ESP_8 + POP_EBX + I686.ret, None, False),
        ("a store between the load and the epilogue", PUSH_EBX + FLD1 + b"\x89\x44\x24\x08" + POP_EBX + I686.ret,
         "not the last step before the epilogue", False),  # mov [esp+8], eax: an argument slot
        # Below a push, offsets are the entry's: [esp+4] is the return address, [esp] the saved register.
        ("a write to its own frame", PUSH_EBX + SUB_ESP_8 + b"\x89\x04\x24" + ADD_ESP_8 + POP_EBX + I686.ret, None,
         False),  # mov [esp], eax
        ("a write over the return address, below a push", PUSH_EBX + b"\x89\x44\x24\x04" + POP_EBX + I686.ret,
         "outside its own argument slots", False),  # mov [esp+4], eax
        ("a push never popped", PUSH_EBX + I686.ret, "stack pointer 4 bytes below", False),
        ("packed access to the stack", guard(I686, fast=(b"\x66\x0f\x10\x44\x24\x04",)),  # movupd xmm0, [esp+4]
         "packed access to the stack", True),
        # A push moves the stack: [esp+4] no longer names the saved word.
        ("a push between the save and the read", guard(I686, save=I686.save() + b"\x53"), "outside the MXCSR guard",
         False),
    ]),
    "win64": (AMD64, [
        *shared_cases(AMD64),
        ("the result loaded onto the x87 stack", b"\xd9\xe8" + AMD64.ret, "x87 instruction", False),
        ("a callee-saved register written", b"\x48\x89\xc3" + AMD64.ret, "callee-saved rbx", False),  # mov rbx, rax
        ("a callee-saved XMM register written", b"\x66\x0f\x28\xf0" + AMD64.ret, "callee-saved xmm6", False),
        ("a frame", b"\x48\x83\xec\x28\x48\x83\xc4\x28" + AMD64.ret, "cannot follow a change of rsp", False),
        ("a push between the save and the read", guard(AMD64, save=AMD64.save() + b"\x53"),
         "cannot follow a change of rsp", False),
    ]),
}


class FakePe:
    """Just enough of a PE for disasm.paths and the checker: `code` at RVA, 0x1F80 at CONSTANT_RVA."""

    def __init__(self, machine: int, enc: Encoding, code: bytes):
        self.code = code
        self.FILE_HEADER = type("H", (), {"Machine": machine})
        self.OPTIONAL_HEADER = type("O", (), {"ImageBase": enc.base})

    def get_memory_mapped_image(self):
        return bytes(RVA) + self.code + bytes(CONSTANT_RVA)

    def get_data(self, rva, n):
        assert rva == CONSTANT_RVA, f"read of {rva:#x}"
        return struct.pack("<I", 0x1F80)

