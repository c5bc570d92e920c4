// The 32-bit boundary of both DLLs (stdcall, gcc). Included through boundary.hpp.
//
// Arguments lie on the stack, and the callee removes them; a double goes back in ST(0), an int in
// EAX.
#pragma once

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
inline double hand_back(double& scratch, double result) {
  scratch = result;
  asm volatile("" : "+m"(scratch));
  return scratch;
}
inline int hand_back(double& /*scratch*/, int result) { return result; }

}  // namespace kelmora::boundary
