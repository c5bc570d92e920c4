#include "run.h"

#include "call.h"
#include "cases.h"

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

enum { FLAGS = 0x3F, DEFAULT_MXCSR = 0x1F80, X87_RESERVED = 0x40 };

uintptr_t kc_tls_index;

/* A trap in a call resumes at kc_recover, which restores this thread's own state. */
static LONG CALLBACK on_exception(EXCEPTION_POINTERS *ep) {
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

int run_setup(void) {
  DWORD index = TlsAlloc();
  if (index >= 64) return -1; /* the first 64 slots are in the thread's own block */
  kc_tls_index = index;
  AddVectoredExceptionHandler(1, on_exception);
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

static void fault(struct outcome *o, const struct kc_export *e, const struct kc_case *c, struct text *what) {
  if (o->failures < KC_SHOWN) {
    struct text *t = &o->shown[o->failures];
    t->n = 0;
    put(t, kc_libraries[e->library]);
    put(t, ".dll ");
    put(t, e->name);
    put(t, " (cases.tsv line ");
    put_dec(t, c->line);
    put(t, "): ");
    put(t, what->s);
  }
  ++o->failures;
}

static int is_nan(uint64_t b) { return (b & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (b << 12); }

/* What is wrong with one call's outcome, in `what`; empty when it is right. */
static void judge(const struct kc_frame *f, const struct kc_export *e, const struct kc_case *c,
                  const struct state *s, struct text *what) {
  what->n = 0;
  what->s[0] = '\0';
  uint64_t got = e->result == 'd' ? f->result_double : (uint64_t)(int64_t)(int32_t)(uint32_t)f->result;
  if (c->any_nan ? !is_nan(got) : got != c->expected) {
    put(what, "returned ");
    put_hex(what, got, e->result == 'd' ? 16 : 1);
    put(what, c->any_nan ? ", expected a NaN" : ", expected ");
    if (!c->any_nan) put_hex(what, c->expected, e->result == 'd' ? 16 : 1);
    put(what, "; ");
  }
  uint32_t after = f->mxcsr_after, control = s->mxcsr & ~(uint32_t)FLAGS;
  int kept = (after & ~(uint32_t)FLAGS) == control && (after & s->mxcsr) == s->mxcsr &&
             (control == DEFAULT_MXCSR || after == s->mxcsr);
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
  unsigned want_depth = 0, want_popped = 0;
#else
  unsigned want_depth = e->result == 'd', want_popped = e->bytes;
  if (f->kept[0] != KC_EBX || f->kept[1] != KC_ESI || f->kept[2] != KC_EDI || f->kept[3] != KC_EBP)
    put(what, "changed a callee-saved register; ");
#endif
  if (depth != want_depth) {
    put(what, "left ");
    put_dec(what, depth);
    put(what, " values on the x87 stack; ");
  }
  if (f->sp_after - f->sp_before != want_popped) {
    put(what, "removed ");
    put_dec(what, f->sp_after - f->sp_before);
    put(what, " argument bytes, not ");
    put_dec(what, want_popped);
    put(what, "; ");
  }
  if (f->strays) put(what, "wrote into the caller's frame, above its arguments; ");
  if (what->n >= 2) what->s[what->n -= 2] = '\0';
}

static void run_cases(struct kc_frame *f, const struct state *s, FARPROC const procs[], struct outcome *o) {
  struct text what;
  for (unsigned k = 0; k < KC_CASES; ++k) {
    const struct kc_case *c = &kc_cases[k];
    const struct kc_export *e = &kc_exports[c->export_index];
    if (!procs[c->export_index]) continue;
    f->fn = (void (*)(void))procs[c->export_index];
    f->size = lay_out(e, c, f->block);
    f->mxcsr = s->mxcsr;
    f->fpcw = s->fpcw;
    f->in_call = 1;
    int trapped = kc_call(f);
    f->in_call = 0;
    ++o->calls;
    if (trapped) {
      what.n = 0;
      put(&what, "trapped, exception ");
      put_hex(&what, f->trap_code, 8);
      fault(o, e, c, &what);
      continue;
    }
    judge(f, e, c, s, &what);
    if (what.n) fault(o, e, c, &what);
  }
}

void run_state(const struct state *s, FARPROC const procs[], unsigned rounds, struct outcome *o) {
  for (unsigned r = 0; r < rounds; ++r) run_cases(&main_frame, s, procs, o);
}

struct job {
  struct kc_frame frame;
  const struct state *state;
  FARPROC const *procs;
  unsigned rounds;
  HANDLE go;
  struct outcome *outcome;
};

static DWORD WINAPI __attribute__((force_align_arg_pointer)) thread_main(void *p) {
  struct job *j = p;
  if (!TlsSetValue((DWORD)kc_tls_index, &j->frame)) return 1;
  WaitForSingleObject(j->go, INFINITE);
  for (unsigned r = 0; r < j->rounds; ++r) run_cases(&j->frame, j->state, j->procs, j->outcome);
  return 0;
}

int run_threads(FARPROC const procs[], unsigned rounds, struct outcome out[]) {
  static struct job jobs[KC_MAX_STATES];
  HANDLE threads[KC_MAX_STATES];
  HANDLE go = CreateEventW(NULL, TRUE, FALSE, NULL);
  unsigned started = 0;
  for (; go && started < kc_state_count; ++started) {
    struct job *j = &jobs[started];
    j->state = &kc_states[started], j->procs = procs, j->rounds = rounds, j->go = go, j->outcome = &out[started];
    threads[started] = CreateThread(NULL, 0, thread_main, j, 0, NULL);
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
