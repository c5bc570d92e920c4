#include "kelmora/arithmetic.hpp"
#include "kelmora/bits.hpp"

namespace kelmora {

// Sides other than 1 and -1 come back before value or bound is looked at.

int exit_rsi(double value, double bound, int side) {
  if (side == 1) return value < 1.0 - bound ? 1 : 0;
  if (side == -1) return value > bound ? 1 : 0;
  return side;
}

// These two only compare, on the bits (bits.hpp).

int exit_reg(double value, double bound, int side) {
  if (side == 1) return bits::less(bound, value) ? 1 : 0;
  if (side == -1) return bits::less(value, bound) ? 1 : 0;
  return side;
}

int exit_regp(double value, double bound, int side) {
  if (side == 1) return bits::less(value, bound) ? 1 : 0;
  if (side == -1) return bits::less(bound, value) ? 1 : 0;
  return side;
}

}  // namespace kelmora
