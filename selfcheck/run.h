/* Every call of the table in one floating-point state, on this thread or on many at once; what
 * each call did, judged and described. */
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

enum { KC_SHOWN = 4, KC_MAX_STATES = 48 }; /* failures described per state; the rest are counted */

struct outcome {
  uint64_t calls, failures;
  uint32_t seen;                  /* a call ran: the two words below are what it ran under */
  uint32_t mxcsr_seen, fpcw_seen; /* read back in the call's own state, just before the call */
  struct text shown[KC_SHOWN];
};

struct shared;

/* Traps in a call end it and are reported; sets up this thread's frame. 0 when ready. */
/* "MXCSR 0x1f80", and on win32 ", x87 control word 0x027f" after it: a state as a line shows it. */
void put_fp_state(struct text *t, uint32_t mxcsr, uint32_t fpcw);

int run_setup(void);
/* procs: each export's address, in the order of kc_exports (NULL: not called). */
void run_one_thread(struct shared *s, FARPROC const procs[]);
/* One thread per state, all started together, `rounds` passes each; 0 when every thread ran. */
int run_threads(struct shared *s, FARPROC const procs[], unsigned rounds);

/* The calls of one pass in one state, skipping the exports marked in skip[]. */
uint64_t calls_per_state(const unsigned char skip[]);
unsigned export_of_case(unsigned case_index);
/* A call the process died in: counted and described in o, with its exit status and `then`. */
void record_death(struct outcome *o, unsigned state, unsigned case_index, DWORD status, const char *then);
/* A call that did not return within `seconds`, after which the check ended the process. */
void record_hang(struct outcome *o, unsigned state, unsigned case_index, unsigned seconds, const char *then);

#endif
