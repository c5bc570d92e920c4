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
  /* Out, when road_rows returns ROAD_CONVENTION: the first call that broke the convention. */
  int32_t fault;         /* what it broke: the guard's bits (road_guard_<arch>.S) */
  int32_t fault_slot;    /* the export, by its place in fn */
  int32_t fault_popped;  /* the argument bytes it removed (win32) */
  int32_t fault_row;     /* the row, counting from 0 */
};

/* What road_rows returns. */
enum { ROAD_OK, ROAD_MXCSR, ROAD_FPCW, ROAD_X87_STACK, ROAD_CONVENTION = 5 };

/* Rows [first, last) of the series into out, row after row: the five sums, c, b [, bb, y, x]
 * (road_width doubles a row), under MXCSR 0x1FBF (the default with every sticky flag raised) and
 * x87 control word 0x027F set at the start. The cumulative road goes on from r->sums, so
 * consecutive runs give the rows of one road. Every call goes through a guard that checks the
 * callee-saved registers, the direction flag and the stack (the argument bytes removed, on
 * win32). Returns ROAD_OK, or what the DLL broke: ROAD_CONVENTION at the end of the first row
 * with such a call (r->fault and the rest say which), or, as seen after the rows, ROAD_MXCSR
 * (its control bits, or a flag cleared), ROAD_FPCW (the x87 control word), ROAD_X87_STACK. */
int ROAD_CALL road_rows(struct road *r, int32_t first, int32_t last, double *out);

static inline int road_width(const struct road *r) { return r->lines ? ROAD_SUMS + 5 : ROAD_SUMS + 2; }

#endif
