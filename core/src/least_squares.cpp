#include "kelmora/arithmetic.hpp"

namespace kelmora {

double denominator(double sum_x, double sum_xx, int n) {
  return static_cast<double>(n) * sum_xx - sum_x * sum_x;
}

double reversed_slope(double lead, double sum_y, double sum_xy, double sum_x, int n, double denom) {
  if (denom == 0.0) return handed_back(lead);
  const double numerator = static_cast<double>(n) * sum_xy - sum_y * sum_x;
  return negated(numerator / denom);
}

double flipped_slope(double lead, double denom, double slope) {
  return denom == 0.0 ? handed_back(lead) : negated(slope);
}

double intercept(double lead, double sum_y, double sum_x, int n, double denom, double slope) {
  if (denom == 0.0) return handed_back(lead);
  return (sum_y - sum_x * slope) / static_cast<double>(n);
}

double line_at_n(double lead, int n, double denom, double slope, double intercept) {
  if (denom == 0.0) return handed_back(lead);
  return static_cast<double>(n) * slope + intercept;
}

}  // namespace kelmora
