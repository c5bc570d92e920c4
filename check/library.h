/* One of the two DLLs beside the self-check: read, checked for its edition, hashed, loaded, its
 * version resource read. */
#ifndef KELMORA_CHECK_LIBRARY_H
#define KELMORA_CHECK_LIBRARY_H

#include <windows.h>

#include "text.h"

/* The self-check's exit codes. */
enum { KC_PASS = 0, KC_FAIL = 1, KC_USAGE = 2, KC_MISSING = 3, KC_OTHER_EDITION = 4, KC_OTHER_VERSION = 5 };

struct library {
  const char *name;           /* without .dll */
  HMODULE module;
  unsigned version[4];        /* the file version of its version resource */
  unsigned char sha256[32];
  int imports;                /* it has an import descriptor (the DLLs import nothing) */
};

/* 0 when loaded; else one of the exit codes above, with the reason in `why`. */
int open_library(const wchar_t *folder, struct library *lib, struct text *why);

#endif
