// The stdcall boundary of both DLLs (32-bit Windows, gcc). Included by the export wrappers only.
#pragma once

#if defined(__x86_64__)
#include "kelmora/boundary_x64.hpp"
#else

#define KELMORA_EXPORT extern "C" __attribute__((stdcall))

namespace kelmora::boundary {

// Round to nearest, every exception masked, no flush-to-zero, no denormals-are-zero.
inline constexpr unsigned kDefaultMxcsr = 0x1F80;
// MXCSR's six sticky exception flags; every other bit is a control bit.
inline constexpr unsigned kStickyFlags = 0x3F;

// Empty asms that the compiler must assume change v, so nothing computed from v can move above
// them. pin keeps v in memory (an argument's own slot), where the arithmetic can still take it
// as an operand; pin_in_register forces a computed result to exist at that point.
inline void pin(double& v) { asm volatile("" : "+m"(v)); }
inline void pin(int& v) { asm volatile("" : "+m"(v)); }
inline void pin_in_register(double& v) { asm volatile("" : "+x"(v)); }
inline void pin_in_register(int& v) { asm volatile("" : "+r"(v)); }

// Calls f(args...) under kDefaultMxcsr's control bits, whatever rounding mode, flush modes or
// unmasked exceptions the host left in MXCSR. The caller's word is read (cheap); only when its
// control bits differ is 0x1F80 loaded, and the caller's word restored exactly afterwards
// (ldmxcsr costs tens of nanoseconds, more than the arithmetic). When they already match, f
// runs directly and its own sticky flags (inexact, say) stay raised, as after any call.
//
// gcc moves SSE arithmetic freely across ldmxcsr and above a branch, so on each path every
// operand (the export's own parameters, by reference) is pinned after the test or the load, and
// the result before the restore: data dependencies then hold the arithmetic in between.
// `scratch` is an argument slot the export never reads (stdcall arguments belong to the callee):
// it keeps the caller's MXCSR and then the double result for the x87 load, so the export needs
// no stack frame of its own.
template <typename R, typename... A, typename... Args>
[[gnu::always_inline]] inline R guarded(double& scratch, R (*f)(A...), Args&... args) {
#ifdef KELMORA_BASELINE  // the unguarded build the benchmark compares with
  (void)scratch;
  return f(args...);
#else
  asm volatile("stmxcsr %0" : "=m"(scratch));
  unsigned caller;
  __builtin_memcpy(&caller, &scratch, sizeof caller);
  R result;
  if (__builtin_expect((caller & ~kStickyFlags) == kDefaultMxcsr, 1)) {
    (pin(args), ...);
    result = f(args...);
    pin_in_register(result);
  } else {
    asm volatile("ldmxcsr %0" : : "m"(kDefaultMxcsr));
    (pin(args), ...);
    result = f(args...);
    pin_in_register(result);
    asm volatile("ldmxcsr %0" : : "m"(scratch));
  }
  if constexpr (sizeof(R) == sizeof(double)) {
    scratch = result;
    asm volatile("" : "+m"(scratch));
    return scratch;
  } else {
    return result;
  }
#endif
}

}  // namespace kelmora::boundary

#endif  // __x86_64__
