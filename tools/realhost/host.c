/* kelmora real host: loads DLLs with the Windows loader and serves calls on stdin/stdout.
 *
 * One request per line, one reply per line (hex numbers without 0x):
 *   ping                                  -> pong <arch>
 *   reserve <base> <size>                 -> ok <address> | err <GetLastError>
 *   load <path>                           -> ok <module base> | err <GetLastError>
 *   free <module base>                    -> ok | err <GetLastError>
 *   proc <module base> <name>             -> ok <address> | err <GetLastError>
 *   call <address> <mxcsr> <fpcw> <misalign> <block> -> ok <key=value ...> | trap <code> <address>
 *   quit
 * `block` is the argument block as bytes in hex ("-" for none). A call's reply gives the registers
 * and floating-point state exactly as the callee left them; see reply_call. An exception in the
 * callee (a floating-point trap, an access violation) ends that call with a trap line and the host
 * goes on serving; a call that does not come back within 10 s (KELMORA_CALL_LIMIT_MS) ends the
 * host with a timeout line. */
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "invoke.h"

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
/* XMM6-XMM15 as invoke_x86_64.S seeds them: s = 06 and 16 bytes; then each quarter-shuffle of s,
 * of s doubled byte-wise and of s quadrupled. */
static void shuffle(const unsigned char *in, unsigned char *out, int imm) {
  for (int k = 0; k < 4; ++k) memcpy(out + 4 * k, in + 4 * ((imm >> (2 * k)) & 3), 4);
}
static void seed_xmm(unsigned char *x) {
  unsigned char s[16], d[16], q[16];
  for (int k = 0; k < 16; ++k) {
    s[k] = k < 8 ? 0x06 : 0x16;
    d[k] = (unsigned char)(2 * s[k]);
    q[k] = (unsigned char)(4 * s[k]);
  }
  memcpy(x, s, 16);
  shuffle(s, x + 16, 0x1b);
  shuffle(s, x + 32, 0x4e);
  shuffle(s, x + 48, 0xb1);
  memcpy(x + 64, d, 16);
  shuffle(d, x + 80, 0x1b);
  shuffle(d, x + 96, 0x4e);
  shuffle(d, x + 112, 0xb1);
  memcpy(x + 128, q, 16);
  shuffle(q, x + 144, 0x1b);
}
#endif

static void reply_call(char **words, int count) {
  static unsigned char image[MAX_BLOCK + KH_CANARY];
  int ok = count == 6;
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
  ok = ok && misalign == 0;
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
  static unsigned char seeds[160];
  seed_xmm(seeds);
  for (int k = 0; k < 10; ++k) clobbered |= (unsigned)(memcmp(kh_xmm_saved + 16 * k, seeds + 16 * k, 16) != 0) << (9 + k);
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

static void reply(char *line) {
  char *words[8];
  int count = 0;
  char *rest = NULL;
  for (char *p = line; *p && count < 8;) {
    while (*p == ' ') ++p;
    if (!*p) break;
    if (count == 1) rest = p;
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
  } else if (strcmp(cmd, "load") == 0 && rest) {
    /* the path is the rest of the line, spaces included */
    for (int k = 2; k < count; ++k) words[k][-1] = ' ';
    HMODULE h = LoadLibraryA(rest);
    if (h) printf("ok %p\n", (void *)h); else printf("err %lu\n", GetLastError());
  } else if (strcmp(cmd, "free") == 0 && count == 2) {
    HMODULE h = (HMODULE)parse_hex(words[1], &ok);
    if (ok && FreeLibrary(h)) printf("ok\n"); else printf("err %lu\n", GetLastError());
  } else if (strcmp(cmd, "proc") == 0 && count == 3) {
    HMODULE h = (HMODULE)parse_hex(words[1], &ok);
    FARPROC f = ok ? GetProcAddress(h, words[2]) : NULL;
    if (f) printf("ok %p\n", (void *)(uintptr_t)f); else printf("err %lu\n", GetLastError());
  } else if (strcmp(cmd, "call") == 0) {
    reply_call(words, count);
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
    line[strcspn(line, "\r\n")] = '\0';
    if (strcmp(line, "quit") == 0) break;
    reply(line);
    fflush(stdout);
  }
  return 0;
}
