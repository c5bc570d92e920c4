"""Calling the real DLLs: byte counts, DllMain, the table of cases in every floating-point state,
statelessness."""
import math
import random
import struct
from fractions import Fraction

import pytest
from unicorn import UC_HOOK_CODE
from unicorn.x86_const import UC_X86_REG_ESP

from helpers import WIN32, all_exports, call_faults, case_calls, exports_for_case
import kelmora_tables as tables
from kelmora_oracles import compare, disasm
from kelmora_hosts.emulator import DLL_REASONS, Dll

CASES = tables.read_cases()
EXPORTS = tables.read_exports()


def zeros(export):
    return [0 if t == "int" else 0.0 for t in export.arg_types]


def call(dll, export, values, **state):
    return dll.call(export.name, export.arg_types, values, export.result, **state)


@pytest.mark.parametrize("export", all_exports())
def test_removes_exactly_its_argument_bytes(dlls, export):
    dll = dlls[export.library]
    for misalign in dll.misalignments:
        result = call(dll, export, zeros(export), misalign=misalign)
        assert result.popped == (export.bytes if dll.stdcall else 0), f"stack offset {misalign}"


@pytest.mark.parametrize("library", tables.libraries())
@pytest.mark.parametrize("reason", DLL_REASONS)
def test_dll_main_succeeds_for_every_reason(dlls, library, reason):
    result = dlls[library].dll_main(reason)
    assert (result.value, result.popped) == (1, 12 if dlls[library].stdcall else 0)


def case_params():
    """Each case, on every library that carries the export and under every name serving it."""
    return [pytest.param(e, c, id=f"{e.library}:{e.name}:line{c.line}") for c, e in case_calls()]


@pytest.mark.parametrize("export,case", case_params())
def test_table_case_bit_for_bit(dlls, export, case):
    """The case under the name, in the default floating-point state and in every hostile one, at
    each stack offset the host calls with: the expected bits, its argument bytes removed, and the
    caller's registers and floating-point control given back."""
    dll = dlls[export.library]
    faults = call_faults(dll, export, case.args, case.expected, dll.misalignments)
    assert not faults, f"cases.tsv:{case.line} {export.name}{tuple(case.args)} ({case.origin}):\n" + "\n".join(faults)


def test_every_export_has_a_case():
    covered = {e.name for _, e in case_calls()}
    assert covered == {e.name for e in EXPORTS}


def run_all_cases(dll, library, order):
    results = {}
    for k in order:
        c = CASES[k]
        for e in exports_for_case(library, c):
            results[(k, e.name)] = tables.bits(float(call(dll, e, c.args).value))
    return results


@pytest.mark.parametrize("library", tables.libraries())
def test_stateless_in_any_order_and_after_a_fresh_load(emulated, library):
    dll = emulated[library]
    dll.dll_main("process_attach")
    forward = run_all_cases(dll, library, range(len(CASES)))
    shuffled = list(range(len(CASES)))
    random.Random(7).shuffle(shuffled)
    assert run_all_cases(dll, library, shuffled) == forward
    assert run_all_cases(dll, library, reversed(range(len(CASES)))) == forward
    dll.dll_main("thread_attach")
    dll.dll_main("thread_detach")
    dll.dll_main("process_detach")
    fresh = Dll(WIN32.dll(library), base=0x5550_0000)
    assert run_all_cases(fresh, library, shuffled) == forward
    for d in (dll, fresh):
        assert d.image_writes == [], "a write into the DLL image"
        assert d.interrupts == [] and d.system_calls == 0


def watched(library):
    """The DLL in a fresh emulated CPU that records (address, ESP) of every instruction it runs:
    unicorn only runs a code hook added before the CPU's first run."""
    dll = Dll(WIN32.dll(library))
    dll.trail = []
    dll.uc.hook_add(UC_HOOK_CODE, lambda uc, address, size, _: dll.trail.append(
        (address, uc.reg_read(UC_X86_REG_ESP))), begin=dll.base, end=dll.base + dll.image_size - 1)
    return dll


def hand_back(dll, export, values):
    """The result of one call, and the instruction that handed it back (the last x87 instruction
    it ran: only the epilogue follows it) with the bytes its memory operand named when it ran (none
    for fldz or fld1)."""
    dll.trail.clear()
    result = call(dll, export, values)
    ran = ((next(disasm.disassembler(dll.pe).disasm(bytes(dll.uc.mem_read(address, 16)), address, 1)), esp)
           for address, esp in reversed(dll.trail))
    insn, esp = next(((i, esp) for i, esp in ran if i.mnemonic.startswith("f")), (None, None))
    if insn is None:
        raise AssertionError(f"{export.name}: no x87 instruction handed the result back")
    memory = disasm.memory_operand(insn)
    if memory is None:  # fldz, fld1
        return result, insn, b""
    base, index, _, disp = memory
    assert base in ("esp", None) and not index, f"{export.name}: {insn.mnemonic} {insn.op_str}"
    at = esp + disp if base else disp & 0xFFFFFFFF
    return result, insn, bytes(dll.uc.mem_read(at, insn.operands[0].size))


def extended(operand: bytes) -> Fraction:
    """The value of an 80-bit operand that is a zero or a normal number (integer bit set)."""
    significand, sign_exponent = struct.unpack("<QH", operand)
    exponent = sign_exponent & 0x7FFF
    assert (exponent == 0) == (significand == 0) and (exponent == 0 or significand >> 63), operand.hex()
    return (-1) ** (sign_exponent >> 15) * Fraction(significand) * Fraction(2) ** (exponent - 16383 - 63)


# Subnormal sums from SUMy_ch(sum_y=0, y), whose sum is y: each fraction width, both signs.
TINY = [tables.from_bits(sign | fraction)
        for sign in (0, compare.SIGN_BIT) for fraction in (1, 2, 0xFFFF_FFFF, 1 << 32, 0x1_2345_6789, (1 << 51) | 1,
                                                           (1 << 52) - 1)]


def test_a_subnormal_result_goes_back_by_an_80_bit_load_of_its_value():
    """fld of a subnormal double raises the x87 denormal-operand flag, which the emulator does not
    show; so this watches the instruction instead. Every subnormal double result goes back by fld
    of an 80-bit operand that is a normal number of exactly the expected value,
    and every other double but a zero by a 64-bit load (or fldz, fld1)."""
    sum_y = tables.export_named("SUMy_ch")
    calls = [(e, c.args, c.expected, f"cases.tsv:{c.line}") for c, e in case_calls() if e.result == "double"]
    calls += [(sum_y, [0.0, s, 0, 0, 0, 0, y, 0], s + y, f"SUMy_ch({s!r} + {y!r})")
              for s, y in [(0.0, y) for y in TINY] + [(-0.0, -0.0), (0.0, -0.0)]]
    faults, tiny, dlls = [], 0, {lib: watched(lib) for lib in tables.libraries()}
    for export, args, expected, origin in calls:
        result, insn, operand = hand_back(dlls[export.library], export, args)
        if not isinstance(expected, float) or math.isnan(expected) or tables.bits(expected) >> 52 & 0x7FF:
            if not insn.mnemonic.startswith("fld") or len(operand) not in (0, 8):
                faults.append(f"{origin} {export.name}: a normal result handed back by {insn.mnemonic} {insn.op_str}")
            continue
        if expected == 0:  # fldz, or a load of either kind: no zero raises anything
            continue
        tiny += 1
        if (insn.mnemonic, len(operand)) != ("fld", 10):
            faults.append(f"{origin} {export.name}: {compare.show(expected)} handed back by {insn.mnemonic} {insn.op_str}")
        elif extended(operand) != Fraction(expected) or math.copysign(1, expected) != (-1) ** (operand[9] >> 7):
            faults.append(f"{origin} {export.name}: {compare.show(expected)} handed back as {operand.hex()}")
        assert compare.same(expected, result.value), origin
    assert not faults, "\n".join(faults)
    assert tiny >= len(TINY)
