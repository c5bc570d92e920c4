// The core constants that an export hands back as they are, kept in read-only data: each goes back
// by one load from there, where gcc would build -1.0 by arithmetic (fld1 + fchs on the x87).
// Included by the generated export wrappers only: a library has one copy of each.
#pragma once

#include "kelmora/arithmetic.hpp"

namespace kelmora::boundary::in_memory {

// PE's read-only data; an ELF build keeps it in .rodata, where a const object goes anyway.
#if defined(_WIN32)
#define KELMORA_READ_ONLY [[gnu::section(".rdata$constants")]]
#else
#define KELMORA_READ_ONLY
#endif

KELMORA_READ_ONLY static const volatile double kOutOfBand = kelmora::kOutOfBand;

}  // namespace kelmora::boundary::in_memory
