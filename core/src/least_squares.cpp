#include "kelmora/arithmetic.hpp"
#include "kelmora/bits.hpp"

namespace kelmora {

double denominator(double sum_x, double sum_xx, int n) {
  return static_cast<double>(n) * sum_xx - sum_x * sum_x;
}

// Zero denominators are told on the bits (a test of a value needs no SSE), except here, where
// denom is divided by: 32-bit code holds it in an SSE register for that, and gcc would take its
// bits from there through a stack slot of its own, a frame the export otherwise does without.
// Under the guard the SSE compare decides the same (no denormals-are-zero, no trap).
double reversed_slope(double lead, double sum_y, double sum_xy, double sum_x, int n, double denom) {
  if (denom == 0.0) return handed_back(lead);
  const double numerator = static_cast<double>(n) * sum_xy - sum_y * sum_x;
  return negated(numerator / denom);
}

double flipped_slope(double lead, double denom, double slope) {
  return bits::is_zero(denom) ? bits::quieted(lead) : bits::flipped(slope);
}

double intercept(double lead, double sum_y, double sum_x, int n, double denom, double slope) {
  if (bits::is_zero(denom)) return handed_back(lead);
  return (sum_y - sum_x * slope) / static_cast<double>(n);
}

double line_at_n(double lead, int n, double denom, double slope, double intercept) {
  if (bits::is_zero(denom)) return handed_back(lead);
  return static_cast<double>(n) * slope + intercept;
}

}  // namespace kelmora
