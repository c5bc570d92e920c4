// The native boundary of both libraries (x86-64 System V convention, gcc or clang, ELF).
// Included through boundary.hpp.
//
// Arguments come in XMM0-XMM7 (doubles) and RDI, RSI, RDX, RCX, R8, R9 (ints) by type, the rest
// on the stack; a double goes back in XMM0, an int in EAX. The guard is the x64 edition's: the
// caller's MXCSR is kept in the scratch argument, which the compiler spills below RSP (the red
// zone of a leaf function) when its address is taken.
#pragma once

#include "kelmora/boundary_registers.hpp"
#include "kelmora/scratch.hpp"

// Only the exports are visible; the build hides everything else (-fvisibility=hidden). flatten:
// as on Windows, each export is one leaf function with the core inlined.
#define KELMORA_EXPORT extern "C" __attribute__((visibility("default"), flatten))
