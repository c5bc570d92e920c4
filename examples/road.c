/* road.c: the worked example, row by row, through kelmora_exit.dll. */
#include <math.h>
#include <stdio.h>

#include "kelmora.h"

static void show(const char *name, double v) {
  union { double d; unsigned int half[2]; } bits;
  bits.d = v;
  printf(" %s=%08x%08x", name, bits.half[1], bits.half[0]);
}

int main(void) {
  static const int xs[] = {1, 2, 3, 4};
  static const double ys[] = {2.0, 4.5, 5.5, 6.0};
  const double lead = NAN;
  double sum_y = 0.0, sum_xy = 0.0, sum_x = 0.0, sum_xx = 0.0;
  int n;
  for (n = 1; n <= 4; n++) {
    const int x = xs[n - 1];
    const double y = ys[n - 1];
    const double next_y = SUMy_ch(lead, sum_y, sum_xy, sum_x, sum_xx, 0.0, y, x);
    const double next_xy = SUMxy_ch(lead, sum_y, sum_xy, sum_x, sum_xx, 0.0, y, x);
    const double next_x = SUMx_ch(lead, sum_y, sum_xy, sum_x, sum_xx, 0.0, y, x);
    const double next_xx = SUMxx_ch(lead, sum_y, sum_xy, sum_x, sum_xx, 0.0, y, x);
    double denom, slope, intercept;
    sum_y = next_y, sum_xy = next_xy, sum_x = next_x, sum_xx = next_xx;
    denom = c_ch(lead, sum_y, sum_xy, sum_x, sum_xx, 0.0, n);
    slope = bb_ch(lead, sum_y, sum_xy, sum_x, sum_xx, 0.0, n, denom,
                  b_ch(lead, sum_y, sum_xy, sum_x, sum_xx, 0.0, n, denom));
    intercept = y_ch(lead, sum_y, sum_xy, sum_x, sum_xx, 0.0, n, denom, slope);
    printf("%d", n);
    show("c_ch", denom);
    show("bb_ch", slope);
    show("y_ch", intercept);
    show("x_ch", x_ch(lead, sum_y, sum_xy, sum_x, sum_xx, 0.0, n, denom, slope, intercept));
    printf("\n");
  }
  return 0;
}
