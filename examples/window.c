/* window.c: the fitted line over the last WINDOW prices, each fitted as its offset from a
 * reference price R, through kelmora_exit.dll.
 *
 * The sums start from zero at every row and take in the window's prices, oldest first, at
 * x = 1, 2, ... n: the price that leaves the window leaves the ring buffer and is never
 * subtracted from the sums. Each price goes in as y - R. The slope needs nothing added back;
 * y_ch returns the intercept of the offset prices, and that is what x_ch must be given; R is
 * added once, to the value x_ch returns. */
#include <math.h>
#include <stdio.h>

#include "kelmora.h"

#define WINDOW 5

static void show(const char *name, double v) {
  union { double d; unsigned int half[2]; } bits;
  bits.d = v;
  printf(" %s=%08x%08x", name, bits.half[1], bits.half[0]);
}

int main(void) {
  static const double prices[] = {101.25, 101.80, 102.10, 101.95, 102.60, 103.15,
                                  102.90, 103.40, 104.05, 103.85, 104.50, 105.10};
  const int rows = (int)(sizeof prices / sizeof prices[0]);
  const double reference = prices[0]; /* R: y - R is exact while y is within a factor 2 of R */
  const double lead = NAN;
  double ring[WINDOW]; /* the window's offsets, the newest at row % WINDOW */
  int row;
  for (row = 0; row < rows; row++) {
    const int n = row + 1 < WINDOW ? row + 1 : WINDOW;
    double sum_y = 0.0, sum_xy = 0.0, sum_x = 0.0, sum_xx = 0.0;
    double denom, slope, intercept, line;
    int x;
    ring[row % WINDOW] = prices[row] - reference; /* in the place of the price that left */
    for (x = 1; x <= n; x++) {
      const double y = ring[(row - n + x) % WINDOW];
      const double next_y = SUMy_ch(lead, sum_y, sum_xy, sum_x, sum_xx, 0.0, y, x);
      const double next_xy = SUMxy_ch(lead, sum_y, sum_xy, sum_x, sum_xx, 0.0, y, x);
      const double next_x = SUMx_ch(lead, sum_y, sum_xy, sum_x, sum_xx, 0.0, y, x);
      const double next_xx = SUMxx_ch(lead, sum_y, sum_xy, sum_x, sum_xx, 0.0, y, x);
      sum_y = next_y, sum_xy = next_xy, sum_x = next_x, sum_xx = next_xx;
    }
    denom = c_ch(lead, sum_y, sum_xy, sum_x, sum_xx, 0.0, n);
    slope = bb_ch(lead, sum_y, sum_xy, sum_x, sum_xx, 0.0, n, denom,
                  b_ch(lead, sum_y, sum_xy, sum_x, sum_xx, 0.0, n, denom));
    /* The offset line's intercept, as y_ch returns it: x_ch takes it without R. */
    intercept = y_ch(lead, sum_y, sum_xy, sum_x, sum_xx, 0.0, n, denom, slope);
    line = x_ch(lead, sum_y, sum_xy, sum_x, sum_xx, 0.0, n, denom, slope, intercept) + reference;
    printf("%d", row + 1);
    show("slope", slope);
    show("line", line);
    printf("\n");
  }
  return 0;
}
