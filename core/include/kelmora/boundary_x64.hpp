// The x64 boundary of both DLLs (Microsoft x64 convention, gcc). Included through boundary.hpp.
//
// Arguments come in XMM0-XMM3 / RCX, RDX, R8, R9 by position and the rest on the stack; a
// double goes back in XMM0, an int in EAX. There is no x87 and no byte count to remove.
#pragma once

#define KELMORA_EXPORT extern "C"

namespace kelmora::boundary {

// Empty asms that the compiler must assume change v, so nothing computed from v can move above
// them, and a result must exist where it is pinned.
inline void pin(double& v) { asm volatile("" : "+x"(v)); }
inline void pin(int& v) { asm volatile("" : "+r"(v)); }

// f(args...) under the guard (boundary.hpp). `scratch` is an argument the export never reads: its
// home slot (or stack slot) keeps the caller's MXCSR, so the export needs no frame.
template <typename R, typename... A, typename... Args>
[[gnu::always_inline]] inline R guarded(double& scratch, R (*f)(A...), Args&... args) {
#ifdef KELMORA_BASELINE  // the unguarded build the benchmark compares with
  (void)scratch;
  return f(args...);
#else
  return with_default_mxcsr(scratch, [&]() __attribute__((always_inline)) {
    (pin(args), ...);
    R result = f(args...);
    pin(result);
    return result;
  });
#endif
}

}  // namespace kelmora::boundary
