// The 32-bit boundary of both DLLs (stdcall, gcc). Included through boundary.hpp.
//
// Arguments lie on the stack, and the callee removes them; a double goes back in ST(0), an int in
// EAX.
#pragma once

#include <cstdint>

#include "kelmora/scratch.hpp"

// flatten: the core functions an export calls are inlined into it at link time, however
// large, so that each export is one leaf function (the machine-code tests follow no call).
#define KELMORA_EXPORT extern "C" __attribute__((stdcall, flatten))

namespace kelmora::boundary {

// Empty asms that the compiler must assume change v, so nothing computed from v can move above
// them. An operand stays in memory (its own argument slot), where the arithmetic can still take
// it as an operand; a result is forced to exist, in a register, where it is pinned.
inline void pin_operand(double& v) { asm volatile("" : "+m"(v)); }
inline void pin_operand(int& v) { asm volatile("" : "+m"(v)); }
inline void pin_result(double& v) { asm volatile("" : "+x"(v)); }
inline void pin_result(int& v) { asm volatile("" : "+r"(v)); }

// A double goes back through `scratch`, the slot that held the caller's MXCSR, for the x87 load
// that returns it, so the export needs no stack frame of its own.
//
// fld of a subnormal double raises the x87 denormal-operand flag, which a host that unmasks it
// takes as a trap at its next x87 instruction. So a double whose exponent bits are all zero (a
// subnormal or a zero) is rebuilt on its integer bits as the same value in the 80-bit format,
// where it is normal (or a plain zero), and loaded from there, which raises nothing. The 10 bytes
// are the slot and the first two of the argument slot after it, which the export owns and has
// read by now; the machine-code checks see that the writes stay in the export's own slots. The
// other results keep the 64-bit load: the test of the exponent bits is all they pay.
inline double hand_back(double& scratch, double result) {
  scratch = result;
  asm volatile("" : "+m"(scratch));
  std::uint32_t high;
  __builtin_memcpy(&high, reinterpret_cast<const char*>(&scratch) + 4, sizeof high);
  if (__builtin_expect((high & 0x7FF0'0000u) != 0, 1)) return scratch;
  // The fraction F (edx:eax) is F * 2^-1074. Shifted left until its top bit is bit 63, it is the
  // 80-bit significand (the integer bit is explicit there), and the exponent is 16383 - 1074 + p
  // for p the index of F's top bit: 15309 + 32 + bsr(high part), 32 less when the low part alone
  // holds F. A zero stays zero: significand 0, exponent 0, its sign kept.
  double out;
  asm volatile(
      "movl 4+%[slot], %%edx\n\t"
      "movl %%edx, %%ecx\n\t"
      "shrl $16, %%ecx\n\t"
      "andl $0x8000, %%ecx\n\t"  // the sign
      "orl $15341, %%ecx\n\t"
      "andl $0xFFFFF, %%edx\n\t"
      "movl %[slot], %%eax\n\t"
      "testl %%edx, %%edx\n\t"
      "jnz 1f\n\t"
      "movl %%eax, %%edx\n\t"
      "xorl %%eax, %%eax\n\t"
      "subl $32, %%ecx\n\t"
      "testl %%edx, %%edx\n\t"
      "jnz 1f\n\t"
      "andl $0x8000, %%ecx\n\t"  // a zero
      "movw %%cx, 8+%[slot]\n\t"
      "jmp 2f\n"
      "1:\n\t"
      "movw %%cx, 8+%[slot]\n\t"
      "bsrl %%edx, %%ecx\n\t"
      "addw %%cx, 8+%[slot]\n\t"
      "xorl $31, %%ecx\n\t"
      "shldl %%cl, %%eax, %%edx\n\t"
      "shll %%cl, %%eax\n"
      "2:\n\t"
      "movl %%eax, %[slot]\n\t"
      "movl %%edx, 4+%[slot]\n\t"
      "fldt %[slot]"
      : "=t"(out), [slot] "+m"(scratch)
      :
      : "eax", "ecx", "edx", "cc", "memory");
  return out;
}
inline int hand_back(double& /*scratch*/, int result) { return result; }

}  // namespace kelmora::boundary
