/* The fit's road in one request (road_core.c runs it): the whole series comes in and every row
 * goes back, so a million rows cost one round trip instead of ten million. The rows travel as
 * files, in the bytes the road reads and writes, which neither side has to convert.
 *
 *   road <window> <rows> <series file> <results file> <SUMy> <SUMxy> <SUMx> <SUMxx> <SUMyy> <c> <b>
 *        [<bb> <y> <x>]
 *   The series file holds <rows> times x (int32) and y (double), 12 bytes a row, little-endian.
 * -> a line `rows <n>` each time n more rows are in the results file, every row its results as
 *    little-endian doubles (the five sums, c, b [, bb, y, x]), then `ok`; or one `err <why>` line;
 *    a call that broke the convention ends the road at the end of its row with
 *    `convention <row> <export's place> <fault bits> <bytes removed>` (road_core.h).
 *
 * <window> 0 is the cumulative road. Every call's registers and stack are checked by its guard
 * (road_guard_<arch>.S); after every chunk the host checks that the DLL left the floating-point
 * control state, MXCSR's sticky flags and the x87 stack as the road set them. A trap ends the host, as any fault outside a single call does. The file
 * names are as the host's C library takes them (Wine takes a Linux path), without spaces. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "road.h"
#include "road_core.h"

enum { ROAD_CHUNK = 16384 };

/* <rows> rows of x and y from the series file; 0 when it does not hold exactly that. */
static int read_series(const char *path, size_t rows, int32_t *xs, double *ys) {
  FILE *f = xs && ys ? fopen(path, "rb") : NULL;
  if (!f) return 0;
  unsigned char row[12];
  size_t i = 0;
  for (; i < rows && fread(row, 1, sizeof row, f) == sizeof row; ++i) {
    memcpy(&xs[i], row, 4);
    memcpy(&ys[i], row + 4, 8);
  }
  int whole = i == rows && fgetc(f) == EOF;
  fclose(f);
  return whole;
}

static void *address(const char *hex, int *ok) {
  char *end;
  unsigned long long v = strtoull(hex, &end, 16);
  *ok = *ok && end != hex && *end == '\0' && v != 0;
  return (void *)(uintptr_t)v;
}

void reply_road(char **words, int count) {
  static const char *const broken[] = {"", "the DLL left MXCSR changed",
                                       "the DLL left the x87 control word changed",
                                       "the DLL left values on the x87 stack"};
  int ok = count == 5 + ROAD_SUMS + 2 || count == 5 + ROAD_EXPORTS;
  char *end = "";
  long window = ok ? strtol(words[1], &end, 10) : 0;
  ok = ok && *end == '\0' && window >= 0 && window <= 0x7FFFFFFF;
  long long rows = ok ? strtoll(words[2], &end, 10) : 0;
  ok = ok && *end == '\0' && rows > 0 && rows <= 0x7FFFFFFF;
  struct road r = {0};
  for (int k = 5; ok && k < count; ++k) r.fn[k - 5] = address(words[k], &ok);
  r.lines = count == 5 + ROAD_EXPORTS;
  r.window = (int32_t)window;
  int32_t *xs = ok ? malloc((size_t)rows * sizeof *xs) : NULL;
  double *ys = ok ? malloc((size_t)rows * sizeof *ys) : NULL;
  FILE *out = ok && read_series(words[3], (size_t)rows, xs, ys) ? fopen(words[4], "wb") : NULL;
  if (!out) {
    free(xs);
    free(ys);
    printf("err bad road request\n");
    return;
  }
  r.xs = xs;
  r.ys = ys;
  static double results[ROAD_CHUNK * ROAD_EXPORTS];
  int why = 0;
  for (int32_t first = 0; first < rows && !why; first += ROAD_CHUNK) {
    int32_t last = first + ROAD_CHUNK < rows ? first + ROAD_CHUNK : (int32_t)rows;
    why = road_rows(&r, first, last, results);
    size_t n = (size_t)(last - first) * (size_t)road_width(&r);
    if (!why && (fwrite(results, sizeof *results, n, out) != n || fflush(out))) why = 4;
    if (!why) {
      printf("rows %ld\n", (long)(last - first));
      fflush(stdout);
    }
  }
  fclose(out);
  free(xs);
  free(ys);
  if (why == ROAD_CONVENTION)
    printf("convention %ld %ld %lx %ld\n", (long)r.fault_row, (long)r.fault_slot, (unsigned long)r.fault,
           (long)r.fault_popped);
  else if (why == 4) printf("err cannot write the results file\n");
  else if (why) printf("err %s\n", broken[why]);
  else printf("ok\n");
}
