/* kelmora-check [FOLDER]: the self-check of one edition's DLLs on the machine it runs on.
 *
 * It loads kelmora.dll and kelmora_exit.dll from FOLDER (by default its own folder), prints what
 * it runs on and what it loaded, then calls every export with every case of the release's table
 * of cases, whose expected bits are compiled in, under each floating-point state a host may
 * leave: first on one thread, then on one thread per state, all at once. Each call must give the
 * expected bits, trap nothing and hand the caller's state back. One PASS or FAIL line per state;
 * the exit code says how it went (library.h). It imports from KERNEL32 only and needs no C
 * run-time. */
#include <windows.h>

#include <cpuid.h>

#include "cases.h"
#include "library.h"
#include "run.h"
#include "text.h"

#if defined(__x86_64__)
#define EDITION "win64"
#define EDITION_NAME "x64 edition (win64)"
#else
#define EDITION "win32"
#define EDITION_NAME "32-bit edition (win32)"
#endif

enum { THREAD_ROUNDS = 200 };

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

static void print_state_line(struct text *t, const struct state *s, const struct outcome *o) {
  put(t, o->failures ? "FAIL  " : "PASS  ");
  put(t, s->name);
  put(t, " (MXCSR ");
  put_hex(t, s->mxcsr, 4);
#if !defined(__x86_64__)
  put(t, ", x87 control word ");
  put_hex(t, s->fpcw, 4);
#endif
  put(t, "): ");
  put_dec(t, o->calls);
  put(t, " calls");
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

/* The folder named on the command line, or the program's own; NULL after a usage error. */
static const wchar_t *folder_to_check(wchar_t *buffer, DWORD size, int *help) {
  const wchar_t *p = GetCommandLineW();
  if (*p == L'"') {
    for (++p; *p && *p != L'"'; ++p) {
    }
    if (*p) ++p;
  } else {
    while (*p && *p != L' ' && *p != L'\t') ++p;
  }
  while (*p == L' ' || *p == L'\t') ++p;
  DWORD n = 0;
  if (*p == L'"') ++p;
  while (p[n] && p[n] != L'"' && n < size - 1) buffer[n] = p[n], ++n;
  while (n && (buffer[n - 1] == L' ' || buffer[n - 1] == L'\t')) --n;
  while (n > 1 && (buffer[n - 1] == L'\\' || buffer[n - 1] == L'/')) --n;
  buffer[n] = 0;
  *help = same(buffer, L"/?") || same(buffer, L"-h") || same(buffer, L"--help");
  if (*help || (n && buffer[0] == L'-')) return NULL;
  if (n) return buffer;
  n = GetModuleFileNameW(NULL, buffer, size);
  if (n == 0 || n >= size) return NULL;
  while (n && buffer[n - 1] != L'\\' && buffer[n - 1] != L'/') --n;
  buffer[n ? n - 1 : 0] = 0;
  return buffer;
}

static int check(void) {
  static struct text t;
  static wchar_t folder_buffer[MAX_PATH];
  int help;
  const wchar_t *folder = folder_to_check(folder_buffer, MAX_PATH, &help);
  if (!folder) {
    print("usage: kelmora-check [FOLDER]\r\n"
          "Checks kelmora.dll and kelmora_exit.dll in FOLDER (by default this program's folder) on this\r\n"
          "machine. Exit status: 0 every check passed, 1 a check failed, 2 usage, 3 a DLL missing or not\r\n"
          "loadable, 4 a DLL of the other edition, 5 a DLL of another version.\r\n");
    return help ? KC_PASS : KC_USAGE;
  }
  put(&t, "kelmora-check ");
  put_version(&t, own_version, 3);
  put(&t, ", " EDITION_NAME);
  print_line(&t);
  print_cpu(&t);
  print_windows(&t);
  put(&t, "folder: ");
  put_wide(&t, folder);
  print_line(&t);

  struct library libraries[KC_LIBRARIES];
  int failed = 0;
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
    for (int b = 0; b < 32; ++b) {
      char hex[3] = {"0123456789abcdef"[lib->sha256[b] >> 4], "0123456789abcdef"[lib->sha256[b] & 15], 0};
      put(&t, hex);
    }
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
    if (lib->imports) {
      put(&t, "FAIL  ");
      put(&t, lib->name);
      put(&t, ".dll imports from another DLL: the release's import nothing");
      print_line(&t);
      failed = 1;
    }
  }

  FARPROC procs[KC_EXPORTS];
  for (unsigned k = 0; k < KC_EXPORTS; ++k) {
    procs[k] = GetProcAddress(libraries[kc_exports[k].library].module, kc_exports[k].name);
    if (!procs[k]) {
      put(&t, "FAIL  ");
      put(&t, kc_libraries[kc_exports[k].library]);
      put(&t, ".dll has no export ");
      put(&t, kc_exports[k].name);
      print_line(&t);
      failed = 1;
    }
  }
  if (run_setup() != 0) {
    print("kelmora-check: no thread-local slot or exception handler to be had\r\n");
    return KC_FAIL;
  }
  put(&t, "calls: ");
  put_dec(&t, KC_CASES);
  put(&t, " per state (every export with every case of its table that holds for it), in ");
  put_dec(&t, kc_state_count);
  put(&t, " states; first on one thread, then on ");
  put_dec(&t, kc_state_count);
  put(&t, " threads at once, ");
  put_dec(&t, THREAD_ROUNDS);
  put(&t, " times each");
  print_line(&t);
  print_flush();

  static struct outcome alone[KC_MAX_STATES], together[KC_MAX_STATES];
  uint64_t calls = 0;
  print("one thread:\r\n");
  for (unsigned k = 0; k < kc_state_count; ++k) {
    run_state(&kc_states[k], procs, 1, &alone[k]);
    print_state_line(&t, &kc_states[k], &alone[k]);
    calls += alone[k].calls;
    failed |= alone[k].failures != 0;
  }
  print_flush();
  put(&t, "threads at once, each in its own state:");
  print_line(&t);
  if (run_threads(procs, THREAD_ROUNDS, together) != 0) {
    print("FAIL  the threads could not all be started\r\n");
    failed = 1;
  }
  for (unsigned k = 0; k < kc_state_count; ++k) {
    print_state_line(&t, &kc_states[k], &together[k]);
    calls += together[k].calls;
    failed |= together[k].failures != 0;
  }
  put(&t, "calls made: ");
  put_dec(&t, calls);
  print_line(&t);
  print(failed ? "FAIL: do not use these DLLs on this machine; see the lines above\r\n"
               : "PASS: every check held on this machine\r\n");
  return failed ? KC_FAIL : KC_PASS;
}

void __attribute__((force_align_arg_pointer)) kc_main(void) {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  int code = check();
  print_flush();
  ExitProcess((UINT)code);
}
