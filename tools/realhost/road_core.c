/* The fit's road: see road_core.h, and tools/kelmora_call/road.py for its definition. Plain
 * loops only, so that the compiler calls no library function (the emulator's build has none). */
#include "road_core.h"

typedef double(ROAD_CALL *sum_fn)(double, double, double, double, double, double, double, int);
typedef double(ROAD_CALL *c_fn)(double, double, double, double, double, double, int);
typedef double(ROAD_CALL *b_fn)(double, double, double, double, double, double, int, double);
typedef double(ROAD_CALL *line_fn)(double, double, double, double, double, double, int, double, double);
typedef double(ROAD_CALL *x_fn)(double, double, double, double, double, double, int, double, double, double);

/* Every sum from the same old sums, then all five replaced. */
static void feed(const struct road *r, double lead, double *s, double y, int x) {
  double next[ROAD_SUMS];
  for (int k = 0; k < ROAD_SUMS; ++k)
    next[k] = ((sum_fn)(uintptr_t)r->fn[k])(lead, s[0], s[1], s[2], s[3], s[4], y, x);
  for (int k = 0; k < ROAD_SUMS; ++k) s[k] = next[k];
}

static void coefficients(const struct road *r, double lead, const double *s, int n, double *out) {
  for (int k = 0; k < ROAD_SUMS; ++k) out[k] = s[k];
  double denom = ((c_fn)(uintptr_t)r->fn[5])(lead, s[0], s[1], s[2], s[3], s[4], n);
  double reversed = ((b_fn)(uintptr_t)r->fn[6])(lead, s[0], s[1], s[2], s[3], s[4], n, denom);
  out[ROAD_SUMS] = denom;
  out[ROAD_SUMS + 1] = reversed;
  if (!r->lines) return;
  double slope = ((line_fn)(uintptr_t)r->fn[7])(lead, s[0], s[1], s[2], s[3], s[4], n, denom, reversed);
  double intercept = ((line_fn)(uintptr_t)r->fn[8])(lead, s[0], s[1], s[2], s[3], s[4], n, denom, slope);
  out[ROAD_SUMS + 2] = slope;
  out[ROAD_SUMS + 3] = intercept;
  out[ROAD_SUMS + 4] = ((x_fn)(uintptr_t)r->fn[9])(lead, s[0], s[1], s[2], s[3], s[4], n, denom, slope, intercept);
}

int ROAD_CALL road_rows(struct road *r, int32_t first, int32_t last, double *out) {
  /* Every exception masked, round to nearest, and every sticky flag already raised: a DLL may
   * raise a flag, never clear one, so the whole word must come back as it was set. */
  static const uint32_t mxcsr_set = 0x1FBF;
  static const uint16_t fpcw_set = 0x027F;
  static const uint64_t nan_bits = 0x7FF8000000000000ull;
  union { uint64_t bits; double value; } lead = {nan_bits};
  __asm__ volatile("fninit\n\tfldcw %0\n\tldmxcsr %1" : : "m"(fpcw_set), "m"(mxcsr_set));
  int width = road_width(r);
  for (int32_t i = first; i < last; ++i, out += width) {
    if (r->window == 0) {
      feed(r, lead.value, r->sums, r->ys[i], r->xs[i]);
      coefficients(r, lead.value, r->sums, i + 1, out);
    } else {
      /* The last `window` rows (every row so far, before the first full window), the sums
       * restarted from zero, x = 1, 2, ... n within the window. */
      int n = i + 1 < r->window ? i + 1 : r->window;
      double s[ROAD_SUMS] = {0, 0, 0, 0, 0};
      for (int j = 0; j < n; ++j) feed(r, lead.value, s, r->ys[i - n + 1 + j], j + 1);
      coefficients(r, lead.value, s, n, out);
    }
  }
  uint32_t mxcsr;
  uint16_t fpcw, fsw;
  __asm__ volatile("stmxcsr %0\n\tfnstcw %1\n\tfnstsw %2" : "=m"(mxcsr), "=m"(fpcw), "=m"(fsw));
  if (mxcsr != mxcsr_set) return 1;
  if ((fpcw & 0x1F3F) != (fpcw_set & 0x1F3F)) return 2;
  if (fsw & 0x3840) return 3; /* TOP not back at 0, or a stack fault */
  return 0;
}
