// The x64 boundary of both DLLs (Microsoft x64 convention, gcc). Included through boundary.hpp.
//
// Arguments come in XMM0-XMM3 / RCX, RDX, R8, R9 by position and the rest on the stack; a
// double goes back in XMM0, an int in EAX. There is no x87 and no byte count to remove.
#pragma once

#include "kelmora/boundary_registers.hpp"
#include "kelmora/scratch.hpp"

// flatten: the core functions an export calls are inlined into it at link time, however
// large, so that each export is one leaf function (the machine-code tests follow no call).
#define KELMORA_EXPORT extern "C" __attribute__((flatten))
