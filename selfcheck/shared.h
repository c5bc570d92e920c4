/* What the check and the process that makes its calls share: one page-backed mapping, inherited
 * by the child. The child writes each call's place before it makes it, so that when the child
 * dies the check still knows the export, the state and the case it died on. */
#ifndef KELMORA_CHECK_SHARED_H
#define KELMORA_CHECK_SHARED_H

#include <windows.h>

#include "run.h"

enum { KC_MAX_EXPORTS = 64, KC_ONE_THREAD = 0, KC_THREADS = 1, KC_THREAD_ROUNDS = 200 };

/* The longest path Windows takes in its wide functions (the \\?\ form), in wide characters. */
enum { KC_MAX_PATH = 32768 };

/* How long one call, or a DLL's entry point, may take before the check gives up on it: far above
 * what any honest export takes (nanoseconds), and enough for a machine busy with other work. The
 * guide's table of exit codes names it. */
enum { KC_CALL_SECONDS = 10, KC_STALL_SECONDS = 60 };

struct progress {
  volatile LONG in_call;    /* set from just before a call until it returned or trapped */
  volatile LONG serial;     /* counts the calls begun, so that a call that does not end shows */
  volatile LONG state;      /* index into kc_states */
  volatile LONG case_index; /* index into the table of cases */
};

struct shared {
  wchar_t folder[KC_MAX_PATH];          /* in the \\?\ form, without a separator at its end */
  volatile LONG loading;                /* 1 + the index of the DLL whose loading (entry point) runs */
  volatile LONG heartbeat;              /* counts the child's steps: loaded, calls begun, finished */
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
/* How a child's run ended. */
struct child_end {
  int started;         /* 0: it never started; status then holds the error */
  DWORD status;        /* its exit status */
  int hung;            /* it was ended by the check: a call or entry point did not return in time */
  int hung_loading;    /* 1 + the DLL whose entry point did not return; 0 if none */
  unsigned char stuck[KC_MAX_STATES]; /* per progress slot: its call did not return in time */
};

/* Runs the child on the mapping until it ends, or until a call or an entry point has run longer
 * than KC_CALL_SECONDS (or the child made no step at all for KC_STALL_SECONDS), when the check
 * ends it. The child runs in a job that ends it with the check. */
void shared_run_child(HANDLE mapping, struct shared *s, struct child_end *end);
/* This program's path as it can start the child from, into `out` (KC_MAX_PATH wide characters):
 * Windows starts no program from a path of MAX_PATH or more, so past that its short form. Its
 * length; 0 when there is none. */
unsigned shared_self_path(wchar_t *out);
/* Ends every child at once (on Ctrl-C or a closed console). */
void shared_end_children(void);
/* The child's side: the hidden mode `--calls-for HANDLE`; `usage` is printed when HANDLE is not a
 * mapping the check gave it. Never returns. */
void child_main(const wchar_t *handle, const char *usage);

#endif
