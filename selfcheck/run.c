#include "run.h"

#include "call.h"
#include "cases.h"
#include "number.h"
#include "shared.h"

/* The states of a caller: the one Windows gives a thread, then each way a host may differ. */
const struct state kc_states[] = {
#define KC_STATE(name, mxcsr, fpcw) {name, mxcsr, fpcw},
#if defined(__x86_64__)
#define KC_X87_STATE(name, mxcsr, fpcw)
#else
#define KC_X87_STATE KC_STATE
#endif
#include "states.inc"
};
const unsigned kc_state_count = sizeof kc_states / sizeof kc_states[0];
_Static_assert(sizeof kc_states / sizeof kc_states[0] <= KC_MAX_STATES, "run.h: KC_MAX_STATES");
_Static_assert((int)KC_EXPORTS <= (int)KC_MAX_EXPORTS, "shared.h: KC_MAX_EXPORTS");

enum { FLAGS = 0x3F, DEFAULT_MXCSR = 0x1F80, X87_RESERVED = 0x40 };

#if defined(__x86_64__)
static const char *const gpr_names[8] = {"RBX", "RBP", "RDI", "RSI", "R12", "R13", "R14", "R15"};
#endif

/* Functions Windows calls back are global, so that the linker lists them in the control-flow
 * guard's table (it reads the address-taken functions from relocations against their symbols).
 * A trap in a call resumes at kc_recover, which restores this thread's own state. */
LONG CALLBACK kc_on_exception(EXCEPTION_POINTERS *ep);
LONG CALLBACK kc_on_exception(EXCEPTION_POINTERS *ep) {
  struct kc_frame *f = TlsGetValue((DWORD)kc_tls_index);
  if (!f || !f->in_call) return EXCEPTION_CONTINUE_SEARCH;
  f->in_call = 0;
  f->trap_code = (uint32_t)ep->ExceptionRecord->ExceptionCode;
#if defined(__x86_64__)
  ep->ContextRecord->Rip = (DWORD64)(uintptr_t)kc_recover;
  ep->ContextRecord->Rsp = f->host_sp;
#else
  ep->ContextRecord->Eip = (DWORD)(uintptr_t)kc_recover;
  ep->ContextRecord->Esp = (DWORD)f->host_sp;
#endif
  return EXCEPTION_CONTINUE_EXECUTION;
}

static struct kc_frame main_frame;

void put_fp_state(struct text *t, uint32_t mxcsr, uint32_t fpcw) {
  put(t, "MXCSR ");
  put_hex(t, mxcsr, 4);
#if !defined(__x86_64__)
  put(t, ", x87 control word ");
  put_hex(t, fpcw, 4);
#else
  (void)fpcw;
#endif
}

int run_setup(void) {
  DWORD index = TlsAlloc();
  if (index >= 64) return -1; /* the first 64 slots are in the thread's own block */
  kc_tls_index = index;
  AddVectoredExceptionHandler(1, kc_on_exception);
  return TlsSetValue(index, &main_frame) ? 0 : -1;
}

/* The argument block of a case: win32 as stdcall lays it out, x64 one 8-byte slot each, an int
 * in the low half and garbage above it, as a real caller may leave. */
static uint32_t lay_out(const struct kc_export *e, const struct kc_case *c, unsigned char *block) {
  uint32_t n = 0;
  for (unsigned k = 0; k < e->count; ++k) {
    uint64_t v = c->args[k];
#if defined(__x86_64__)
    if (e->types[k] == 'i') v = (v & 0xFFFFFFFFu) | 0xA5A5A5A500000000ull;
    unsigned size = 8;
#else
    unsigned size = e->types[k] == 'i' ? 4 : 8;
#endif
    for (unsigned b = 0; b < size; ++b) block[n++] = (unsigned char)(v >> (8 * b));
  }
  return n;
}

/* An argument or a result: its bits, then its number. */
static void put_value(struct text *t, char type, uint64_t v) {
  if (type == 'i') {
    put_hex(t, v & 0xFFFFFFFFu, 8);
    put(t, " = ");
    put_int(t, (int32_t)(uint32_t)v);
  } else {
    put_hex(t, v, 16);
    put(t, " = ");
    put_double(t, v);
  }
}

/* "kelmora.dll SUMy_ch in "rounding up" (MXCSR 0x5f80), called with (0x3ff0000000000000 = 1, ...)":
 * the call as a reader can repeat it, every argument as its bits and as a number. */
static void put_call(struct text *t, unsigned state, unsigned case_index) {
  const struct kc_case *c = &kc_cases[case_index];
  const struct kc_export *e = &kc_exports[c->export_index];
  const struct state *s = &kc_states[state];
  put(t, kc_libraries[e->library]);
  put(t, ".dll ");
  put(t, e->name);
  put(t, " in \"");
  put(t, s->name);
  put(t, "\" (");
  put_fp_state(t, s->mxcsr, s->fpcw);
  put(t, "), called with (");
  for (unsigned k = 0; k < e->count; ++k) {
    if (k) put(t, ", ");
    put_value(t, e->types[k], c->args[k]);
  }
  put(t, ")");
}

static void fault(struct outcome *o, unsigned state, unsigned case_index, const struct text *what) {
  if (o->failures < KC_SHOWN) {
    struct text *t = &o->shown[o->failures];
    t->n = 0;
    put_call(t, state, case_index);
    put(t, ": ");
    put(t, what->s);
  }
  ++o->failures;
}

static const char *status_name(DWORD status) {
  switch (status) {
    case 0xC0000005: return " (access violation)";
    case 0xC000001D: return " (illegal instruction)";
    case 0xC00000FD: return " (stack overflow)";
    case 0xC0000409: return " (stack buffer overrun, fail-fast)";
    case 0xC0000096: return " (privileged instruction)";
    default: return "";
  }
}

void record_death(struct outcome *o, unsigned state, unsigned case_index, DWORD status, const char *then) {
  struct text what = {.n = 0};
  put(&what, "the process making the calls died in this call, exit status ");
  put_hex(&what, status, 8);
  put(&what, status_name(status));
  put(&what, then);
  ++o->calls;
  fault(o, state, case_index, &what);
}

void record_hang(struct outcome *o, unsigned state, unsigned case_index, unsigned seconds, const char *then) {
  struct text what = {.n = 0};
  put(&what, "did not return within ");
  put_dec(&what, seconds);
  put(&what, " s, and the check ended the process making the calls");
  put(&what, then);
  ++o->calls;
  fault(o, state, case_index, &what);
}

unsigned export_of_case(unsigned case_index) { return kc_cases[case_index].export_index; }

uint64_t calls_per_state(const unsigned char skip[]) {
  uint64_t n = 0;
  for (unsigned k = 0; k < KC_CASES; ++k) n += !skip[kc_cases[k].export_index];
  return n;
}

static int is_nan(uint64_t b) { return (b & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (b << 12); }

static void changed_register(struct text *what, const char *name, uint64_t came_back, int digits) {
  put(what, "changed the callee-saved register ");
  put(what, name);
  put(what, " (came back ");
  put_hex(what, came_back, digits);
  put(what, "); ");
}

/* What is wrong with one call's outcome, in `what`; empty when it is right. */
static void judge(const struct kc_frame *f, const struct kc_export *e, const struct kc_case *c,
                  const struct state *s, struct text *what) {
  what->n = 0;
  what->s[0] = '\0';
  uint64_t got = e->result == 'd' ? f->result_double : (uint64_t)(int64_t)(int32_t)(uint32_t)f->result;
  if (c->any_nan ? !is_nan(got) : got != c->expected) {
    put(what, "returned ");
    put_value(what, e->result, got);
    put(what, c->any_nan ? ", expected a NaN" : ", expected ");
    if (!c->any_nan) put_value(what, e->result, c->expected);
    put(what, "; ");
  }
  uint32_t after = f->mxcsr_after;
  int kept = KC_MXCSR_KEPT(s->mxcsr, after);
  if (!kept) {
    put(what, "MXCSR came back ");
    put_hex(what, after, 4);
    put(what, "; ");
  }
  uint32_t fpcw = f->fpu[0] | f->fpu[1] << 8, fsw = f->fpu[4] | f->fpu[5] << 8, tags = f->fpu[8] | f->fpu[9] << 8;
  if ((fpcw | X87_RESERVED) != (s->fpcw | X87_RESERVED)) {
    put(what, "x87 control word came back ");
    put_hex(what, fpcw, 4);
    put(what, "; ");
  }
  if (fsw & FLAGS & ~s->fpcw) {
    put(what, "left an unmasked x87 exception pending (status word ");
    put_hex(what, fsw, 4);
    put(what, "), which the caller's next x87 instruction takes; ");
  }
  unsigned depth = 0;
  for (int k = 0; k < 8; ++k) depth += ((tags >> (2 * k)) & 3) != 3;
#if defined(__x86_64__)
  unsigned want_depth = 0;
  for (unsigned k = 0; k < 8; ++k)
    if (f->kept64[k] != kc_seed_gpr[k]) changed_register(what, gpr_names[k], f->kept64[k], 16);
  for (unsigned k = 0; k < 10; ++k) {
    uint64_t lo = 0, hi = 0;
    for (unsigned b = 0; b < 8; ++b)
      lo |= (uint64_t)f->kept_xmm[16 * k + b] << (8 * b), hi |= (uint64_t)f->kept_xmm[16 * k + 8 + b] << (8 * b);
    if (lo != kc_seed_xmm[2 * k] || hi != kc_seed_xmm[2 * k + 1]) {
      static const char *const names[10] = {"XMM6",  "XMM7",  "XMM8",  "XMM9",  "XMM10",
                                            "XMM11", "XMM12", "XMM13", "XMM14", "XMM15"};
      put(what, "changed the callee-saved register ");
      put(what, names[k]);
      put(what, " (came back high ");
      put_hex(what, hi, 16);
      put(what, ", low ");
      put_hex(what, lo, 16);
      put(what, "); ");
    }
  }
#else
  unsigned want_depth = e->result == 'd', want_popped = e->bytes;
  static const char *const names[4] = {"EBX", "ESI", "EDI", "EBP"};
  static const uint32_t seeds[4] = {KC_EBX, KC_ESI, KC_EDI, KC_EBP};
  for (unsigned k = 0; k < 4; ++k)
    if (f->kept[k] != seeds[k]) changed_register(what, names[k], f->kept[k], 8);
#endif
  if (depth != want_depth) {
    put(what, "left ");
    put_dec(what, depth);
    put(what, " values on the x87 stack; ");
  }
#if defined(__x86_64__)
  if (f->sp_after != f->sp_before) {
    put(what, "changed the callee-saved register RSP (by ");
    put_int(what, (int32_t)(f->sp_after - f->sp_before));
    put(what, " bytes); ");
  }
#else
  if (f->sp_after - f->sp_before != want_popped) {
    put(what, "removed ");
    put_dec(what, f->sp_after - f->sp_before);
    put(what, " argument bytes, not ");
    put_dec(what, want_popped);
    put(what, "; ");
  }
#endif
  if (f->strays) put(what, "wrote into the caller's frame, above its arguments; ");
  if (what->n >= 2) what->s[what->n -= 2] = '\0';
}

static void run_cases(struct kc_frame *f, unsigned state, unsigned first, FARPROC const procs[], struct outcome *o,
                      struct progress *p) {
  const struct state *s = &kc_states[state];
  struct text what;
  p->state = (LONG)state;
  for (unsigned k = first; k < KC_CASES; ++k) {
    const struct kc_case *c = &kc_cases[k];
    const struct kc_export *e = &kc_exports[c->export_index];
    if (!procs[c->export_index]) continue;
    f->fn = (void (*)(void))procs[c->export_index];
    f->size = lay_out(e, c, f->block);
#if defined(__x86_64__)
    /* each of the first four slots in both registers: the callee reads the one of its type */
    __builtin_memcpy(f->gpr_args, f->block, sizeof f->gpr_args);
    __builtin_memcpy(f->xmm_args, f->block, sizeof f->xmm_args);
#endif
    f->mxcsr = s->mxcsr;
    f->fpcw = s->fpcw;
    p->case_index = (LONG)k;
    ++p->serial;
    p->in_call = 1;
    f->in_call = 1;
    int trapped = kc_call(f);
    f->in_call = 0;
    p->in_call = 0;
    ++o->calls;
    if (!o->seen) o->seen = 1, o->mxcsr_seen = f->mxcsr_seen, o->fpcw_seen = f->fpcw_seen & 0xFFFF;
    if (trapped) {
      what.n = 0;
      put(&what, "trapped, exception ");
      put_hex(&what, f->trap_code, 8);
      fault(o, state, k, &what);
      continue;
    }
    judge(f, e, c, s, &what);
    if (what.n) fault(o, state, k, &what);
  }
}

void run_one_thread(struct shared *sh, FARPROC const procs[]) {
  for (unsigned k = (unsigned)sh->start_state; k < kc_state_count; ++k)
    run_cases(&main_frame, k, k == (unsigned)sh->start_state ? (unsigned)sh->start_case : 0, procs, &sh->alone[k],
              &sh->progress[0]);
}

struct job {
  struct kc_frame frame;
  unsigned state;
  FARPROC const *procs;
  unsigned rounds;
  HANDLE go;
  struct outcome *outcome;
  struct progress *progress;
};

DWORD WINAPI KC_ALIGNED kc_thread_main(void *p);
DWORD WINAPI KC_ALIGNED kc_thread_main(void *p) {
  struct job *j = p;
  if (!TlsSetValue((DWORD)kc_tls_index, &j->frame)) return 1;
  WaitForSingleObject(j->go, INFINITE);
  for (unsigned r = 0; r < j->rounds; ++r) run_cases(&j->frame, j->state, 0, j->procs, j->outcome, j->progress);
  return 0;
}

int run_threads(struct shared *sh, FARPROC const procs[], unsigned rounds) {
  static struct job jobs[KC_MAX_STATES];
  HANDLE threads[KC_MAX_STATES];
  HANDLE go = CreateEventW(NULL, TRUE, FALSE, NULL);
  unsigned started = 0;
  for (; go && started < kc_state_count; ++started) {
    struct job *j = &jobs[started];
    j->state = started, j->procs = procs, j->rounds = rounds, j->go = go, j->outcome = &sh->together[started];
    j->progress = &sh->progress[started];
    threads[started] = CreateThread(NULL, 0, kc_thread_main, j, 0, NULL);
    if (!threads[started]) break;
  }
  if (go) SetEvent(go);
  if (started) WaitForMultipleObjects(started, threads, TRUE, INFINITE);
  int ok = started == kc_state_count;
  for (unsigned k = 0; k < started; ++k) {
    DWORD code = 1;
    ok = ok && GetExitCodeThread(threads[k], &code) && code == 0;
    CloseHandle(threads[k]);
  }
  if (go) CloseHandle(go);
  return ok ? 0 : -1;
}
