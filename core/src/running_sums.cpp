#include "kelmora/arithmetic.hpp"

namespace kelmora {

double next_sum_y(double sum_y, double y) { return sum_y + y; }

double next_sum_xy(double sum_xy, double y, int x) { return static_cast<double>(x) * y + sum_xy; }

double next_sum_x(double sum_x, int x) { return static_cast<double>(x) + sum_x; }

double next_sum_xx(double sum_xx, int x) {
  const double dx = x;
  return dx * dx + sum_xx;
}

double next_sum_yy() { return 0.0; }

}  // namespace kelmora
