/* Text without a C run-time: a line being built, and what goes to standard output. */
#ifndef KELMORA_CHECK_TEXT_H
#define KELMORA_CHECK_TEXT_H

#include <stdint.h>

struct text {
  char s[1536]; /* room for a call of 12 arguments, each as bits and as a number */
  unsigned n;
};

void put(struct text *t, const char *s);
void put_hex(struct text *t, uint64_t v, int digits); /* 0x and at least `digits` digits */
void put_dec(struct text *t, uint64_t v);
void put_wide(struct text *t, const uint16_t *s);     /* UTF-16 as UTF-8 */
void put_int(struct text *t, int32_t v);

void print(const char *s);            /* buffered standard output */
void print_line(struct text *t);      /* t, then a line end; t is emptied */
void print_flush(void);
/* 0 while every byte printed was written; else the error that kept some from being written
 * (a full disk, a closed pipe). Nothing more is written after it. */
unsigned long print_lost(void);

#endif
