/* What the check and the process that makes its calls share: one page-backed mapping, inherited
 * by the child. The child writes each call's place before it makes it, so that when the child
 * dies the check still knows the export, the state and the case it died on. */
#ifndef KELMORA_CHECK_SHARED_H
#define KELMORA_CHECK_SHARED_H

#include <windows.h>

#include "run.h"

enum { KC_MAX_EXPORTS = 64, KC_ONE_THREAD = 0, KC_THREADS = 1, KC_THREAD_ROUNDS = 200 };

struct progress {
  volatile LONG in_call;    /* set from just before a call until it returned or trapped */
  volatile LONG state;      /* index into kc_states */
  volatile LONG case_index; /* index into the table of cases */
};

struct shared {
  wchar_t folder[MAX_PATH];
  LONG phase;                           /* KC_ONE_THREAD or KC_THREADS */
  LONG start_state, start_case;         /* where the one-thread part goes on */
  unsigned char skip[KC_MAX_EXPORTS];   /* not called: missing, or it killed a child before */
  volatile LONG finished;               /* the child got to its end */
  LONG load_error, load_library;        /* GetLastError when it could not load kc_libraries[load_library] */
  struct progress progress[KC_MAX_STATES]; /* one per thread; the one-thread part uses the first */
  struct outcome alone[KC_MAX_STATES], together[KC_MAX_STATES];
};

/* The check: a new mapping, zeroed, with an inheritable handle. NULL when none could be had. */
struct shared *shared_create(HANDLE *mapping);
/* Runs the child on the mapping until it ends: its exit status; or, with *started 0, the error
 * that kept it from starting (after a few tries). */
DWORD shared_run_child(HANDLE mapping, struct shared *s, int *started);
/* The child's side: the hidden mode `--calls-for HANDLE`. Never returns. */
void child_main(const wchar_t *handle);

#endif
