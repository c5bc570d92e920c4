// The core constants that an export hands back as they are, kept in read-only data: each goes back
// by one load from there, where gcc would build -1.0 by arithmetic (fld1 + fchs on the x87).
// Included by the generated export wrappers only: a library has one copy of each.
#pragma once

#include "kelmora/arithmetic.hpp"

namespace kelmora::boundary::in_memory {

#if defined(_WIN32)
// volatile makes gcc load it; the section keeps it in PE's read-only data, where a volatile object
// would otherwise be writable.
#define KELMORA_IN_MEMORY [[gnu::section(".rdata$constants")]] static const volatile
#else
// The SSE return of System V: gcc loads a double constant from .rodata anyway. A volatile one
// would be writable .data, outside RELRO.
#define KELMORA_IN_MEMORY static constexpr
#endif

KELMORA_IN_MEMORY double kOutOfBand = kelmora::kOutOfBand;

}  // namespace kelmora::boundary::in_memory
