// The core constants that an export hands back as they are, kept in read-only data: each goes back
// by one load from there, where gcc would build -1.0 by arithmetic (fld1 + fchs on the x87).
// Included by the generated export wrappers only: a library has one copy of each.
#pragma once

#include "kelmora/arithmetic.hpp"

namespace kelmora::boundary::in_memory {

[[gnu::section(".rdata$constants")]] static const volatile double kOutOfBand = kelmora::kOutOfBand;

}  // namespace kelmora::boundary::in_memory
