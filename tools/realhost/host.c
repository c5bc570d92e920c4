/* kelmora real host: loads DLLs with the Windows loader and serves calls on stdin/stdout.
 *
 * One request per line, one reply per line (hex numbers without 0x):
 *   ping                                  -> pong <arch>
 *   reserve <base> <size>                 -> ok <address> | err <GetLastError>
 *   load <path>                           -> ok <module base> | err <GetLastError>
 *   free <module base>                    -> ok | err <GetLastError>
 *   proc <module base> <name>             -> ok <address> | err <GetLastError>
 *   call <address> <mxcsr> <fpcw> <misalign> <block> [<kinds>] -> ok <key=value ...> | trap <code> <address>
 *   road ...                              -> the fit's whole road in one request (road.c)
 *   quit
 * A path is UTF-8 and runs to the end of its line; `block` is the argument block as bytes in hex
 * ("-" for none); `kinds` (x64 only) says which register each of the first four arguments goes
 * in (see load_register_arguments); a line longer than MAX_LINE gets one err reply. A call's
 * reply gives the registers and floating-point state exactly as the callee left them; see
 * reply_call. An exception in the callee (a floating-point trap, an access violation) ends that
 * call with a trap line and the host goes on serving; a call that does not come back within 10 s
 * (KELMORA_CALL_LIMIT_MS) ends the host with a timeout line. */
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "invoke.h"
#include "road.h"

enum { MAX_LINE = 1 << 16, MAX_BLOCK = 1024 };

static DWORD call_limit_ms = 10000; /* KELMORA_CALL_LIMIT_MS overrides it */

static volatile LONG in_call;
static volatile DWORD call_started;
static DWORD trap_code;
static void *trap_address;

/* A fault inside a call resumes at kh_recover, which restores the host's registers and state. */
static LONG CALLBACK on_exception(EXCEPTION_POINTERS *ep) {
  if (!in_call) return EXCEPTION_CONTINUE_SEARCH;
  in_call = 0;
  trap_code = ep->ExceptionRecord->ExceptionCode;
  trap_address = ep->ExceptionRecord->ExceptionAddress;
#if defined(__x86_64__)
  ep->ContextRecord->Rip = (DWORD64)(uintptr_t)kh_recover;
#else
  ep->ContextRecord->Eip = (DWORD)(uintptr_t)kh_recover;
  ep->ContextRecord->Esp = kh_host_esp;
#endif
  return EXCEPTION_CONTINUE_EXECUTION;
}

/* A call that has not come back within call_limit_ms never will (a loop, a wait): one line, then
 * exit, so that the caller reads an answer instead of waiting for ever. */
static DWORD WINAPI watchdog(void *unused) {
  (void)unused;
  for (;;) {
    Sleep(250);
    if (in_call && GetTickCount() - call_started > call_limit_ms) {
      printf("timeout %lu ms\n", call_limit_ms);
      fflush(stdout);
      ExitProcess(4);
    }
  }
}

/* Anything else is the host's own fault: one line, then exit. */
static LONG WINAPI on_unhandled(EXCEPTION_POINTERS *ep) {
  printf("fatal %08lx %p\n", ep->ExceptionRecord->ExceptionCode, ep->ExceptionRecord->ExceptionAddress);
  fflush(stdout);
  ExitProcess(3);
}

static uintptr_t parse_hex(const char *s, int *ok) {
  char *end;
  unsigned long long v = strtoull(s, &end, 16);
  *ok = *ok && end != s && *end == '\0';
  return (uintptr_t)v;
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* The argument block followed by the canary; returns the block's length or -1. */
static int parse_block(const char *hex, unsigned char *out) {
  if (strcmp(hex, "-") == 0) return 0;
  size_t n = strlen(hex);
  if (n % 2 || n / 2 > MAX_BLOCK) return -1;
  for (size_t k = 0; k < n / 2; ++k) {
    int hi = hex_digit(hex[2 * k]), lo = hex_digit(hex[2 * k + 1]);
    if (hi < 0 || lo < 0) return -1;
    out[k] = (unsigned char)(hi << 4 | lo);
  }
  return (int)(n / 2);
}

static unsigned char canary_byte(int k) { return (unsigned char)(0xA5 ^ k); }

#if defined(__x86_64__)
/* x64: the first four slots go to the registers their kinds name ('d' XMM, 'i' general), and
 * the register of the other kind, or of a slot past the arguments, holds a signalling NaN, as
 * the garbage a real caller leaves there. With no kinds given, both hold the slot. */
static int load_register_arguments(const unsigned char *slots, const char *kinds) {
  size_t n = kinds ? strlen(kinds) : 4;
  if (n > 4 || (kinds && strspn(kinds, "di") != n)) return 0;
  for (int k = 0; k < 4; ++k) {
    uint64_t value, poison = 0x7FF0BAD0BAD00000ull | (uint64_t)k;
    memcpy(&value, slots + 8 * k, 8);
    int in_xmm = !kinds || ((size_t)k < n && kinds[k] == 'd');
    int in_gpr = !kinds || ((size_t)k < n && kinds[k] == 'i');
    kh_xmm_args[k] = in_xmm ? value : poison;
    kh_gpr_args[k] = in_gpr ? value : poison;
  }
  return 1;
}
#endif

static void reply_call(char **words, int count) {
  static unsigned char image[MAX_BLOCK + KH_CANARY];
  int ok = count == 6 || count == 7;
  uintptr_t fn = ok ? parse_hex(words[1], &ok) : 0;
  uintptr_t mxcsr = ok ? parse_hex(words[2], &ok) : 0;
  uintptr_t fpcw = ok ? parse_hex(words[3], &ok) : 0;
  uintptr_t misalign = ok ? parse_hex(words[4], &ok) : 0;
  int block = ok ? parse_block(words[5], image) : -1;
#if defined(__x86_64__)
  /* The callee's home area always exists; the stack stays 16-aligned at the call. */
  if (block >= 0 && block < 32) {
    memset(image + block, 0, (size_t)(32 - block));
    block = 32;
  }
  ok = ok && misalign == 0 && block >= 0 && load_register_arguments(image, count == 7 ? words[6] : NULL);
#else
  ok = ok && count == 6;
#endif
  if (!ok || block < 0 || misalign > 12 || misalign % 4) {
    printf("err bad call request\n");
    return;
  }
  for (int k = 0; k < KH_CANARY; ++k) image[block + k] = canary_byte(k);
  kh_fn = (void *)fn;
  kh_image = image;
  kh_block_size = (uint32_t)block;
  kh_image_size = (uint32_t)block + KH_CANARY;
  kh_misalign = (uint32_t)misalign;
  kh_mxcsr = (uint32_t)mxcsr;
  kh_fpcw = (uint32_t)fpcw;

  call_started = GetTickCount();
  in_call = 1;
  int r = kh_invoke();
  in_call = 0;
  if (r != 0) {
    printf("trap %08lx %p\n", trap_code, trap_address);
    return;
  }
  int strays = 0;
  for (int k = 0; k < KH_CANARY; ++k) strays += kh_canary_after[k] != canary_byte(k);
  /* fnsave: control word at 0, status at 4, tags at 8, ST(0) as 80 bits at 28. */
  unsigned fpcw_after = (unsigned)(kh_fpu[0] | kh_fpu[1] << 8);
  unsigned fsw = (unsigned)(kh_fpu[4] | kh_fpu[5] << 8);
  unsigned tags = (unsigned)(kh_fpu[8] | kh_fpu[9] << 8);
  int depth = 0;
  for (int k = 0; k < 8; ++k) depth += ((tags >> (2 * k)) & 3) != 3;
  unsigned df = (kh_eflags >> 10) & 1;
#if defined(__x86_64__)
  /* clobbered: bit k for RBX, RBP, RDI, RSI, R12-R15 (0-7), the direction flag (8), XMM6-15 (9-18) */
  unsigned clobbered = df << 8;
  for (int k = 0; k < 8; ++k) clobbered |= (unsigned)(kh_saved[k] != kh_seeds[k]) << k;
  for (int k = 0; k < 10; ++k)
    clobbered |= (unsigned)(memcmp(kh_xmm_saved + 16 * k, kh_xmm_seeds + 16 * k, 16) != 0) << (9 + k);
  printf("ok rax=%016llx xmm0=%016llx popped=%d mxcsr=%08x fpcw=%04x fsw=%04x depth=%d clobbered=%x strays=%d\n",
         (unsigned long long)kh_rax, (unsigned long long)kh_xmm0, (int)(kh_rsp_after - kh_rsp_before),
         kh_mxcsr_after, fpcw_after, fsw, depth, clobbered, strays);
#else
  /* clobbered: bit k for EBX, ESI, EDI, EBP (0-3), the direction flag (4) */
  unsigned clobbered = (unsigned)(kh_ebx != KH_EBX) | (unsigned)(kh_esi != KH_ESI) << 1 |
                       (unsigned)(kh_edi != KH_EDI) << 2 | (unsigned)(kh_ebp != KH_EBP) << 3 | df << 4;
  unsigned long long mantissa;
  memcpy(&mantissa, kh_fpu + 28, 8);
  unsigned sign_exponent = (unsigned)(kh_fpu[36] | kh_fpu[37] << 8);
  printf("ok eax=%08x st0=%04x:%016llx popped=%d mxcsr=%08x fpcw=%04x fsw=%04x depth=%d clobbered=%x strays=%d\n",
         kh_eax, sign_exponent, mantissa, (int)(kh_esp_after - kh_esp_before), kh_mxcsr_after, fpcw_after,
         fsw, depth, clobbered, strays);
#endif
}

/* The path is UTF-8, as the tests write it; the ANSI LoadLibraryA would garble anything else. */
static void reply_load(const char *path) {
  static wchar_t wide[MAX_LINE];
  HMODULE h = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, MAX_LINE) ? LoadLibraryW(wide) : NULL;
  if (h) printf("ok %p\n", (void *)h); else printf("err %lu\n", GetLastError());
}

static void reply(char *line) {
  if (strncmp(line, "load ", 5) == 0) {  /* the path is the rest of the line, as it is */
    reply_load(line + 5);
    return;
  }
  char *words[16];
  int count = 0;
  for (char *p = line; *p && count < 16;) {
    while (*p == ' ') ++p;
    if (!*p) break;
    words[count++] = p;
    while (*p && *p != ' ') ++p;
    if (*p) *p++ = '\0';
  }
  if (count == 0) {
    printf("err empty request\n");
    return;
  }
  int ok = 1;
  const char *cmd = words[0];
  if (strcmp(cmd, "ping") == 0) {
#if defined(__x86_64__)
    printf("pong x86_64\n");
#else
    printf("pong i686\n");
#endif
  } else if (strcmp(cmd, "reserve") == 0 && count == 3) {
    uintptr_t base = parse_hex(words[1], &ok), size = parse_hex(words[2], &ok);
    void *p = ok ? VirtualAlloc((void *)base, size, MEM_RESERVE, PAGE_NOACCESS) : NULL;
    if (p) printf("ok %p\n", p); else printf("err %lu\n", GetLastError());
  } else if (strcmp(cmd, "free") == 0 && count == 2) {
    HMODULE h = (HMODULE)parse_hex(words[1], &ok);
    if (ok && FreeLibrary(h)) printf("ok\n"); else printf("err %lu\n", GetLastError());
  } else if (strcmp(cmd, "proc") == 0 && count == 3) {
    HMODULE h = (HMODULE)parse_hex(words[1], &ok);
    FARPROC f = ok ? GetProcAddress(h, words[2]) : NULL;
    if (f) printf("ok %p\n", (void *)(uintptr_t)f); else printf("err %lu\n", GetLastError());
  } else if (strcmp(cmd, "call") == 0) {
    reply_call(words, count);
  } else if (strcmp(cmd, "road") == 0) {
    reply_road(words, count);
  } else {
    printf("err unknown request %s\n", cmd);
  }
}

int main(void) {
  static char line[MAX_LINE];
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(on_unhandled);
  AddVectoredExceptionHandler(1, on_exception);
  const char *limit = getenv("KELMORA_CALL_LIMIT_MS");
  if (limit && atol(limit) > 0) call_limit_ms = (DWORD)atol(limit);
  CreateThread(NULL, 0, watchdog, NULL, 0, NULL);
  while (fgets(line, sizeof line, stdin)) {
    if (!strchr(line, '\n') && !feof(stdin)) {
      /* One reply per request, whatever its length: the rest of an overlong line is dropped. */
      int c;
      while ((c = getchar()) != EOF && c != '\n') {
      }
      printf("err request longer than %d bytes\n", MAX_LINE - 2);
      fflush(stdout);
      continue;
    }
    line[strcspn(line, "\r\n")] = '\0';
    if (strcmp(line, "quit") == 0) break;
    reply(line);
    fflush(stdout);
  }
  return 0;
}
