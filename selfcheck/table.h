/* The exports and the calls the self-check makes, as C data; cases.h, generated at build time
 * by codegen/kelmora_codegen from the export table and the table of cases, fills them. */
#ifndef KELMORA_CHECK_TABLE_H
#define KELMORA_CHECK_TABLE_H

#include <stdint.h>

enum { KC_MAX_ARGS = 12 };

struct kc_export {
  uint8_t library;          /* index into kc_libraries */
  const char *name;
  char result;              /* 'd' double, 'i' int */
  uint8_t count;            /* arguments */
  const char *types;        /* one 'd' or 'i' per argument */
  uint8_t bytes;            /* what a win32 callee removes */
};

/* One call of one export and what it must give back. An expected double matches bit for bit;
 * with any_nan set, any NaN matches (a NaN made by arithmetic, whose sign and payload are not
 * promised). */
struct kc_case {
  uint8_t export_index;     /* into kc_exports */
  uint8_t any_nan;
  uint16_t line;            /* of the table of cases */
  uint64_t expected;        /* a double's bits, or an int sign-extended */
  uint64_t args[KC_MAX_ARGS]; /* doubles' bits, ints sign-extended */
};

#endif
