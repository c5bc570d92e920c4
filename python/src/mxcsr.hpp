// MXCSR as the package's loops and calls see it. A loop runs under 0x1F80 whatever the caller
// set, as each DLL export does, and the caller's word comes back exactly, sticky flags included.
#pragma once

#include "kelmora/boundary.hpp"

namespace kelmora::python {

using kelmora::boundary::kDefaultMxcsr;
using kelmora::boundary::kStickyFlags;

inline unsigned get_mxcsr() {
  unsigned w;
  asm volatile("stmxcsr %0" : "=m"(w) : : "memory");
  return w;
}
inline void set_mxcsr(unsigned w) { asm volatile("ldmxcsr %0" : : "m"(w) : "memory"); }

// The guard of a whole call, around numpy's conversions too: enter() gives the caller's word and
// loads 0x1F80 when its control bits differ; leave(word) then restores it exactly. Where it
// loaded nothing, numpy may have cleared the caller's sticky flags (it clears them to look for
// errors of its own): leave() raises them again.
inline unsigned enter() {
  const unsigned caller = get_mxcsr();
  if ((caller & ~kStickyFlags) != kDefaultMxcsr) set_mxcsr(kDefaultMxcsr);
  return caller;
}
inline void leave(unsigned caller) {
  if ((caller & ~kStickyFlags) != kDefaultMxcsr) {
    set_mxcsr(caller);
  } else if (const unsigned now = get_mxcsr(); (now & caller) != caller) {
    set_mxcsr(now | caller);
  }
}

// enter() and leave() around a scope.
class DefaultMxcsr {
 public:
  DefaultMxcsr() : caller_(enter()) {}
  ~DefaultMxcsr() { leave(caller_); }
  DefaultMxcsr(const DefaultMxcsr&) = delete;
  DefaultMxcsr& operator=(const DefaultMxcsr&) = delete;

 private:
  const unsigned caller_;
};

// The guard of one inner loop: 0x1F80 while it runs, and afterwards the word it found, exactly.
// The loop's own flags go with it, so numpy, which looks at the flags after each loop, never
// warns about what the DLLs give (an overflow to inf, say). Operands are loaded from memory and
// results stored to it inside the scope, and both asms clobber memory: no arithmetic crosses them.
class LoopMxcsr {
 public:
  LoopMxcsr() : found_(get_mxcsr()) {
    if ((found_ & ~kStickyFlags) != kDefaultMxcsr) set_mxcsr(kDefaultMxcsr);
  }
  ~LoopMxcsr() { set_mxcsr(found_); }
  LoopMxcsr(const LoopMxcsr&) = delete;
  LoopMxcsr& operator=(const LoopMxcsr&) = delete;

 private:
  const unsigned found_;
};

}  // namespace kelmora::python
