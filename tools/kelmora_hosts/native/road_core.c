/* The fit's road: see road_core.h, and tools/kelmora_call/road.py for its definition. Plain
 * loops only, so that the compiler calls no library function (the emulator's build has none). */
#include "road_core.h"

typedef double(ROAD_CALL *sum_fn)(double, double, double, double, double, double, double, int);
typedef double(ROAD_CALL *c_fn)(double, double, double, double, double, double, int);
typedef double(ROAD_CALL *b_fn)(double, double, double, double, double, double, int, double);
typedef double(ROAD_CALL *line_fn)(double, double, double, double, double, double, int, double, double);
typedef double(ROAD_CALL *x_fn)(double, double, double, double, double, double, int, double, double, double);

/* The guards (road_guard_<arch>.S): entry k calls road_guard_fn[k] with the caller's arguments
 * and records in road_guard_fault the first call that broke the convention. */
extern void *road_guard_fn[ROAD_EXPORTS];
extern uint32_t road_guard_pops[ROAD_EXPORTS];
extern volatile int32_t road_guard_fault, road_guard_fault_slot, road_guard_fault_popped;
void road_guard_0(void), road_guard_1(void), road_guard_2(void), road_guard_3(void), road_guard_4(void);
void road_guard_5(void), road_guard_6(void), road_guard_7(void), road_guard_8(void), road_guard_9(void);
static void (*const guard[ROAD_EXPORTS])(void) = {road_guard_0, road_guard_1, road_guard_2, road_guard_3,
                                                  road_guard_4, road_guard_5, road_guard_6, road_guard_7,
                                                  road_guard_8, road_guard_9};
/* The argument bytes each export's stdcall callee removes: 8 a double, 4 an int. */
static const uint32_t pops[ROAD_EXPORTS] = {60, 60, 60, 60, 60, 52, 60, 68, 68, 76};

/* Every sum from the same old sums, then all five replaced. */
static void feed(double lead, double *s, double y, int x) {
  double next[ROAD_SUMS];
  for (int k = 0; k < ROAD_SUMS; ++k)
    next[k] = ((sum_fn)(uintptr_t)guard[k])(lead, s[0], s[1], s[2], s[3], s[4], y, x);
  for (int k = 0; k < ROAD_SUMS; ++k) s[k] = next[k];
}

static void coefficients(const struct road *r, double lead, const double *s, int n, double *out) {
  for (int k = 0; k < ROAD_SUMS; ++k) out[k] = s[k];
  double denom = ((c_fn)(uintptr_t)guard[5])(lead, s[0], s[1], s[2], s[3], s[4], n);
  double reversed = ((b_fn)(uintptr_t)guard[6])(lead, s[0], s[1], s[2], s[3], s[4], n, denom);
  out[ROAD_SUMS] = denom;
  out[ROAD_SUMS + 1] = reversed;
  if (!r->lines) return;
  double slope = ((line_fn)(uintptr_t)guard[7])(lead, s[0], s[1], s[2], s[3], s[4], n, denom, reversed);
  double intercept = ((line_fn)(uintptr_t)guard[8])(lead, s[0], s[1], s[2], s[3], s[4], n, denom, slope);
  out[ROAD_SUMS + 2] = slope;
  out[ROAD_SUMS + 3] = intercept;
  out[ROAD_SUMS + 4] = ((x_fn)(uintptr_t)guard[9])(lead, s[0], s[1], s[2], s[3], s[4], n, denom, slope, intercept);
}

int ROAD_CALL road_rows(struct road *r, int32_t first, int32_t last, double *out) {
  /* Every exception masked, round to nearest, and every sticky flag already raised: a DLL may
   * raise a flag, never clear one, so the whole word must come back as it was set. */
  static const uint32_t mxcsr_set = 0x1FBF;
  static const uint16_t fpcw_set = 0x027F;
  static const uint64_t nan_bits = 0x7FF8000000000000ull;
  union { uint64_t bits; double value; } lead = {nan_bits};
  for (int k = 0; k < ROAD_EXPORTS; ++k) {
    road_guard_fn[k] = r->fn[k];
    road_guard_pops[k] = pops[k];
  }
  road_guard_fault = 0;
  __asm__ volatile("fninit\n\tfldcw %0\n\tldmxcsr %1" : : "m"(fpcw_set), "m"(mxcsr_set));
  int width = road_width(r);
  for (int32_t i = first; i < last; ++i, out += width) {
    if (r->window == 0) {
      feed(lead.value, r->sums, r->ys[i], r->xs[i]);
      coefficients(r, lead.value, r->sums, i + 1, out);
    } else {
      /* The last `window` rows (every row so far, before the first full window), the sums
       * restarted from zero, x = 1, 2, ... n within the window. */
      int n = i + 1 < r->window ? i + 1 : r->window;
      double s[ROAD_SUMS] = {0, 0, 0, 0, 0};
      for (int j = 0; j < n; ++j) feed(lead.value, s, r->ys[i - n + 1 + j], j + 1);
      coefficients(r, lead.value, s, n, out);
    }
    if (road_guard_fault) {
      r->fault = road_guard_fault;
      r->fault_slot = road_guard_fault_slot;
      r->fault_popped = road_guard_fault_popped;
      r->fault_row = i;
      return ROAD_CONVENTION;
    }
  }
  uint32_t mxcsr;
  uint16_t fpcw, fsw;
  __asm__ volatile("stmxcsr %0\n\tfnstcw %1\n\tfnstsw %2" : "=m"(mxcsr), "=m"(fpcw), "=m"(fsw));
  if (mxcsr != mxcsr_set) return ROAD_MXCSR;
  if ((fpcw & 0x1F3F) != (fpcw_set & 0x1F3F)) return ROAD_FPCW;
  if (fsw & 0x3840) return ROAD_X87_STACK; /* TOP not back at 0, or a stack fault */
  return ROAD_OK;
}
