// The native boundary of both libraries (x86-64 System V convention, gcc or clang, ELF).
// Included through boundary.hpp.
//
// Arguments come in XMM0-XMM7 (doubles) and RDI, RSI, RDX, RCX, R8, R9 (ints) by type, the rest
// on the stack; a double goes back in XMM0, an int in EAX. The guard is the x64 edition's: the
// caller's MXCSR is kept in the scratch argument, which the compiler spills below RSP (the red
// zone of a leaf function) when its address is taken.
#pragma once

#include "kelmora/scratch.hpp"

// Only the exports are visible; the build hides everything else (-fvisibility=hidden). flatten:
// as on Windows, each export is one leaf function with the core inlined.
#define KELMORA_EXPORT extern "C" __attribute__((visibility("default"), flatten))

namespace kelmora::boundary {

inline void pin_operand(double& v) { asm volatile("" : "+x"(v)); }
inline void pin_operand(int& v) { asm volatile("" : "+r"(v)); }
inline void pin_result(double& v) { asm volatile("" : "+x"(v)); }
inline void pin_result(int& v) { asm volatile("" : "+r"(v)); }

inline double hand_back(double& /*scratch*/, double result) { return result; }
inline int hand_back(double& /*scratch*/, int result) { return result; }

}  // namespace kelmora::boundary
