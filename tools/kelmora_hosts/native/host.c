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
 * ("-" for none; at most 96 bytes, the most an export takes); `kinds` (x64 only) says which
 * register each of the first four arguments goes in (see load_register_arguments); a line
 * longer than MAX_LINE gets one err reply. A call's reply gives the registers and floating-point
 * state exactly as the callee left them; see reply_call. An exception in the callee (a
 * floating-point trap, an access violation) ends that call with a trap line and the host goes on
 * serving; a call that does not come back within 10 s (KELMORA_CALL_LIMIT_MS) ends the host with
 * a timeout line. */
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "call.h"
#include "road.h"

enum { MAX_LINE = 1 << 16 };

static DWORD call_limit_ms = 10000; /* KELMORA_CALL_LIMIT_MS overrides it */

static struct kc_frame frame; /* the calls are all made on the main thread */
static volatile DWORD call_started;
static void *trap_address;

/* A fault inside a call resumes at kc_recover, which restores the host's registers and state. */
static LONG CALLBACK on_exception(EXCEPTION_POINTERS *ep) {
  if (!frame.in_call) return EXCEPTION_CONTINUE_SEARCH;
  frame.in_call = 0;
  frame.trap_code = (uint32_t)ep->ExceptionRecord->ExceptionCode;
  trap_address = ep->ExceptionRecord->ExceptionAddress;
#if defined(__x86_64__)
  ep->ContextRecord->Rip = (DWORD64)(uintptr_t)kc_recover;
#else
  ep->ContextRecord->Eip = (DWORD)(uintptr_t)kc_recover;
#endif
  return EXCEPTION_CONTINUE_EXECUTION;
}

/* A call that has not come back within call_limit_ms never will (a loop, a wait): one line, then
 * exit, so that the caller reads an answer instead of waiting for ever. */
static DWORD WINAPI watchdog(void *unused) {
  (void)unused;
  for (;;) {
    Sleep(250);
    if (frame.in_call && GetTickCount() - call_started > call_limit_ms) {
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

/* The argument block into the frame; returns its length or -1. */
static int parse_block(const char *hex) {
  if (strcmp(hex, "-") == 0) return 0;
  size_t n = strlen(hex);
  if (n % 2 || n / 2 > sizeof frame.block) return -1;
  for (size_t k = 0; k < n / 2; ++k) {
    int hi = hex_digit(hex[2 * k]), lo = hex_digit(hex[2 * k + 1]);
    if (hi < 0 || lo < 0) return -1;
    frame.block[k] = (unsigned char)(hi << 4 | lo);
  }
  return (int)(n / 2);
}

#if defined(__x86_64__)
/* x64: the first four slots go to the registers their kinds name ('d' XMM, 'i' general), and
 * the register of the other kind, or of a slot past the arguments, holds a signalling NaN, as
 * the garbage a real caller leaves there. With no kinds given, both hold the slot. */
static int load_register_arguments(const char *kinds) {
  size_t n = kinds ? strlen(kinds) : 4;
  if (n > 4 || (kinds && strspn(kinds, "di") != n)) return 0;
  for (int k = 0; k < 4; ++k) {
    uint64_t value, poison = 0x7FF0BAD0BAD00000ull | (uint64_t)k;
    memcpy(&value, frame.block + 8 * k, 8);
    int in_xmm = !kinds || ((size_t)k < n && kinds[k] == 'd');
    int in_gpr = !kinds || ((size_t)k < n && kinds[k] == 'i');
    frame.xmm_args[k] = in_xmm ? value : poison;
    frame.gpr_args[k] = in_gpr ? value : poison;
  }
  return 1;
}
#endif

static void reply_call(char **words, int count) {
  int ok = count == 6 || count == 7;
  uintptr_t fn = ok ? parse_hex(words[1], &ok) : 0;
  uintptr_t mxcsr = ok ? parse_hex(words[2], &ok) : 0;
  uintptr_t fpcw = ok ? parse_hex(words[3], &ok) : 0;
  uintptr_t misalign = ok ? parse_hex(words[4], &ok) : 0;
  int block = ok ? parse_block(words[5]) : -1;
#if defined(__x86_64__)
  /* The callee's home area always exists; the stack stays 16-aligned at the call. */
  if (block >= 0 && block < 32) {
    memset(frame.block + block, 0, (size_t)(32 - block));
    block = 32;
  }
  ok = ok && misalign == 0 && block >= 0 && load_register_arguments(count == 7 ? words[6] : NULL);
#else
  ok = ok && count == 6;
#endif
  if (!ok || block < 0 || misalign > 12 || misalign % 4) {
    printf("err bad call request\n");
    return;
  }
  frame.fn = (void (*)(void))fn;
  frame.size = (uint32_t)block;
  frame.misalign = (uint32_t)misalign;
  frame.mxcsr = (uint32_t)mxcsr;
  frame.fpcw = (uint32_t)fpcw;

  call_started = GetTickCount();
  frame.in_call = 1;
  int trapped = kc_call(&frame);
  frame.in_call = 0;
  if (trapped) {
    printf("trap %08lx %p\n", (unsigned long)frame.trap_code, trap_address);
    return;
  }
  const struct kc_frame *f = &frame;
  /* fnsave: control word at 0, status at 4, tags at 8, ST(0) as 80 bits at 28. */
  unsigned fpcw_after = (unsigned)(f->fpu[0] | f->fpu[1] << 8);
  unsigned fsw = (unsigned)(f->fpu[4] | f->fpu[5] << 8);
  unsigned tags = (unsigned)(f->fpu[8] | f->fpu[9] << 8);
  int depth = 0;
  for (int k = 0; k < 8; ++k) depth += ((tags >> (2 * k)) & 3) != 3;
  unsigned df = (f->eflags & KC_DIRECTION_FLAG) != 0;
  int popped = (int)(f->sp_after - f->sp_before);
#if defined(__x86_64__)
  /* clobbered: bit k for RBX, RBP, RDI, RSI, R12-R15 (0-7), the direction flag (8), XMM6-15 (9-18) */
  unsigned clobbered = df << 8;
  for (int k = 0; k < 8; ++k) clobbered |= (unsigned)(f->kept64[k] != kc_seed_gpr[k]) << k;
  for (int k = 0; k < 10; ++k)
    clobbered |= (unsigned)(memcmp(f->kept_xmm + 16 * k, &kc_seed_xmm[2 * k], 16) != 0) << (9 + k);
  printf("ok rax=%016llx xmm0=%016llx popped=%d mxcsr=%08x fpcw=%04x fsw=%04x depth=%d clobbered=%x strays=%u\n",
         (unsigned long long)f->result, (unsigned long long)f->result_double, popped, f->mxcsr_after, fpcw_after,
         fsw, depth, clobbered, f->strays);
#else
  /* clobbered: bit k for EBX, ESI, EDI, EBP (0-3), the direction flag (4) */
  static const uint32_t seeds[4] = {KC_EBX, KC_ESI, KC_EDI, KC_EBP};
  unsigned clobbered = df << 4;
  for (int k = 0; k < 4; ++k) clobbered |= (unsigned)(f->kept[k] != seeds[k]) << k;
  unsigned long long mantissa;
  memcpy(&mantissa, f->fpu + 28, 8);
  unsigned sign_exponent = (unsigned)(f->fpu[36] | f->fpu[37] << 8);
  printf("ok eax=%08x st0=%04x:%016llx popped=%d mxcsr=%08x fpcw=%04x fsw=%04x depth=%d clobbered=%x strays=%u\n",
         (unsigned)f->result, sign_exponent, mantissa, popped, f->mxcsr_after, fpcw_after, fsw, depth, clobbered,
         f->strays);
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
  DWORD index = TlsAlloc(); /* kc_call finds its frame in this slot, which must sit in the TEB */
  if (index >= 64 || !TlsSetValue(index, &frame)) {
    printf("fatal no thread-local slot\n");
    return 3;
  }
  kc_tls_index = index;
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
