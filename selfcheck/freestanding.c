/* What the compiler may call without a C run-time: it turns structure copies and clears into
 * these. Built with -fno-tree-loop-distribute-patterns, so that the loops stay loops. */
#include <stddef.h>

void *memset(void *to, int c, size_t n) {
  unsigned char *p = to;
  while (n--) *p++ = (unsigned char)c;
  return to;
}

void *memcpy(void *restrict to, const void *restrict from, size_t n) {
  unsigned char *p = to;
  const unsigned char *q = from;
  while (n--) *p++ = *q++;
  return to;
}
