// The boundary of the plain build that scripts/bench compares with: the edition's convention, and
// no floating-point guard. The baseline presets put this folder first on the include path, so the
// export wrappers find this file in place of core/include/kelmora/boundary.hpp.
#pragma once

#if defined(__x86_64__)
#include "kelmora/boundary_x64.hpp"
#else
#include "kelmora/boundary_i686.hpp"
#endif

namespace kelmora::boundary {

// f(args...) under whatever MXCSR the caller left.
template <typename R, typename... A, typename... Args>
[[gnu::always_inline]] inline R guarded(Scratch /*scratch*/, R (*f)(A...), Args&... args) {
  return f(args...);
}

// f(args...), for an export that decides on bits alone.
template <typename R, typename... A, typename... Args>
[[gnu::always_inline]] inline R unguarded(Scratch /*scratch*/, R (*f)(A...), Args&... args) {
  return f(args...);
}

}  // namespace kelmora::boundary
