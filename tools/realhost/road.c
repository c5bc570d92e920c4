/* The fit's road in one request (road_core.c runs it): the whole series comes in and every row
 * goes back, so a million rows cost one round trip instead of ten million.
 *
 *   road <window> <rows> <SUMy> <SUMxy> <SUMx> <SUMxx> <SUMyy> <c> <b> [<bb> <y> <x>]
 *   then one line of <rows> times 24 hex digits: x (int32) and y (double), little-endian bytes
 * -> lines `rows <hex>` of up to ROAD_CHUNK rows each, every row its results as little-endian
 *    doubles (the five sums, c, b [, bb, y, x]), then `ok`; or one `err <why>` line.
 *
 * <window> 0 is the cumulative road. After every chunk the host checks that the DLL left the
 * floating-point control state and the x87 stack as the road set them; each call's convention is
 * the suite's to prove. A trap ends the host, as any fault outside a single call does. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "road.h"
#include "road_core.h"

enum { ROAD_CHUNK = 4096 };

static int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* <rows> rows of x and y from the line after the request; 0 when it is not exactly that. The
 * line is read to its end either way: one reply per request. */
static int read_series(size_t rows, int32_t *xs, double *ys) {
  unsigned char bytes[12];
  int good = xs && ys, c = 0;
  for (size_t i = 0; good && i < rows; ++i) {
    for (int k = 0; good && k < 12; ++k) {
      int hi = hex_value(c = getchar()), lo = hi < 0 ? -1 : hex_value(c = getchar());
      good = hi >= 0 && lo >= 0;
      bytes[k] = (unsigned char)(hi << 4 | lo);
    }
    if (good) {
      memcpy(&xs[i], bytes, 4);
      memcpy(&ys[i], bytes + 4, 8);
    }
  }
  if (good) c = getchar();
  while (c != '\n' && c != EOF) c = getchar();
  return good && c == '\n';
}

static void put_rows(const double *values, size_t count) {
  static const char digits[] = "0123456789abcdef";
  static char line[ROAD_CHUNK * ROAD_EXPORTS * 16];
  const unsigned char *b = (const unsigned char *)values;
  size_t n = count * sizeof *values;
  for (size_t k = 0; k < n; ++k) {
    line[2 * k] = digits[b[k] >> 4];
    line[2 * k + 1] = digits[b[k] & 15];
  }
  fputs("rows ", stdout);
  fwrite(line, 1, 2 * n, stdout);
  fputc('\n', stdout);
}

static void *address(const char *hex, int *ok) {
  char *end;
  unsigned long long v = strtoull(hex, &end, 16);
  *ok = *ok && end != hex && *end == '\0' && v != 0;
  return (void *)(uintptr_t)v;
}

void reply_road(char **words, int count) {
  static const char *const broken[] = {"", "the DLL left MXCSR's control bits changed",
                                       "the DLL left the x87 control word changed",
                                       "the DLL left values on the x87 stack"};
  int ok = count == 3 + ROAD_SUMS + 2 || count == 3 + ROAD_EXPORTS;
  char *end = "";
  long window = ok ? strtol(words[1], &end, 10) : 0;
  ok = ok && *end == '\0' && window >= 0 && window <= 0x7FFFFFFF;
  long long rows = ok ? strtoll(words[2], &end, 10) : 0;
  ok = ok && *end == '\0' && rows > 0 && rows <= 0x7FFFFFFF;
  struct road r = {0};
  for (int k = 3; ok && k < count; ++k) r.fn[k - 3] = address(words[k], &ok);
  r.lines = count == 3 + ROAD_EXPORTS;
  r.window = (int32_t)window;
  int32_t *xs = ok ? malloc((size_t)rows * sizeof *xs) : NULL;
  double *ys = ok ? malloc((size_t)rows * sizeof *ys) : NULL;
  if (!read_series(ok ? (size_t)rows : 0, xs, ys) || !ok) {
    free(xs);
    free(ys);
    printf("err bad road request\n");
    return;
  }
  r.xs = xs;
  r.ys = ys;
  static double out[ROAD_CHUNK * ROAD_EXPORTS];
  int why = 0;
  for (int32_t first = 0; first < rows && !why; first += ROAD_CHUNK) {
    int32_t last = first + ROAD_CHUNK < rows ? first + ROAD_CHUNK : (int32_t)rows;
    why = road_rows(&r, first, last, out);
    if (!why) put_rows(out, (size_t)(last - first) * (size_t)road_width(&r));
  }
  free(xs);
  free(ys);
  if (why) printf("err %s\n", broken[why]); else printf("ok\n");
}
