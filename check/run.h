/* Every call of the table in one floating-point state, on this thread or on many at once. */
#ifndef KELMORA_CHECK_RUN_H
#define KELMORA_CHECK_RUN_H

#include <windows.h>

#include "text.h"

struct state {
  const char *name;
  uint32_t mxcsr;
  uint32_t fpcw;
};

extern const struct state kc_states[];
extern const unsigned kc_state_count;

enum { KC_SHOWN = 4, KC_MAX_STATES = 32 }; /* failures described per state; the rest are counted */

struct outcome {
  uint64_t calls, failures;
  struct text shown[KC_SHOWN];
};

/* Traps in a call end it and are reported; sets up this thread's frame. 0 when ready. */
int run_setup(void);
/* procs: each export's address, in the order of kc_exports (NULL for a missing name). */
void run_state(const struct state *s, FARPROC const procs[], unsigned rounds, struct outcome *o);
/* One thread per state, all started together; 0 when every thread ran. */
int run_threads(FARPROC const procs[], unsigned rounds, struct outcome out[]);

#endif
