// The stdcall boundary of both DLLs (32-bit Windows, gcc). Included by the export wrappers only.
#pragma once

#if defined(__x86_64__)
#include "kelmora/boundary_x64.hpp"
#else

#define KELMORA_EXPORT extern "C" __attribute__((stdcall))

namespace kelmora::boundary {

// Round to nearest, every exception masked, no flush-to-zero, no denormals-are-zero.
inline constexpr unsigned kDefaultMxcsr = 0x1F80;

// Empty asms that the compiler must assume change v, so nothing computed from v can move above
// them. pin keeps v in memory (an argument's own slot), where the arithmetic can still take it
// as an operand; pin_in_register forces a computed result to exist at that point.
inline void pin(double& v) { asm volatile("" : "+m"(v)); }
inline void pin(int& v) { asm volatile("" : "+m"(v)); }
inline void pin_in_register(double& v) { asm volatile("" : "+x"(v)); }
inline void pin_in_register(int& v) { asm volatile("" : "+r"(v)); }

// Calls f(args...) under kDefaultMxcsr and gives the caller its own MXCSR back, whatever
// rounding mode, flush modes or unmasked exceptions the host left in it.
//
// gcc moves SSE arithmetic freely across ldmxcsr, so every operand (the export's own
// parameters, by reference) is pinned after the load and the result before the restore: data
// dependencies then hold the arithmetic in between. `scratch` is an argument slot the export
// never reads (stdcall arguments belong to the callee): it keeps the caller's MXCSR and then
// the double result for the x87 load, so the export needs no stack frame of its own.
template <typename R, typename... A, typename... Args>
[[gnu::always_inline]] inline R guarded(double& scratch, R (*f)(A...), Args&... args) {
#ifdef KELMORA_BASELINE  // the unguarded build the instruction-count benchmark compares with
  (void)scratch;
  return f(args...);
#else
  asm volatile("stmxcsr %0" : "=m"(scratch));
  asm volatile("ldmxcsr %0" : : "m"(kDefaultMxcsr));
  (pin(args), ...);
  R result = f(args...);
  pin_in_register(result);
  asm volatile("ldmxcsr %0" : : "m"(scratch));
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
