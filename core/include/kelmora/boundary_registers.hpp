// The guard's pins and hand-back for a convention that passes doubles in XMM registers and
// returns the result in a register (x64 Windows, x86-64 System V). Included by those conventions.
#pragma once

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
// A core constant handed back as it is.
template <double V>
inline double constant() {
  return V;
}

}  // namespace kelmora::boundary
