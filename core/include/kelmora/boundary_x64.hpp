// The x64 boundary of both DLLs (Microsoft x64 convention, gcc). Included through boundary.hpp.
//
// Arguments come in XMM0-XMM3 / RCX, RDX, R8, R9 by position and the rest on the stack; a
// double goes back in XMM0, an int in EAX. There is no x87 and no byte count to remove.
#pragma once

#define KELMORA_EXPORT extern "C"

namespace kelmora::boundary {

// Round to nearest, every exception masked, no flush-to-zero, no denormals-are-zero.
inline constexpr unsigned kDefaultMxcsr = 0x1F80;
// The six sticky exception flags: the caller's to keep or clear, not a mode.
inline constexpr unsigned kStatusFlags = 0x3F;

// Empty asms that the compiler must assume change v, so nothing computed from v can move above
// them, and a result must exist where it is pinned.
inline void pin(double& v) { asm volatile("" : "+x"(v)); }
inline void pin(int& v) { asm volatile("" : "+r"(v)); }

template <typename R, typename... A, typename... Args>
[[gnu::always_inline]] inline R pinned_call(R (*f)(A...), Args... args) {
  (pin(args), ...);
  R result = f(args...);
  pin(result);
  return result;
}

// Calls f(args...) with kDefaultMxcsr's modes and leaves the caller's modes as they were.
//
// The caller's MXCSR is read first. When its modes are already the default ones, which is what
// Windows gives every thread, f runs as it is: two loads of MXCSR cost far more than the whole
// calculation. Otherwise kDefaultMxcsr is loaded for f and the caller's word restored after it.
// gcc moves SSE arithmetic freely across ldmxcsr and across branches, so on both paths the
// operands are pinned after the decision and the result before the restore: data dependencies
// then hold the arithmetic in between. `scratch` is an argument the export never reads; the
// convention gives its home slot (or stack slot) to the callee, so the saved word needs no frame.
template <typename R, typename... A, typename... Args>
[[gnu::always_inline]] inline R guarded(double& scratch, R (*f)(A...), Args&... args) {
#ifdef KELMORA_BASELINE  // the unguarded build the instruction-count benchmark compares with
  (void)scratch;
  return f(args...);
#else
  asm volatile("stmxcsr %0" : "=m"(scratch));
  unsigned caller;
  __builtin_memcpy(&caller, &scratch, sizeof caller);
  if ((caller & ~kStatusFlags) == kDefaultMxcsr) [[likely]] {
    return pinned_call(f, args...);
  }
  asm volatile("ldmxcsr %0" : : "m"(kDefaultMxcsr));
  R result = pinned_call(f, args...);
  asm volatile("ldmxcsr %0" : : "m"(scratch));
  return result;
#endif
}

}  // namespace kelmora::boundary
