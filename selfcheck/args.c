#include "args.h"

static int blank(wchar_t c) { return c == L' ' || c == L'\t'; }

unsigned split_arguments(const wchar_t *p, wchar_t *out, unsigned size, const wchar_t *args[], unsigned most) {
  /* The program's name: up to the closing quote, or to white space; backslashes are plain there. */
  if (*p == L'"') {
    for (++p; *p && *p != L'"'; ++p) {
    }
    if (*p) ++p;
  } else {
    while (*p && !blank(*p)) ++p;
  }
  unsigned count = 0, n = 0;
  for (;;) {
    while (blank(*p)) ++p;
    if (!*p) return count;
    if (count < most) args[count] = out + n;
    ++count;
    int quoted = 0;
    while (*p && (quoted || !blank(*p))) {
      unsigned slashes = 0;
      while (*p == L'\\') ++slashes, ++p;
      if (*p == L'"') {
        for (unsigned k = 0; k < slashes / 2; ++k)
          if (n + 1 < size) out[n++] = L'\\';
        if (slashes % 2) {
          if (n + 1 < size) out[n++] = L'"';
        } else {
          quoted = !quoted;
        }
        ++p;
      } else {
        for (unsigned k = 0; k < slashes; ++k)
          if (n + 1 < size) out[n++] = L'\\';
        if (*p && (quoted || !blank(*p))) {
          if (n + 1 < size) out[n++] = *p;
          ++p;
        }
      }
    }
    if (n < size) out[n++] = 0;
    else out[size - 1] = 0;
  }
}
