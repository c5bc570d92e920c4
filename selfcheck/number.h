/* A double as a number a reader can check: printf's "%.17g", worked out from the bits with integer
 * arithmetic only (no C run-time, and no floating-point state involved). */
#ifndef KELMORA_CHECK_NUMBER_H
#define KELMORA_CHECK_NUMBER_H

#include <stdint.h>

#include "text.h"

void put_double(struct text *t, uint64_t bits);

#endif
