#include "shared.h"

#include "call.h"
#include "cases.h"
#include "library.h"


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

DWORD shared_run_child(HANDLE mapping, struct shared *s, int *started) {
  static wchar_t self[MAX_PATH], line[MAX_PATH + 64];
  *started = 0;
  DWORD n = GetModuleFileNameW(NULL, self, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return (DWORD)-1;
  unsigned k = 0;
  line[k++] = L'"';
  for (DWORD i = 0; i < n; ++i) line[k++] = self[i];
  for (const wchar_t *p = L"\" --calls-for "; *p; ++p) line[k++] = *p;
  put_wide_dec(line + k, (uint64_t)(uintptr_t)mapping);
  s->finished = 0;
  STARTUPINFOW si = {.cb = sizeof si};
  PROCESS_INFORMATION pi;
  /* A start can fail for a moment on a loaded machine: a few tries before giving up; *started
   * then holds 0 and the return value the last error. */
  BOOL made = FALSE;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if ((made = CreateProcessW(self, line, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi))) break;
    Sleep(250);
  }
  if (!made) return GetLastError();
  *started = 1;
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD status = (DWORD)-1;
  GetExitCodeProcess(pi.hProcess, &status);
  CloseHandle(pi.hProcess);
  return status;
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
  for (; *s >= L'0' && *s <= L'9'; ++s) v = v * 10 + (uint64_t)(*s - L'0');
  return *s ? NULL : (HANDLE)(uintptr_t)v;
}

void child_main(const wchar_t *handle) {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(kc_unhandled);
  HANDLE mapping = parse_handle(handle);
  struct shared *s = mapping ? MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(struct shared)) : NULL;
  if (!s) ExitProcess(KC_USAGE);
  HMODULE modules[KC_LIBRARIES];
  for (unsigned k = 0; k < KC_LIBRARIES; ++k) {
    wchar_t path[MAX_PATH + 64];
    unsigned n = 0;
    for (; s->folder[n] && n < MAX_PATH; ++n) path[n] = s->folder[n];
    path[n++] = L'\\';
    for (const char *c = kc_libraries[k]; *c; ++c) path[n++] = (wchar_t)*c;
    for (const char *c = ".dll"; *c; ++c) path[n++] = (wchar_t)*c;
    path[n] = 0;
    modules[k] = LoadLibraryW(path);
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
  s->finished = 1;
  ExitProcess(0);
}
