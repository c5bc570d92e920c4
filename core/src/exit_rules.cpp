#include "kelmora/arithmetic.hpp"

namespace kelmora {

// Sides other than 1 and -1 come back before value or bound is looked at.

int exit_rsi(double value, double bound, int side) {
  if (side == 1) return value < 1.0 - bound ? 1 : 0;
  if (side == -1) return value > bound ? 1 : 0;
  return side;
}

int exit_reg(double value, double bound, int side) {
  if (side == 1) return value > bound ? 1 : 0;
  if (side == -1) return value < bound ? 1 : 0;
  return side;
}

int exit_regp(double value, double bound, int side) {
  if (side == 1) return value < bound ? 1 : 0;
  if (side == -1) return value > bound ? 1 : 0;
  return side;
}

}  // namespace kelmora
