// The boundary of both libraries: the export convention and the floating-point guard. Included by the
// export wrappers only. Each edition's convention is in boundary_i686.hpp, boundary_x64.hpp or
// boundary_sysv.hpp (the native edition).
#pragma once

namespace kelmora::boundary {

// Round to nearest, every exception masked, no flush-to-zero, no denormals-are-zero.
inline constexpr unsigned kDefaultMxcsr = 0x1F80;
// MXCSR's six sticky exception flags; every other bit is a control bit.
inline constexpr unsigned kStickyFlags = 0x3F;

// Runs compute() under kDefaultMxcsr's control bits, whatever rounding mode, flush modes or
// unmasked exceptions the host left in MXCSR. The caller's word is read into `slot` (cheap);
// only when its control bits differ is 0x1F80 loaded, and the caller's word restored exactly
// afterwards (ldmxcsr costs more than the arithmetic). When they already match, compute() runs
// directly and its own sticky flags (inexact, say) stay raised, as after any call.
//
// gcc moves SSE arithmetic freely across ldmxcsr and above a branch, so compute() must pin its
// operands on entry and its result on exit (empty asms the compiler must assume change them):
// data dependencies then hold the arithmetic between the test or the load and the restore.
// `slot` is an argument the export never reads: the convention gives its slot to the callee.
template <typename Compute>
[[gnu::always_inline]] inline auto with_default_mxcsr(double& slot, Compute compute) {
  asm volatile("stmxcsr %0" : "=m"(slot));
  unsigned caller;
  __builtin_memcpy(&caller, &slot, sizeof caller);
  if (__builtin_expect((caller & ~kStickyFlags) == kDefaultMxcsr, 1)) return compute();
  asm volatile("ldmxcsr %0" : : "m"(kDefaultMxcsr));
  auto result = compute();
  asm volatile("ldmxcsr %0" : : "m"(slot));
  return result;
}

}  // namespace kelmora::boundary

// Each edition's convention: KELMORA_EXPORT, how the guard pins an operand (pin_operand) and a
// result (pin_result), and how an export hands a result back (hand_back) or a core constant
// (constant<V>). The guard is SSE's MXCSR: x86 only.
#if defined(_WIN32) && defined(__x86_64__)
#include "kelmora/boundary_x64.hpp"
#elif defined(_WIN32) && defined(__i386__)
#include "kelmora/boundary_i686.hpp"
#elif defined(__x86_64__) && defined(__ELF__)
#include "kelmora/boundary_sysv.hpp"
#else
#error "kelmora's boundary is written for Windows (i686, x86-64) and x86-64 ELF platforms only"
#endif

namespace kelmora::boundary {

#if defined(KELMORA_BASELINE)

// The plain build that scripts/bench compares with (the baseline presets): the same exports
// under whatever MXCSR the caller left, with no guard.
template <typename R, typename... A, typename... Args>
[[gnu::always_inline]] inline R guarded(Scratch /*scratch*/, R (*f)(A...), Args&... args) {
  return f(args...);
}
template <typename R, typename... A, typename... Args>
[[gnu::always_inline]] inline R unguarded(Scratch /*scratch*/, R (*f)(A...), Args&... args) {
  return f(args...);
}

#else

// f(args...) under the guard; `scratch` is an argument the export never reads (see
// with_default_mxcsr), `args` the export's own parameters, by reference.
template <typename R, typename... A, typename... Args>
[[gnu::always_inline]] inline R guarded(Scratch scratch, R (*f)(A...), Args&... args) {
  R result = with_default_mxcsr(scratch.slot, [&]() __attribute__((always_inline)) {
    (pin_operand(args), ...);
    R r = f(args...);
    pin_result(r);
    return r;
  });
  return hand_back(scratch.slot, result);
}

// f(args...) for an export that decides on bits alone (bits.hpp), or returns a constant, and so
// needs no guard; its result is handed back as a guarded one is, through `scratch` where the
// edition wants it. `args` may be core constants too (in_memory.hpp).
template <typename R, typename... A, typename... Args>
[[gnu::always_inline]] inline R unguarded(Scratch scratch, R (*f)(A...), Args&... args) {
  return hand_back(scratch.slot, f(args...));
}

#endif

}  // namespace kelmora::boundary
