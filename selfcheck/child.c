#include "shared.h"

#include "call.h"
#include "cases.h"
#include "library.h"
#include "text.h"

struct shared *shared_create(HANDLE *mapping) {
  SECURITY_ATTRIBUTES inherit = {.nLength = sizeof inherit, .bInheritHandle = TRUE};
  *mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0, sizeof(struct shared), NULL);
  if (!*mapping) return NULL;
  return MapViewOfFile(*mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(struct shared)); /* zeroed */
}

static void put_wide_dec(wchar_t *s, uint64_t v) {
  wchar_t d[21];
  int n = 0;
  do d[n++] = (wchar_t)(L'0' + v % 10), v /= 10;
  while (v);
  while (n) *s++ = d[--n];
  *s = 0;
}

/* The children run in one job, which ends them when the check's last handle to it closes: when
 * the check ends, however it ends. The check puts itself in the job first, so that each child is
 * born in it: a check ended between a child's start and anything it did next leaves no child
 * behind. Where the check may not join the job (it runs in a job that forbids it), each child is
 * made suspended and put in the job under `starting`, which shared_end_children takes and keeps:
 * an interrupt that lands between the two waits for the child to be in the job, and no child is
 * made after it. The job and `inside` are set under `starting` too (the states' threads start
 * children at once). */
static HANDLE job;
static BOOL inside;
static SRWLOCK starting = SRWLOCK_INIT;

static HANDLE the_job(void) {
  if (!job) {
    job = CreateJobObjectW(NULL, NULL);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {0};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job && !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(job);
      job = NULL;
    }
    inside = job && AssignProcessToJobObject(job, GetCurrentProcess());
  }
  return job;
}

/* For an interrupt: the check ends at once after this, and its children with it (its handle to
 * the job is the last); outside the job they are ended here. */
void shared_end_children(void) {
  AcquireSRWLockExclusive(&starting);
  if (job && !inside) TerminateJobObject(job, ERROR_CANCELLED);
}

unsigned shared_self_path(wchar_t *out) {
  DWORD length = GetModuleFileNameW(NULL, out, KC_MAX_PATH - 64);
  if (length >= MAX_PATH && length < KC_MAX_PATH - 64) length = GetShortPathNameW(out, out, KC_MAX_PATH - 64);
  return length < MAX_PATH ? length : 0;
}

/* Whether `since` lies more than `seconds` before `now`. */
static int past(ULONGLONG now, ULONGLONG since, unsigned seconds) { return now - since > 1000ull * seconds; }

void shared_run_child(HANDLE mapping, struct shared *s, struct child_end *end) {
  static wchar_t *self, *line;
  *end = (struct child_end){0};
  if (!self) {
    self = VirtualAlloc(NULL, 2 * KC_MAX_PATH * sizeof(wchar_t), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    line = self ? self + KC_MAX_PATH : NULL;
  }
  DWORD length = self ? shared_self_path(self) : 0;
  if (length == 0) {
    end->status = ERROR_FILENAME_EXCED_RANGE;
    return;
  }
  unsigned k = 0;
  line[k++] = L'"';
  for (DWORD i = 0; i < length; ++i) line[k++] = self[i];
  for (const wchar_t *p = L"\" --calls-for "; *p; ++p) line[k++] = *p;
  put_wide_dec(line + k, (uint64_t)(uintptr_t)mapping);
  s->finished = 0, s->loading = 0, s->heartbeat = 0;
  for (unsigned j = 0; j < KC_MAX_STATES; ++j) s->progress[j].in_call = 0;
  STARTUPINFOW si = {.cb = sizeof si};
  PROCESS_INFORMATION pi;
  /* A start can fail for a moment on a loaded machine: a few tries before giving up. */
  BOOL made = FALSE;
  HANDLE j = NULL;
  for (int attempt = 0; attempt < 5; ++attempt) {
    AcquireSRWLockExclusive(&starting);
    if (!(j = the_job())) break;
    if ((made = CreateProcessW(self, line, NULL, NULL, TRUE, CREATE_SUSPENDED, NULL, NULL, &si, &pi))) break;
    ReleaseSRWLockExclusive(&starting);
    Sleep(250);
  }
  if (!made) {
    end->status = GetLastError();
    if (!j) ReleaseSRWLockExclusive(&starting);
    return;
  }
  if (!inside && !AssignProcessToJobObject(j, pi.hProcess)) {
    end->status = GetLastError();
    TerminateProcess(pi.hProcess, ERROR_CANCELLED);
    ReleaseSRWLockExclusive(&starting);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return;
  }
  ReleaseSRWLockExclusive(&starting);
  end->started = 1;
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);

  /* The watch: each slot's call must end within KC_CALL_SECONDS, each entry point likewise, and
   * the child must take some step within KC_STALL_SECONDS. */
  LONG serial[KC_MAX_STATES], loading = 0, steps = -1;
  ULONGLONG since[KC_MAX_STATES], loading_since = GetTickCount64(), step_since = loading_since;
  for (unsigned q = 0; q < KC_MAX_STATES; ++q) serial[q] = s->progress[q].serial, since[q] = loading_since;
  while (WaitForSingleObject(pi.hProcess, 200) == WAIT_TIMEOUT) {
    ULONGLONG now = GetTickCount64();
    LONG all = s->heartbeat;
    for (unsigned q = 0; q < KC_MAX_STATES; ++q) {
      const struct progress *p = &s->progress[q];
      LONG now_serial = p->serial;
      all += now_serial;
      if (now_serial != serial[q] || !p->in_call) serial[q] = now_serial, since[q] = now;
      else if (past(now, since[q], KC_CALL_SECONDS)) end->stuck[q] = 1, end->hung = 1;
    }
    LONG now_loading = s->loading;
    if (now_loading != loading) loading = now_loading, loading_since = now;
    else if (loading && past(now, loading_since, KC_CALL_SECONDS)) end->hung_loading = loading, end->hung = 1;
    if (all != steps) steps = all, step_since = now;
    else if (past(now, step_since, KC_STALL_SECONDS)) end->hung = 1;
    if (end->hung) {
      TerminateProcess(pi.hProcess, ERROR_TIMEOUT);
      WaitForSingleObject(pi.hProcess, INFINITE);
      break;
    }
  }
  end->status = (DWORD)-1;
  GetExitCodeProcess(pi.hProcess, &end->status);
  CloseHandle(pi.hProcess);
}

/* An exception nothing handled ends the child with its code as the exit status, at once: no
 * debugger, no dialog. Global, for the guard's table (run.c). */
LONG WINAPI KC_ALIGNED kc_unhandled(EXCEPTION_POINTERS *ep);
LONG WINAPI KC_ALIGNED kc_unhandled(EXCEPTION_POINTERS *ep) {
  TerminateProcess(GetCurrentProcess(), ep->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

static HANDLE parse_handle(const wchar_t *s) {
  uint64_t v = 0;
  const wchar_t *start = s;
  for (; *s >= L'0' && *s <= L'9' && v < (1ull << 40); ++s) v = v * 10 + (uint64_t)(*s - L'0');
  return *s || s == start ? NULL : (HANDLE)(uintptr_t)v;
}

void child_main(const wchar_t *handle, const char *usage) {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(kc_unhandled);
  HANDLE mapping = parse_handle(handle);
  struct shared *s = mapping ? MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(struct shared)) : NULL;
  if (!s) { /* not started by the check */
    print(usage);
    print_flush();
    ExitProcess(KC_USAGE);
  }
  /* Ctrl-C reaches every process of the console: the check decides, and ends this one. */
  SetConsoleCtrlHandler(NULL, TRUE);
  s->heartbeat = 1;
  HMODULE modules[KC_LIBRARIES];
  static wchar_t path[KC_MAX_PATH + 64];
  for (unsigned k = 0; k < KC_LIBRARIES; ++k) {
    unsigned n = 0;
    for (; s->folder[n] && n < KC_MAX_PATH - 1; ++n) path[n] = s->folder[n];
    path[n++] = L'\\';
    for (const char *c = kc_libraries[k]; *c; ++c) path[n++] = (wchar_t)*c;
    for (const char *c = ".dll"; *c; ++c) path[n++] = (wchar_t)*c;
    path[n] = 0;
    s->loading = (LONG)k + 1;
    modules[k] = LoadLibraryW(path);
    s->loading = 0;
    ++s->heartbeat;
    if (!modules[k]) {
      s->load_error = (LONG)GetLastError(), s->load_library = (LONG)k;
      ExitProcess(KC_MISSING);
    }
  }
  FARPROC procs[KC_EXPORTS];
  for (unsigned k = 0; k < KC_EXPORTS; ++k)
    procs[k] = s->skip[k] ? NULL : GetProcAddress(modules[kc_exports[k].library], kc_exports[k].name);
  if (run_setup() != 0) ExitProcess(KC_FAIL);
  if (s->phase == KC_ONE_THREAD) {
    run_one_thread(s, procs);
  } else if (run_threads(s, procs, KC_THREAD_ROUNDS) != 0) {
    ExitProcess(KC_FAIL);
  }
  ++s->heartbeat;
  s->finished = 1;
  ExitProcess(0);
}
