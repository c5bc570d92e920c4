/* The road of kelmora-call's fit in C, without any library: the real host (road.c) runs it in
 * its own process, and the emulator runs it built into a DLL of its own (road_dll.c). What the
 * road is (which exports, in which order, with which arguments, what a window means for the
 * first rows) is defined once, in tools/kelmora_call/road.py; this is that road. */
#ifndef KELMORA_REALHOST_ROAD_CORE_H
#define KELMORA_REALHOST_ROAD_CORE_H

#include <stdint.h>

#if defined(__x86_64__)
#define ROAD_CALL
#else
#define ROAD_CALL __attribute__((stdcall))
#endif

enum { ROAD_SUMS = 5, ROAD_EXPORTS = 10 };

/* The exports in the road's order: SUMy, SUMxy, SUMx, SUMxx, SUMyy, c, b, and bb, y, x where
 * the DLL has them (lines = 1). */
struct road {
  void *fn[ROAD_EXPORTS];
  int32_t lines;
  int32_t window;        /* 0: cumulative */
  const int32_t *xs;     /* the series */
  const double *ys;
  double sums[ROAD_SUMS]; /* the cumulative road's sums after the rows done so far */
};

/* Rows [first, last) of the series into out, row after row: the five sums, c, b [, bb, y, x]
 * (road_width doubles a row), under MXCSR 0x1FBF (the default with every sticky flag raised) and
 * x87 control word 0x027F set at the start. The cumulative road goes on from r->sums, so
 * consecutive runs give the rows of one road. Returns 0, or what the DLL broke: 1 MXCSR (its
 * control bits, or a flag cleared), 2 the x87 control word, 3 the x87 stack, each as seen after
 * the rows. */
int ROAD_CALL road_rows(struct road *r, int32_t first, int32_t last, double *out);

static inline int road_width(const struct road *r) { return r->lines ? ROAD_SUMS + 5 : ROAD_SUMS + 2; }

#endif
