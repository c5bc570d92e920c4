/* kelmora-check [FOLDER]: the self-check of one edition's DLLs on the machine it runs on.
 *
 * It reads kelmora.dll and kelmora_exit.dll in FOLDER (by default its own folder), prints what it
 * runs on and what it found, and compares each file with the release's SHA-256, compiled in. A
 * child process (this program, in the hidden mode `--calls-for`) then calls every export with
 * every case of the release's table of cases, whose expected bits are compiled in too, under
 * each floating-point state a host may leave: first on one thread, then on one thread per state,
 * all at once. Each call must give the expected bits, trap nothing and hand the caller's state
 * back. When the child dies, the check names the call it died in and goes on in a new child
 * without that export; a call that does not return within KC_CALL_SECONDS is ended the same way.
 * One PASS or FAIL line per state; the exit code says how it went (library.h). It imports from
 * KERNEL32 only and needs no C run-time. */
#include <windows.h>

#include <cpuid.h>

#include "args.h"
#include "call.h"
#include "cases.h"
#include "known.h"
#include "library.h"
#include "run.h"
#include "shared.h"
#include "text.h"

#if defined(__x86_64__)
#define EDITION "win64"
#define EDITION_NAME "x64 edition (win64)"
#else
#define EDITION "win32"
#define EDITION_NAME "32-bit edition (win32)"
#endif

static const unsigned own_version[3] = {KC_VERSION_MAJOR, KC_VERSION_MINOR, KC_VERSION_PATCH};

static void put_version(struct text *t, const unsigned *v, int parts) {
  for (int k = 0; k < parts; ++k) {
    if (k) put(t, ".");
    put_dec(t, v[k]);
  }
}

static void print_cpu(struct text *t) {
  unsigned regs[12] = {0}, top, b, c, d;
  put(t, "CPU: ");
  if (__get_cpuid(0x80000000, &top, &b, &c, &d) && top >= 0x80000004) {
    for (unsigned k = 0; k < 3; ++k) __get_cpuid(0x80000002 + k, &regs[4 * k], &regs[4 * k + 1], &regs[4 * k + 2],
                                                  &regs[4 * k + 3]);
    char brand[49];
    for (int k = 0; k < 48; ++k) brand[k] = (char)(regs[k / 4] >> (8 * (k % 4)));
    brand[48] = '\0';
    for (int k = 47; k >= 0 && (brand[k] == ' ' || brand[k] == '\0'); --k) brand[k] = '\0';
    const char *s = brand;
    while (*s == ' ') ++s;
    put(t, s);
  } else {
    put(t, "(no brand string)");
  }
  print_line(t);
}

/* The real version (RtlGetVersion, which no compatibility setting changes) and Wine's, if any. */
static void print_windows(struct text *t) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  typedef LONG(WINAPI * get_version_fn)(OSVERSIONINFOW *);
  typedef const char *(CDECL * wine_version_fn)(void);
  typedef void(CDECL * wine_host_fn)(const char **, const char **);
  get_version_fn get_version = (get_version_fn)(void (*)(void))GetProcAddress(ntdll, "RtlGetVersion");
  wine_version_fn wine_version = (wine_version_fn)(void (*)(void))GetProcAddress(ntdll, "wine_get_version");
  wine_host_fn wine_host = (wine_host_fn)(void (*)(void))GetProcAddress(ntdll, "wine_get_host_version");
  OSVERSIONINFOW v = {.dwOSVersionInfoSize = sizeof v};
  put(t, "Windows: ");
  if (get_version && get_version(&v) == 0) {
    put_dec(t, v.dwMajorVersion);
    put(t, ".");
    put_dec(t, v.dwMinorVersion);
    put(t, " build ");
    put_dec(t, v.dwBuildNumber);
  } else {
    put(t, "version unknown");
  }
  if (wine_version) {
    put(t, ", under Wine ");
    put(t, wine_version());
    const char *system = NULL, *release = NULL;
    if (wine_host) wine_host(&system, &release);
    if (system && release) {
      put(t, " on ");
      put(t, system);
      put(t, " ");
      put(t, release);
    }
  }
  print_line(t);
}

/* A state's line: PASS only for a state whose calls were all made and all right. */
static void print_state_line(struct text *t, const struct state *s, const struct outcome *o) {
  put(t, o->failures || !o->calls ? "FAIL  " : "PASS  ");
  put(t, s->name);
  put(t, " (");
  put_fp_state(t, s->mxcsr, s->fpcw);
  put(t, "): ");
  put_dec(t, o->calls);
  put(t, o->calls ? " calls" : " calls: none was made");
  if (o->seen) { /* the state the calls ran in, read back, so that a reader sees it was this one */
    put(t, ", run under ");
    put_fp_state(t, o->mxcsr_seen, o->fpcw_seen);
  }
  if (o->failures) {
    put(t, ", ");
    put_dec(t, o->failures);
    put(t, " wrong");
  }
  print_line(t);
  for (uint64_t k = 0; k < o->failures && k < KC_SHOWN; ++k) {
    put(t, "      ");
    put(t, o->shown[k].s);
    print_line(t);
  }
  if (o->failures > KC_SHOWN) {
    put(t, "      and ");
    put_dec(t, o->failures - KC_SHOWN);
    put(t, " more");
    print_line(t);
  }
}

static int same(const wchar_t *a, const wchar_t *b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

static void put_sha256(struct text *t, const unsigned char d[32]) {
  for (int b = 0; b < 32; ++b) {
    char hex[3] = {"0123456789abcdef"[d[b] >> 4], "0123456789abcdef"[d[b] & 15], 0};
    put(t, hex);
  }
}

static int same_bytes(const unsigned char *a, const unsigned char *b, unsigned n) {
  while (n && *a == *b) --n, ++a, ++b;
  return n == 0;
}

static const char usage[] =
    "usage: kelmora-check [FOLDER]\r\n"
    "Checks kelmora.dll and kelmora_exit.dll in FOLDER (by default this program's folder) on this\r\n"
    "machine. A call that does not return within 10 s fails. Exit status:\r\n"
    "  0 every check passed\r\n"
    "  1 a check failed\r\n"
    "  2 usage\r\n"
    "  3 a DLL missing\r\n"
    "  4 a DLL of the other edition\r\n"
    "  5 a DLL of another version\r\n"
    "  6 a file that is not a DLL, or a damaged one\r\n"
    "  7 a DLL that is not the release's bytes\r\n"
    "  8 a DLL under the other's name (the two swapped, or a copy of the other)\r\n"
    "  9 the report could not be written whole\r\n"
    "  130 interrupted (Ctrl-C, or its console closed)\r\n";
_Static_assert(KC_CALL_SECONDS == 10, "the usage and the guide say 10 s");

/* The folder to check in the \\?\ form, into `out` (KC_MAX_PATH wide characters), from `name`
 * (a path as the user gave it) or, when it is NULL, from this program's own path; `shown` gets
 * the full path without the prefix. 0 when done; else the exit code, with the reason printed. */
static int folder_of(const wchar_t *name, wchar_t *out, const wchar_t **shown) {
  static wchar_t full[KC_MAX_PATH];
  DWORD n;
  if (name) {
    n = GetFullPathNameW(name, KC_MAX_PATH, full, NULL);
  } else {
    n = GetModuleFileNameW(NULL, full, KC_MAX_PATH);
    if (n && n < KC_MAX_PATH) {
      while (n && full[n - 1] != L'\\' && full[n - 1] != L'/') --n;
      full[n] = 0;
    }
  }
  if (n == 0 || n >= KC_MAX_PATH - 16) {
    print("kelmora-check: the folder's path is too long for Windows, or not a path (error ");
    struct text t = {.n = 0};
    put_dec(&t, n ? ERROR_FILENAME_EXCED_RANGE : GetLastError());
    put(&t, ")");
    print_line(&t);
    return KC_USAGE;
  }
  /* a trailing separator would double the one put before each file's name */
  while (n > 1 && (full[n - 1] == L'\\' || full[n - 1] == L'/')) full[--n] = 0;
  const wchar_t *prefix = L"\\\\?\\", *rest = full;
  if (full[0] == L'\\' && full[1] == L'\\' && (full[2] == L'?' || full[2] == L'.') && full[3] == L'\\') {
    prefix = L"";  /* already in a device form */
  } else if (full[0] == L'\\' && full[1] == L'\\') {
    prefix = L"\\\\?\\UNC\\", rest = full + 2;  /* \\server\share */
  }
  unsigned k = 0;
  for (; *prefix; ++prefix) out[k++] = *prefix;
  for (; *rest; ++rest) out[k++] = *rest;
  out[k] = 0;
  if (n == 2 && full[1] == L':') full[2] = L'\\', full[3] = 0; /* a drive's root is shown as X:\ */
  *shown = full;
  return 0;
}

/* A DLL under the other's name: by its export directory, or by the other's release SHA-256. */
static int is_the_other(const struct library *lib, unsigned k) {
  const char *other = kc_libraries[1 - k];
  unsigned n = 0;
  for (; other[n] && lib->export_name[n] == other[n]; ++n) {
  }
  int named = !other[n] && same_bytes((const unsigned char *)lib->export_name + n, (const unsigned char *)".dll", 5);
  return named || same_bytes(lib->sha256, kc_release_sha256[1 - k], 32);
}

/* The calls of one part in child processes. When a child dies in a call, or a call does not
 * return in time, that call is reported, its export is not called again, and (on one thread) a
 * new child goes on with the next case. 0 when every child ran to its end; 2 when none could
 * start from this program's long path. */
static int run_part(HANDLE mapping, struct shared *sh, LONG phase, struct text *t) {
  sh->phase = phase, sh->start_state = 0, sh->start_case = 0;
  for (;;) {
    struct child_end end;
    shared_run_child(mapping, sh, &end);
    if (!end.started) {
      static wchar_t own[KC_MAX_PATH];
      DWORD length = GetModuleFileNameW(NULL, own, KC_MAX_PATH);
      if (length >= MAX_PATH) { /* a path that Windows starts no program from, short form or not */
        put(t, "kelmora-check: Windows could not start the process that makes the calls from this program's path of ");
        put_dec(t, length);
        put(t, " characters (error ");
        put_dec(t, end.status);
        put(t, "): move it to a shorter folder and name the DLLs' folder as its argument");
        print_line(t);
        return 2;
      }
      put(t, "FAIL  the process that makes the calls could not be started (error ");
      put_dec(t, end.status);
      put(t, ")");
      print_line(t);
      return 1;
    }
    if (end.hung_loading) {
      put(t, "FAIL  ");
      put(t, kc_libraries[end.hung_loading - 1]);
      put(t, ".dll: its entry point (DllMain) did not return within ");
      put_dec(t, KC_CALL_SECONDS);
      put(t, " s of being loaded, and the check ended the process making the calls");
      print_line(t);
      return 1;
    }
    if (!end.hung && sh->finished && end.status == 0) return 0;
    int in_calls = 0;
    const char *then =
        phase == KC_ONE_THREAD ? "; its export was not called again" : "; the threads' part stopped here";
    for (unsigned k = 0; k < (phase == KC_ONE_THREAD ? 1u : kc_state_count); ++k) {
      struct progress *p = &sh->progress[k];
      if (end.hung ? !end.stuck[k] : !p->in_call) continue; /* killed by the check, not by its call */
      ++in_calls;
      struct outcome *o = phase == KC_ONE_THREAD ? &sh->alone[p->state] : &sh->together[k];
      if (end.hung) record_hang(o, (unsigned)p->state, (unsigned)p->case_index, KC_CALL_SECONDS, then);
      else record_death(o, (unsigned)p->state, (unsigned)p->case_index, end.status, then);
      sh->skip[export_of_case((unsigned)p->case_index)] = 1;
    }
    if (!in_calls && sh->load_error) {
      put(t, "FAIL  ");
      put(t, kc_libraries[sh->load_library]);
      put(t, ".dll: Windows could not load it to make the calls (error ");
      put_dec(t, (uint32_t)sh->load_error);
      put(t, "; its entry point may have refused)");
      print_line(t);
      return 1;
    }
    if (!in_calls && end.hung) {
      put(t, "FAIL  the process making the calls took no step for ");
      put_dec(t, KC_STALL_SECONDS);
      put(t, " s outside any call (in an entry point, or starting its threads), and the check ended it");
      print_line(t);
      return 1;
    }
    if (!in_calls) {
      put(t, "FAIL  the process making the calls died outside any call, exit status ");
      put_hex(t, end.status, 8);
      put(t, " (while loading the DLLs, whose entry points run there, or starting its threads)");
      print_line(t);
      return 1;
    }
    if (phase != KC_ONE_THREAD) return 1;
    sh->start_state = sh->progress[0].state;
    sh->start_case = sh->progress[0].case_index + 1;
  }
}

/* The states' lines of one part; 1 if any failed. A part in which no call was made at all says
 * so once instead. */
static int print_part(struct text *t, const struct outcome *outcomes, uint64_t *calls) {
  uint64_t made = 0;
  int failed = 0;
  for (unsigned k = 0; k < kc_state_count; ++k) made += outcomes[k].calls;
  if (!made) {
    put(t, "FAIL  no call was made");
    print_line(t);
    return 1;
  }
  for (unsigned k = 0; k < kc_state_count; ++k) {
    print_state_line(t, &kc_states[k], &outcomes[k]);
    failed |= outcomes[k].failures != 0 || outcomes[k].calls == 0;
  }
  *calls += made;
  return failed;
}

/* Ctrl-C, Ctrl-Break or the console closing: the children end with the check, which says why it
 * stops and exits with its own code. Global, for the guard's table (callbacks.c). */
BOOL WINAPI KC_ALIGNED kc_on_ctrl(DWORD event);
static volatile LONG interrupted;
BOOL WINAPI KC_ALIGNED kc_on_ctrl(DWORD event) {
  (void)event;
  InterlockedExchange(&interrupted, 1);
  shared_end_children();
  static const char line[] = "\r\nkelmora-check: interrupted before its verdict; no DLL was judged\r\n";
  DWORD written;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, sizeof line - 1, &written, NULL);
  ExitProcess(KC_INTERRUPTED);
  return TRUE;
}

static int check(const wchar_t *folder, const wchar_t *shown) {
  static struct text t;
  put(&t, "kelmora-check ");
  put_version(&t, own_version, 3);
  put(&t, ", " EDITION_NAME);
  print_line(&t);
  print_cpu(&t);
  print_windows(&t);
  put(&t, "folder: ");
  put_wide(&t, shown);
  print_line(&t);

  HANDLE mapping;
  struct shared *sh = shared_create(&mapping);
  if (!sh) {
    print("kelmora-check: no memory to share with the process that makes the calls\r\n");
    return KC_FAIL;
  }
  struct library libraries[KC_LIBRARIES];
  int failed = 0, other_bytes = 0;
  for (unsigned k = 0; k < KC_LIBRARIES; ++k) {
    struct library *lib = &libraries[k];
    *lib = (struct library){.name = kc_libraries[k]};
    int code = open_library(folder, lib, &t);
    if (code) {
      print_line(&t);
      return code;
    }
    put(&t, lib->name);
    put(&t, ".dll: file version ");
    put_version(&t, lib->version, 4);
    put(&t, ", SHA-256 ");
    put_sha256(&t, lib->sha256);
    print_line(&t);
    if (lib->version[0] != own_version[0] || lib->version[1] != own_version[1] || lib->version[2] != own_version[2]) {
      put(&t, lib->name);
      put(&t, ".dll is version ");
      put_version(&t, lib->version, 3);
      put(&t, ", this check is for ");
      put_version(&t, own_version, 3);
      put(&t, ": use the kelmora-check.exe of the archive it came from");
      print_line(&t);
      return KC_OTHER_VERSION;
    }
  }
  int other[KC_LIBRARIES], others = 0;
  for (unsigned k = 0; k < KC_LIBRARIES; ++k) others += other[k] = is_the_other(&libraries[k], k);
  if (others == KC_LIBRARIES) {
    for (unsigned k = 0; k < KC_LIBRARIES; ++k) {
      put(&t, kc_libraries[k]);
      put(&t, ".dll is in fact ");
      put(&t, kc_libraries[1 - k]);
      put(&t, ".dll");
      print_line(&t);
    }
    put(&t, "these files look swapped: give kelmora.dll and kelmora_exit.dll their own names back and run "
            "the check again; no call was made");
    print_line(&t);
    return KC_SWAPPED;
  }
  for (unsigned k = 0; k < KC_LIBRARIES; ++k) {
    if (!other[k]) continue;
    put(&t, kc_libraries[k]);
    put(&t, ".dll is a copy of ");
    put(&t, kc_libraries[1 - k]);
    put(&t, ".dll, not ");
    put(&t, kc_libraries[k]);
    put(&t, ".dll: get ");
    put(&t, kc_libraries[k]);
    put(&t, ".dll again from the release's archive; no call was made");
    print_line(&t);
    return KC_SWAPPED;
  }
  for (unsigned k = 0; k < KC_LIBRARIES; ++k) {
    const struct library *lib = &libraries[k];
    if (!same_bytes(lib->sha256, kc_release_sha256[k], 32)) {
      put(&t, "FAIL  ");
      put(&t, lib->name);
      put(&t, ".dll is not the release's: its SHA-256 is ");
      put_sha256(&t, lib->sha256);
      put(&t, ", the release's ");
      put_sha256(&t, kc_release_sha256[k]);
      print_line(&t);
      other_bytes = 1;
    }
    if (lib->imports) {
      put(&t, "FAIL  ");
      put(&t, lib->name);
      put(&t, ".dll imports from another DLL: the release's import nothing");
      print_line(&t);
      failed = 1;
    }
  }

  for (unsigned k = 0; k < KC_EXPORTS; ++k) {
    if (!GetProcAddress(libraries[kc_exports[k].library].module, kc_exports[k].name)) {
      sh->skip[k] = 1;
      put(&t, "FAIL  ");
      put(&t, kc_libraries[kc_exports[k].library]);
      put(&t, ".dll has no export ");
      put(&t, kc_exports[k].name);
      print_line(&t);
      failed = 1;
    }
  }
  for (unsigned k = 0; folder[k] && k < KC_MAX_PATH - 1; ++k) sh->folder[k] = folder[k];
  uint64_t per_state = calls_per_state(sh->skip), all = KC_CASES;
  put(&t, "calls: ");
  put_dec(&t, per_state);
  put(&t, " per state (every export with every case of its table that holds for it");
  if (per_state != all) {
    put(&t, "; ");
    put_dec(&t, all - per_state);
    put(&t, " more not made, their exports missing");
  }
  put(&t, "), in ");
  put_dec(&t, kc_state_count);
  put(&t, " states; first on one thread, then on ");
  put_dec(&t, kc_state_count);
  put(&t, " threads at once, ");
  put_dec(&t, KC_THREAD_ROUNDS);
  put(&t, " times each");
  print_line(&t);
  print_flush();

  uint64_t calls = 0;
  int died = run_part(mapping, sh, KC_ONE_THREAD, &t);
  if (died == 2) return KC_USAGE;
  print("one thread:\r\n");
  failed |= print_part(&t, sh->alone, &calls);
  print_flush();
  if (calls) {
    put(&t, "threads at once, each in its own state:");
    print_line(&t);
    died |= run_part(mapping, sh, KC_THREADS, &t);
    failed |= print_part(&t, sh->together, &calls);
  }
  failed |= died;
  put(&t, "calls made: ");
  put_dec(&t, calls);
  print_line(&t);
  if (failed) {
    print("FAIL: do not use these DLLs on this machine; see the lines above\r\n");
    return KC_FAIL;
  }
  if (other_bytes) {
    print("FAIL: every call gave the right bits, but the DLLs are not the release's bytes (see SHA-256 "
          "above): get them again from the release's archive\r\n");
    return KC_OTHER_BYTES;
  }
  print("PASS: every check held on this machine\r\n");
  return KC_PASS;
}

static int same_folded(const wchar_t *a, const char *b) {
  for (; *a && *b; ++a, ++b)
    if ((*a >= L'A' && *a <= L'Z' ? *a + 32 : *a) != (wchar_t)*b) return 0;
  return *a == 0 && *b == 0;
}

static int blank(const wchar_t *s) {
  while (*s == L' ' || *s == L'\t') ++s;
  return *s == 0;
}

void KC_ALIGNED kc_main(void) {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  const wchar_t *line = GetCommandLineW(), *args[2];
  unsigned size = 1;
  while (line[size - 1]) ++size;
  /* the arguments are never longer than the line they come from */
  wchar_t *buffer = VirtualAlloc(NULL, size * sizeof(wchar_t), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  static wchar_t folder[KC_MAX_PATH], folder_buffer[KC_MAX_PATH];
  unsigned n = buffer ? split_arguments(line, buffer, size, args, 2) : 0;
  if (n >= 1 && same(args[0], L"--calls-for")) {
    if (n == 2) child_main(args[1], usage);
    n = 3; /* the usage, as for any other wrong use */
  }
  int code;
  if (!buffer) {
    print("kelmora-check: no memory for its command line\r\n");
    code = KC_FAIL;
  } else if (n == 1 && (same_folded(args[0], "--help") || same_folded(args[0], "-h") || same_folded(args[0], "/?") ||
                        same_folded(args[0], "/help") || same_folded(args[0], "-?"))) {
    print(usage);
    code = KC_PASS;
  } else if (n > 1 || (n == 1 && (args[0][0] == L'-' || args[0][0] == L'/' || blank(args[0])))) {
    print(usage);
    code = KC_USAGE;
  } else {
    const wchar_t *shown;
    code = folder_of(n ? args[0] : NULL, folder, &shown);
    if (code == 0 && !shared_self_path(folder_buffer)) {
      print("kelmora-check: its own path is too long for Windows to start the process that makes the calls "
            "(260 characters or more, with no short form): move it to a shorter folder and name the DLLs' "
            "folder as its argument\r\n");
      code = KC_USAGE;
    }
    if (code == 0) {
      SetConsoleCtrlHandler(kc_on_ctrl, TRUE);
      code = check(folder, shown);
    }
  }
  /* Interrupted: the children the handler ended may have let the check finish with a verdict;
   * the handler's line and code are the ones that hold, so this thread waits for its exit. */
  if (InterlockedCompareExchange(&interrupted, 0, 0)) Sleep(INFINITE);
  print_flush();
  if (print_lost()) {
    static struct text t;
    put(&t, "kelmora-check: its report could not be written whole (error ");
    put_dec(&t, print_lost());
    put(&t, "): run it again with its output going where there is room\r\n");
    DWORD written;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), t.s, t.n, &written, NULL);
    code = KC_OUTPUT_LOST;
  }
  ExitProcess((UINT)code);
}
