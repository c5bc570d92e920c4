// The x64 boundary of both DLLs (Microsoft x64 convention, gcc). Included through boundary.hpp.
//
// Arguments come in XMM0-XMM3 / RCX, RDX, R8, R9 by position and the rest on the stack; a
// double goes back in XMM0, an int in EAX. There is no x87 and no byte count to remove.
#pragma once

#include "kelmora/scratch.hpp"

// flatten: the core functions an export calls are inlined into it at link time, however
// large, so that each export is one leaf function (the machine-code tests follow no call).
#define KELMORA_EXPORT extern "C" __attribute__((flatten))

namespace kelmora::boundary {

// Empty asms that the compiler must assume change v, so nothing computed from v can move above
// them, and a result must exist where it is pinned.
inline void pin_operand(double& v) { asm volatile("" : "+x"(v)); }
inline void pin_operand(int& v) { asm volatile("" : "+r"(v)); }
inline void pin_result(double& v) { asm volatile("" : "+x"(v)); }
inline void pin_result(int& v) { asm volatile("" : "+r"(v)); }

// The result goes back in its register; `scratch` only held the caller's MXCSR.
inline double hand_back(double& /*scratch*/, double result) { return result; }
inline int hand_back(double& /*scratch*/, int result) { return result; }

}  // namespace kelmora::boundary
