// The 32-bit boundary of both DLLs (stdcall, gcc). Included through boundary.hpp.
//
// Arguments lie on the stack, and the callee removes them; a double goes back in ST(0), an int in
// EAX.
#pragma once

#include <limits>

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

// A double goes back in ST(0) by the one sequence below, the boundary's own, whatever computed it
// and whatever gcc made of that: the result is stored from its SSE register to `scratch`, an
// argument slot the export owns and no longer reads, and loaded from there onto the x87 stack as
// the asm's last instruction. After it comes only gcc's epilogue (the pops of the registers the
// export saved) and ret, which touch no x87 or SSE state. Left to gcc, the load would be its
// choice: fld1, a load of a constant early in the function, or a value moved through the x87.
//
// fld of a subnormal double raises the x87 denormal-operand flag, which a host that unmasks it
// takes as a trap at its next x87 instruction. So a double whose exponent bits are all zero and
// whose fraction is not (a subnormal) is rebuilt on its integer bits as the same value in the
// 80-bit format, where it is normal, and loaded from there, which raises nothing. The 10 bytes
// are the slot and the first two of the argument slot after it, which the export owns and has
// read by now (the generator picks a slot with two bytes of the argument block after it); the
// machine-code checks see that the writes stay in the export's own slots. The other results,
// zeros included, take the 64-bit load: the test of the exponent bits is all they pay.
inline double hand_back(double& scratch, double result) {
  // The fraction F (edx:eax) is F * 2^-1074. Shifted left until its top bit is bit 63, it is the
  // 80-bit significand (the integer bit is explicit there), and the exponent is 16383 - 1074 + p
  // for p the index of F's top bit: 15309 + 32 + bsr(high part), 32 less when the low part alone
  // holds F.
  double out;
  asm volatile(
      "movsd %[result], %[slot]\n\t"
      "testl $0x7FF00000, 4+%[slot]\n\t"
      "jnz 2f\n\t"
      "movl 4+%[slot], %%edx\n\t"
      "leal (%%edx,%%edx), %%ecx\n\t"  // the high word without its sign
      "orl %[slot], %%ecx\n\t"
      "jz 2f\n\t"  // a zero: its 64-bit load raises nothing
      "movl %%edx, %%ecx\n\t"
      "shrl $16, %%ecx\n\t"
      "andl $0x8000, %%ecx\n\t"  // the sign
      "orl $15341, %%ecx\n\t"
      "movl %[slot], %%eax\n\t"
      "andl $0xFFFFF, %%edx\n\t"
      "jnz 1f\n\t"
      "movl %%eax, %%edx\n\t"
      "xorl %%eax, %%eax\n\t"
      "subl $32, %%ecx\n"
      "1:\n\t"
      "movw %%cx, 8+%[slot]\n\t"
      "bsrl %%edx, %%ecx\n\t"
      "addw %%cx, 8+%[slot]\n\t"
      "xorl $31, %%ecx\n\t"
      "shldl %%cl, %%eax, %%edx\n\t"
      "shll %%cl, %%eax\n\t"
      "movl %%eax, %[slot]\n\t"
      "movl %%edx, 4+%[slot]\n\t"
      "fldt %[slot]\n\t"
      "jmp 3f\n"
      "2:\n\t"
      "fldl %[slot]\n"
      "3:"
      : "=t"(out), [slot] "=m"(scratch)
      : [result] "x"(result)
      : "eax", "ecx", "edx", "cc", "memory");
  return out;
}
inline int hand_back(double& /*scratch*/, int result) { return result; }

// A core constant that an export hands back as it is, with nothing else to do: one 64-bit load from
// read-only data, the asm's and the function's only instruction before ret. Its value is known
// here, so a subnormal one, whose load raises the x87 denormal-operand flag, fails to compile.
template <double V>
inline double constant() {
  static_assert(V == 0.0 || !(-std::numeric_limits<double>::min() < V && V < std::numeric_limits<double>::min()),
                "a subnormal constant cannot go back by a 64-bit x87 load");
  static constexpr double kValue = V;
  double out;
  asm volatile("fldl %1" : "=t"(out) : "m"(kValue));
  return out;
}

}  // namespace kelmora::boundary
