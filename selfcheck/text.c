#include "text.h"

#include <windows.h>

void put(struct text *t, const char *s) {
  while (*s && t->n < sizeof t->s - 1) t->s[t->n++] = *s++;
  t->s[t->n] = '\0';
}

void put_hex(struct text *t, uint64_t v, int digits) {
  char d[17];
  int n = 0;
  do {
    d[n++] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v || n < digits);
  put(t, "0x");
  char s[17];
  for (int k = 0; k < n; ++k) s[k] = d[n - 1 - k];
  s[n] = '\0';
  put(t, s);
}

void put_dec(struct text *t, uint64_t v) {
  char s[21];
  int n = 20;
  s[n] = '\0';
  do {
    s[--n] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  put(t, s + n);
}

void put_int(struct text *t, int32_t v) {
  if (v < 0) put(t, "-");
  put_dec(t, v < 0 ? (uint32_t)-(int64_t)v : (uint32_t)v);
}

void put_wide(struct text *t, const uint16_t *s) {
  char u[sizeof t->s];
  int n = WideCharToMultiByte(CP_UTF8, 0, (const wchar_t *)s, -1, u, (int)sizeof u, NULL, NULL);
  put(t, n > 0 ? u : "?");
}

static char out[1 << 16];
static unsigned out_n;

static DWORD lost; /* the first error that kept part of the output from being written */

void print_flush(void) {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  for (unsigned done = 0; done < out_n && !lost;) {
    DWORD written = 0;
    if (h == NULL || h == INVALID_HANDLE_VALUE) lost = ERROR_INVALID_HANDLE;
    else if (!WriteFile(h, out + done, out_n - done, &written, NULL)) lost = GetLastError() ? GetLastError() : 1;
    else if (written == 0) lost = ERROR_HANDLE_DISK_FULL;
    done += written;
  }
  out_n = 0;
}

unsigned long print_lost(void) { return lost; }

void print(const char *s) {
  for (; *s; ++s) {
    if (out_n == sizeof out) print_flush();
    out[out_n++] = *s;
  }
}

void print_line(struct text *t) {
  print(t->s);
  print("\r\n");
  t->n = 0;
  t->s[0] = '\0';
}
