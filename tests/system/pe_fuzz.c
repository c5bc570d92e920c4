/* pe_fuzz DLL MACHINE OTHER SEED COUNT [OFFSET:LENGTH...] [@FIELD...]: the self-check's PE reader
 * (selfcheck/pe.c), built natively with the address and undefined-behaviour sanitizers, on COUNT
 * copies of DLL each changed at random (a fixed SEED): a few bytes or 32-bit words inside the
 * regions given (the headers and the directories the reader follows), the 32-bit fields given
 * (the RVAs, sizes and counts it follows: @OFFSET), or the file cut short. Each copy is handed to
 * the reader in a buffer of exactly its size, so a read past it stops the run. Prints what the
 * reader makes of DLL itself ("unchanged RESULT NAME VERSION IMPORTS"), then how many copies gave
 * each result ("RESULT COUNT" lines). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pe.h"

static uint64_t state;

static uint32_t next(void) { /* xorshift64* */
  state ^= state >> 12, state ^= state << 25, state ^= state >> 27;
  return (uint32_t)((state * 2685821657736338717ull) >> 32);
}

/* pe_fuzz --each FILE MACHINE OTHER: the reader on each copy in FILE (a 4-byte length, then that
 * many bytes, over and over), one result a line. */
static int each(char **argv) {
  FILE *f = fopen(argv[2], "rb");
  if (!f) return 2;
  uint32_t own = (uint32_t)strtoul(argv[3], NULL, 0), other = (uint32_t)strtoul(argv[4], NULL, 0);
  unsigned char n[4];
  while (fread(n, 1, 4, f) == 4) {
    size_t size = n[0] | n[1] << 8 | n[2] << 16 | (size_t)n[3] << 24;
    unsigned char *copy = malloc(size ? size : 1);
    if (fread(copy, 1, size, f) != size) return 2;
    struct pe_facts facts;
    printf("%d\n", pe_read(copy, size, own, other, &facts));
    free(copy);
  }
  fclose(f);
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 5 && !strcmp(argv[1], "--each")) return each(argv);
  if (argc < 6) return 2;
  FILE *f = fopen(argv[1], "rb");
  if (!f) return 2;
  static unsigned char original[1 << 20];
  size_t size = fread(original, 1, sizeof original, f);
  fclose(f);
  uint32_t own = (uint32_t)strtoul(argv[2], NULL, 0), other = (uint32_t)strtoul(argv[3], NULL, 0);
  state = strtoull(argv[4], NULL, 0) | 1;
  unsigned long count = strtoul(argv[5], NULL, 0), results[8] = {0};
  unsigned regions = 0, fields = 0;
  size_t *at = calloc((size_t)argc, sizeof *at), *length = calloc((size_t)argc, sizeof *length);
  size_t *field = calloc((size_t)argc, sizeof *field);
  for (int k = 6; k < argc; ++k) {
    if (argv[k][0] == '@') field[fields++] = strtoul(argv[k] + 1, NULL, 0);
    else if (sscanf(argv[k], "%zu:%zu", &at[regions], &length[regions]) == 2) ++regions;
  }
  /* The ends of the sections' file bytes, as RVAs: a field pointed a few bytes before one finds a
   * reader that follows a string or a table past what is there. */
  uint32_t ends[96];
  unsigned end_count = 0;
  if (size >= 0x40) {
    uint32_t pe = original[0x3C] | original[0x3D] << 8 | original[0x3E] << 16 | (uint32_t)original[0x3F] << 24;
    if (pe + 24 <= size) {
      unsigned sections = original[pe + 6] | original[pe + 7] << 8, optional = original[pe + 20] | original[pe + 21] << 8;
      for (unsigned k = 0; k < sections && k < 96 && pe + 24 + optional + 40 * (k + 1) <= size; ++k) {
        const unsigned char *h = original + pe + 24 + optional + 40 * k;
        uint32_t va = h[12] | h[13] << 8 | h[14] << 16 | (uint32_t)h[15] << 24;
        uint32_t raw = h[16] | h[17] << 8 | h[18] << 16 | (uint32_t)h[19] << 24;
        ends[end_count++] = va + raw;
      }
    }
  }
  {
    unsigned char *exact = malloc(size);
    memcpy(exact, original, size);
    struct pe_facts facts;
    int result = pe_read(exact, size, own, other, &facts);
    printf("unchanged %d %s %u.%u.%u.%u %d\n", result, facts.export_name, facts.version[0], facts.version[1],
           facts.version[2], facts.version[3], facts.imports);
    free(exact);
  }
  for (unsigned long n = 0; n < count; ++n) {
    size_t cut = size;
    unsigned char *copy = malloc(size);
    memcpy(copy, original, size);
    unsigned changes = 1 + next() % 4;
    for (unsigned c = 0; c < changes; ++c) {
      unsigned r = regions ? next() % regions : 0;
      size_t where = regions ? at[r] + next() % (length[r] ? length[r] : 1) : next() % size;
      int kind = (int)(next() % 5);
      if (fields && next() % 2) where = field[next() % fields], kind = 3; /* a field: a word */
      if (where >= size) continue;
      switch (kind) {
        case 0: copy[where] = (unsigned char)next(); break;
        case 1: copy[where] ^= (unsigned char)(1u << (next() % 8)); break;
        case 2: copy[where] = 0xFF; break;
        default: { /* a 32-bit field made large, small or off by a little */
          where &= ~(size_t)3;
          if (where + 4 > size) break;
          uint32_t v = copy[where] | copy[where + 1] << 8 | copy[where + 2] << 16 | (uint32_t)copy[where + 3] << 24;
          uint32_t near_end = end_count ? ends[next() % end_count] - 1 - next() % 8 : v;
          uint32_t choices[5] = {next(), v + (next() % 64) - 32, 0xFFFFFFF0u + next() % 16, v ^ (1u << (next() % 32)),
                                 near_end};
          v = choices[next() % 5];
          for (int b = 0; b < 4; ++b) copy[where + b] = (unsigned char)(v >> (8 * b));
        }
      }
    }
    if (next() % 16 == 0) cut = next() % size; /* cut short */
    unsigned char *exact = malloc(cut ? cut : 1);
    memcpy(exact, copy, cut);
    struct pe_facts facts;
    int result = pe_read(exact, cut, own, other, &facts);
    if (result < 0 || result > 7) return 3;
    ++results[result];
    if (result == PE_FINE && (facts.export_name[sizeof facts.export_name - 1] != 0)) return 4;
    free(exact);
    free(copy);
  }
  free(at);
  free(length);
  free(field);
  for (int k = 0; k < 8; ++k)
    if (results[k]) printf("%d %lu\n", k, results[k]);
  return 0;
}
