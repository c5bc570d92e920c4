// The scratch slot an export hands its boundary. Included through the edition's convention.
#pragma once

namespace kelmora::boundary {

// An argument the export never reads, named where it is passed (guarded(Scratch{sum_yy}, ...)) so
// that it does not read as an input. The convention gives the callee its argument slots; the
// boundary keeps the caller's MXCSR there and, on win32, the double it hands back.
struct Scratch {
  double& slot;
};

}  // namespace kelmora::boundary
