// The exports that both DLLs carry: the running sums and the least-squares coefficients.
// Each names its unused arguments only in comments; one it never reads is passed as Scratch.
#include "kelmora/arithmetic.hpp"
#include "kelmora/boundary.hpp"

using kelmora::boundary::guarded;
using kelmora::boundary::Scratch;

KELMORA_EXPORT double SUMy_ch(double /*lead*/, double sum_y, double /*sum_xy*/, double /*sum_x*/,
                              double /*sum_xx*/, double sum_yy, double y, int /*x*/) {
  return guarded(Scratch{sum_yy}, kelmora::next_sum_y, sum_y, y);
}

KELMORA_EXPORT double SUMxy_ch(double /*lead*/, double /*sum_y*/, double sum_xy, double /*sum_x*/,
                               double /*sum_xx*/, double sum_yy, double y, int x) {
  return guarded(Scratch{sum_yy}, kelmora::next_sum_xy, sum_xy, y, x);
}

KELMORA_EXPORT double SUMx_ch(double /*lead*/, double /*sum_y*/, double /*sum_xy*/, double sum_x,
                              double /*sum_xx*/, double sum_yy, double /*y*/, int x) {
  return guarded(Scratch{sum_yy}, kelmora::next_sum_x, sum_x, x);
}

KELMORA_EXPORT double SUMxx_ch(double /*lead*/, double /*sum_y*/, double /*sum_xy*/, double /*sum_x*/,
                               double sum_xx, double sum_yy, double /*y*/, int x) {
  return guarded(Scratch{sum_yy}, kelmora::next_sum_xx, sum_xx, x);
}

KELMORA_EXPORT double SUMyy_ch(double /*lead*/, double /*sum_y*/, double /*sum_xy*/, double /*sum_x*/,
                               double /*sum_xx*/, double /*sum_yy*/, double /*y*/, int /*x*/) {
  return kelmora::next_sum_yy();
}

KELMORA_EXPORT double c_ch(double /*lead*/, double /*sum_y*/, double /*sum_xy*/, double sum_x,
                           double sum_xx, double sum_yy, int n) {
  return guarded(Scratch{sum_yy}, kelmora::denominator, sum_x, sum_xx, n);
}

KELMORA_EXPORT double b_ch(double lead, double sum_y, double sum_xy, double sum_x, double /*sum_xx*/,
                           double sum_yy, int n, double denom) {
  return guarded(Scratch{sum_yy}, kelmora::reversed_slope, lead, sum_y, sum_xy, sum_x, n, denom);
}
